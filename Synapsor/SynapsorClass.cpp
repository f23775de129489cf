/*
 * Implements the inference context behind the flat interface. A Synapsor owns at most one
 * ModelLogic back end, chosen at construction, and forwards loads and single-image, multi-input
 * and async predictions to it, invalidating its cache before most runs. It keeps the 8-bit and
 * float output images whose data some calls return. initializeSynapsor reads the tiling, failure
 * and logging settings from the settings store, and log appends to a private temp file only when
 * logging is on. Error text is the back end's text followed by the context's own, which
 * getErrorText hands out once.
 */
#include "SynapsorClass.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "ModelLogicONNX.h"
#include "paths.h"
#include "safe_file.h"
#include "utils_registry_mac.h"

// Returned by initializeSynapsor and by getErrorText with selector -11.
const char* const kSynapsorBuildTag = "AI000Mac000000";
const char* const kSynapsorBuildDate = "Apr 18 2025";

// Emptied by OCLConsoleMessage after each print.
std::string oclErrorLog;
// Null until the static object below installs OCLConsoleMessage.
void (*qorvErrorCallback)(const char* message) = nullptr;

namespace {

const char* const kSection = "Synapsor";
const char* const kDeviceName = "Synapsor ONNX";

void OCLConsoleMessage(const char* message) {
    std::cout << (message ? message : "") << "\n" << oclErrorLog << std::endl;
    oclErrorLog.clear();
}

[[maybe_unused]] void errorCallbackConsole(const char* message) { std::cerr << (message ? message : "") << std::endl; }

// Exists only for its constructor's side effect, which the global object below runs during static
// initialization.
struct NNCLUtilsDummy {
    NNCLUtilsDummy() { qorvErrorCallback = OCLConsoleMessage; }
};
const NNCLUtilsDummy nnclUtilsDummy;

}  // namespace

