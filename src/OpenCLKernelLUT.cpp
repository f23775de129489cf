#include "OpenCLKernelLUT.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "boxer.h"
#include "mac_utils.h"
#include "shaders/LutInterpolation.h"
#include "worker_pool.h"

namespace {

const char* const kOpenCLPrelude = R"OPENCL(
#define QV_LUT_SPACE __global
#define QV_FLOAT_BITS(v) as_uint(v)
)OPENCL";

const char* const kOpenCLKernel = R"OPENCL(
__constant sampler_t srcSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

__kernel void apply_lut(int width, int height, float inputRange0, float inputRange1m0, int lutSize, float blend,
                        uint flip, __global const float4* lutData, __read_only image2d_t srcImage,
                        __write_only image2d_t dstImage)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= width || y >= height) return;

    const float4 source = read_imagef(srcImage, srcSampler, (int2)(x, y));
    const float r = qvMapped(source.x, inputRange0, inputRange1m0);
    const float g = qvMapped(source.y, inputRange0, inputRange1m0);
    const float b = qvMapped(source.z, inputRange0, inputRange1m0);
    const float4 c = qvTetrahedral(lutData, lutSize, r, g, b);
    // A channel that is not a finite number blends as the value it was looked
    // up at; times (1 - blend) it would make the colour NaN even at blend 1.
    const float4 kept = (float4)(qvIsFinite(source.x) ? source.x : r, qvIsFinite(source.y) ? source.y : g,
                                 qvIsFinite(source.z) ? source.z : b, 0.0f);
    float4 result = c * blend + kept * (1.0f - blend);
    result.w = 1.0f;
    write_imagef(dstImage, (int2)(x, flip ? height - 1 - y : y), result);
}
)OPENCL";

struct ErrorName {
    long code;
    const char* name;
};

