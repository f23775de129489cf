/*
 * Exposes the inference context through C-linkage functions. createContext builds a Synapsor with
 * the CoreML back end and returns it as an opaque pointer; each other function casts the pointer
 * back and forwards its arguments to the matching member. The text-returning functions catch any
 * exception and write a fallback into the caller's buffer, bounded by copyBounded. Most entry
 * points dereference the pointer without a check, so the context must come from createContext and
 * not yet have been passed to deleteContext.
 */
#include "Synapsor.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "SynapsorClass.h"

namespace {

Synapsor* ctx(void* context) { return static_cast<Synapsor*>(context); }

}  // namespace

extern "C" {

void* createContext(int unused, const char* modelName) {
    return new Synapsor(unused, modelName, ModelSystemCoreML);
}

// delete on a null pointer does nothing, so deleting a null context has no effect.
void deleteContext(void* context) { delete ctx(context); }

bool modelLoaded(void* context) { return ctx(context)->modelLoaded(); }

bool loadModel(void* context, const char* bytes, unsigned int size, const char* firstText, const char* secondText) {
    return ctx(context)->loadModel(bytes, size, firstText, secondText);
}

bool loadModelEx(void* context, const char* bytes, unsigned int size, const char* firstText, const char* secondText,
                 unsigned int inputLayout, unsigned int outputLayout) {
    return ctx(context)->loadModelEx(bytes, size, firstText, secondText, inputLayout, outputLayout);
}

unsigned char* predict(void* context, const float* data, unsigned int width, unsigned int height,
                       unsigned int channels, bool argmax) {
    return ctx(context)->predict(data, width, height, channels, argmax);
}

const float* predict2InputsFloat(void* context, const float* first, const float* second, unsigned int width,
                                 unsigned int height, unsigned int channels) {
    return ctx(context)->predict2InputsFloat(first, second, width, height, channels);
}

const float* predict3InputsFloat(void* context, image_template<float> first, image_template<float> second,
                                 image_template<float> third) {
    return ctx(context)->predict3InputsFloat(first, second, third);
}

const float* predictFloat(void* context, const float* data, unsigned int width, unsigned int height,
                          unsigned int channels, bool argmax) {
    // The last argument asks the context to invalidate the back end's cache before the run.
    return ctx(context)->predictFloat(data, width, height, channels, argmax, true);
}

const unsigned char* predictByTiles(void* context, const unsigned char* data, unsigned int width,
                                    unsigned int height, unsigned int channels, int tile, int step, bool argmax,
                                    float inputMultiplier, float outputScale, int scale,
                                    SynapsorProgressFunc progress, void* user) {
    return ctx(context)->predictByTiles(data, width, height, channels, tile, step, argmax, inputMultiplier,
                                        outputScale, scale, progress, user);
}

const float* predictByTilesFloat(void* context, const float* data, unsigned int width, unsigned int height,
                                 unsigned int channels, int tile, int step, int scale, SynapsorProgressFunc progress,
                                 void* user) {
    // Prints the pointer and all arguments to standard output before forwarding.
    std::cout << "HELLO FROM PREDICT: " << static_cast<const void*>(data) << " " << width << " " << height << " "
              << channels << " " << tile << " " << step << " " << scale << " " << std::endl;
    return ctx(context)->predictByTilesFloat(data, width, height, channels, tile, step, scale, progress, user);
}

image_template<float> predictByTilesImageFloat(void* context, image_template<float> image, int tile, int step,
                                               int scale, SynapsorProgressFunc progress, void* user) {
    return ctx(context)->predictByTilesImageFloat(image, tile, step, scale, progress, user);
}

void deallocateImage(void* context) { ctx(context)->deallocateImage(); }

void deallocateModel(void* context) {
    // Unlike most entry points, a null context is accepted here and ignored.
    if (context) ctx(context)->deallocateModel();
}

void getNNEngineInformation(void* context, const char* section, char* output, int* value) {
    try {
        ctx(context)->getNNEngineInformation(section, output, value);
    } catch (...) {
        // The fallback is written only when the member throws; otherwise the member fills output
        // itself.
        copyBounded(output, "Error retrieving device info", 1000);
    }
}

const char* getDeviceNameByIndex(void* context, int index) {
    try {
        return ctx(context)->getDeviceNameByIndex(index);
    } catch (...) {
        return nullptr;
    }
}

void getModelInformation(void* context, const char* section, int value, char* output) {
    std::string text;
    try {
        text = ctx(context)->getModelInformation(section, value);
    } catch (...) {
        text = "Error retrieving model info";
    }
    // Success or failure, the text is copied once, cut to 2047 characters and terminated.
    copyBounded(output, text, 2048);
}

void initializeSynapsor(void* context, const char* section, int, char* output) {
    // The fallback is written first, so a throwing member leaves it in place; on success the
    // member overwrites it with the build tag.
    copyBounded(output, "Error retrieving build info", 1000);
    try {
        ctx(context)->initializeSynapsor(section, output);
    } catch (...) {
    }
}

void getErrorText(void* context, char* output, int n) {
    if (context == nullptr) {
        if (output) output[0] = 0;
        return;
    }
    // Returns before the context is asked, so its pending error text is not consumed.
    if (n == -256) return;
    const std::string text = ctx(context)->getErrorText(n);
    if (output == nullptr) return;
    // n = 10 gives limit 9: a 3-character text is copied and followed by 7 zero bytes, 10 bytes in
    // all; n = -5 gives limit 6 and writes 7 bytes.
    const std::size_t limit = static_cast<std::size_t>(std::llabs(static_cast<long long>(n) - 1));
    // The text cut to limit characters, or the whole text followed by zero
    // bytes up to limit; then one terminator.
    const std::size_t copied = std::min(text.size(), limit);
    std::memcpy(output, text.data(), copied);
    std::memset(output + copied, 0, limit - copied + 1);
}

// Accepts its arguments and does nothing.
void saveFloatArrayAsImage(const char*, const float*, int, int, int) {}

}  // extern "C"
