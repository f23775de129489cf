#pragma once
// The interface of a model back end: load a model from bytes, run it on float
// images, report errors, failures and capabilities. The inference context owns
// one back end through a ModelLogic pointer; every tile of the tiled paths goes
// through the single-input runModel.
#include <cstdint>
#include <string>

#include "image_template.h"

// Tensor layouts of a model's input and output. The default layout (used by
// initModel) is 1 for both.
enum DimLayout : unsigned int {
    DimLayoutNCHW = 0,
    DimLayoutNHWC = 1,
};

class ModelLogic {
public:
    ModelLogic() = default;
    // The arguments are accepted for callers' sake and ignored.
    ModelLogic(int, std::string) {}
    virtual ~ModelLogic() = default;

    ModelLogic(const ModelLogic&) = delete;
    ModelLogic& operator=(const ModelLogic&) = delete;

    virtual bool initModel(const char* bytes, unsigned int size, std::string firstText,
                           std::string secondText) = 0;
    virtual bool initModelEx(const char* bytes, unsigned int size, std::string firstText,
                             std::string secondText, DimLayout inputLayout, DimLayout outputLayout) = 0;
    virtual void deallocate() = 0;
    // Single-input run. The result is owned by the back end and valid until its
    // next run; numChannels 0 or null data means failure.
    virtual image_template<float> runModel(const float* data, unsigned int width, unsigned int height,
                                           unsigned int channels) = 0;
    virtual const float* runModel2Inputs(const float* first, const float* second, unsigned int width,
                                         unsigned int height, unsigned int channels, int* channelCount) = 0;
    virtual const float* runModel3Inputs(image_template<float> first, image_template<float> second,
                                         image_template<float> third, int* channelCount) = 0;
    virtual bool runModelAsync(const float* data, unsigned int width, unsigned int height,
                               unsigned int channels, int* channelCount, bool& done) = 0;
    // 8-bit run: the returned buffer passes to the caller (array delete).
    virtual unsigned char* runModel(const float* data, unsigned int width, unsigned int height,
                                    unsigned int channels, int* channelCount, bool argmax, float scale) = 0;
    virtual std::string getNNEngineInformation(const char* section, int* value) = 0;
    virtual const char* getDeviceNameByIndex(int index) = 0;
    virtual std::string getErrorText() = 0;
    virtual int getFailureCount() = 0;
    virtual bool isLoaded() = 0;
    virtual int getModelTimestamp() { return 0; }
    virtual int getInputChannelCount() { return 3; }
    virtual std::uint64_t getModelRAM() { return 0; }
    virtual void invalidateCache() {}
    virtual bool getModelOutput(image_template<float>&, int) { return false; }

protected:
    // Kept for a reload: the caller's bytes (not copied, not owned) and texts.
    const char* modelBytes = nullptr;
    std::uint32_t modelSize = 0;
    std::string firstLoadText;
    std::string secondLoadText;
};