constexpr ErrorName kErrorNames[] = {
    {0, "CL_SUCCESS"},
    {-1, "CL_DEVICE_NOT_FOUND"},
    {-2, "CL_DEVICE_NOT_AVAILABLE"},
    {-3, "CL_COMPILER_NOT_AVAILABLE"},
    {-4, "CL_MEM_OBJECT_ALLOCATION_FAILURE"},
    {-5, "CL_OUT_OF_RESOURCES"},
    {-6, "CL_OUT_OF_HOST_MEMORY"},
    {-7, "CL_PROFILING_INFO_NOT_AVAILABLE"},
    {-8, "CL_MEM_COPY_OVERLAP"},
    {-9, "CL_IMAGE_FORMAT_MISMATCH"},
    {-10, "CL_IMAGE_FORMAT_NOT_SUPPORTED"},
    {-11, "CL_BUILD_PROGRAM_FAILURE"},
    {-12, "CL_MAP_FAILURE"},
    {-13, "CL_MISALIGNED_SUB_BUFFER_OFFSET"},
    {-14, "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST"},
    {-15, "CL_COMPILE_PROGRAM_FAILURE"},
    {-16, "CL_LINKER_NOT_AVAILABLE"},
    {-17, "CL_LINK_PROGRAM_FAILURE"},
    {-18, "CL_DEVICE_PARTITION_FAILED"},
    {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
    {-30, "CL_INVALID_VALUE"},
    {-31, "CL_INVALID_DEVICE_TYPE"},
    {-32, "CL_INVALID_PLATFORM"},
    {-33, "CL_INVALID_DEVICE"},
    {-34, "CL_INVALID_CONTEXT"},
    {-35, "CL_INVALID_QUEUE_PROPERTIES"},
    {-36, "CL_INVALID_COMMAND_QUEUE"},
    {-37, "CL_INVALID_HOST_PTR"},
    {-38, "CL_INVALID_MEM_OBJECT"},
    {-39, "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR"},
    {-40, "CL_INVALID_IMAGE_SIZE"},
    {-41, "CL_INVALID_SAMPLER"},
    {-42, "CL_INVALID_BINARY"},
    {-43, "CL_INVALID_BUILD_OPTIONS"},
    {-44, "CL_INVALID_PROGRAM"},
    {-45, "CL_INVALID_PROGRAM_EXECUTABLE"},
    {-46, "CL_INVALID_KERNEL_NAME"},
    {-47, "CL_INVALID_KERNEL_DEFINITION"},
    {-48, "CL_INVALID_KERNEL"},
    {-49, "CL_INVALID_ARG_INDEX"},
    {-50, "CL_INVALID_ARG_VALUE"},
    {-51, "CL_INVALID_ARG_SIZE"},
    {-52, "CL_INVALID_KERNEL_ARGS"},
    {-53, "CL_INVALID_WORK_DIMENSION"},
    {-54, "CL_INVALID_WORK_GROUP_SIZE"},
    {-55, "CL_INVALID_WORK_ITEM_SIZE"},
    {-56, "CL_INVALID_GLOBAL_OFFSET"},
    {-57, "CL_INVALID_EVENT_WAIT_LIST"},
    {-58, "CL_INVALID_EVENT"},
    {-59, "CL_INVALID_OPERATION"},
    {-60, "CL_INVALID_GL_OBJECT"},
    {-61, "CL_INVALID_BUFFER_SIZE"},
    {-62, "CL_INVALID_MIP_LEVEL"},
    {-63, "CL_INVALID_GLOBAL_WORK_SIZE"},
    {-64, "CL_INVALID_PROPERTY"},
    {-65, "CL_INVALID_IMAGE_DESCRIPTOR"},
    {-66, "CL_INVALID_COMPILER_OPTIONS"},
    {-67, "CL_INVALID_LINKER_OPTIONS"},
    {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
    {-1000, "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR"},
    {-1001, "CL_PLATFORM_NOT_FOUND_KHR"},
    {-1002, "CL_INVALID_D3D10_DEVICE_KHR"},
    {-1003, "CL_INVALID_D3D10_RESOURCE_KHR"},
    {-1004, "CL_D3D10_RESOURCE_ALREADY_ACQUIRED_KHR"},
    {-1005, "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR"},
};

constexpr const char* kUnknownError = "Unknown OpenCL error";

const char* standardErrorName(long code) {
    for (const ErrorName& entry : kErrorNames)
        if (entry.code == code) return entry.name;
    return kUnknownError;
}

constexpr const char* kBuildOptions =
    " -cl-denorms-are-zero -cl-no-signed-zeros -cl-unsafe-math-optimizations -cl-finite-math-only";

// ---- CPU path -------------------------------------------------------------

typedef float Float4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

// A pixel's four channels as the device's write_imagef stores them: an
// unsigned normalised channel takes the value times its largest code, rounded
// to nearest with ties to even and saturated, and NaN as 0; a float channel
// takes the value as it is.
template <typename Channel>
[[gnu::always_inline]] inline void storedChannels(Float4 c, Channel (&out)[4]) {
    if constexpr (std::is_same_v<Channel, float>) {
        std::memcpy(out, &c, sizeof c);
    } else {
        constexpr float kTop = float(std::numeric_limits<Channel>::max());
        // Adding and taking away 2^23 rounds 0..2^23 to an integer in the
        // default rounding mode, ties to even, without a library call.
        constexpr float kRound = 8388608.0f;
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const Float4 top = {kTop, kTop, kTop, kTop};
        const Float4 round = {kRound, kRound, kRound, kRound};
        const Float4 scaled = c * top;
        // NaN fails the comparison and takes 0, as a value below 0 does.
        const Int4 positive = scaled > zero;
        Float4 x = (Float4)((Int4)scaled & positive);
        const Int4 below = x < top;
        x = (Float4)(((Int4)x & below) | ((Int4)top & ~below));
        x = (x + round) - round;
        const Int4 codes = __builtin_convertvector(x, Int4);
        for (int k = 0; k < 4; ++k) out[k] = Channel(codes[k]);
    }
}

struct CpuJob {
    const float* src;
    void* dst;
    int components;
    const Float4* grid;
    int size;
    float inputMin;
    float range;
    // The range 0..1 is used as it is.
    bool mapRange;
    // Frames far larger than the caches are written past them.
    bool streamStores;
};

// The CPU path works in blocks: a first pass finds, for every pixel of the
// block, the four grid entries of its tetrahedron and their weights (plain
// loops the compiler vectorises); a second pass sums the weighted entries,
// one RGBA entry per vector load.
constexpr int kBlock = 64;

struct Corners {
    alignas(64) unsigned offset[4][kBlock];  // byte offsets of the entries
    alignas(64) float weight[4][kBlock];
    alignas(64) float channel[4][kBlock];    // the block's pixels, one plane per channel
};

// Past 2^24 cells a position has no fraction left to extrapolate with, and
// an infinite or NaN one (a range far narrower than the pixel's distance
// from it) would turn the weights into NaN: such a position takes its
// fraction from the clamped value instead, as the device kernels do.
[[gnu::always_inline]] inline float extrapolated(float position, float clampedPosition) {
    constexpr float kFarthest = 16777216.0f;
    return std::fabs(position) <= kFarthest ? position : clampedPosition;
}

// The cell comes from the value clamped to 0..1 (NaN counts as 0, so no
// input leaves the grid); the fractions come from the unclamped value.
// Count is the block size, or 0 for a shorter tail of `count` pixels.
// Always inlined, so that each vector-width clone of its caller vectorises it
// for its own instruction set.
template <int Stride, bool MapRange, int Count>
[[gnu::always_inline]] inline void findCorners(const CpuJob& job, const float* __restrict src, int count,
                                               int stride, Corners& __restrict out) {
    if constexpr (Stride > 0) stride = Stride;
    if constexpr (Count > 0) count = Count;
    const int n = job.size;
    const int lastIndex = n - 1;
    const float last = float(lastIndex);
    const float inputMin = job.inputMin;
    // An empty range puts every pixel on the grid origin, as the device's
    // scale rule does.
    const float range = job.range != 0.0f ? job.range : INFINITY;
    if constexpr (Stride == 4) {
        // Reading whole pixels, alpha included, keeps the vectorised loop
        // free of a scalar tail for the unused last component.
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < 4; ++c) out.channel[c][k] = src[k * 4 + c];
    } else {
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < 3; ++c) out.channel[c][k] = src[k * stride + c];
    }
    for (int k = 0; k < count; ++k) {
        float r = out.channel[0][k], g = out.channel[1][k], b = out.channel[2][k];
        if constexpr (MapRange) {
            r = (r - inputMin) / range;
            g = (g - inputMin) / range;
            b = (b - inputMin) / range;
        }
        float rc = r > 0.0f ? r : 0.0f, gc = g > 0.0f ? g : 0.0f, bc = b > 0.0f ? b : 0.0f;
        rc = rc < 1.0f ? rc : 1.0f;
        gc = gc < 1.0f ? gc : 1.0f;
        bc = bc < 1.0f ? bc : 1.0f;
        const int r0 = int(rc * last), g0 = int(gc * last), b0 = int(bc * last);
        const float fr = extrapolated(r * last, rc * last) - float(r0);
        const float fg = extrapolated(g * last, gc * last) - float(g0);
        const float fb = extrapolated(b * last, bc * last) - float(b0);
        const int sr = r0 < lastIndex ? 1 : 0;
        const int sg = g0 < lastIndex ? n : 0;
        const int sb = b0 < lastIndex ? n * n : 0;
        // The tetrahedron steps along the axes in order of decreasing
        // fraction: A first, then B, then C. Where fractions tie, the weight
        // between the tied steps is zero, so this gives the same sums as the
        // device kernels' six cases.
        const bool rMax = (fr >= fg) & (fr >= fb), gMax = !rMax & (fg >= fb);
        const bool rMin = (fr < fg) & (fr < fb), gMin = !rMin & (fg < fb);
        const float fA = std::max(std::max(fr, fg), fb);
        const float fC = std::min(std::min(fr, fg), fb);
        const float fB = std::max(std::min(fr, fg), std::min(std::max(fr, fg), fb));
        int sA = gMax ? sg : sb;
        sA = rMax ? sr : sA;
        int sC = gMin ? sg : sb;
        sC = rMin ? sr : sC;
        const int sB = sr + sg + sb - sA - sC;
        const unsigned base = unsigned(r0 + n * g0 + n * n * b0);
        out.offset[0][k] = base * 16u;
        out.offset[1][k] = (base + unsigned(sA)) * 16u;
        out.offset[2][k] = (base + unsigned(sA + sB)) * 16u;
        out.offset[3][k] = (base + unsigned(sr + sg + sb)) * 16u;
        out.weight[0][k] = 1.0f - fA;
        out.weight[1][k] = fA - fB;
        out.weight[2][k] = fB - fC;
        out.weight[3][k] = fC;
    }
}

