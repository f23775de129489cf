#pragma once
// The inference library's flat function interface: free functions over an
// opaque context pointer, bindable by address. Failures come back as false,
// null, an empty image or a fallback text; the reason is read afterwards with
// getErrorText. Result pointers point into memory the context or its back end
// owns, valid until the next call that replaces it (only predict's byte buffer
// passes to the caller).
#include "image_template.h"

extern "C" {

typedef bool (*SynapsorProgressFunc)(void* user, float percent);

void* createContext(int unused, const char* modelName);
void deleteContext(void* context);
bool modelLoaded(void* context);
bool loadModel(void* context, const char* bytes, unsigned int size, const char* firstText, const char* secondText);
bool loadModelEx(void* context, const char* bytes, unsigned int size, const char* firstText, const char* secondText,
                 unsigned int inputLayout, unsigned int outputLayout);
unsigned char* predict(void* context, const float* data, unsigned int width, unsigned int height,
                       unsigned int channels, bool argmax);
const float* predict2InputsFloat(void* context, const float* first, const float* second, unsigned int width,
                                 unsigned int height, unsigned int channels);
const float* predict3InputsFloat(void* context, image_template<float> first, image_template<float> second,
                                 image_template<float> third);
const float* predictFloat(void* context, const float* data, unsigned int width, unsigned int height,
                          unsigned int channels, bool argmax);
const unsigned char* predictByTiles(void* context, const unsigned char* data, unsigned int width,
                                    unsigned int height, unsigned int channels, int tile, int step, bool argmax,
                                    float inputMultiplier, float outputScale, int scale,
                                    SynapsorProgressFunc progress, void* user);
const float* predictByTilesFloat(void* context, const float* data, unsigned int width, unsigned int height,
                                 unsigned int channels, int tile, int step, int scale, SynapsorProgressFunc progress,
                                 void* user);
image_template<float> predictByTilesImageFloat(void* context, image_template<float> image, int tile, int step,
                                               int scale, SynapsorProgressFunc progress, void* user);
void deallocateImage(void* context);
void deallocateModel(void* context);
// output: at least 1000 bytes, or null.
void getNNEngineInformation(void* context, const char* section, char* output, int* value);
const char* getDeviceNameByIndex(void* context, int index);
// output: at least 2048 bytes.
void getModelInformation(void* context, const char* section, int value, char* output);
// output: at least 1000 bytes; receives the build tag.
void initializeSynapsor(void* context, const char* section, int unused, char* output);
// Writes at most |n - 1| characters and a terminator (n bytes for a positive
// n); n = -256 leaves the buffer and the pending text alone.
void getErrorText(void* context, char* output, int n);
void saveFloatArrayAsImage(const char* path, const float* data, int width, int height, int channels);

}  // extern "C"