// Writes at most bound - 1 characters and always a terminator: with bound 1000, a 1500-character
// text keeps 999. A null buffer or a bound of 0 writes nothing.
void copyBounded(char* out, const std::string& text, std::size_t bound) {
    if (out == nullptr || bound == 0) return;
    const std::size_t n = std::min(text.size(), bound - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

std::string GetTempFolder() { return qv::paths::privateTmp(); }

void addLineToTempLog(const std::string& fileName, const std::string& line) {
    // The line always goes to standard output, even when the file cannot be opened.
    std::cout << line << std::endl;
    // The folder is shared with other users: a link or FIFO planted under the
    // name, or another user's file, gets nothing.
    const qv::files::FileDescriptor file = qv::files::openOwnFileForAppend(GetTempFolder() + fileName);
    if (!file) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream entry;
    // Fields are not zero-padded, so 9:05:03 appears as 9:5:3; each entry ends with a blank line.
    entry << (local.tm_year + 1900) << "-" << (local.tm_mon + 1) << "-" << local.tm_mday << " " << local.tm_hour
          << ":" << local.tm_min << ":" << local.tm_sec << " " << line << "\n\n";
    const std::string text = entry.str();
    // One write, so that lines of two processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(file.get(), text.data(), text.size());
}

int getFromRegInt(std::string section, std::string name, int defaultValue, bool flag) {
    // The settings store's own integer setting reads exactly this way; flag
    // is one of the store's ignored bools.
    (void)flag;
    return TRegistryParameterInt(std::move(section), std::move(name), defaultValue).value;
}

// Any system but CoreML delegates with a null back end; the target constructor records that in
// errorText, and each member checks modelLogic before use.
Synapsor::Synapsor(int, std::string modelName_, ModelSystem system)
    : Synapsor(0, std::move(modelName_),
               system == ModelSystemCoreML ? std::unique_ptr<ModelLogic>(std::make_unique<ModelLogicONNX>())
                                           : std::unique_ptr<ModelLogic>()) {}

Synapsor::Synapsor(int, std::string modelName_, std::unique_ptr<ModelLogic> backEnd)
    : modelLogic(std::move(backEnd)), modelName(std::move(modelName_)) {
    if (!modelLogic) errorText += "SynapsorClass: modelLogic is null!";
}

// The float output stays: its owner frees it with deallocateImage first. The
// 8-bit output has no release call of its own, so it goes with the context.
Synapsor::~Synapsor() {
    modelLogic.reset();
    outputChar.dispose();
}

void Synapsor::log(const std::string& line) const {
    if (logging) addLineToTempLog("synapsor.log", line);
}

void Synapsor::initializeSynapsor(const char*, char* output) {
    // The three settings default to 0 when the store has none. failureCount here is the context's
    // own field; getFailureCount reports the back end's count instead.
    tilesSplit = getFromRegInt(kSection, "tilessplit", 0, false);
    failureCount = getFromRegInt(kSection, "failurecount", 0, false);
    logging = getFromRegInt(kSection, "logging", 0, false) != 0;
    if (!modelLogic) std::cout << "Synapsor::initializeSynapsor - modelLogicNotInitialized!\n";
    copyBounded(output, kSynapsorBuildTag, 1000);
}

bool Synapsor::loadModel(const char* bytes, unsigned int size, const char* firstText, const char* secondText) {
    if (!modelLogic) return false;
    // Null texts become empty strings, since building a std::string from a null pointer is
    // undefined.
    return modelLogic->initModel(bytes, size, firstText ? firstText : "", secondText ? secondText : "");
}

bool Synapsor::loadModelEx(const char* bytes, unsigned int size, const char* firstText, const char* secondText,
                           unsigned int inputLayout, unsigned int outputLayout) {
    if (!modelLogic) return false;
    // The layouts are cast unchecked; ModelLogicONNX maps any value other than NCHW to NHWC.
    return modelLogic->initModelEx(bytes, size, firstText ? firstText : "", secondText ? secondText : "",
                                   static_cast<DimLayout>(inputLayout), static_cast<DimLayout>(outputLayout));
}

bool Synapsor::modelLoaded() { return modelLogic && modelLogic->isLoaded(); }

int Synapsor::getFailureCount() { return modelLogic ? modelLogic->getFailureCount() : 0; }

void Synapsor::deallocateModel() {
    if (modelLogic) modelLogic->deallocate();
}

void Synapsor::deallocate() { deallocateModel(); }

void Synapsor::deallocateImage() { outputFloat.dispose(); }

unsigned char* Synapsor::predict(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                                 bool argmax) {
    if (!modelLogic) return nullptr;
    // The cache is cleared before every byte prediction; the returned buffer belongs to the
    // caller.
    modelLogic->invalidateCache();
    // The back end's output has one channel; with 0 it would size its byte
    // buffer to nothing (or leave it unwritten under argmax).
    int outputChannels = 1;
    return modelLogic->runModel(data, width, height, channels, &outputChannels, argmax, 1.0f);
}

const float* Synapsor::predictFloat(const float* data, unsigned int width, unsigned int height,
                                    unsigned int channels, bool, bool invalidate) {
    // Unlike predictImageFloat, this requires a loaded model. The pointer is into the back end's
    // output image and stays valid until its next run.
    if (!modelLogic || !modelLogic->isLoaded()) return nullptr;
    if (invalidate) modelLogic->invalidateCache();
    const image_template<float> out = modelLogic->runModel(data, width, height, channels);
    if (out.data == nullptr || out.numChannels == 0) return nullptr;
    return out.data;
}

image_template<float> Synapsor::predictImageFloat(image_template<float> image, bool, bool invalidate) {
    if (!modelLogic) return {};
    if (invalidate) modelLogic->invalidateCache();
    const image_template<float> out =
        modelLogic->runModel(image.data, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height),
                             static_cast<unsigned>(image.numChannels));
    // An image with zero channels is how the back end reports failure.
    if (out.numChannels == 0) return {};
    return out;
}

const float* Synapsor::predict2InputsFloat(const float* first, const float* second, unsigned int width,
                                           unsigned int height, unsigned int channels) {
    if (!modelLogic) return nullptr;
    modelLogic->invalidateCache();
    // The back end sets the count only on success, so a count still at 0 means failure even if a
    // pointer came back.
    int outputChannels = 0;
    const float* result = modelLogic->runModel2Inputs(first, second, width, height, channels, &outputChannels);
    return outputChannels != 0 ? result : nullptr;
}

const float* Synapsor::predict3InputsFloat(image_template<float> first, image_template<float> second,
                                           image_template<float> third) {
    if (!modelLogic) return nullptr;
    modelLogic->invalidateCache();
    int outputChannels = 0;
    const float* result = modelLogic->runModel3Inputs(first, second, third, &outputChannels);
    return outputChannels != 0 ? result : nullptr;
}

bool Synapsor::predictFloatAsync(const float* data, unsigned int width, unsigned int height, unsigned int channels,
                                 bool& done) {
    if (!modelLogic) return false;
    modelLogic->invalidateCache();
    int outputChannels = 0;
    // ModelLogicONNX returns false here without touching done.
    return modelLogic->runModelAsync(data, width, height, channels, &outputChannels, done);
}

const float* Synapsor::predictByTilesFloat(const float* data, unsigned int width, unsigned int height,
                                           unsigned int channels, int tile, int step, int scale,
                                           SynapsorProgressCallback progress, void* user) {
    // The caller's buffer is handed to the image path through a const_cast; the return value of
    // that call is dropped, and outputFloat's data is returned instead, kept until deallocateImage
    // disposes it.
    const image_template<float> view(const_cast<float*>(data), static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(channels));
    predictByTilesImageFloat(view, tile, step, scale, progress, user);
    return outputFloat.data;
}

std::string Synapsor::getDeviceName(int*) { return kDeviceName; }

// Writes the fixed device name; section and value are ignored.
void Synapsor::getNNEngineInformation(const char*, char* output, int*) { copyBounded(output, kDeviceName, 1000); }

const char* Synapsor::getDeviceNameByIndex(int index) {
    return modelLogic ? modelLogic->getDeviceNameByIndex(index) : nullptr;
}

std::string Synapsor::getModelInformation(const char*, int) {
    if (!modelLogic) return {};
    // The shift by 20 bits turns bytes into whole MiB: ModelLogicONNX reports all bits set, which
    // prints as 17592186044415, and a timestamp of -1.
    return "Model version: " + std::to_string(modelLogic->getModelTimestamp()) +
           "   GPURAM: " + std::to_string(modelLogic->getModelRAM() >> 20) + " Mb";
}

std::string Synapsor::getErrorText(int selector) {
    // Selectors -11 and -12 return fixed build constants and leave both error texts untouched.
    if (selector == -11) return kSynapsorBuildTag;
    if (selector == -12) return kSynapsorBuildDate;
    // The back end's getErrorText also resets its failure count.
    std::string text = modelLogic ? modelLogic->getErrorText() : std::string();
    if (!errorText.empty()) {
        // The line break separates the two parts; a context without a back
        // end (or a back end without text) hands out its own text alone.
        if (!text.empty()) text += "\n";
        text += errorText;
    }
    // The context's own text is handed out once: back end A and context B give A, a line break,
    // then B, and the next call gives only A.
    errorText.clear();
    return text;
}