inline Float4 entryAt(const Float4* grid, unsigned offset) {
    Float4 entry;
    std::memcpy(&entry, reinterpret_cast<const char*>(grid) + offset, sizeof entry);
    return entry;
}

[[gnu::always_inline]] inline Float4 sumCorners(const Float4* grid, const Corners& c, int k) {
    return c.weight[0][k] * entryAt(grid, c.offset[0][k]) + c.weight[1][k] * entryAt(grid, c.offset[1][k]) +
           c.weight[2][k] * entryAt(grid, c.offset[2][k]) + c.weight[3][k] * entryAt(grid, c.offset[3][k]);
}

template <int Stride>
[[gnu::always_inline]] inline void findCornersOfBlock(const CpuJob& job, const float* src, int count, int stride,
                                                      Corners& out) {
    if (count == kBlock) {
        if (job.mapRange)
            findCorners<Stride, true, kBlock>(job, src, count, stride, out);
        else
            findCorners<Stride, false, kBlock>(job, src, count, stride, out);
    } else {
        // Mapping 0..1 onto itself changes no value, so the tail always maps.
        findCorners<Stride, true, 0>(job, src, count, stride, out);
    }
}

// Frames far larger than the caches are written past them where the
// processor has stores for that; elsewhere they are written as usual.
#if defined(__x86_64__)
constexpr bool kHasStreamStores = true;
[[gnu::always_inline]] inline void streamPixel(float* dst, Float4 c) { _mm_stream_ps(dst, __m128(c)); }
[[gnu::always_inline]] inline void endStreamStores() { _mm_sfence(); }
#else
constexpr bool kHasStreamStores = false;
[[gnu::always_inline]] inline void streamPixel(float* dst, Float4 c) { std::memcpy(dst, &c, sizeof c); }
[[gnu::always_inline]] inline void endStreamStores() {}
#endif

