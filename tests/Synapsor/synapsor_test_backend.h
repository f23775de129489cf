#pragma once
// Back ends for the inference library's tests: the tiling is exercised with a
// network whose output is a known per-pixel function of its patch.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <algorithm>
#include <vector>

#include "ModelLogic.h"
#include "SynapsorClass.h"
#include "image_template.h"

namespace synapsor_test {

// The per-pixel function of the test network: a weighted sum of the channels.
inline float pixelFunction(const float* pixel, int channels) {
    float v = 0.0f;
    for (int c = 0; c < channels; ++c) v += pixel[c] * static_cast<float>(c + 1);
    return v;
}

// A back end whose single-input run returns one channel per patch pixel,
// computed by pixelFunction, at the patch's size unless outputSize is set.
// The behaviours the tests need (throwing, empty output, a blocking hook) are
// switched by fields.
class FunctionBackEnd : public ModelLogic {
public:
    ~FunctionBackEnd() override { output.dispose(); }

    bool initModel(const char*, unsigned int, std::string, std::string) override { return loadResult; }
    bool initModelEx(const char*, unsigned int, std::string, std::string, DimLayout in, DimLayout out) override {
        inputLayout = in;
        outputLayout = out;
        return loadResult;
    }
    void deallocate() override { ++deallocateCalls; }

    image_template<float> runModel(const float* data, unsigned int width, unsigned int height,
                                   unsigned int channels) override {
        ++runs;
        runSizes.push_back({static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)});
        if (beforeRun) beforeRun(runs);
        if (throwText) throw std::runtime_error(throwText);
        if (emptyOutput) return {};
        const int ow = outputSize > 0 ? outputSize : static_cast<int>(width);
        const int oh = outputSize > 0 ? outputSize : static_cast<int>(height);
        if (!output.realloc(ow, oh, outputChannels)) return {};
        if (claimChannels > 0) {
            // Reports a channel count its buffer does not hold: only the
            // library's allocation that depends on it is exercised.
            image_template<float> claimed = output;
            claimed.numChannels = claimChannels;
            return claimed;
        }
        if (zeroCost) return output;
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                const bool inside = x < static_cast<int>(width) && y < static_cast<int>(height);
                const float v =
                    inside ? pixelFunction(data + (static_cast<size_t>(y) * width + x) * channels, channels) : -1e6f;
                for (int c = 0; c < outputChannels; ++c)
                    output.data[(static_cast<size_t>(y) * ow + x) * outputChannels + c] = v * (c + 1);
            }
        return output;
    }
    const float* runModel2Inputs(const float*, const float*, unsigned int, unsigned int, unsigned int,
                                 int*) override {
        return nullptr;
    }
    const float* runModel3Inputs(image_template<float>, image_template<float>, image_template<float>,
                                 int*) override {
        return nullptr;
    }
    bool runModelAsync(const float*, unsigned int, unsigned int, unsigned int, int*, bool&) override { return false; }
    unsigned char* runModel(const float*, unsigned int, unsigned int, unsigned int, int*, bool, float) override {
        return nullptr;
    }
    std::string getNNEngineInformation(const char*, int*) override { return "TEST"; }
    const char* getDeviceNameByIndex(int) override { return nullptr; }
    std::string getErrorText() override { return backEndText; }
    int getFailureCount() override { return 0; }
    bool isLoaded() override { return loaded; }
    int getModelTimestamp() override { return timestamp; }
    std::uint64_t getModelRAM() override { return ram; }

    struct Size {
        int width, height, channels;
    };

    // Back to the default behaviour; what was seen stays.
    void reset() {
        loadResult = loaded = true;
        emptyOutput = zeroCost = false;
        throwText = nullptr;
        outputSize = claimChannels = 0;
        outputChannels = 1;
        beforeRun = nullptr;
    }

    // Behaviour switches.
    bool loadResult = true;
    bool loaded = true;
    bool emptyOutput = false;
    bool zeroCost = false;  // hand out the buffer without computing it
    const char* throwText = nullptr;
    int outputSize = 0;  // fixed output side; 0 follows the patch
    int outputChannels = 1;
    int claimChannels = 0;
    std::function<void(int run)> beforeRun;
    std::string backEndText;
    int timestamp = 0;
    std::uint64_t ram = 0;

    // What the back end saw.
    int runs = 0;
    int deallocateCalls = 0;
    std::vector<Size> runSizes;
    DimLayout inputLayout = DimLayoutNHWC;
    DimLayout outputLayout = DimLayoutNHWC;

    image_template<float> output;
};

// A context named modelName over a fresh FunctionBackEnd, which the context
// owns; backEnd is pointed at it.
inline std::unique_ptr<Synapsor> makeContext(const char* modelName, FunctionBackEnd*& backEnd) {
    auto b = std::make_unique<FunctionBackEnd>();
    backEnd = b.get();
    return std::make_unique<Synapsor>(0, modelName, std::move(b));
}

// Deterministic pixel values that differ from pixel to pixel and channel to
// channel, so a misplaced tile cannot go unnoticed.
inline float inputValue(int x, int y, int c) {
    unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                 static_cast<unsigned>(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h % 1000u) / 1000.0f;
}

inline std::vector<float> makeInput(int width, int height, int channels) {
    std::vector<float> v(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                v[(static_cast<size_t>(y) * width + x) * channels + c] = inputValue(x, y, c);
    return v;
}

// Records the progress callback's calls and cancels at one of them.
struct Progress {
    std::vector<float> calls;
    int cancelAt = -1;  // index of the call that cancels
    static bool record(void* user, float percent) {
        auto* self = static_cast<Progress*>(user);
        self->calls.push_back(percent);
        return static_cast<int>(self->calls.size()) - 1 == self->cancelAt;
    }
};

// Splits a diagnostic log into its entries ("Y-M-D h:m:s line", each followed
// by an empty line) and returns their lines; false when an entry's stamp is
// malformed (numbers carry no leading zeros and stay in range).
inline bool logLines(const std::string& log, std::vector<std::string>& lines) {
    size_t pos = 0;
    while (pos < log.size()) {
        const size_t end = log.find("\n\n", pos);
        if (end == std::string::npos) return false;
        const std::string entry = log.substr(pos, end - pos);
        pos = end + 2;
        // Six numbers separated by '-', '-', ' ', ':', ':' and a blank.
        const char seps[] = {'-', '-', ' ', ':', ':', ' '};
        const int maxima[] = {9999, 12, 31, 23, 59, 59};
        size_t i = 0;
        for (int field = 0; field < 6; ++field) {
            const size_t start = i;
            while (i < entry.size() && entry[i] >= '0' && entry[i] <= '9') ++i;
            if (i == start || i >= entry.size() || entry[i] != seps[field]) return false;
            if (i - start > 1 && entry[start] == '0') return false;
            if (std::stoi(entry.substr(start, i - start)) > maxima[field]) return false;
            if (field == 0 && i - start != 4) return false;
            ++i;
        }
        lines.push_back(entry.substr(i));
    }
    return true;
}

}  // namespace synapsor_test
