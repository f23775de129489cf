#pragma once
// Per-value arithmetic on float images.
#include <algorithm>
#include <cstdint>

#include "image_template.h"
#include "synapsor_assert.h"

namespace Image {

// destImage = imageA + imageB * weight, for images of one size.
inline void Add(const image_template<float>& imageA, const image_template<float>& imageB,
                image_template<float> destImage, float weight) {
    SYNAPSOR_ASSERT(imageA.width == imageB.width && imageA.height == imageB.height &&
                        imageA.numChannels == imageB.numChannels,
                    "utils_image_operations", 28, "Add");
    SYNAPSOR_ASSERT(imageA.width == destImage.width && imageA.height == destImage.height &&
                        imageA.numChannels == destImage.numChannels,
                    "utils_image_operations", 29, "Add");
    const std::int64_t n = static_cast<std::int64_t>(imageA.width) * imageA.height * imageA.numChannels;
    for (std::int64_t i = 0; i < n; ++i) destImage.data[i] = imageA.data[i] + imageB.data[i] * weight;
}

// Per pixel, channel j below min(channels of A, channels of B):
// dest(j) = A(j) + B(j) * weight, each image indexed with its own channel
// count. Further destination channels are left alone.
inline void AddVC(const float* a, const float* b, float* dest, int width, int height, int channelsA, int channelsB,
                  int channelsDest, float weight) {
    const int channels = std::min(channelsA, channelsB);
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    for (std::int64_t p = 0; p < pixels; ++p)
        for (int j = 0; j < channels; ++j)
            dest[p * channelsDest + j] = a[p * channelsA + j] + b[p * channelsB + j] * weight;
}

inline void AddVC(image_template<float> imageA, image_template<float> imageB, image_template<float> destImage,
                  float weight) {
    SYNAPSOR_ASSERT(imageA.width == imageB.width && imageA.height == imageB.height, "utils_image_operations", 71,
                    "AddVC");
    SYNAPSOR_ASSERT(imageA.width == destImage.width && imageA.height == destImage.height, "utils_image_operations",
                    72, "AddVC");
    AddVC(imageA.data, imageB.data, destImage.data, imageA.width, imageA.height, imageA.numChannels,
          imageB.numChannels, destImage.numChannels, weight);
}

// Each value v becomes the byte (int)(v * scale + 0.5) clamped to 0..255.
inline void ConvertImageFloatTo8(const image_template<float>& image, unsigned char* destination, float scale) {
    const std::int64_t n = static_cast<std::int64_t>(image.width) * image.height * image.numChannels;
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = image.data[i] * scale + 0.5f;
        int b;
        if (!(v > -1.0f)) b = 0;  // also NaN
        else if (v >= 256.0f) b = 255;
        else b = static_cast<int>(v);
        destination[i] = static_cast<unsigned char>(std::clamp(b, 0, 255));
    }
}

}  // namespace Image