template <typename Channel>
[[gnu::always_inline]] inline void storePixel(Channel* dst, Float4 c) {
    Channel pixel[4];
    storedChannels(c, pixel);
    std::memcpy(dst, pixel, sizeof pixel);
}

template <typename Channel>
[[gnu::always_inline]] inline void applyRgbaBody(const CpuJob& job, std::size_t first, std::size_t last) {
    Corners corners;
    for (std::size_t at = first; at < last; at += kBlock) {
        const int count = int(std::min<std::size_t>(kBlock, last - at));
        findCornersOfBlock<4>(job, job.src + at * 4, count, 4, corners);
        Channel* dst = static_cast<Channel*>(job.dst) + at * 4;
        if constexpr (std::is_same_v<Channel, float>) {
            if (job.streamStores) {
                for (int k = 0; k < count; ++k) {
                    Float4 c = sumCorners(job.grid, corners, k);
                    c[3] = 1.0f;
                    streamPixel(dst + k * 4, c);
                }
                continue;
            }
        }
        for (int k = 0; k < count; ++k) {
            Float4 c = sumCorners(job.grid, corners, k);
            c[3] = 1.0f;
            storePixel(dst + k * 4, c);
        }
    }
    if (job.streamStores) endStreamStores();
}

template <typename Channel>
void applyRgbaBase(const CpuJob& job, std::size_t first, std::size_t last) {
    applyRgbaBody<Channel>(job, first, last);
}

#if defined(__x86_64__)
// One build per instruction-set level, picked once at run time; the widest
// vectors pay off for the corner search.
#if defined(__clang__)
#define QV_TARGET_V4 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,bmi,bmi2,f16c")))
#else
#define QV_TARGET_V4 __attribute__((target("arch=x86-64-v4,prefer-vector-width=512")))
#endif
template <typename Channel>
QV_TARGET_V4 void applyRgbaV4(const CpuJob& job, std::size_t first, std::size_t last) {
    applyRgbaBody<Channel>(job, first, last);
}

template <typename Channel>
__attribute__((target("avx2,fma,bmi,bmi2,f16c"))) void applyRgbaV3(const CpuJob& job, std::size_t first,
                                                                    std::size_t last) {
    applyRgbaBody<Channel>(job, first, last);
}

