#pragma once
// The model back end of the library. It runs the network through the CoreML
// runner; no ONNX runtime is involved, but it reports the engine "ONNX".
#include <cstdint>
#include <string>

#include "ModelLogic.h"
#include "coreml_model.h"

// Every back end appends its messages here; nothing clears it.
extern std::string modelLogicErrorMessage;

// Appends a message; one ending in a line break gets a second one.
void collectErrorMessage(std::string message);

// Per pixel, the index of the largest of channels values (ties keep the
// lowest; NaN never wins). Does nothing for a null out or 0 channels.
void imageCalculateArgMax(const float* values, unsigned char* out, unsigned int count, int channels);

class ModelLogicONNX : public ModelLogic {
public:
    struct ImageData {
        const float* data = nullptr;  // interleaved values
        int width = 0;
        int height = 0;
        int channels = 0;
    };

    ModelLogicONNX();
    ModelLogicONNX(int, std::string);
    ~ModelLogicONNX() override;

    bool initModel(const char* bytes, unsigned int size, std::string firstText, std::string secondText) override;
    bool initModelEx(const char* bytes, unsigned int size, std::string firstText, std::string secondText,
                     DimLayout inputLayout, DimLayout outputLayout) override;
    void deallocate() override {}
    image_template<float> runModel(const float* data, unsigned int width, unsigned int height,
                                   unsigned int channels) override;
    const float* runModel2Inputs(const float* first, const float* second, unsigned int width, unsigned int height,
                                 unsigned int channels, int* channelCount) override;
    const float* runModel3Inputs(image_template<float> first, image_template<float> second,
                                 image_template<float> third, int* channelCount) override;
    bool runModelAsync(const float*, unsigned int, unsigned int, unsigned int, int*, bool&) override {
        return false;
    }
    unsigned char* runModel(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                            int* channelCount, bool argmax, float scale) override;
    std::string getNNEngineInformation(const char* section, int* value) override;
    const char* getDeviceNameByIndex(int) override { return nullptr; }
    std::string getErrorText() override;
    int getFailureCount() override { return failureCount; }
    bool isLoaded() override { return loaded; }
    int getModelTimestamp() override { return -1; }
    int getInputChannelCount() override { return -1; }
    std::uint64_t getModelRAM() override { return ~std::uint64_t{0}; }
    void invalidateCache() override {}
    bool getModelOutput(image_template<float>& image, int) override { return getModelOutput<float>(image, 0) > 0; }

    // Reloads from the stored bytes, size and texts; the bytes must still live.
    virtual bool initModelNextDevice();

    // The load worker behind the three loads; the bool is not used.
    bool initModel(const char* bytes, unsigned int size, std::string firstText, std::string secondText, bool);
    // One CoreML run on the first descriptor (the others are ignored).
    bool runModel(const ImageData* inputs, int count);
    // Copies the run's output into image (one channel, sized by the model's
    // input shape); the number of values copied, 0 on failure.
    template <typename T>
    int getModelOutput(image_template<T>& image, int);

private:
    // Feeds a patch smaller than the declared input row-aligned at its top
    // left, the rest filled by repeating edge pixels, so that output pixel
    // (x, y) belongs to patch pixel (x, y). Other inputs are fed as they are.
    // False when the staging buffer cannot be had.
    bool placePatch(const ImageData& input, const float*& data, std::uint64_t& count);

    DimLayout inputLayout = DimLayoutNHWC;
    DimLayout outputLayout = DimLayoutNHWC;
    bool loaded = false;
    int failureCount = 0;
    image_template<float> outputImage;
    std::uint64_t coreMLOutputCount = 0;
    float* coreMLOutput = nullptr;
    CoreMLModel coreMLModel;
    image_template<float> placedInput;  // declared-size staging for small patches
};
