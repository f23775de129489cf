#include "PluginVideoEngine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "VelmoraVideo.h"
#include "installation_id.h"
#include "mac_utils.h"
#include "math_utils_blend.h"
#include "quor_parallel.h"
#include "quorvane_online_api.h"

namespace {

// fn(begin, end) over 0 ... count - 1 in blocks of block items, the blocks
// spread over the hardware threads. Each item is handled once, as on one thread.
template <typename Fn>
void ForEachBlock(std::size_t count, std::size_t block, const Fn& fn) {
    const std::size_t blocks = (count + block - 1) / block;
    if (blocks == 0) return;
    quor::ParallelForEach(blocks > 1, nullptr, 0, blocks - 1, [&](void*, std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b <= last && first <= last; ++b)
            fn(b * block, std::min<std::size_t>(count, (b + 1) * block));
    });
}

// By the exponent bits, which the compiler turns into vector code.
inline bool IsFinite(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) != 0x7f800000u; }
inline float FiniteOrZero(float v) { return IsFinite(v) ? v : 0.0f; }

bool HoldsNonFinite(const float* values, std::size_t count) {
    std::atomic<bool> found{false};
    ForEachBlock(count, 1u << 18, [&](std::size_t begin, std::size_t end) {
        bool any = false;
        for (std::size_t i = begin; i < end; ++i) any |= !IsFinite(values[i]);
        if (any) found.store(true, std::memory_order_relaxed);
    });
    return found.load(std::memory_order_relaxed);
}

}  // namespace

PluginVideoEngine::PluginVideoEngine() {
    productSection = kProductSection;
    onlineApi = new QorvOnlineAPI(productSection, kProductSection, InstallationId());
}

PluginVideoEngine::~PluginVideoEngine() {
    DeallocateArrays();
    delete onlineApi;
    onlineApi = nullptr;
}

// Never destroyed, for the same reason as VelmoraVideo::GetInstance.
PluginVideoEngine& PluginVideoEngine::GetInstance() {
    static PluginVideoEngine* const instance = new PluginVideoEngine();
    return *instance;
}

void PluginVideoEngine::DeallocateGlobal() { VelmoraVideo::GetInstance().DeallocateArrays(); }

std::string PluginVideoEngine::InstallationId() {
    return qv::installation::identifierOf(qv::installation::machineIdentifier());
}

void PluginVideoEngine::Print(std::string) {}

bool PluginVideoEngine::Prepair(int width, int height) { return AllocateArrays(width, height); }

image_float* PluginVideoEngine::GetSrcImage() { return &srcImage; }

bool PluginVideoEngine::UpdateTuneArgs(void*) { return true; }

bool PluginVideoEngine::AllocateArrays(int width, int height) {
    std::lock_guard<std::mutex> lock(arraysMutex);
    frameWidth = width;
    frameHeight = height;
    if (width == allocatedWidth && height == allocatedHeight) return true;
    DeallocateArrays();
    AllocateOpenCL(width, height);
    const bool ok = srcImage.allocate(width, height, 3) && netInputImage.allocate(width, height, 3) &&
                    outputImage.allocate(width, height, 3) && maskImage.allocate(width, height, 1) &&
                    auxImage.allocate(width, height, 1);
    if (!ok) {
        showBoxerMessage(productSection, "Not enough RAM to process the image!", "Error");
        return false;
    }
    // The source buffer doubles as the previous frame: no 8- or 16-bit value
    // has NaN's bits, so such a first frame counts as changed; a float one
    // may not, but with no mask kept (maskInputs) its mask is computed anyway.
    // A frame too small for inference blends with a zero mask, which passes it through.
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::fill_n(srcImage.data, pixels * 3, std::numeric_limits<float>::quiet_NaN());
    std::fill_n(maskImage.data, pixels, 0.0f);
    allocatedWidth = width;
    allocatedHeight = height;
    return true;
}

bool PluginVideoEngine::AllocateOpenCL(int, int) { return true; }

bool PluginVideoEngine::DeallocateOpenCL() {
    Print("deallocating CL buffers...");
    return true;
}

bool PluginVideoEngine::DeallocateArrays() {
    std::lock_guard<std::mutex> lock(outputMutex);
    allocatedWidth = 0;
    allocatedHeight = 0;
    maskInputs.reset();
    DeallocateOpenCL();
    Print("disposing images... ");
    srcImage.dispose();
    netInputImage.dispose();
    outputImage.dispose();
    maskImage.dispose();
    auxImage.dispose();
    return true;
}

bool PluginVideoEngine::CheckNull(std::string name, void* p) {
    if (p != nullptr) return false;
    Print("Error: " + name + " is null");
    return true;
}

int PluginVideoEngine::CalcNetDownscaleL(int baseSize, int portraitScale, int width, int height) {
    if (static_cast<unsigned>(portraitScale) > 2u) return 1;
    const int d = ((width + height) / 2) / ((portraitScale * 10 + 10) * baseSize);
    return d < 2 ? 1 : d;
}