template <typename Channel>
void applyRgba(const CpuJob& job, std::size_t first, std::size_t last) {
    static const auto best = [] {
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
            return &applyRgbaV4<Channel>;
        if (avx2) return &applyRgbaV3<Channel>;
        return &applyRgbaBase<Channel>;
    }();
    best(job, first, last);
}
#else
// Other processors have one vector level in their base instruction set
// (NEON on arm64), which the base build already uses.
template <typename Channel>
void applyRgba(const CpuJob& job, std::size_t first, std::size_t last) {
    applyRgbaBase<Channel>(job, first, last);
}
#endif

template <typename Channel>
void applyAnyComponents(const CpuJob& job, std::size_t first, std::size_t last) {
    const int stride = job.components;
    Corners corners;
    for (std::size_t at = first; at < last; at += kBlock) {
        const int count = int(std::min<std::size_t>(kBlock, last - at));
        findCornersOfBlock<0>(job, job.src + at * stride, count, stride, corners);
        Channel* dst = static_cast<Channel*>(job.dst) + at * stride;
        for (int k = 0; k < count; ++k) {
            Channel pixel[4];
            storedChannels(sumCorners(job.grid, corners, k), pixel);
            for (int channel = 0; channel < 3; ++channel) dst[k * stride + channel] = pixel[channel];
        }
    }
}

// Runs work over the pixels in chunks that up to one thread per core (the
// calling one among them, the others kept for the process) take in turn, so
// that a thread slowed by other load holds up at most one chunk.
template <typename Work>
void forPixelRanges(std::size_t pixels, Work work) {
    constexpr std::size_t kChunk = 1 << 14;
    const std::size_t chunks = (pixels + kChunk - 1) / kChunk;
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(hardware, (chunks + 1) / 2);
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
            work(chunk * kChunk, std::min(pixels, (chunk + 1) * kChunk));
    };
    qv::runOnSharedPool(static_cast<unsigned>(threads), [&drain](unsigned) { drain(); });
}

template <typename Channel>
void applyLut(const CpuJob& job, std::size_t pixels) {
    if (job.components == 4)
        forPixelRanges(pixels, [&job](std::size_t a, std::size_t b) { applyRgba<Channel>(job, a, b); });
    else
        forPixelRanges(pixels, [&job](std::size_t a, std::size_t b) { applyAnyComponents<Channel>(job, a, b); });
}

// A pixel format as bytes per pixel over its components: "4 x 8-bit".
std::string pixelFormatName(int bytes, int components) {
    std::string channel;
    if (bytes == components)
        channel = "8-bit";
    else if (bytes == components * 2)
        channel = "16-bit";
    else if (bytes == components * 4)
        channel = "float";
    else
        channel = std::to_string(bytes) + "-byte";
    return std::to_string(components) + " x " + channel;
}

// Why the CPU path cannot write this pair of pixel formats, or "" when it
// can. It reads float pixels only, and writes the same components in 8-bit,
// 16-bit or float channels; without a grid it copies, so both must match.
std::string cpuPathRefusal(int srcPixelBytes, int srcPixelComponents, int dstPixelBytes, int dstPixelComponents,
                           bool hasGrid) {
    if (srcPixelComponents < 3) return "The CPU path needs at least three components per pixel";
    const bool floatSource = srcPixelBytes == srcPixelComponents * 4;
    const bool knownDestination = dstPixelComponents == srcPixelComponents &&
                                  (dstPixelBytes == dstPixelComponents || dstPixelBytes == dstPixelComponents * 2 ||
                                   dstPixelBytes == dstPixelComponents * 4);
    const bool sameFormat = dstPixelBytes == srcPixelBytes && dstPixelComponents == srcPixelComponents;
    if (floatSource && knownDestination && (hasGrid || sameFormat)) return "";
    return "The CPU path cannot write " + pixelFormatName(dstPixelBytes, dstPixelComponents) + " pixels from " +
           pixelFormatName(srcPixelBytes, srcPixelComponents) + " pixels" + (hasGrid ? "" : " without a LUT");
}

