#pragma once
// Test pictures for the host stand-in's tests.
#include <cstdint>

#include "png_io.h"

namespace hosttest {

// A deterministic RGBA test picture with varied alpha.
inline RgbaImage testImage(unsigned w, unsigned h, unsigned bitDepth, unsigned seed = 1) {
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.bitDepth = bitDepth;
    image.pixels.resize(std::size_t(w) * h * 4);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 4; ++c) {
                const unsigned v = (x * 37 + y * 91 + c * 53 + seed * 17 + (x * y) % 13) % 256;
                image.pixels[(std::size_t(y) * w + x) * 4 + c] =
                    uint16_t(bitDepth == 16 ? v * 256 + (x * 29 + c * 7) % 256 : v);
            }
    return image;
}

}  // namespace hosttest
