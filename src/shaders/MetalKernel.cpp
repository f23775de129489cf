/*
 * Builds one compute source from a macro prelude, the shared interpolation text and the apply_lut
 * kernel, then runs it once over an image. RunMetalKernel compiles that source on each call, and
 * uses the caller's queue or makes its own. It binds the pixel buffers, the parameters and a LUT
 * buffer at fixed indices, which must match the indices in the kernel signature. It then
 * dispatches rows of threads the width of the pipeline's execution width and waits for completion.
 */
#include "shaders/MetalKernel.h"

#include <cstddef>
#include <memory>

#include "metal_device.h"
#include "shaders/LutInterpolation.h"

namespace {

// The prelude chooses Metal or OpenCL spellings by whether __METAL_VERSION__ is defined, so the
// kernel and the shared helpers compile under either language with no changes of their own.
const char* const kMetalPrelude = R"METAL(
#if defined(__METAL_VERSION__)
#include <metal_stdlib>
using namespace metal;
#define QV_DEVICE device
#define QV_BUFFER(type, name, index) QV_DEVICE type* name [[buffer(index)]]
#define QV_VALUE(type, name, index) constant type& name [[buffer(index)]]
#define QV_FLAG(name, index) constant bool& name [[buffer(index)]]
#define QV_THREAD_POSITION , uint2 qvGid [[thread_position_in_grid]]
#define QV_X ((int)qvGid.x)
#define QV_Y ((int)qvGid.y)
#define QV_LOAD_HALF(p, i) ((float)((QV_DEVICE const half*)(p))[i])
#define QV_STORE_HALF(p, i, v) (((QV_DEVICE half*)(p))[i] = (half)(v))
#define QV_FLOAT_BITS(v) as_type<uint>(v)
#else
#define QV_DEVICE global
#define QV_BUFFER(type, name, index) QV_DEVICE type* name
#define QV_VALUE(type, name, index) type name
#define QV_FLAG(name, index) uchar name
#define QV_THREAD_POSITION
#define QV_X ((int)get_global_id(0))
#define QV_Y ((int)get_global_id(1))
#define QV_LOAD_HALF(p, i) vload_half((i), (QV_DEVICE const half*)(p))
#define QV_STORE_HALF(p, i, v) vstore_half((v), (i), (QV_DEVICE half*)(p))
#define QV_FLOAT_BITS(v) as_uint(v)
#endif
#define QV_LUT_SPACE QV_DEVICE
)METAL";

// In apply_lut each pixel is 4 elements in B, G, R, A order. The LUT colour is mixed with the
// mapped input, not the raw input: blend 0.25 with a LUT red of 0.8 and a mapped red of 0.4 stores
// 0.8*0.25 + 0.4*0.75 = 0.5. With p_LutSize 0 the colour is copied as it is. Alpha is written only
// when p_PixelCount is 4, offset by p_InputRange0 and scaled by p_InputRange1 without clamping.
const char* const kMetalKernel = R"METAL(

static inline float qvLoad(QV_DEVICE const float* p, int i, bool isHalf)
{
    return isHalf ? QV_LOAD_HALF(p, i) : p[i];
}

static inline void qvStore(QV_DEVICE float* p, int i, float v, bool isHalf)
{
    if (isHalf) QV_STORE_HALF(p, i, v);
    else p[i] = v;
}

kernel void apply_lut(QV_BUFFER(const float, p_Input, 0),
                      QV_BUFFER(float, p_Output, 8),
                      QV_VALUE(int, p_Width, 16),
                      QV_VALUE(int, p_Height, 17),
                      QV_VALUE(int, p_LutSize, 18),
                      QV_VALUE(float, p_Blend, 19),
                      QV_VALUE(float, p_InputRange0, 20),
                      QV_VALUE(float, p_InputRange1, 21),
                      QV_VALUE(int, p_PixelCount, 22),
                      QV_FLAG(p_Is16F, 23),
                      QV_FLAG(p_IsBGRA, 24),
                      QV_BUFFER(const float4, p_LUT, 25)
                      QV_THREAD_POSITION)
{
    const int x = QV_X;
    const int y = QV_Y;
    if (x >= p_Width || y >= p_Height) return;
    const bool isHalf = p_Is16F ? true : false;
    const int index = (y * p_Width + x) * 4;

    if (p_LutSize > 0) {
        // Elements are B, G, R.
        const float rIn = qvMapped(qvLoad(p_Input, index + 2, isHalf), p_InputRange0, p_InputRange1);
        const float gIn = qvMapped(qvLoad(p_Input, index + 1, isHalf), p_InputRange0, p_InputRange1);
        const float bIn = qvMapped(qvLoad(p_Input, index + 0, isHalf), p_InputRange0, p_InputRange1);
        const float4 c = qvTetrahedral(p_LUT, p_LutSize, rIn, gIn, bIn);
        const float keep = 1.0f - p_Blend;
        qvStore(p_Output, index + 0, c.z * p_Blend + bIn * keep, isHalf);
        qvStore(p_Output, index + 1, c.y * p_Blend + gIn * keep, isHalf);
        qvStore(p_Output, index + 2, c.x * p_Blend + rIn * keep, isHalf);
    } else {
        qvStore(p_Output, index + 0, qvLoad(p_Input, index + 0, isHalf), isHalf);
        qvStore(p_Output, index + 1, qvLoad(p_Input, index + 1, isHalf), isHalf);
        qvStore(p_Output, index + 2, qvLoad(p_Input, index + 2, isHalf), isHalf);
    }
    if (p_PixelCount == 4) {
        qvStore(p_Output, index + 3, (qvLoad(p_Input, index + 3, isHalf) - p_InputRange0) * p_InputRange1, isHalf);
    }
}
)METAL";

}  // namespace