std::string runCpuPath(int width, int height, const void* src, void* dst, const float* lut, int lutSize,
                       float inputMin, float inputMax, int srcPixelBytes, int srcPixelComponents, int dstPixelBytes,
                       int dstPixelComponents) {
    const bool hasGrid = lutSize > 0 && lut;
    const std::string refusal =
        cpuPathRefusal(srcPixelBytes, srcPixelComponents, dstPixelBytes, dstPixelComponents, hasGrid);
    if (!refusal.empty()) return refusal;
    if (height <= 0 || width <= 0) return "";
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (!hasGrid) {
        // Nothing to look up: the image passes through, as on the device.
        if (src != dst) {
            const std::size_t bytes = std::size_t(srcPixelBytes);
            forPixelRanges(pixels, [&](std::size_t a, std::size_t b) {
                std::memmove(static_cast<char*>(dst) + a * bytes, static_cast<const char*>(src) + a * bytes,
                             (b - a) * bytes);
            });
        }
        return "";
    }
    CpuJob job{};
    job.src = static_cast<const float*>(src);
    job.dst = dst;
    job.components = srcPixelComponents;
    job.grid = reinterpret_cast<const Float4*>(lut);
    job.size = lutSize;
    job.inputMin = inputMin;
    job.range = inputMax - inputMin;
    job.mapRange = !(inputMin == 0.0f && inputMax == 1.0f);
    const bool floatDestination = dstPixelBytes == dstPixelComponents * 4;
    job.streamStores = kHasStreamStores && floatDestination && srcPixelComponents == 4 &&
                       pixels >= (std::size_t(1) << 20) && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0;
    if (floatDestination)
        applyLut<float>(job, pixels);
    else if (dstPixelBytes == dstPixelComponents * 2)
        applyLut<std::uint16_t>(job, pixels);
    else
        applyLut<std::uint8_t>(job, pixels);
    return "";
}

cl_channel_type channelType(int pixelBytes) {
    switch (pixelBytes) {
        case 4: return CL_UNORM_INT8;
        case 8: return CL_UNORM_INT16;
        default: return CL_FLOAT;
    }
}

template <typename Release, typename Object>
cl_int releaseIfPresent(Release release, Object& object) {
    if (!object) return CL_SUCCESS;
    const cl_int code = release(object);
    object = nullptr;
    return code;
}

// One memory object of a run, released when the run ends however it ends.
class MemObject {
public:
    explicit MemObject(cl_mem mem) : mem_(mem) {}
    ~MemObject() { release(); }
    MemObject(const MemObject&) = delete;
    MemObject& operator=(const MemObject&) = delete;

    cl_mem get() const { return mem_; }
    const cl_mem* address() const { return &mem_; }
    cl_int release() { return releaseIfPresent(clReleaseMemObject, mem_); }

private:
    cl_mem mem_;
};

}  // namespace

const std::string& openCLLutKernelSource() {
    static const std::string source = std::string(kOpenCLPrelude) + kLutInterpolationSource + kOpenCLKernel;
    return source;
}

std::string getErrorString(int code) { return standardErrorName(code); }

const char* getErrorString(long code) {
    if (code == -12002) return "CL_LOADER_NOT_INITIALIZED";
    return standardErrorName(code);
}

std::string CheckError(long code, const char* label, bool& ok) {
    if (code == 0) return "";
    ok = false;
    return std::string(" ") + getErrorString(code) + " " + label + " ";
}

void checkError(int code) {
    if (code == 0) return;
    showBoxerMessage("OpenCL error: " + getErrorString(code), "OPENCL ERROR", "Error");
}

OpenCLProcessorLUT::~OpenCLProcessorLUT() {
    releaseIfPresent(clReleaseKernel, kernel);
    releaseIfPresent(clReleaseProgram, program);
    releaseIfPresent(clReleaseDevice, device);
    releaseIfPresent(clReleaseCommandQueue, queue);
    releaseIfPresent(clReleaseContext, context);
}