void PluginVideoEngine::PredictByTilesFloat(float* nnOutput, unsigned long outputBytes, const float* input,
                                            unsigned width, unsigned height, unsigned channels, int tile,
                                            int step, int downscale) {
    assert(nnOutput != nullptr);
    std::lock_guard<std::mutex> lock(aiObject.mutex);
    const float* result =
        aiObject.loader->predictByTilesFloat(input, width, height, channels, tile, step, downscale, nullptr, nullptr);
    std::cout << aiObject.loader->getErrorText(1024) << "\n" << std::flush;
    if (result == nullptr) throw std::runtime_error("Quorvane OFX error: AI Inference Failed");
    // A 4K mask is some 33 MB: copied in 1 MB blocks over the hardware threads.
    char* const to = reinterpret_cast<char*>(nnOutput);
    const char* const from = reinterpret_cast<const char*>(result);
    ForEachBlock(outputBytes, 1u << 20,
                 [=](std::size_t begin, std::size_t end) { std::memcpy(to + begin, from + begin, end - begin); });
}

// Only Log input needs its own network copy; other input goes to the network
// as it is, read straight from the source, unless it holds a value that is not
// finite. Such a value goes in as 0, as the network would otherwise spread it
// over the mask around it at full strength; so does a value the Log curve
// takes out of the finite range (above some 8.9e18 it gives inf - inf).
const float* PluginVideoEngine::NetworkInput(bool logMapped) {
    const std::size_t values = static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight) * 3;
    const float* src = srcImage.data;
    if (!logMapped && !HoldsNonFinite(src, values)) return src;
    float* dst = netInputImage.data;
    ForEachBlock(values, 1u << 18, [=](std::size_t begin, std::size_t end) {
        if (logMapped) {
            for (std::size_t i = begin; i < end; ++i) dst[i] = FiniteOrZero(LogToNetInput(src[i]));
        } else {
            for (std::size_t i = begin; i < end; ++i) dst[i] = FiniteOrZero(src[i]);
        }
    });
    return dst;
}

void PluginVideoEngine::ForgetMask() {
    std::lock_guard<std::mutex> lock(outputMutex);
    maskInputs.reset();
}

image_float* PluginVideoEngine::GetOutputImage(int, bool changed) {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (CheckNull("x", aiObject.loader) || CheckNull("x", srcImage.data) || CheckNull("x", netInputImage.data) ||
        CheckNull("x", outputImage.data))
        return &outputImage;

    const int w = frameWidth, h = frameHeight;
    const MaskInputs inputs{CalcNetDownscaleL(netBaseSize, portraitScale, w, h), inputColorspace == 1};
    if (changed || maskInputs != inputs) {
        maskInputs.reset();  // until the new mask is in, there is none to reuse
        const float* netInput = NetworkInput(inputs.logMapped);
        try {
            if (w > 4 && h > 4)
                PredictByTilesFloat(maskImage.data, static_cast<unsigned long>(w) * h * 4, netInput, w, h, 3, 1152,
                                    896, inputs.downscale);
            if (maskImage.data == nullptr) {
                showBoxerMessage(productSection, "Failed to process image" + aiObject.loader->getErrorText(1024),
                                 "Error");
                outputImage.CopyFrom(srcImage);
                return &outputImage;
            }
        } catch (const std::exception& e) {
            Print(std::string("Failed to process image, fatal exeption: ") + e.what() + "\n");
            outputImage.CopyFrom(srcImage);
            return &outputImage;
        }
        maskInputs = inputs;
        // No copy of the source into the output here: the mask view and the
        // blend below each write every channel of every output pixel.
    }

    if (showMask > 0) {
        const float* m = maskImage.data;
        float* out = outputImage.data;
        const std::size_t pixels = static_cast<std::size_t>(std::max(frameWidth, 0)) * std::max(frameHeight, 0);
        ForEachBlock(pixels, 1u << 16, [=](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const float v = m[p] * 0.5f + 0.5f;
                out[p * 3] = v;
                out[p * 3 + 1] = v;
                out[p * 3 + 2] = v;
            }
        });
        return &outputImage;
    }
    ElementThreadSoftLightRun(maskImage, srcImage, outputImage, BlendStrength(sensitivity), WarmthFactor(warmth));
    return &outputImage;
}

std::string PluginVideoEngine::GetProgressText() { return progressText; }

void PluginVideoEngine::RGBFloatToGrayByte(const image_float& src, image_uchar& dst) {
    assert(src.numChannels == 3);
    if (dst.width != src.width || dst.height != src.height || dst.numChannels != 1) {
        dst.dispose();
        dst.allocate(src.width, src.height, 1);
    }
    if (dst.data == nullptr) return;
    const std::size_t pixels = static_cast<std::size_t>(src.width) * static_cast<std::size_t>(src.height);
    for (std::size_t p = 0; p < pixels; ++p) {
        const float* s = src.data + p * 3;
        float gray = (s[0] * 0.2989f + s[1] * 0.587f) + s[2] * 0.114f;
        gray = std::clamp(gray, 0.0f, 1.0f);
        dst.data[p] = static_cast<unsigned char>(gray * 255.0f);
    }
}
