#pragma once
// Per-pixel callbacks of the render task: host pixels to the engine's
// interleaved float RGB (noting any change) and back, alpha from the input.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pf_effect.h"

struct IterateRefcon {
    float* buffer = nullptr;
    int width = 0;
    int height = 0;
    std::atomic<bool> changed{false};
};

// v / 255 in single precision for every 8-bit value: the same quotients as
// dividing per pixel, without a division in the conversion pass.
inline constexpr std::array<float, 256> kByteToFloat = [] {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) / 255.0f;
    return table;
}();

template <typename Pixel>
struct PixelTraits;
template <>
struct PixelTraits<PF_Pixel> {
    static float toFloat(uint8_t v) { return kByteToFloat[v]; }
    static uint8_t fromFloat(float v) {
        const float s = v * 255.0f;
        if (!(s > 0.0f)) return 0;  // also NaN
        if (s >= 255.0f) return 255;
        return static_cast<uint8_t>(s);
    }
};
template <>
struct PixelTraits<PF_Pixel16> {
    static float toFloat(uint16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
    static uint16_t fromFloat(float v) {
        const float s = v * 32768.0f;
        if (!(s > 0.0f)) return 0;
        if (s >= 32768.0f) return 32768;
        return static_cast<uint16_t>(s);
    }
};
template <>
struct PixelTraits<PF_PixelFloat> {
    static float toFloat(float v) { return v; }
    static float fromFloat(float v) { return v; }
};

// Frames are compared by their bits: a value that is not a number then equals
// itself, so a frame holding one counts as unchanged when it comes again.
inline bool SameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

inline uint32_t RefconIndex(const IterateRefcon* r, A_long x, A_long y) {
    return (static_cast<uint32_t>(y) * static_cast<uint32_t>(r->width) + static_cast<uint32_t>(x)) * 3u;
}

// A host's rows need not be a whole number of channels apart, so a 16-bit or
// float pixel may sit at any byte: pixels are read and written as bytes.
template <typename Pixel>
Pixel LoadPixel(const PF_Pixel* p) {
    Pixel pixel;
    std::memcpy(&pixel, p, sizeof pixel);
    return pixel;
}
template <typename Pixel>
void StorePixel(PF_Pixel* p, const Pixel& pixel) {
    std::memcpy(p, &pixel, sizeof pixel);
}

template <typename Pixel>
PF_Err ConvertARGBtoFloatImageRGB(void* refcon, A_long x, A_long y, PF_Pixel* inP, PF_Pixel*) {
    auto* r = static_cast<IterateRefcon*>(refcon);
    const Pixel in = LoadPixel<Pixel>(inP);
    const uint32_t i = RefconIndex(r, x, y);
    const float red = PixelTraits<Pixel>::toFloat(in.red);
    const float green = PixelTraits<Pixel>::toFloat(in.green);
    const float blue = PixelTraits<Pixel>::toFloat(in.blue);
    float* b = r->buffer + i;
    // Read before writing: every worker storing to the one shared flag would
    // bounce its cache line between cores on every changed pixel.
    if (!(SameBits(red, b[0]) && SameBits(green, b[1]) && SameBits(blue, b[2])) &&
        !r->changed.load(std::memory_order_relaxed))
        r->changed.store(true, std::memory_order_relaxed);
    b[0] = red;
    b[1] = green;
    b[2] = blue;
    return PF_Err_NONE;
}

template <typename Pixel>
PF_Err ProcessRow(void* refcon, A_long x, A_long y, PF_Pixel* inP, PF_Pixel* outP) {
    auto* r = static_cast<IterateRefcon*>(refcon);
    const float* b = r->buffer + RefconIndex(r, x, y);
    Pixel out;
    out.alpha = LoadPixel<Pixel>(inP).alpha;
    out.red = PixelTraits<Pixel>::fromFloat(b[0]);
    out.green = PixelTraits<Pixel>::fromFloat(b[1]);
    out.blue = PixelTraits<Pixel>::fromFloat(b[2]);
    StorePixel(outP, out);
    return PF_Err_NONE;
}