std::string OpenCLProcessorLUT::InitOpenCL() {
    try {
        cl_uint platformCount = 0;
        cl_int err = clGetPlatformIDs(0, nullptr, &platformCount);
        if (err != CL_SUCCESS) {
            ok = false;
            return getErrorString(long(err));
        }
        if (platformCount == 0) {
            ok = false;
            return "No OpenCL platforms found";
        }
        std::vector<cl_platform_id> platforms(platformCount);
        err = clGetPlatformIDs(platformCount, platforms.data(), nullptr);
        if (err != CL_SUCCESS) {
            ok = false;
            return getErrorString(long(err));
        }
        std::string text;
        for (cl_device_type type : {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU}) {
            for (cl_platform_id platform : platforms) {
                cl_uint deviceCount = 0;
                err = clGetDeviceIDs(platform, type, 0, nullptr, &deviceCount);
                if (err != CL_SUCCESS || deviceCount == 0) {
                    text = "No opencl devices found";
                    continue;
                }
                err = clGetDeviceIDs(platform, type, 1, &device, nullptr);
                if (err != CL_SUCCESS) {
                    text = getErrorString(long(err));
                    continue;
                }
                text = TryBuild();
                if (text.empty()) {
                    ok = true;
                    return "";
                }
            }
        }
        // No device could run the kernel: the CPU path takes over for good.
        ok = false;
        return text;
    } catch (const std::exception&) {
        ok = false;
        return "Exception in Huevanta OFX preparing OpenCL Kernel";
    }
}

std::string OpenCLProcessorLUT::TryBuild() {
    auto fail = [this](cl_int err, const char* message, bool showBox) {
        const std::string text = std::to_string(err) + message;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (showBox)
            qv::boxer::show(text, "Error building 3DLUT shader", qv::boxer::Style::Info, qv::boxer::Buttons::OK);
        ok = false;
        // Leave no half-built objects behind for the next device to overwrite.
        releaseIfPresent(clReleaseKernel, kernel);
        releaseIfPresent(clReleaseCommandQueue, queue);
        releaseIfPresent(clReleaseProgram, program);
        releaseIfPresent(clReleaseContext, context);
        return text;
    };
    cl_int err = CL_SUCCESS;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || !context) return fail(err, " Failed to create OpenCL Context", false);
    const char* source = openCLLutKernelSource().c_str();
    program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
    if (err != CL_SUCCESS || !program) return fail(err, " Error creating program with source", false);
    err = clBuildProgram(program, 1, &device, kBuildOptions, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        std::size_t logSize = 0;
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
        std::string log(logSize, '\0');
        if (logSize) clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
        std::fprintf(stderr, "%s\n", log.c_str());
        return fail(err, " Error building: ...", true);
    }
    queue = clCreateCommandQueue(context, device, 0, &err);
    if (err != CL_SUCCESS || !queue) return fail(err, " Error creating command queue", false);
    kernel = clCreateKernel(program, "apply_lut", &err);
    if (err != CL_SUCCESS || !kernel) return fail(err, " Error creating kernel: ...", true);
    return "";
}

