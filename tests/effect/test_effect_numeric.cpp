// Pixel conversion, soft-light blend, engine rules: the numbers the effect
// must produce, case by case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "PluginVideoEngine.h"
#include "VelmoraVideo.h"
#include "math_utils_blend.h"
#include "paths.h"
#include "pixel_conversion.h"
#include "offline_services.h"
#include "temp_root.h"

namespace {

// ---------------------------------------------------------------------------
// Host pixels to float RGB and back

template <typename Pixel>
float convertOne(decltype(Pixel::red) red) {
    float buffer[3] = {-7, -7, -7};
    IterateRefcon r;
    r.buffer = buffer;
    r.width = 1;
    r.height = 1;
    Pixel in{};
    in.red = red;
    // The converter takes a PF_Pixel pointer at every depth, so the 16-bit and float pixels are
    // cast. It gets no output pixel and writes only the float buffer at index 0 of this 1 x 1
    // world.
    ConvertARGBtoFloatImageRGB<Pixel>(&r, 0, 0, reinterpret_cast<PF_Pixel*>(&in), nullptr);
    return buffer[0];
}

// Fills all three float channels with the same value and lets ProcessRow write the 1 x 1 buffer
// back into out. The three channels must agree, so only red is returned.
template <typename Pixel>
decltype(Pixel::red) writeBackOne(float value) {
    float buffer[3] = {value, value, value};
    IterateRefcon r;
    r.buffer = buffer;
    r.width = 1;
    r.height = 1;
    Pixel in{}, out{};
    ProcessRow<Pixel>(&r, 0, 0, reinterpret_cast<PF_Pixel*>(&in), reinterpret_cast<PF_Pixel*>(&out));
    EXPECT_EQ(out.red, out.green);
    EXPECT_EQ(out.red, out.blue);
    return out.red;
}

TEST(PixelConversion, ToFloatPerDepth) {
    struct Case8 { uint8_t in; float out; };
    // 8-bit values are divided by 255: 128 gives 128 / 255 = 0.5019608. 16-bit values use 32768 as
    // full scale, so 16384 gives 0.5. Float pixels pass through unclamped, with 1.5 and -0.25 kept
    // as they are.
    for (const Case8& c : {Case8{255, 1.0f}, Case8{128, 0.5019608f}, Case8{0, 0.0f}})
        EXPECT_FLOAT_EQ(convertOne<PF_Pixel>(c.in), c.out) << int(c.in);
    struct Case16 { uint16_t in; float out; };
    for (const Case16& c : {Case16{32768, 1.0f}, Case16{16384, 0.5f}, Case16{0, 0.0f}})
        EXPECT_FLOAT_EQ(convertOne<PF_Pixel16>(c.in), c.out) << c.in;
    for (float f : {1.5f, -0.25f, 0.5f}) EXPECT_EQ(convertOne<PF_PixelFloat>(f), f);
}

TEST(PixelConversion, WriteBackPerDepthTruncatesAndClamps) {
    struct Case8 { float in; int out; };
    // 8-bit write-back scales by 255 and truncates. 0.5 gives 127.5, stored as 127, and 0.999
    // gives 254.745, stored as 254. Values above 1 clamp to 255, and negative or NaN input becomes
    // 0.
    for (const Case8& c : {Case8{1.0f, 255}, Case8{0.5f, 127}, Case8{0.999f, 254}, Case8{1.25f, 255},
                           Case8{-0.1f, 0}, Case8{std::numeric_limits<float>::quiet_NaN(), 0}})
        EXPECT_EQ(writeBackOne<PF_Pixel>(c.in), c.out) << c.in;
    struct Case16 { float in; int out; };
    // 16-bit write-back scales by 32768 and clamps: 1.2 stays at 32768 and -0.5 becomes 0.
    for (const Case16& c : {Case16{1.0f, 32768}, Case16{0.5f, 16384}, Case16{1.2f, 32768}, Case16{-0.5f, 0}})
        EXPECT_EQ(writeBackOne<PF_Pixel16>(c.in), c.out) << c.in;
    // Float write-back keeps values outside 0 ... 1, such as 1.25 and -0.1.
    for (float f : {1.25f, -0.1f}) EXPECT_EQ(writeBackOne<PF_PixelFloat>(f), f);
}

// With a strength of 0 the blend passes values through, so every 8-bit and
// 16-bit value must survive the conversion and the write-back unchanged.
TEST(PixelConversion, EveryIntegerValueSurvivesTheRoundTrip) {
    for (int v = 0; v <= 255; ++v) {
        // Because the divisor is volatile, the quotient is computed at run time in single
        // precision, and the converter's result must equal it exactly.
        volatile float divisor = 255.0f;  // the per-pixel division the table stands for
        ASSERT_EQ(convertOne<PF_Pixel>(uint8_t(v)), static_cast<float>(v) / divisor) << v;
        // Multiplying v / 255 by 255 and truncating must give v back, so no quotient may round to
        // just below v.
        ASSERT_EQ(writeBackOne<PF_Pixel>(convertOne<PF_Pixel>(uint8_t(v))), v);
    }
    // Covers every 16-bit value from 0 to the 32768 full scale.
    for (int v = 0; v <= 32768; ++v) ASSERT_EQ(writeBackOne<PF_Pixel16>(convertOne<PF_Pixel16>(uint16_t(v))), v);
}

TEST(PixelConversion, AlphaComesFromTheInputAndIndexFollowsTheRow) {
    // 3 x 2 world; pixel (2, 1) lands at float index (1 * 3 + 2) * 3.
    std::vector<float> buffer(18, 0.25f);
    // Index 15 is the red channel of pixel (2, 1). Setting it to 1.0 makes red come out as 255,
    // while green keeps 0.25, which becomes 63 (63.75 truncated).
    buffer[15] = 1.0f;
    IterateRefcon r;
    r.buffer = buffer.data();
    r.width = 3;
    r.height = 2;
    // The fields are in the order alpha, red, green, blue. The output's alpha of 200 must be
    // replaced by the input's 77, while red and green come from the buffer.
    PF_Pixel in{77, 1, 2, 3}, out{200, 0, 0, 0};
    ProcessRow<PF_Pixel>(&r, 2, 1, &in, &out);
    EXPECT_EQ(out.alpha, 77);
    EXPECT_EQ(out.red, 255);
    EXPECT_EQ(out.green, 63);
    PF_PixelFloat inF{0.125f, 0, 0, 0}, outF{9, 9, 9, 9};
    // At float depth, alpha is copied from the input as well, overwriting the 9 the output started
    // with.
    ProcessRow<PF_PixelFloat>(&r, 0, 0, reinterpret_cast<PF_Pixel*>(&inF), reinterpret_cast<PF_Pixel*>(&outF));
    EXPECT_EQ(outF.alpha, 0.125f);
}

// Whether converting one pixel over a buffer holding previous notes a change.
template <typename Pixel>
bool changesBuffer(const float (&previous)[3], Pixel in) {
    // Works on a copy, so the caller's previous values are not touched.
    float buffer[3] = {previous[0], previous[1], previous[2]};
    IterateRefcon r;
    r.buffer = buffer;
    r.width = 1;
    r.height = 1;
    ConvertARGBtoFloatImageRGB<Pixel>(&r, 0, 0, reinterpret_cast<PF_Pixel*>(&in), nullptr);
    // The refcon's changed flag, read with load(), is the conversion's verdict on whether the new
    // RGB differs from what the buffer held.
    return r.changed.load();
}

TEST(PixelConversion, ChangeDetection) {
    struct Case {
        const char* what;
        float previous[3];
        PF_Pixel pixel;
        bool changed;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The buffer holds only RGB, so a change in alpha alone leaves the frame unchanged. 128 /
    // 255.0f equals the 8-bit conversion of 128 exactly. A NaN in the buffer never compares equal,
    // so the next 8-bit frame counts as changed.
    const Case cases[] = {
        {"identical", {1.0f, 0.0f, 128 / 255.0f}, {9, 255, 0, 128}, false},
        {"alpha only differs", {1.0f, 0.0f, 128 / 255.0f}, {10, 255, 0, 128}, false},
        {"one channel differs", {1.0f, 0.0f, 128 / 255.0f}, {9, 255, 0, 129}, true},
        {"previous is NaN", {nan, nan, nan}, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(changesBuffer(c.previous, c.pixel), c.changed) << c.what;
}

// Float frames are compared by their bits: a frame holding a value that is
// not a number is unchanged when it comes again.
TEST(PixelConversion, FloatChangeDetectionByBits) {
    struct Case {
        const char* what;
        float previous[3];
        float pixel[3];
        bool changed;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Comparing bits makes a repeated NaN or infinity count as unchanged. It also makes -0 differ
    // from 0, although the two compare equal as floats.
    const Case cases[] = {
        {"identical", {0.25f, 1e30f, -0.5f}, {0.25f, 1e30f, -0.5f}, false},
        {"NaN again", {0.25f, nan, 0.5f}, {0.25f, nan, 0.5f}, false},
        {"infinity again", {inf, 0.0f, 0.5f}, {inf, 0.0f, 0.5f}, false},
        {"NaN where a value was", {0.25f, 0.75f, 0.5f}, {0.25f, nan, 0.5f}, true},
        {"a value where NaN was", {nan, nan, nan}, {nan, 0.0f, nan}, true},
        {"-0 where 0 was", {0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, 0.0f}, true},
    };
    // Alpha is 1.0 in every case; only the three colour floats take part in the check.
    for (const Case& c : cases)
        EXPECT_EQ(changesBuffer(c.previous, PF_PixelFloat{1.0f, c.pixel[0], c.pixel[1], c.pixel[2]}), c.changed)
            << c.what;
}

// ---------------------------------------------------------------------------
// Soft light

TEST(SoftLight, Examples) {
    struct Case {
        float sensitivity, warmth, mask, background;
        float r, g, b;
    };
    // The strength is 2 * sensitivity / 100 * mask. In the first case a = 1.5 * 0.2 = 0.3 on the
    // background 0.25: sqrt(0.25) * 0.3 + 0.7 * 0.25 = 0.325. For a = -0.3 the result is 0.7 *
    // 0.25 + 0.0625 * 0.3 = 0.19375. Warmth 100 (factor 2) puts 0.6 on red, giving 0.4, and 0.15
    // on blue, giving 0.2875.
    const Case cases[] = {
        {75, 0, 0.2f, 0.25f, 0.325f, 0.325f, 0.325f},
        {75, 0, -0.2f, 0.25f, 0.19375f, 0.19375f, 0.19375f},
        {75, 100, 0.2f, 0.25f, 0.4f, 0.325f, 0.2875f},
        {0, 50, 0.9f, 0.6f, 0.6f, 0.6f, 0.6f},    // sensitivity 0 passes values through
        {0, 0, 0.9f, -0.3f, 0.0f, 0.0f, 0.0f},    // ... and values at or below 0 become 0
        {100, 0, 1.0f, 0.25f, 0.75f, 0.75f, 0.75f},  // strength above 1: 2 * 0.5 - 0.25, unclamped
    };
    for (const Case& c : cases) {
        // The mask has one channel and the background and output have three. The output starts at
        // -1, so a channel left unwritten would show.
        std::vector<float> mask = {c.mask}, bg = {c.background, c.background, c.background}, out(3, -1);
        image_float m(mask.data(), 1, 1, 1), b(bg.data(), 1, 1, 3), o(out.data(), 1, 1, 3);
        ElementThreadSoftLightRun(m, b, o, BlendStrength(c.sensitivity), WarmthFactor(c.warmth));
        EXPECT_NEAR(out[0], c.r, 1e-6) << c.sensitivity << " " << c.warmth << " " << c.mask;
        EXPECT_NEAR(out[1], c.g, 1e-6);
        EXPECT_NEAR(out[2], c.b, 1e-6);
    }
}

TEST(SoftLight, StrengthAndWarmthFactor) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct S { double in; float out; };
    // The strength is clamped to 0 ... 100, and NaN or negative input gives 0.
    for (const S& c : {S{150, 100}, S{100, 100}, S{75, 75}, S{0, 0}, S{-5, 0}, S{nan, 0}})
        EXPECT_EQ(BlendStrength(c.in), c.out) << c.in;
    struct W { double in; float out; };
    // The warmth factor is 1 + warmth / 100; 50 gives 1.5.
    for (const W& c : {W{0, 1.0f}, W{50, 1.5f}, W{100, 2.0f}}) EXPECT_FLOAT_EQ(WarmthFactor(c.in), c.out) << c.in;
}

TEST(SoftLight, WorkerSplit) {
    struct Case {
        std::uint64_t pixels;
        std::vector<std::uint64_t> sizes;
    };
    // Each range holds up to ceil(pixels / 10) pixels. With 11 pixels the ranges hold 2 each, the
    // sixth only 1, and later workers get nothing. With 101 pixels there are nine ranges of 11 and
    // a last range of 2.
    const Case cases[] = {
        {1, {1}},
        {5, {1, 1, 1, 1, 1}},
        {11, {2, 2, 2, 2, 2, 1}},
        {101, {11, 11, 11, 11, 11, 11, 11, 11, 11, 2}},
        {20, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> sizes;
        std::uint64_t next = 0;
        // Asks for ranges 0 to 9, as if from ten workers.
        for (unsigned i = 0; i < 10; ++i) {
            const BlendChunk chunk = SoftLightChunk(c.pixels, i);
            // A range that starts at or beyond the pixel count means that worker has nothing to
            // blend.
            if (chunk.begin >= c.pixels) break;
            // Each range must start where the previous one ended, so no pixel is skipped or
            // blended twice.
            EXPECT_EQ(chunk.begin, next) << c.pixels;
            next = chunk.end;
            sizes.push_back(chunk.end - chunk.begin);
        }
        EXPECT_EQ(next, c.pixels);
        EXPECT_EQ(sizes, c.sizes) << c.pixels;
    }
}

TEST(SoftLight, EveryPixelOfAnOddFrameIsBlended) {
    // 11 x 9 = 99 pixels: ten ranges of 10 (the last of 9), more than a
    // machine with fewer threads runs at once; every pixel is written once.
    const int w = 11, h = 9;
    std::vector<float> mask(w * h), bg(w * h * 3), out(w * h * 3, -1.0f);
    for (int p = 0; p < w * h; ++p) {
        // The mask cycles through -0.6, -0.3, 0, 0.3 and 0.6, reaching the darkening branch, the
        // pass-through at zero and the lightening branch.
        mask[p] = (p % 5 - 2) * 0.3f;
        for (int c = 0; c < 3; ++c) bg[p * 3 + c] = 0.1f + 0.04f * p + 0.01f * c;
    }
    image_float m(mask.data(), w, h, 1), b(bg.data(), w, h, 3), o(out.data(), w, h, 3);
    // Strength 60 gives a per-pixel strength of 1.2 * mask. The warmth factor of 1.25 is passed as
    // the factor itself, not as a warmth.
    ElementThreadSoftLightRun(m, b, o, 60.0f, 1.25f);
    for (int p = 0; p < w * h; ++p) {
        const float s = 1.2f * mask[p];
        EXPECT_FLOAT_EQ(out[p * 3], SoftLight(1.25f * s, bg[p * 3])) << p;
        EXPECT_FLOAT_EQ(out[p * 3 + 1], SoftLight(s, bg[p * 3 + 1])) << p;
        EXPECT_FLOAT_EQ(out[p * 3 + 2], SoftLight(s / 1.25f, bg[p * 3 + 2])) << p;
    }
}

// A large frame (many workers, slices of uneven length, four pixels at a
// time and a remainder) holds, bit for bit, what the one-pixel formula gives,
// at every pairing of ordinary and special mask and background values.
TEST(SoftLight, LargeFrameIsTheOnePixelFormulaBitForBit) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float huge = std::numeric_limits<float>::max();
    const std::vector<float> specials = {0.0f,  -0.0f, 1.0f, -1.0f, 0.5f,  -0.25f, 3.0f,  tiny,
                                         -tiny, inf,   -inf, nan,  1e30f, 2e19f,  huge, -1e30f};
    const int w = 97, h = 61;  // 5917 pixels
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    std::vector<float> mask(pixels), bg(pixels * 3), out(pixels * 3, -7.0f);
    std::uint32_t seed = 12345;
    // A fixed-seed linear congruential generator, so every run sees the same frame. The top 24
    // bits divided by 2^24 give a float in [0, 1).
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    for (std::size_t p = 0; p < pixels; ++p) {
        // Every seventh mask value and every fifth background channel is taken from the specials.
        // The rest are random, with masks in [-1, 1) and backgrounds in [-0.2, 1.2).
        mask[p] = p % 7 == 0 ? specials[(p / 7) % specials.size()] : next() * 2.0f - 1.0f;
        for (int c = 0; c < 3; ++c)
            bg[p * 3 + c] = (p + c) % 5 == 0 ? specials[(p / 5 + c) % specials.size()] : next() * 1.4f - 0.2f;
    }
    const float amount = 0.6f, W = 1.35f;
    image_float m(mask.data(), w, h, 1), b(bg.data(), w, h, 3), o(out.data(), w, h, 3);
    ElementThreadSoftLightRun(m, b, o, amount * 100.0f, W);
    // The formula; a strength of 0 gives the value back, and darkening that
    // overflows single precision is evaluated in double.
    auto reference = [](float a, float v) {
        // The background is tested before the strength, so a background at or below 0 gives 0 even
        // at strength 0.
        if (v <= 0.0f) return 0.0f;
        if (a == 0.0f) return v;
        if (a < 0.0f) {
            const float darken = (a + 1.0f) * v - (v * v) * a;
            // When single precision overflows, the same expression is evaluated in double and cast
            // back. For a = -1e-30 and v = 1e20, v * v overflows a float, but the double result is
            // about 1e20.
            return std::isfinite(darken) ? darken : static_cast<float>((double(a) + 1.0) * v - (double(v) * v) * a);
        }
        return std::sqrt(v) * a + (1.0f - a) * v;
    };
    // Comparing the raw bits lets a NaN match a NaN and tells -0 from 0.
    auto bits = [](float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    int mismatches = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        // The strength is formed as (amount + amount) * mask; grouping it any other way could
        // round differently and fail the bit-for-bit check.
        const float s = (amount + amount) * mask[p];
        const float expected[3] = {reference(W * s, bg[p * 3]), reference(s, bg[p * 3 + 1]),
                                   reference(s / W, bg[p * 3 + 2])};
        // Every mismatch is counted, but only the first five are reported.
        for (int c = 0; c < 3; ++c)
            if (bits(out[p * 3 + c]) != bits(expected[c]) && ++mismatches <= 5)
                ADD_FAILURE() << "pixel " << p << " channel " << c << ": " << out[p * 3 + c] << " instead of "
                              << expected[c] << " (mask " << mask[p] << ", background " << bg[p * 3 + c] << ")";
    }
    EXPECT_EQ(mismatches, 0);
}

// Values far beyond 0 ... 1 are blended by the formula's value, never NaN:
// darkening squares the background, which overflows single precision from
// about 1.8e19 on. Strength 50 and warmth factor 1 make the strength on every
// channel the mask value itself; 45 pixels make ten ranges of five, each
// blended four at a time and then one at a time.
TEST(SoftLight, HugeValuesGiveTheFormulasValueNeverNaN) {
    const float inf = std::numeric_limits<float>::infinity(), huge = std::numeric_limits<float>::max();
    struct Case {
        float strength, background;
        double expected;  // (a + 1) b - a b^2; beyond the float range it is infinity
    };
    // For -0.5 on 2e19: 0.5 * 2e19 + 0.5 * 4e38 gives about 2e38, inside the float range even
    // though v squared is not. For -1 on 1e25 the result is v squared, 1e50, which becomes
    // infinity. For 0.5 on 1e30: 0.5 * 1e15 + 0.5e30.
    const Case cases[] = {
        {0.0f, 1e30f, 1e30f},    {-0.0f, huge, huge},         {0.0f, inf, inf},
        {-0.5f, 2e19f, 2e38},    {-1e-30f, 1e20f, 1e20},      {-0.5f, 1e30f, inf},
        {-4.0f, huge, inf},      {-1.0f, 1e25f, inf},         {0.5f, 1e30f, 0.5e30 + 0.5e15},
        {-0.5f, 0.25f, 0.15625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "strength " << c.strength << ", background " << c.background);
        std::vector<float> mask(45, c.strength), bg(135, c.background), out(135, -7.0f);
        image_float m(mask.data(), 45, 1, 1), b(bg.data(), 45, 1, 3), o(out.data(), 45, 1, 3);
        // Strength 50 with factor 1 makes each channel's strength the mask value itself.
        ElementThreadSoftLightRun(m, b, o, 50.0f, 1.0f);
        for (float v : out) {
            if (std::isinf(c.expected)) {
                EXPECT_EQ(v, inf);
            } else {
                EXPECT_NEAR(v, c.expected, std::fabs(c.expected) * 1e-6);
            }
        }
        // At strength 0 the output must carry the background's exact bits, including -0 and
        // infinity.
        if (c.strength == 0.0f) {
            EXPECT_EQ(std::memcmp(out.data(), bg.data(), out.size() * sizeof(float)), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Engine rules

TEST(EngineRules, LogCurve) {
    struct Case { float in, out; };
    // Fixed sample points of the curve: the ends map to themselves, 0.5 rises to 0.55 and 0.25
    // falls to 0.146875.
    for (const Case& c : {Case{0.0f, 0.0f}, Case{0.5f, 0.55f}, Case{1.0f, 1.0f}, Case{0.25f, 0.146875f}})
        EXPECT_NEAR(LogToNetInput(c.in), c.out, 1e-6) << c.in;
}

TEST(EngineRules, DownscaleTable) {
    struct Case {
        int width, height;
        int closeUp, halfLength, fullLength;
    };
    // The downscale factors expected at scale indices 0, 1 and 2. 1080p never downscales, 2160p
    // downscales only at index 0, and 4320p gives 7, 3 and 2.
    const Case cases[] = {
        {1920, 1080, 1, 1, 1},
        {3840, 2160, 3, 1, 1},
        {7680, 4320, 7, 3, 2},
        {1600, 1600, 2, 1, 1},
        {5, 5, 1, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PluginVideoEngine::CalcNetDownscaleL(80, 0, c.width, c.height), c.closeUp) << c.width;
        EXPECT_EQ(PluginVideoEngine::CalcNetDownscaleL(80, 1, c.width, c.height), c.halfLength) << c.width;
        EXPECT_EQ(PluginVideoEngine::CalcNetDownscaleL(80, 2, c.width, c.height), c.fullLength) << c.width;
    }
    // A popup value beyond the names (index 3), or none at all (-1): no downscale.
    for (int scale : {3, -1}) EXPECT_EQ(PluginVideoEngine::CalcNetDownscaleL(80, scale, 7680, 4320), 1) << scale;
}

TEST(EngineRules, GrayConversion) {
    // Four pixels: white, black, pure red and an overbright 2.
    std::vector<float> rgb = {1, 1, 1, 0, 0, 0, 1, 0, 0, 2, 2, 2};
    image_float src(rgb.data(), 4, 1, 3);
    image_uchar dst;
    PluginVideoEngine::RGBFloatToGrayByte(src, dst);
    ASSERT_EQ(dst.width, 4);
    EXPECT_EQ(dst.data[0], 254);  // 0.9999 * 255, truncated
    EXPECT_EQ(dst.data[1], 0);
    EXPECT_EQ(dst.data[2], 76);
    // The overbright pixel clamps to 255 instead of wrapping.
    EXPECT_EQ(dst.data[3], 255);
    // The conversion filled the empty dst, so its buffer is released here.
    dst.dispose();
}

// An engine of its own (not the process's singleton), under a temporary root.
class EngineTest : public ::testing::Test {
protected:
    // The TempRoot member is constructed before SetUp runs, so the offline services and the engine
    // start under it.
    void SetUp() override {
        qv::test::prepareOfflineEngine();
        engine = std::make_unique<VelmoraVideo>();
    }
    // The engine is released here, before the fixture's TempRoot member is destroyed with the
    // fixture.
    void TearDown() override { engine.reset(); }

    // Converts an 8-bit frame of one grey value into the engine; returns "changed".
    bool convertFrame(int w, int h, uint8_t grey) {
        IterateRefcon r;
        // Writes straight into the engine's source image, so Prepair must first have sized it to w
        // x h.
        r.buffer = engine->GetSrcImage()->data;
        r.width = w;
        r.height = h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                PF_Pixel in{255, grey, grey, grey};
                ConvertARGBtoFloatImageRGB<PF_Pixel>(&r, x, y, &in, nullptr);
            }
        // Reports whether any pixel differed from what the source image held before.
        return r.changed.load();
    }

    qv::test::TempRoot root;
    std::unique_ptr<VelmoraVideo> engine;
};

TEST_F(EngineTest, MaskViewShowsTheMaskAsGrey) {
    ASSERT_TRUE(engine->Prepair(3, 1));
    convertFrame(3, 1, 100);
    const float mask[3] = {1.0f, -1.0f, 0.0f};
    // The mask values 1, -1 and 0 are expected to show as the greys 1, 0 and 0.5, that is (mask +
    // 1) / 2 on every channel.
    std::copy(mask, mask + 3, engine->maskImage.data);
    // The output starts as a copy of the source, so the grey values must come from the mask view
    // and not from leftovers.
    engine->outputImage.CopyFrom(engine->srcImage);
    engine->showMask = 1;
    image_float* out = engine->GetOutputImage(0, false);  // unchanged: the mask stays
    const float expected[3] = {1.0f, 0.0f, 0.5f};
    for (int p = 0; p < 3; ++p)
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out->data[p * 3 + c], expected[p]) << p;
}

TEST_F(EngineTest, UnchangedFrameBlendsWithTheKeptMask) {
    ASSERT_TRUE(engine->Prepair(2, 1));
    convertFrame(2, 1, 64);
    engine->maskImage.data[0] = 0.2f;
    engine->maskImage.data[1] = -0.2f;
    // Sensitivity 75 turns the mask value 0.2 into a strength of 0.3. Warmth 100 gives a factor of
    // 2, so red gets 0.6 and blue 0.15, and the second pixel's red (index 3) gets -0.6.
    engine->sensitivity = 75;
    engine->warmth = 100;
    image_float* out = engine->GetOutputImage(0, false);
    const float b = 64 / 255.0f;
    EXPECT_FLOAT_EQ(out->data[0], SoftLight(2.0f * 0.3f, b));
    EXPECT_FLOAT_EQ(out->data[2], SoftLight(0.3f / 2.0f, b));
    EXPECT_FLOAT_EQ(out->data[3], SoftLight(2.0f * -0.3f, b));
}

TEST_F(EngineTest, BuffersAreKeptForTheSameSizeAndRenewedForAnother) {
    ASSERT_TRUE(engine->Prepair(8, 6));
    // After Prepair(8, 6) every working image has the frame size, and the mask has one channel.
    EXPECT_EQ(engine->allocatedWidth, 8);
    EXPECT_EQ(engine->maskImage.numChannels, 1);
    EXPECT_EQ(engine->auxImage.width, 8);
    EXPECT_TRUE(convertFrame(8, 6, 10)) << "the first frame after an allocation counts as changed";
    EXPECT_FALSE(convertFrame(8, 6, 10)) << "the same pixels again are unchanged";
    engine->maskImage.data[5] = 0.75f;

    ASSERT_TRUE(engine->Prepair(8, 6));
    EXPECT_EQ(engine->maskImage.data[5], 0.75f) << "same size keeps buffers and contents";
    EXPECT_FALSE(convertFrame(8, 6, 10));

    // The same pixel count with the sides swapped still reallocates, and each image takes the new
    // width and height.
    ASSERT_TRUE(engine->Prepair(6, 8));
    EXPECT_EQ(engine->srcImage.width, 6);
    EXPECT_EQ(engine->srcImage.height, 8);
    EXPECT_EQ(engine->netInputImage.width, 6);
    EXPECT_EQ(engine->outputImage.height, 8);
    EXPECT_EQ(engine->maskImage.data[5], 0.0f) << "a new mask starts as zero";
    EXPECT_TRUE(convertFrame(6, 8, 10)) << "the first frame after a reallocation counts as changed";

    // Releasing the arrays clears the allocated width and the image pointers. The next Prepair
    // must allocate again.
    engine->DeallocateArrays();
    EXPECT_EQ(engine->allocatedWidth, 0);
    EXPECT_EQ(engine->srcImage.data, nullptr);
    ASSERT_TRUE(engine->Prepair(6, 8));
    EXPECT_TRUE(convertFrame(6, 8, 10)) << "after a release the next frame allocates and counts as changed";
}

TEST_F(EngineTest, TuneArgsFromTheParameterArray) {
    // The engine reads its settings through an array of pointers, one per parameter index, as the
    // host passes them.
    PF_ParamDef defs[VELMORA_NUM_PARAMS] = {};
    PF_ParamDef* list[VELMORA_NUM_PARAMS];
    for (int i = 0; i < VELMORA_NUM_PARAMS; ++i) list[i] = &defs[i];
    defs[VELMORA_SHOW_MASK].u.bd.value = 1;
    defs[VELMORA_SENSITIVITY].u.sd.value = 42;
    defs[VELMORA_WARMTH].u.sd.value = 7;
    defs[VELMORA_PORTRAIT_SCALE].u.pd.value = 4;  // beyond the three names
    defs[VELMORA_INPUT_COLORSPACE].u.pd.value = 2;
    EXPECT_TRUE(engine->UpdateTuneArgs(list));
    EXPECT_EQ(engine->showMask, 1);
    EXPECT_EQ(engine->sensitivity, 42.0);
    EXPECT_EQ(engine->warmth, 7.0);
    // Popup value 4 is stored as 3, the index that CalcNetDownscaleL treats as no downscale. The
    // colour space popup 2 is stored as 1.
    EXPECT_EQ(engine->portraitScale, 3);
    EXPECT_EQ(engine->inputColorspace, 1);
}

}  // namespace