const std::string& metalLutKernelSource() {
    // Built once on first use as a function-local static; every later call returns that same
    // string.
    static const std::string source = std::string(kMetalPrelude) + kLutInterpolationSource + kMetalKernel;
    return source;
}

std::string RunMetalKernel(void* queue, void* /*unused*/, float* lut, int width, int height, float* input,
                           float* output, int lutSize, float blend, float inputRange0, float inputRange1,
                           int pixelCount, bool is16F, bool /*isBGRA*/) {
    namespace mtl = qv::mtl;
    // A device is requested on every call, and the library and pipeline below are compiled from
    // source each time as well.
    std::shared_ptr<mtl::Device> device = mtl::createSystemDefaultDevice();
    if (!device) return "Metal is not supported on this device";

    std::shared_ptr<mtl::CommandQueue> ownQueue;
    mtl::CommandQueue* commandQueue = static_cast<mtl::CommandQueue*>(queue);
    // Without a caller queue a private one is made, and ownQueue keeps it alive until this call
    // returns.
    if (!commandQueue) {
        ownQueue = device->newCommandQueue(1);
        if (!ownQueue) return "Unable to resever queue with max command buffer count";
        commandQueue = ownQueue.get();
    }

    std::string error;
    mtl::CompileOptions options;
    // Fast maths is enabled, which is the case the bit test in qvIsFinite is written for.
    options.fastMathEnabled = true;
    auto library = device->newLibraryWithSource(metalLutKernelSource(), options, error);
    if (!library) return error;
    auto function = library->newFunctionWithName("apply_lut");
    if (!function) return "Failed to retrive kernel";
    auto pipeline = device->newComputePipelineState(function, error);
    if (!pipeline) return error;

    // The pixel pointers carry the caller's buffer objects.
    auto* inputBuffer = reinterpret_cast<mtl::Buffer*>(input);
    auto* outputBuffer = reinterpret_cast<mtl::Buffer*>(output);
    // The pixel pointers are treated as buffer objects, so a null one is refused before any
    // encoding starts.
    if (!inputBuffer || !outputBuffer) return "No pixel buffer given";
    if (lutSize > 0 && !lut) return "No LUT given";
    if (width > 0 && height > 0) {
        // The size check is in bytes: 4 elements of 2 bytes each for half or 4 bytes each for
        // float. A 1920x1080 half image needs 1920*1080*4*2 = 16,588,800 bytes in each buffer.
        const std::size_t needed = std::size_t(width) * std::size_t(height) * 4 * (is16F ? 2 : 4);
        if (inputBuffer->length() < needed || outputBuffer->length() < needed)
            return "Pixel buffer smaller than width x height pixels";
    }

    // 16 bytes per float4 entry, so a 33-point LUT takes 33^3*16 = 574,992 bytes.
    const std::size_t lutBytes = lutSize > 0 ? std::size_t(lutSize) * lutSize * lutSize * 16 : 0;
    // With no LUT a zero-length buffer still fills index 25. The kernel never reads it then, since
    // p_LutSize is not above 0.
    auto lutBuffer = lutBytes ? device->newBuffer(lut, lutBytes) : device->newBuffer(0);

    auto commandBuffer = commandQueue->commandBuffer();
    commandBuffer->setLabel("apply_lut");
    auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(pipeline);
    encoder->setBuffer(inputBuffer, 0, 0);
    encoder->setBuffer(outputBuffer, 0, 8);
    encoder->setBytes(&width, sizeof width, 16);
    encoder->setBytes(&height, sizeof height, 17);
    encoder->setBytes(&lutSize, sizeof lutSize, 18);
    encoder->setBytes(&blend, sizeof blend, 19);
    encoder->setBytes(&inputRange0, sizeof inputRange0, 20);
    encoder->setBytes(&inputRange1, sizeof inputRange1, 21);
    encoder->setBytes(&pixelCount, sizeof pixelCount, 22);
    encoder->setBytes(&is16F, sizeof is16F, 23);
    const bool bgra = true;
    encoder->setBytes(&bgra, sizeof bgra, 24);
    encoder->setBuffer(lutBuffer.get(), 0, 25);

    const std::size_t w = pipeline->threadExecutionWidth();
    if (width > 0 && height > 0) {
        // Groups of w threads run across x, with one row per group in y. With width 1920 and w 32,
        // (1920 + 32) / 32 = 61 groups, or 1952 threads, and the threads past the width return at
        // the kernel's bounds check. A zero-sized image skips the dispatch, but the empty command
        // buffer is still committed.
        encoder->dispatchThreadgroups({(std::size_t(width) + w) / w, std::size_t(height), 1}, {w, 1, 1});
    }
    encoder->endEncoding();
    commandBuffer->commit();
    // Blocks until the command buffer finishes, so the output buffer holds the result by the time
    // the status is checked.
    commandBuffer->waitUntilCompleted();
    // A failed command buffer must not pass for a finished one.
    if (commandBuffer->status() == mtl::CommandBufferStatus::Error) return commandBuffer->error();
    return "";
}