std::string OpenCLProcessorLUT::RunOpenCLPlugin(int width, int height, void* src, void* dst, bool flip,
                                                const float* lut, int lutSize, float blend, float inputMin,
                                                float inputMax, int srcPixelBytes, int srcPixelComponents,
                                                int dstPixelBytes, int dstPixelComponents) {
    // A caller's mistake, not the device's: OpenCL stays as it is.
    if (!src || !dst) return "No source or destination pixels given";
    if (ok && !context) {
        std::lock_guard<std::mutex> lock(initMutex);
        if (!context) InitOpenCL();
    }
    // Initialisation only runs while ok is set and calls never overlap, so
    // an ok clear on entry is still clear here.
    if (!ok || !context)
        return runCpuPath(width, height, src, dst, lut, lutSize, inputMin, inputMax, srcPixelBytes,
                          srcPixelComponents, dstPixelBytes, dstPixelComponents);

    assert(srcPixelComponents == 4);
    assert(dstPixelComponents == 4);
    assert(srcPixelBytes == srcPixelComponents || srcPixelBytes == srcPixelComponents * 2 ||
           srcPixelBytes == srcPixelComponents * 4);
    assert(dstPixelBytes == dstPixelComponents || dstPixelBytes == dstPixelComponents * 2 ||
           dstPixelBytes == dstPixelComponents * 4);

    const cl_image_format srcFormat{CL_RGBA, channelType(srcPixelBytes)};
    const cl_image_format dstFormat{CL_RGBA, channelType(dstPixelBytes)};
    cl_image_desc srcDesc{};
    srcDesc.image_type = CL_MEM_OBJECT_IMAGE2D;
    srcDesc.image_width = std::size_t(std::max(width, 0));
    srcDesc.image_height = std::size_t(std::max(height, 0));
    srcDesc.image_row_pitch = srcDesc.image_width * std::size_t(srcPixelBytes);
    cl_image_desc dstDesc = srcDesc;
    dstDesc.image_row_pitch = 0;

    // The first failed step ends the run: a later one would hand the device
    // objects that were never made. Whatever was made is released on the way out.
    std::string errors;
    auto failed = [&](cl_int code, const char* label) {
        errors += CheckError(code, label, ok);
        return !errors.empty();
    };
    auto fallBack = [&] {
        ok = false;
        return runCpuPath(width, height, src, dst, lut, lutSize, inputMin, inputMax, srcPixelBytes,
                          srcPixelComponents, dstPixelBytes, dstPixelComponents);
    };
    const bool hasGrid = lutSize > 0;

    cl_int code = CL_SUCCESS;
    MemObject srcImage(
        clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &srcFormat, &srcDesc, src, &code));
    if (failed(code, "1")) return hasGrid ? fallBack() : errors;
    MemObject dstImage(clCreateImage(context, CL_MEM_WRITE_ONLY, &dstFormat, &dstDesc, nullptr, &code));
    if (failed(code, "2")) return hasGrid ? fallBack() : errors;

    const std::size_t origin[3] = {0, 0, 0};
    const std::size_t region[3] = {srcDesc.image_width, srcDesc.image_height, 1};
    const std::size_t dstRowPitch = srcDesc.image_width * std::size_t(dstPixelBytes);

    if (!hasGrid) {
        if (failed(clEnqueueCopyImage(queue, srcImage.get(), dstImage.get(), origin, origin, region, 0, nullptr,
                                      nullptr),
                   " 4") ||
            failed(clEnqueueReadImage(queue, dstImage.get(), CL_TRUE, origin, region, dstRowPitch, 0, dst, 0, nullptr,
                                      nullptr),
                   " 4") ||
            failed(clFinish(queue), " 4"))
            return errors;
        return "";
    }

    const std::size_t lutBytes = std::size_t(lutSize) * lutSize * lutSize * 16;
    MemObject lutBuffer(
        clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, lutBytes, const_cast<float*>(lut), &code));
    if (failed(code, "4")) return fallBack();

    const float range = inputMax - inputMin;
    const float scale = range > 0.01f ? 1.0f / range : range;
    const cl_uint flipFlag = flip ? 1u : 0u;
    code = clSetKernelArg(kernel, 0, sizeof(int), &width);
    code |= clSetKernelArg(kernel, 1, sizeof(int), &height);
    code |= clSetKernelArg(kernel, 2, sizeof(float), &inputMin);
    code |= clSetKernelArg(kernel, 3, sizeof(float), &scale);
    code |= clSetKernelArg(kernel, 4, sizeof(int), &lutSize);
    code |= clSetKernelArg(kernel, 5, sizeof(float), &blend);
    code |= clSetKernelArg(kernel, 6, sizeof(cl_uint), &flipFlag);
    code |= clSetKernelArg(kernel, 7, sizeof(cl_mem), lutBuffer.address());
    code |= clSetKernelArg(kernel, 8, sizeof(cl_mem), srcImage.address());
    code |= clSetKernelArg(kernel, 9, sizeof(cl_mem), dstImage.address());
    if (failed(code, "_arguments")) return fallBack();

    const std::size_t global[2] = {srcDesc.image_width, srcDesc.image_height};
    const std::size_t local[2] = {1, 1};
    if (failed(clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr), "5") ||
        failed(clEnqueueReadImage(queue, dstImage.get(), CL_TRUE, origin, region, dstRowPitch, 0, dst, 0, nullptr,
                                  nullptr),
               "6"))
        return fallBack();
    code = clFlush(queue);
    code |= clFinish(queue);
    if (failed(code, "7")) return fallBack();

    code = srcImage.release();
    code |= dstImage.release();
    code |= lutBuffer.release();
    if (failed(code, " release")) return fallBack();
    return "";
}
