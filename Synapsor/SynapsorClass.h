#pragma once
// The inference context behind the flat function interface: the model back
// end, the library's settings, the accumulated error text, the result images of
// the tiled paths and the switch of the diagnostic log.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "ModelLogic.h"
#include "image_template.h"

// Selects the back end a context is built with.
enum ModelSystem : int {
    ModelSystemCoreML = 4,  // ModelLogicONNX over the CoreML runner
};

// Progress of the tiled paths in percent; returning true cancels the run.
typedef bool (*SynapsorProgressCallback)(void* user, float percent);

// Thrown when a second call enters the float tiled path while one is running.
class SynapsorException : public std::exception {
public:
    const char* what() const noexcept override { return "Synapsor exception: No multithreading allowed!!!"; }
};

class Synapsor {
public:
    Synapsor(int unused, std::string modelName, ModelSystem system);
    // Builds the context over a back end of the caller's choosing (null for
    // none), as the model system would; lets a back end be exercised without
    // the real network.
    Synapsor(int unused, std::string modelName, std::unique_ptr<ModelLogic> backEnd);
    ~Synapsor();
    Synapsor(const Synapsor&) = delete;
    Synapsor& operator=(const Synapsor&) = delete;

    void initializeSynapsor(const char* section, char* output);
    std::string GetModelName() const { return modelName; }

    bool loadModel(const char* bytes, unsigned int size, const char* firstText, const char* secondText);
    bool loadModelEx(const char* bytes, unsigned int size, const char* firstText, const char* secondText,
                     unsigned int inputLayout, unsigned int outputLayout);
    bool modelLoaded();
    int getFailureCount();
    void deallocateModel();
    void deallocate();
    void deallocateImage();
    void invalidateCache() {}

    // Whole-image predictions, no tiling.
    unsigned char* predict(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                           bool argmax);
    const float* predictFloat(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                              bool argmax, bool invalidate);
    image_template<float> predictImageFloat(image_template<float> image, bool argmax, bool invalidate);
    const float* predict2InputsFloat(const float* first, const float* second, unsigned int width,
                                     unsigned int height, unsigned int channels);
    const float* predict3InputsFloat(image_template<float> first, image_template<float> second,
                                     image_template<float> third);
    bool predictFloatAsync(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                           bool& done);

    // Float tiled inference: returns a shallow copy of the context's output
    // image, or an empty image on failure.
    image_template<float> predictByTilesImageFloat(image_template<float> input, int tile, int step, int scale,
                                                   SynapsorProgressCallback progress, void* user);
    // The same over a raw array; returns the output's pixels or null.
    const float* predictByTilesFloat(const float* data, unsigned int width, unsigned int height,
                                     unsigned int channels, int tile, int step, int scale,
                                     SynapsorProgressCallback progress, void* user);
    // 8-bit tiled inference over interleaved 3-byte pixels.
    const unsigned char* predictByTiles(const unsigned char* data, unsigned int width, unsigned int height,
                                        unsigned int channels, int tile, int step, bool argmax,
                                        float inputMultiplier, float outputScale, int scale,
                                        SynapsorProgressCallback progress, void* user);

    std::string getDeviceName(int* unused);
    void getNNEngineInformation(const char* section, char* output, int* value);
    const char* getDeviceNameByIndex(int index);
    std::string getModelInformation(const char* section, int value);
    // -11: build tag, -12: build date (the pending text stays); any other
    // selector: the back end's text followed by the pending text, consumed.
    std::string getErrorText(int selector);

    // State read by callers and tests.
    int tiledRunCount() const { return tilesSplit; }
    int failures() const { return failureCount; }
    bool loggingEnabled() const { return logging; }
    const image_template<float>& floatOutput() const { return outputFloat; }
    const image_template<unsigned char>& charOutput() const { return outputChar; }

private:
    void log(const std::string& line) const;

    std::string errorText;
    std::unique_ptr<ModelLogic> modelLogic;
    int tilesSplit = 0;
    int failureCount = 0;
    bool logging = false;
    image_template<unsigned char> outputChar;
    image_template<float> outputFloat;
    std::string modelName;
};

// Build texts handed out by initializeSynapsor and getErrorText.
extern const char* const kSynapsorBuildTag;   // "AI000Mac000000"
extern const char* const kSynapsorBuildDate;  // "Apr 18 2025"

// Integer setting of the settings store; a missing key is created with the
// default, text that does not start with a number or leaves the int range
// gives the default.
int getFromRegInt(std::string section, std::string name, int defaultValue, bool flag);
// Copies text into a buffer of bound bytes, cut to fit and always terminated.
void copyBounded(char* out, const std::string& text, std::size_t bound);
// One diagnostic line to standard output and, dated, to file name in the
// temporary folder. Failures to write are ignored.
void addLineToTempLog(const std::string& fileName, const std::string& line);
// The folder of the diagnostic log; ends with '/'.
std::string GetTempFolder();

// Dormant error-callback hook: set at load time, called by nothing.
extern std::string oclErrorLog;
extern void (*qorvErrorCallback)(const char* message);
