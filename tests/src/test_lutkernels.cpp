// The 3D-LUT kernels against a plain tetrahedral reference: OpenCL on PoCL,
// the Metal kernel through its device stand-in, and the CPU path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "OpenCLKernelLUT.h"
#include "boxer.h"
#include "lut_reference.h"
#include "main_queue.h"
#include "metal_device.h"
#include "shaders/MetalKernel.h"

namespace {

using lutref::Rgba;

// The IEEE half-precision type under each compiler's name for it.
#if defined(__aarch64__)
using Half = __fp16;
#else
using Half = _Float16;
#endif

// Random RGBA pixels in lo..hi with tied channels, exact grid points and ends
// mixed in.
std::vector<float> testPixels(int count, float lo, float hi, int gridSize, unsigned seed = 7) {
    // A fixed seed makes each run produce the same pixels, so a failing pixel index points at the
    // same values every time.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> any(lo, hi);
    std::vector<float> px(std::size_t(count) * 4);
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 3; ++k) px[i * 4 + k] = any(rng);
        // Alpha is drawn from the same lo..hi range as the colours, so it can fall outside 0..1
        // too.
        px[i * 4 + 3] = any(rng);
        // Every seventh pixel is moved onto a grid point whatever lo..hi is. With gridSize 9 and
        // rng() % 9 == 3, a channel becomes 3 / 8 = 0.375.
        if (i % 7 == 0)  // exactly on a grid point
            for (int k = 0; k < 3; ++k) px[i * 4 + k] = float(rng() % gridSize) / float(gridSize - 1);
        // Green is tied to red before blue is tied to green. A pixel whose index is a multiple of
        // 15 therefore gets all three channels equal.
        if (i % 5 == 0) px[i * 4 + 1] = px[i * 4];          // tied fractions
        if (i % 3 == 0) px[i * 4 + 2] = px[i * 4 + 1];
        // These run after the ties, so they can break a tie. Pixel 22 gets channel 1 set to 1.
        // Pixel 13 gets channel (13 + 1) % 3 = 2 set to 0.
        if (i % 11 == 0) px[i * 4 + (i % 3)] = 1.0f;
        if (i % 13 == 0) px[i * 4 + ((i + 1) % 3)] = 0.0f;
    }
    return px;
}

// RGBA channels in the format of pixelBytes: 4 (8-bit), 8 (16-bit) or 16
// (float).
std::vector<unsigned char> storeChannels(int pixelBytes, const std::vector<float>& v) {
    // Each channel takes pixelBytes / 4 bytes: 1, 2 or 4. The output is that many times the number
    // of floats in v.
    std::vector<unsigned char> raw(v.size() * std::size_t(pixelBytes / 4));
    for (std::size_t i = 0; i < v.size(); ++i) {
        // lround rounds half away from zero. A channel of 0.5 becomes 128 here (127.5 rounded up).
        if (pixelBytes == 4) raw[i] = static_cast<unsigned char>(std::lround(v[i] * 255.0f));
        if (pixelBytes == 8) {
            const auto u = static_cast<std::uint16_t>(std::lround(v[i] * 65535.0f));
            // The 16-bit code is copied in host byte order, which is the order loadChannel reads
            // it back in.
            std::memcpy(&raw[i * 2], &u, 2);
        }
        if (pixelBytes == 16) std::memcpy(&raw[i * 4], &v[i], 4);
    }
    return raw;
}

// Reverses storeChannels for one channel. i counts channels, not bytes, so the byte offset is i
// times the channel size. Any pixelBytes other than 4 or 8 is read as a float.
float loadChannel(int pixelBytes, const unsigned char* raw, std::size_t i) {
    // An 8-bit code of 128 reads back as 128 / 255, about 0.502, not 0.5. Callers compare against
    // values read back this way, not against the floats they stored.
    if (pixelBytes == 4) return raw[i] / 255.0f;
    if (pixelBytes == 8) {
        std::uint16_t u;
        std::memcpy(&u, &raw[i * 2], 2);
        return u / 65535.0f;
    }
    float f;
    std::memcpy(&f, &raw[i * 4], 4);
    return f;
}

// ---- error names and the error box ------------------------------------------

TEST(LutErrorNames, NamesCodesAsTheOpenCLHeadersDo) {
    // Each code is named by both overloads of getErrorString. intName is the expected result for
    // an int and longName for a long; only -12002 differs between them.
    struct Case {
        long code;
        const char* intName;
        const char* longName;
    };
    // The gaps -20, -69 and -1006, and the positive code 1, all fall back to the same unknown
    // text. This pins down where each named block of codes ends.
    const Case cases[] = {
        {0, "CL_SUCCESS", "CL_SUCCESS"},
        {-1, "CL_DEVICE_NOT_FOUND", "CL_DEVICE_NOT_FOUND"},
        {-11, "CL_BUILD_PROGRAM_FAILURE", "CL_BUILD_PROGRAM_FAILURE"},
        {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE", "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
        {-20, "Unknown OpenCL error", "Unknown OpenCL error"},
        {-30, "CL_INVALID_VALUE", "CL_INVALID_VALUE"},
        {-54, "CL_INVALID_WORK_GROUP_SIZE", "CL_INVALID_WORK_GROUP_SIZE"},
        {-68, "CL_INVALID_DEVICE_PARTITION_COUNT", "CL_INVALID_DEVICE_PARTITION_COUNT"},
        {-69, "Unknown OpenCL error", "Unknown OpenCL error"},
        {-1000, "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR", "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR"},
        {-1001, "CL_PLATFORM_NOT_FOUND_KHR", "CL_PLATFORM_NOT_FOUND_KHR"},
        {-1005, "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR", "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR"},
        {-1006, "Unknown OpenCL error", "Unknown OpenCL error"},
        {-12002, "Unknown OpenCL error", "CL_LOADER_NOT_INITIALIZED"},
        {1, "Unknown OpenCL error", "Unknown OpenCL error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getErrorString(int(c.code)), c.intName) << c.code;
        // The long overload returns a C string, so the text is compared with STREQ rather than by
        // pointer.
        EXPECT_STREQ(getErrorString(c.code), c.longName) << c.code;
    }
}

// CheckError returns an empty string and leaves ok alone on success. On failure it returns " NAME
// tag " and clears ok.
TEST(LutErrorNames, CheckErrorFormatsAndClearsOk) {
    bool ok = true;
    EXPECT_EQ(CheckError(0, "5", ok), "");
    EXPECT_TRUE(ok);
    // -38 is named CL_INVALID_MEM_OBJECT, and the tag "5" sits between single spaces.
    EXPECT_EQ(CheckError(-38, "5", ok), " CL_INVALID_MEM_OBJECT 5 ");
    EXPECT_FALSE(ok);
    // CheckError names -12002, which the int overload of getErrorString does not. Because this tag
    // begins with a space, the name and tag end up two spaces apart.
    EXPECT_EQ(CheckError(-12002, " release", ok), " CL_LOADER_NOT_INITIALIZED  release ");
}

TEST(LutErrorNames, CheckErrorShowsABoxOnTheMainQueue) {
    // Work posted by earlier tests is drained and the record of boxes is cleared, so the only box
    // counted is the one posted below.
    qv::mainqueue::drain();
    qv::boxer::clearShownBoxes();
    // A zero code posts nothing. Only the -5 call below is expected to produce a box.
    checkError(0);
    checkError(-5);
    // checkError posts the box to the main queue instead of showing it at once; nothing appears
    // until the queue is drained.
    EXPECT_TRUE(qv::boxer::shownBoxes().empty());  // posted, not shown yet
    qv::mainqueue::drain();
    const auto boxes = qv::boxer::shownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // -5 is CL_OUT_OF_RESOURCES, followed by a fixed second line.
    EXPECT_EQ(boxes[0].message, "OpenCL error: CL_OUT_OF_RESOURCES:\nOPENCL ERROR");
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].style, qv::boxer::Style::Info);
    EXPECT_EQ(boxes[0].buttons, qv::boxer::Buttons::OK);
}

// ---- CPU path ---------------------------------------------------------------

class LutCpuPath : public ::testing::Test {
protected:
    // Clearing ok before any run sends every call on this processor down the CPU path instead of
    // OpenCL.
    LutCpuPath() { processor.ok = false; }
    OpenCLProcessorLUT processor;
};

TEST_F(LutCpuPath, MatchesTheReferenceOverInputRanges) {
    constexpr int n = 9;
    // A non-identity grid, so a wrong cell or wrong weights shows up as a wrong colour.
    const auto grid = lutref::twistedGrid(n);
    struct Case {
        float inputMin, inputMax, lo, hi;
    };
    // Inside the range, over both ends (above 1 the cell sticks to the last
    // point, below 0 the fractions extrapolate from the first cell), and a
    // narrow range that the device would scale differently.
    const Case cases[] = {{0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, -0.2f, 1.3f}, {0.5f, 1.0f, 0.4f, 1.0f},
                          {-0.25f, 2.0f, -0.3f, 2.1f}, {0.2f, 0.205f, 0.2f, 0.205f}};
    for (const Case& c : cases) {
        // 37 x 5 gives 185 pixels; an odd width means the rows do not divide evenly into groups of
        // pixels.
        const int width = 37, height = 5;
        auto src = testPixels(width * height, c.lo, c.hi, n);
        // -7 lies outside every range tested, so any channel the run leaves unwritten fails the
        // comparison.
        std::vector<float> dst(src.size(), -7.0f);
        // The call passes flip true and blend 0.25 with 16-byte, 4-component float pixels on both
        // sides. The checks below show that neither the flip nor the blend reaches the output on
        // this path.
        EXPECT_EQ(processor.RunOpenCLPlugin(width, height, src.data(), dst.data(), true, grid.data(), n, 0.25f,
                                            c.inputMin, c.inputMax, 16, 4, 16, 4),
                  "");
        for (int i = 0; i < width * height; ++i) {
            std::array<float, 3> rgb;
            // The reference receives the input already normalised as (v - min) / (max - min). In
            // the 0.5..1 case, 0.75 becomes 0.5.
            for (int k = 0; k < 3; ++k) rgb[k] = (src[i * 4 + k] - c.inputMin) / (c.inputMax - c.inputMin);
            const Rgba want = lutref::lookup(grid, n, rgb, true);
            // Far outside the range the fractions grow large and so does the
            // rounding in their weights.
            float scale = 1.0f;
            // The tolerance grows with the grid position. In the -0.25..2 case a pixel of 2.1 maps
            // to 2.35 / 2.25 ≈ 1.044, times 8 cells ≈ 8.36, so it is allowed about 1.7e-4.
            for (int k = 0; k < 3; ++k) scale = std::max(scale, std::fabs(rgb[k]) * (n - 1));
            // blend and flip do not apply on this path; alpha becomes 1.
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(dst[i * 4 + k], want[k], 2e-5 * scale)
                    << "range " << c.inputMin << ".." << c.inputMax << " px " << i;
            // Alpha must be exactly 1, whatever the source alpha was.
            ASSERT_EQ(dst[i * 4 + 3], 1.0f);
        }
    }
}

TEST_F(LutCpuPath, IdentityGridAndGridPoints) {
    constexpr int n = 17;
    const auto identity = lutref::identityGrid(n);
    // 400 pixels for a 20 x 20 frame, all inside 0..1 and including exact grid points.
    auto src = testPixels(400, 0.0f, 1.0f, n);
    std::vector<float> dst(src.size());
    ASSERT_EQ(processor.RunOpenCLPlugin(20, 20, src.data(), dst.data(), false, identity.data(), n, 1.0f, 0.0f, 1.0f,
                                        16, 4, 16, 4),
              "");
    // With the identity grid, each colour comes back as its source value and alpha comes back as
    // 1.
    for (std::size_t i = 0; i < src.size(); ++i) ASSERT_NEAR(dst[i], i % 4 == 3 ? 1.0f : src[i], 1e-6) << i;

    // A pixel on grid point (3, 16, 0) gets that entry exactly.
    const auto grid = lutref::twistedGrid(n);
    // 3/16, 1 and 0 sit on grid indices 3, 16 and 0 of a 17-point grid. The fourth channel is
    // alpha.
    float px[4] = {3.0f / 16.0f, 1.0f, 0.0f, 0.5f};
    float out[4] = {};
    ASSERT_EQ(processor.RunOpenCLPlugin(1, 1, px, out, false, grid.data(), n, 1.0f, 0.0f, 1.0f, 16, 4, 16, 4), "");
    // Red varies fastest in the grid. Entry (r, g, b) is at (r + g*n + b*n*n) * 4, here (3 +
    // 16*17) * 4 = 1100.
    const float* entry = &grid[(3 + 16 * n) * 4];
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(out[k], entry[k]);
}

TEST_F(LutCpuPath, ThreeComponentPixelsKeepTheirLayout) {
    constexpr int n = 5;
    const auto grid = lutref::twistedGrid(n);
    // 301 x 260 = 78,260 three-float pixels.
    const int width = 301, height = 260;  // enough pixels to be split over threads
    std::vector<float> src(std::size_t(width) * height * 3);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float& v : src) v = unit(rng);
    std::vector<float> dst(src.size(), -1.0f);
    // 12-byte, 3-component pixels on both sides. Pixels are packed three floats apart, with no
    // alpha slot.
    ASSERT_EQ(processor.RunOpenCLPlugin(width, height, src.data(), dst.data(), false, grid.data(), n, 1.0f, 0.0f, 1.0f,
                                        12, 3, 12, 3),
              "");
    for (std::size_t i = 0; i < src.size() / 3; ++i) {
        // Inputs stay in 0..1, so the reference is called without the flag that the out-of-range
        // tests pass.
        const Rgba want = lutref::lookup(grid, n, {src[i * 3], src[i * 3 + 1], src[i * 3 + 2]});
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(dst[i * 3 + k], want[k], 1e-5) << i;
    }
}

// Frames of a million pixels and more are written past the caches, in
// chunks spread over the threads; every pixel must still come out right.
TEST_F(LutCpuPath, LargeFramesMatchTheReference) {
    constexpr int n = 33;
    const auto grid = lutref::twistedGrid(n);
    // 1031 x 1019 = 1,050,589 pixels; both sides are prime.
    const int width = 1031, height = 1019;
    // Inputs slightly past both ends of 0..1, with seed 5, so the out-of-range handling is covered
    // across the whole frame.
    const auto src = testPixels(width * height, -0.05f, 1.05f, n, 5);
    std::vector<float> dst(src.size(), -1.0f);
    // RunOpenCLPlugin takes a non-const source pointer, so the const vector's data is cast for the
    // call.
    ASSERT_EQ(processor.RunOpenCLPlugin(width, height, const_cast<float*>(src.data()), dst.data(), false, grid.data(),
                                        n, 1.0f, 0.0f, 1.0f, 16, 4, 16, 4),
              "");
    for (int i = 0; i < width * height; ++i) {
        const Rgba want = lutref::lookup(grid, n, {src[i * 4], src[i * 4 + 1], src[i * 4 + 2]}, true);
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(dst[i * 4 + k], want[k], 2e-5) << i;
        ASSERT_EQ(dst[i * 4 + 3], 1.0f) << i;
    }
}

// Pairs of formats the CPU path cannot write: each is named, and dst keeps
// every byte it had.
TEST_F(LutCpuPath, PairsItCannotWriteAreRefusedAndLeaveTheDestination) {
    struct Case {
        int srcBytes, srcComponents, dstBytes, dstComponents;
        bool grid;
        const char* text;
    };
    // Same-format 8-bit, 16-bit-to-float and any 12-byte pairing with four components are refused
    // even with a grid. Without a grid, non-float sources are refused as well. Two components are
    // refused before the formats are looked at.
    const Case cases[] = {
        {4, 4, 4, 4, true, "The CPU path cannot write 4 x 8-bit pixels from 4 x 8-bit pixels"},
        {8, 4, 16, 4, true, "The CPU path cannot write 4 x float pixels from 4 x 16-bit pixels"},
        {12, 4, 16, 4, true, "The CPU path cannot write 4 x float pixels from 4 x 12-byte pixels"},
        {16, 4, 12, 4, true, "The CPU path cannot write 4 x 12-byte pixels from 4 x float pixels"},
        {16, 4, 12, 3, true, "The CPU path cannot write 3 x float pixels from 4 x float pixels"},
        {12, 3, 16, 4, true, "The CPU path cannot write 4 x float pixels from 3 x float pixels"},
        {16, 4, 4, 4, false, "The CPU path cannot write 4 x 8-bit pixels from 4 x float pixels without a LUT"},
        {8, 4, 8, 4, false, "The CPU path cannot write 4 x 16-bit pixels from 4 x 16-bit pixels without a LUT"},
        {8, 2, 8, 2, true, "The CPU path needs at least three components per pixel"},
    };
    const auto grid = lutref::twistedGrid(3);
    for (const Case& c : cases) {
        // Four pixels (2 x 2) in the source format.
        std::vector<unsigned char> src(std::size_t(4) * c.srcBytes, 0x3C);  // 1.15 as float, 0x3C3C as 16-bit
        // 64 bytes hold four pixels in the largest format, 16-byte floats, so every destination
        // format fits. 0xAB marks untouched bytes.
        std::vector<unsigned char> dst(std::size_t(4) * 16, 0xAB);
        EXPECT_EQ(processor.RunOpenCLPlugin(2, 2, src.data(), dst.data(), false, c.grid ? grid.data() : nullptr,
                                            c.grid ? 3 : 0, 1.0f, 0.0f, 1.0f, c.srcBytes, c.srcComponents,
                                            c.dstBytes, c.dstComponents),
                  c.text);
        // Refusal happens before any byte is written.
        EXPECT_EQ(dst, std::vector<unsigned char>(dst.size(), 0xAB)) << c.text;
    }
}

TEST_F(LutCpuPath, NoGridCopiesAndAnEmptyRangeUsesTheGridOrigin) {
    // Six random pixels for a 3 x 2 frame.
    auto src = testPixels(6, 0.0f, 1.0f, 4);
    std::vector<float> dst(src.size());
    // With a null grid of size 0, the float frame is copied unchanged, alpha included.
    EXPECT_EQ(
        processor.RunOpenCLPlugin(3, 2, src.data(), dst.data(), false, nullptr, 0, 1.0f, 0.0f, 1.0f, 16, 4, 16, 4), "");
    EXPECT_EQ(dst, src);

    const auto grid = lutref::twistedGrid(4);
    // inputMin == inputMax == 0.4 is an empty range. Every pixel comes out as the first grid entry
    // (0, 0, 0), read from grid[0..2].
    EXPECT_EQ(processor.RunOpenCLPlugin(3, 2, src.data(), dst.data(), false, grid.data(), 4, 1.0f, 0.4f, 0.4f, 16, 4,
                                        16, 4),
              "");
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(dst[i * 4 + k], grid[k]) << i;
}

// A range far narrower than the pixels' distance from it puts them at
// positions that are infinite or have no fraction left; they take the
// clamped cell's corner, never NaN. A NaN pixel counts as 0.
TEST_F(LutCpuPath, FarPositionsTakeTheClampedCorner) {
    constexpr int n = 5;
    const auto grid = lutref::twistedGrid(n);
    struct Case {
        float inputMin, inputMax;
    };
    // Ranges of width 1e-40 (a denormal), 1e-37, 1e-30 and 2e-38 around 0. Dividing a pixel's
    // distance from inputMin by such a width overflows or leaves no fraction.
    const Case cases[] = {{0.0f, 1e-40f}, {0.0f, 1e-37f}, {0.0f, 1e-30f}, {-1e-38f, 1e-38f}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // (pixel, clamped position) pairs per channel: above, below, NaN.
    std::vector<float> src = {0.5f, -0.25f, nan, 1.0f, 3e38f, -3e38f, 0.75f, 1.0f};
    for (const Case& c : cases) {
        std::vector<float> dst(src.size(), -7.0f);
        ASSERT_EQ(processor.RunOpenCLPlugin(2, 1, src.data(), dst.data(), false, grid.data(), n, 1.0f, c.inputMin,
                                            c.inputMax, 16, 4, 16, 4),
                  "");
        for (int i = 0; i < 2; ++i) {
            std::array<float, 3> rgb;
            for (int k = 0; k < 3; ++k) {
                const float v = src[i * 4 + k];
                // v != v is true only for NaN, which maps to 0. Anything above inputMax maps to 1
                // and anything else to 0, so the reference reads an exact corner.
                rgb[k] = v != v ? 0.0f : (v > c.inputMax ? 1.0f : 0.0f);
            }
            const Rgba want = lutref::lookup(grid, n, rgb);
            for (int k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(dst[i * 4 + k], want[k]) << "range " << c.inputMin << ".." << c.inputMax << " px " << i;
        }
    }
}

// ---- OpenCL on PoCL ---------------------------------------------------------

// One processor for the suite: PoCL builds the kernel once.
class LutOpenCL : public ::testing::Test {
protected:
    // One processor serves the whole suite, created once and deleted once, so the OpenCL kernel is
    // built a single time.
    static void SetUpTestSuite() { processor = new OpenCLProcessorLUT(); }
    static void TearDownTestSuite() {
        delete processor;
        processor = nullptr;
    }
    // Every case needs the shared processor still running OpenCL. A case that cleared ok fails
    // each later case here, instead of those cases quietly testing the CPU path.
    void SetUp() override { ASSERT_TRUE(processor->ok) << "an earlier case left OpenCL unusable"; }

    static OpenCLProcessorLUT* processor;
};
// The static member is defined out of class and starts null until SetUpTestSuite runs.
OpenCLProcessorLUT* LutOpenCL::processor = nullptr;

TEST_F(LutOpenCL, FloatPixelsMatchTheReferenceWithBlendFlipAndRange) {
    constexpr int n = 9;
    const auto grid = lutref::twistedGrid(n);
    struct Case {
        float blend, inputMin, inputMax;
        bool flip;
    };
    // Cases cover blend 0 (the output equals the source), partial blends with flip, a raised
    // inputMin and a range wider than 1.
    const Case cases[] = {{1.0f, 0.0f, 1.0f, false},   {0.35f, 0.0f, 1.0f, true},  {0.0f, 0.0f, 1.0f, false},
                          {1.0f, 0.5f, 1.0f, false},   {0.6f, -0.2f, 1.5f, true},  // scale 1 / range
                          {1.0f, 0.2f, 0.205f, false}};  // range under 0.01: the scale is the range itself
    const int width = 23, height = 6;
    // The source goes past both ends of 0..1, beyond every range below.
    const auto src = testPixels(width * height, -0.2f, 1.2f, n);
    for (const Case& c : cases) {
        std::vector<float> dst(src.size(), -7.0f);
        ASSERT_EQ(processor->RunOpenCLPlugin(width, height, const_cast<float*>(src.data()), dst.data(), c.flip,
                                             grid.data(), n, c.blend, c.inputMin, c.inputMax, 16, 4, 16, 4),
                  "");
        // ok still true means the device did the work; the run did not fall back to the CPU path.
        ASSERT_TRUE(processor->ok);
        const float range = c.inputMax - c.inputMin;
        // With the range -0.2..1.5, the scale is 1 / 1.7 ≈ 0.588. With 0.2..0.205 the range is
        // 0.005, so the scale is 0.005, and a pixel of 0.2025 maps to 0.0000125.
        const float scale = range > 0.01f ? 1.0f / range : range;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float* s = &src[(y * width + x) * 4];
                // With flip, source row y is found in destination row height - 1 - y.
                const float* d = &dst[((c.flip ? height - 1 - y : y) * width + x) * 4];
                const Rgba lut = lutref::lookup(
                    grid, n, {(s[0] - c.inputMin) * scale, (s[1] - c.inputMin) * scale, (s[2] - c.inputMin) * scale});
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(d[k], lut[k] * c.blend + s[k] * (1.0f - c.blend), 1e-5)
                        << "blend " << c.blend << " range " << c.inputMin << " x " << x << " y " << y;
                ASSERT_EQ(d[3], 1.0f);
            }
    }
}

TEST_F(LutOpenCL, IdentityGridAndHalfRangeLookup) {
    constexpr int n = 33;
    const auto identity = lutref::identityGrid(n);
    const auto src = testPixels(64, 0.0f, 1.0f, n);
    std::vector<float> dst(src.size());
    ASSERT_EQ(processor->RunOpenCLPlugin(8, 8, const_cast<float*>(src.data()), dst.data(), false, identity.data(), n,
                                         1.0f, 0.0f, 1.0f, 16, 4, 16, 4),
              "");
    // Alpha comes out as 1 even through the identity grid; the colours come back as the source
    // within 1e-5.
    for (std::size_t i = 0; i < src.size(); ++i) ASSERT_NEAR(dst[i], i % 4 == 3 ? 1.0f : src[i], 1e-5) << i;

    // With the range 0.5..1, an input of 0.75 sits half way along the grid.
    float px[4] = {0.75f, 0.75f, 0.75f, 1.0f};
    float out[4] = {};
    // The range 0.5..1 is wider than 0.01, so the scale is 1 / 0.5 = 2, and (0.75 - 0.5) * 2 =
    // 0.5.
    ASSERT_EQ(processor->RunOpenCLPlugin(1, 1, px, out, false, identity.data(), n, 1.0f, 0.5f, 1.0f, 16, 4, 16, 4), "");
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], 0.5f, 1e-6);
}

// Source and destination formats chosen separately: 8-bit, 16-bit, float.
TEST_F(LutOpenCL, IntegerAndFloatFormatsInAnyPairing) {
    constexpr int n = 17;
    const auto grid = lutref::twistedGrid(n);
    const int width = 11, height = 4, count = width * height;
    // 44 pixels with seed 11, inside 0..1 so every integer format can hold them.
    const auto values = testPixels(count, 0.0f, 1.0f, n, 11);
    // The helpers are wrapped so that the load reads from a whole vector by channel index.
    auto store = storeChannels;
    auto load = [](int bytes, const std::vector<unsigned char>& raw, std::size_t i) {
        return loadChannel(bytes, raw.data(), i);
    };
    // Nine pairings of 8-bit, 16-bit and float source and destination, each with four components.
    for (int srcBytes : {4, 8, 16})
        for (int dstBytes : {4, 8, 16}) {
            // The source is quantised to its format first. The reference below reads it back the
            // same way, so only the destination's rounding is left to allow for.
            auto src = store(srcBytes, values);
            // 0xAB marks destination bytes the run fails to write.
            std::vector<unsigned char> dst(std::size_t(count) * dstBytes, 0xAB);
            // blend 0.8 across all nine pairings.
            ASSERT_EQ(processor->RunOpenCLPlugin(width, height, src.data(), dst.data(), false, grid.data(), n, 0.8f,
                                                 0.0f, 1.0f, srcBytes, 4, dstBytes, 4),
                      "");
            // One step of the destination's resolution (1e-5 for float).
            const float tolerance = dstBytes == 4 ? 1.0f / 255.0f : dstBytes == 8 ? 1.0f / 65535.0f : 1e-5f;
            for (int i = 0; i < count; ++i) {
                float s[3];
                for (int k = 0; k < 3; ++k) s[k] = load(srcBytes, src, std::size_t(i * 4 + k));
                const Rgba lut = lutref::lookup(grid, n, {s[0], s[1], s[2]});
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(load(dstBytes, dst, std::size_t(i * 4 + k)), lut[k] * 0.8f + s[k] * 0.2f,
                                tolerance + 1e-6f)
                        << srcBytes << " -> " << dstBytes << " px " << i;
                // Alpha reads back as exactly 1 in each format: 255/255, 65535/65535 or 1.0f.
                ASSERT_EQ(load(dstBytes, dst, std::size_t(i * 4 + 3)), 1.0f);
            }
        }
}

TEST_F(LutOpenCL, NoGridCopiesTheImage) {
    const auto src = testPixels(12, 0.0f, 1.0f, 2);
    std::vector<float> dst(src.size());
    // Without a grid, flip, blend 0.5 and the range 0.3..0.9 are all passed, yet the output must
    // equal the source.
    EXPECT_EQ(processor->RunOpenCLPlugin(4, 3, const_cast<float*>(src.data()), dst.data(), true, nullptr, 0, 0.5f,
                                         0.3f, 0.9f, 16, 4, 16, 4),
              "");
    EXPECT_EQ(dst, src);  // no flip, blend, range or alpha either
    // 48 bytes are 4 x 3 pixels of 8-bit RGBA. i * 5 reaches at most 235, so every byte differs.
    std::vector<unsigned char> bytes(48), copy(48);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 5);
    EXPECT_EQ(processor->RunOpenCLPlugin(4, 3, bytes.data(), copy.data(), false, nullptr, 0, 1.0f, 0.0f, 1.0f, 4, 4, 4,
                                         4),
              "");
    EXPECT_EQ(copy, bytes);
    // A successful copy leaves OpenCL usable for the cases after it.
    EXPECT_TRUE(processor->ok);
}

TEST_F(LutOpenCL, IsReadyAfterTheFirstRun) {
    float px[4] = {0.1f, 0.2f, 0.3f, 1.0f}, out[4];
    const auto grid = lutref::identityGrid(2);
    // A one-pixel run through a 2-point identity grid.
    ASSERT_EQ(processor->RunOpenCLPlugin(1, 1, px, out, false, grid.data(), 2, 1.0f, 0.0f, 1.0f, 16, 4, 16, 4), "");
    EXPECT_TRUE(processor->ok);
    // The members are checked after a run, whichever earlier case on the shared processor set them
    // up.
    EXPECT_NE(processor->context, nullptr);
    EXPECT_NE(processor->program, nullptr);
    EXPECT_NE(processor->kernel, nullptr);
    EXPECT_NE(processor->queue, nullptr);
    EXPECT_NE(processor->device, nullptr);
}

// A failing copy without a grid is reported; from then on the CPU path runs.
TEST(LutOpenCLFailure, FormatMismatchWithoutGridIsReportedAndDisablesOpenCL) {
    // A fresh processor, not the suite's, because this case deliberately disables OpenCL.
    OpenCLProcessorLUT processor;
    // Four 8-bit RGBA pixels of value 200 and a float destination of four pixels.
    std::vector<unsigned char> src(4 * 4, 200);
    std::vector<float> dst(4 * 4, -1.0f);
    const std::string text =
        processor.RunOpenCLPlugin(2, 2, src.data(), dst.data(), false, nullptr, 0, 1.0f, 0.0f, 1.0f, 4, 4, 16, 4);
    // Copying 8-bit into float has no grid to convert through, so the copy fails with the mismatch
    // named in the text.
    EXPECT_NE(text.find(" CL_IMAGE_FORMAT_MISMATCH  4 "), std::string::npos) << text;
    // The failure clears ok, so later runs on this processor take the CPU path.
    EXPECT_FALSE(processor.ok);

    const auto grid = lutref::twistedGrid(3);
    std::vector<float> fsrc(16, 0.5f);
    // flip true and blend 0 are passed to this second run.
    EXPECT_EQ(processor.RunOpenCLPlugin(2, 2, fsrc.data(), dst.data(), true, grid.data(), 3, 0.0f, 0.0f, 1.0f, 16, 4,
                                        16, 4),
              "");
    // The CPU path ignores blend 0: the grid's centre entry comes out.
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(dst[k], grid[(1 + 3 + 9) * 4 + k]);
}

// Every memory object holds its context, so a context's count that grew over
// a run means the run left an object behind.
cl_uint contextReferences(cl_context context) {
    cl_uint count = 0;
    EXPECT_EQ(clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT, sizeof count, &count, nullptr), CL_SUCCESS);
    return count;
}

// Frames the device cannot hold (PoCL's largest image is 16384 x 16384), an
// empty frame, a grid that is missing: the run ends at the failed step. With
// a grid the CPU path takes over, without one the failure is the result; no
// memory object made before the failure outlives the run.
TEST(LutOpenCLFailure, AFailedStepEndsInTheCpuPathOrItsTextAndReleasesEverything) {
    struct Case {
        const char* name;
        int width, height;
        int lutSize;  // with a grid unless gridMissing
        bool gridMissing;
        int srcBytes, dstBytes;
        const char* text;  // a pattern: the driver picks the code
    };
    // Only the first step's piece: no step runs after the failed one.
    const char* const firstStepFailed = " CL_[A-Z_]+ 1 ";
    // Widths of 16385 and 20000 and a height of 70000 exceed 16384. The 8-bit case ends in the CPU
    // path's refusal. Cases without a grid end in the failed step's own text.
    const Case cases[] = {
        {"too wide", 16385, 2, 5, false, 16, 16, ""},
        {"far too wide, 8-bit", 20000, 1, 5, false, 4, 4,
         "The CPU path cannot write 4 x 8-bit pixels from 4 x 8-bit pixels"},
        {"too tall", 1, 70000, 5, false, 16, 16, ""},
        {"empty", 0, 0, 5, false, 16, 16, ""},
        {"grid missing", 3, 2, 5, true, 16, 16, ""},
        {"too wide, no grid", 16385, 2, 0, false, 16, 16, firstStepFailed},
        {"empty, no grid", 0, 0, 0, false, 16, 16, firstStepFailed},
        {"formats apart, no grid", 3, 2, 0, false, 4, 16, " CL_IMAGE_FORMAT_MISMATCH  4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty cases make pixels 0.
        const int pixels = c.width * c.height;
        // At least two points, so a grid exists even when lutSize is 0 and it is simply not
        // passed.
        const auto grid = lutref::twistedGrid(std::max(c.lutSize, 2));
        // The grid is passed only when lutSize is positive and the case does not set gridMissing.
        const float* lut = c.lutSize > 0 && !c.gridMissing ? grid.data() : nullptr;
        // At least one pixel, so no vector is empty and each data() points at real storage.
        const auto values = testPixels(std::max(pixels, 1), 0.0f, 1.0f, 5);
        std::vector<unsigned char> src(std::size_t(std::max(pixels, 1)) * c.srcBytes);
        // Only float sources are filled from the test pixels; other formats stay zero.
        if (c.srcBytes == 16) std::memcpy(src.data(), values.data(), src.size());
        std::vector<unsigned char> dst(std::size_t(std::max(pixels, 1)) * c.dstBytes, 0xAB);
        // What the CPU path alone makes of the frame.
        std::vector<unsigned char> want = dst;
        OpenCLProcessorLUT cpuOnly;
        cpuOnly.ok = false;
        // What the CPU path writes alone is kept as the expected destination. Its text is not
        // checked here.
        cpuOnly.RunOpenCLPlugin(c.width, c.height, src.data(), want.data(), false, lut, c.lutSize, 1.0f, 0.0f, 1.0f,
                                c.srcBytes, 4, c.dstBytes, 4);

        OpenCLProcessorLUT processor;
        // OpenCL is initialised before the run so the context exists and its count can be read
        // first.
        ASSERT_EQ(processor.InitOpenCL(), "");
        const cl_uint references = contextReferences(processor.context);
        // MatchesRegex must match the whole text, so the empty pattern accepts only an empty
        // result.
        EXPECT_THAT(processor.RunOpenCLPlugin(c.width, c.height, src.data(), dst.data(), false, lut, c.lutSize, 1.0f,
                                              0.0f, 1.0f, c.srcBytes, 4, c.dstBytes, 4),
                    ::testing::MatchesRegex(c.text));
        // Every case leaves OpenCL disabled, whether the CPU path took over or the failure text
        // was returned.
        EXPECT_FALSE(processor.ok);
        if (c.lutSize > 0) {
            // With a grid, the destination equals what the CPU path alone produced, including the
            // bytes left at 0xAB when that path refuses.
            EXPECT_TRUE(dst == want);
        }
        // The context's count falls back to where it was, so every object made before the failure
        // has been released.
        EXPECT_EQ(contextReferences(processor.context), references);
    }
}

// ---- the destination's own format on every path ------------------------------

// Pixels whose last byte lies just before a page that cannot be touched, so
// a read or write past the end faults at once, wherever it happens.
class GuardedPixels {
public:
    // Maps the pixels so that their last byte lies right before a page that cannot be accessed.
    // Any access past the end faults on the spot, wherever it comes from.
    explicit GuardedPixels(const std::vector<unsigned char>& bytes) : size_(bytes.size()) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounded up to whole pages. With 5000 bytes and 4096-byte pages, usable is 8192 and the
        // mapping is 12288 bytes.
        const std::size_t usable = (size_ + page - 1) / page * page;
        mapped_ = usable + page;
        // An anonymous private mapping starts out zeroed.
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<unsigned char*>(p);
        // The page after the usable part becomes the guard: no access of any kind is allowed
        // there.
        if (::mprotect(base_ + usable, page, PROT_NONE) != 0) std::abort();
        // The data starts at usable - size, here 8192 - 5000 = 3192, so it ends flush against the
        // guard page.
        data_ = base_ + usable - size_;
        // With zero bytes nothing is copied, and data() points at the start of the guard page.
        if (size_) std::memcpy(data_, bytes.data(), size_);
    }
    // The whole mapping is unmapped, guard page included.
    ~GuardedPixels() { ::munmap(base_, mapped_); }
    // Copying is disabled because two copies would unmap the same pages.
    GuardedPixels(const GuardedPixels&) = delete;
    GuardedPixels& operator=(const GuardedPixels&) = delete;

    unsigned char* data() { return data_; }
    // Copies the guarded bytes out so they can be compared after the run.
    std::vector<unsigned char> bytes() const { return std::vector<unsigned char>(data_, data_ + size_); }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
};

// What write_imagef stores for v in a channel of pixelBytes / 4 bytes, read
// back as a float: an integer channel rounds to the nearest code, ties to
// even, saturates, and stores NaN as 0.
float storedValue(int pixelBytes, float v) {
    // A float channel stores v unchanged, NaN and values outside 0..1 included.
    if (pixelBytes == 16) return v;
    const float top = pixelBytes == 4 ? 255.0f : 65535.0f;
    if (std::isnan(v)) return 0.0f;
    // Clamped, then rounded with nearbyint, which in the default rounding mode breaks ties to
    // even. For 8 bits, 0.5 gives 127.5, which rounds to 128, giving 128/255. 1.5 saturates to
    // 255/255 and -0.5 to 0.
    return std::nearbyint(std::min(std::max(v * top, 0.0f), top)) / top;
}

enum class OpenCLMode { On, Failing, Off };

struct ModeCase {
    OpenCLMode mode;
    const char* name;
    int width, height;  // the failing mode's frame is wider than the device's largest image
};

// The failing mode's 20000-pixel row is wider than the 16384 limit. The other two modes use frames
// that fit.
constexpr ModeCase kModes[] = {
    {OpenCLMode::On, "OpenCL on", 37, 3},
    {OpenCLMode::Failing, "OpenCL failing", 20000, 1},
    {OpenCLMode::Off, "OpenCL off", 8, 8},
};

void prepare(OpenCLProcessorLUT& processor, OpenCLMode mode) {
    // Off clears ok so the CPU path runs. The other modes initialise OpenCL first. A failed ASSERT
    // there returns only from prepare, not from the calling test.
    if (mode == OpenCLMode::Off)
        processor.ok = false;
    else
        ASSERT_EQ(processor.InitOpenCL(), "");
}

// Every pairing of source and destination format, with and without a grid,
// with OpenCL running, failing and off. Each buffer ends just before a page
// that cannot be touched: a path that reads or writes past it faults.
TEST(LutOpenCLDestinationFormats, EveryPathWritesTheDestinationsOwnFormatAndNoMore) {
    constexpr int n = 9;
    // Entries over both ends of 0..1, so the integer formats saturate.
    auto grid = lutref::twistedGrid(n);
    // Each colour entry x becomes 1.5x - 0.25, so 0 goes to -0.25 and 1 to 1.25. Alpha, every
    // fourth value, is left alone.
    for (std::size_t i = 0; i < grid.size(); ++i)
        if (i % 4 != 3) grid[i] = grid[i] * 1.5f - 0.25f;
    // Matches any of the CPU path's refusal texts.
    const char* const refused = "The CPU path cannot write .*";
    // 3 modes x 2 grid settings x 3 source formats x 3 destination formats gives 54 cases.
    for (const ModeCase& m : kModes)
        for (bool withGrid : {true, false})
            for (int srcBytes : {4, 8, 16})
                for (int dstBytes : {4, 8, 16}) {
                    SCOPED_TRACE(::testing::Message() << m.name << (withGrid ? ", grid " : ", no grid ") << srcBytes
                                                      << " -> " << dstBytes << " bytes");
                    const bool floatSource = srcBytes == 16, sameFormat = srcBytes == dstBytes;
                    std::string want;  // a pattern; "" when the frame is written
                    switch (m.mode) {
                        case OpenCLMode::On:
                            // On: with a grid every pairing succeeds. Without a grid only a
                            // same-format copy succeeds; the others fail with the mismatch.
                            want = withGrid || sameFormat ? "" : " CL_IMAGE_FORMAT_MISMATCH  4 ";
                            break;
                        case OpenCLMode::Failing:  // with a grid the CPU path takes over
                            // Failing: without a grid the first step's error is the result. With a
                            // grid the CPU path takes over, and it only writes from a float
                            // source.
                            want = !withGrid ? " CL_[A-Z_]+ 1 " : floatSource ? "" : refused;
                            break;
                        case OpenCLMode::Off:  // without a grid the CPU path copies
                            // Off: the CPU path writes from a float source, either through the
                            // grid or as a float-to-float copy. For example, 8-bit to 8-bit
                            // without a grid is refused.
                            want = floatSource && (withGrid || sameFormat) ? "" : refused;
                            break;
                    }
                    const int pixels = m.width * m.height;
                    // Source pixels quantised to their format, with seed 17, held in guarded
                    // memory.
                    GuardedPixels src(storeChannels(srcBytes, testPixels(pixels, 0.0f, 1.0f, n, 17)));
                    GuardedPixels dst(std::vector<unsigned char>(std::size_t(pixels) * dstBytes, 0xAB));
                    const auto dstBefore = dst.bytes();
                    // A new processor for every case, so one mode's failure cannot carry into the
                    // next case.
                    OpenCLProcessorLUT processor;
                    prepare(processor, m.mode);
                    const std::string text = processor.RunOpenCLPlugin(
                        m.width, m.height, src.data(), dst.data(), false, withGrid ? grid.data() : nullptr,
                        withGrid ? n : 0, 1.0f, 0.0f, 1.0f, srcBytes, 4, dstBytes, 4);
                    ASSERT_THAT(text, ::testing::MatchesRegex(want));
                    // Any non-empty pattern means the run failed or was refused, so every
                    // destination byte must be unchanged.
                    if (!want.empty()) {
                        EXPECT_TRUE(dst.bytes() == dstBefore);
                        continue;
                    }
                    // Without a grid, success happens only when the formats match, so the bytes
                    // must be an exact copy.
                    if (!withGrid) {
                        EXPECT_TRUE(dst.bytes() == src.bytes());
                        continue;
                    }
                    // One step of the destination format, plus 1e-6.
                    const float tolerance =
                        (dstBytes == 4 ? 1.0f / 255.0f : dstBytes == 8 ? 1.0f / 65535.0f : 1e-5f) + 1e-6f;
                    for (int i = 0; i < pixels; ++i) {
                        std::array<float, 3> rgb;
                        // The source is read back as stored, so its own quantisation is not
                        // counted as error.
                        for (int k = 0; k < 3; ++k) rgb[k] = loadChannel(srcBytes, src.data(), std::size_t(i) * 4 + k);
                        const Rgba lut = lutref::lookup(grid, n, rgb);
                        for (int k = 0; k < 3; ++k)
                            ASSERT_NEAR(loadChannel(dstBytes, dst.data(), std::size_t(i) * 4 + k),
                                        storedValue(dstBytes, lut[k]), tolerance)
                                << "px " << i << " channel " << k;
                        ASSERT_EQ(loadChannel(dstBytes, dst.data(), std::size_t(i) * 4 + 3), 1.0f) << "px " << i;
                    }
                }
}

// The CPU path stores a colour in an 8-bit or 16-bit channel exactly as the
// device does: the same code at and beside every rounding tie, past both ends
// and for NaN. Each pixel sits on a grid point, so both paths store the
// entry itself.
TEST(LutOpenCLDestinationFormats, TheCpuPathRoundsAndSaturatesAsTheDevice) {
    // 1/16 steps are exact in float, so each pixel below hits its grid point with zero fractions.
    constexpr int n = 17;  // grid points at multiples of 1/16, exact in float
    // NaN in the first entry only: a corner of no other pixel's tetrahedron,
    // where times a zero weight it would make that pixel NaN too.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two NaNs, signed zeros, both ends of 0..1, values past them, a denormal and values near the
    // float limits.
    std::vector<float> values = {nan, -nan, 0.0f, -0.0f, 1.0f, -0.5f, 1.5f, 1e-40f, 3e38f, -3e38f};
    // Three consecutive floats around (code + 0.5) / top: the one just below it, the value itself
    // and the one just above.
    auto addAroundTie = [&values](float top, int code) {
        float v = std::nextafter((float(code) + 0.5f) / top, 0.0f);
        for (int i = 0; i < 3; ++i, v = std::nextafter(v, 2.0f)) values.push_back(v);
    };
    // All 255 ties of the 8-bit codes, giving 765 values.
    for (int code = 0; code < 255; ++code) addAroundTie(255.0f, code);
    // 2850 of the 16-bit ties (codes 0, 23, ..., 65527), giving 8550 values. With the 10 above and
    // 765 from the 8-bit ties, 9325 in all.
    for (int code = 0; code < 65535; code += 23) addAroundTie(65535.0f, code);
    // Each value needs a channel of its own, and the grid has 4913 x 3 = 14739 colour channels.
    ASSERT_LE(values.size(), std::size_t(n * n * n * 3));

    // Every channel, alpha included, starts at 0.5; only the first values.size() colour channels
    // are then overwritten.
    std::vector<float> grid(std::size_t(n) * n * n * 4, 0.5f);
    // Value i goes to channel i % 3 of entry i / 3, skipping each alpha slot.
    for (std::size_t i = 0; i < values.size(); ++i) grid[i / 3 * 4 + i % 3] = values[i];
    const int pixels = n * n * n;
    std::vector<float> src(std::size_t(pixels) * 4);
    for (int i = 0; i < pixels; ++i) {
        // Pixel i sits on grid point (i % n, i / n % n, i / (n*n)). This is the same order as the
        // entries, so pixel i reads entry i. Pixel 20, for example, is (3, 1, 0) and reads entry 3
        // + 17 = 20.
        src[i * 4] = float(i % n) / float(n - 1);
        src[i * 4 + 1] = float(i / n % n) / float(n - 1);
        src[i * 4 + 2] = float(i / (n * n)) / float(n - 1);
        src[i * 4 + 3] = 1.0f;
    }
    for (int dstBytes : {4, 8}) {
        std::vector<unsigned char> device(std::size_t(pixels) * dstBytes), cpu(device.size());
        OpenCLProcessorLUT openCL;
        // A single row of 4913 pixels fits within the device's image limit. OpenCL is left on, as
        // a new processor has it.
        ASSERT_EQ(openCL.RunOpenCLPlugin(pixels, 1, src.data(), device.data(), false, grid.data(), n, 1.0f, 0.0f, 1.0f,
                                         16, 4, dstBytes, 4),
                  "");
        // ok still true means the device wrote this buffer, not the CPU path.
        ASSERT_TRUE(openCL.ok);
        OpenCLProcessorLUT cpuOnly;
        cpuOnly.ok = false;
        ASSERT_EQ(cpuOnly.RunOpenCLPlugin(pixels, 1, src.data(), cpu.data(), false, grid.data(), n, 1.0f, 0.0f, 1.0f,
                                          16, 4, dstBytes, 4),
                  "");
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The same channel index as the one the value was placed at in the grid.
            const std::size_t channel = i / 3 * 4 + i % 3;
            ASSERT_EQ(loadChannel(dstBytes, cpu.data(), channel), loadChannel(dstBytes, device.data(), channel))
                << dstBytes << " bytes, value " << values[i];
            // Both paths must also agree with storedValue, which rounds ties to even, saturates
            // and stores NaN as 0.
            ASSERT_EQ(loadChannel(dstBytes, cpu.data(), channel), storedValue(dstBytes, values[i]))
                << dstBytes << " bytes, value " << values[i];
        }
    }
}

// Three-component pixels (the CPU path only) keep their layout in each
// destination format.
TEST(LutOpenCLDestinationFormats, ThreeComponentPixelsInEveryFormat) {
    constexpr int n = 5;
    const auto grid = lutref::twistedGrid(n);
    const int width = 29, height = 3, pixels = width * height;
    std::vector<float> values(std::size_t(pixels) * 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float& v : values) v = unit(rng);
    std::vector<unsigned char> raw(values.size() * 4);
    // Float pixels, three floats apiece, copied as raw bytes.
    std::memcpy(raw.data(), values.data(), raw.size());
    GuardedPixels src(raw);
    for (int channelBytes : {1, 2, 4}) {
        SCOPED_TRACE(::testing::Message() << channelBytes << "-byte channels");
        // pixelBytes is 3, 6 or 12 for the call. formatBytes is 4, 8 or 16 for loadChannel, which
        // picks the channel size from a four-channel pixel.
        const int pixelBytes = 3 * channelBytes, formatBytes = 4 * channelBytes;
        // Destination of exactly width x height packed pixels, so any write of a fourth channel
        // past the end hits the guard page.
        GuardedPixels dst(std::vector<unsigned char>(std::size_t(pixels) * pixelBytes, 0xAB));
        OpenCLProcessorLUT processor;
        // Three components run only on the CPU path, so OpenCL is turned off.
        processor.ok = false;
        ASSERT_EQ(processor.RunOpenCLPlugin(width, height, src.data(), dst.data(), false, grid.data(), n, 1.0f, 0.0f,
                                            1.0f, 12, 3, pixelBytes, 3),
                  "");
        // One step of the format plus 1e-5.
        const float tolerance = (channelBytes == 1 ? 1.0f / 255.0f : channelBytes == 2 ? 1.0f / 65535.0f : 0.0f) + 1e-5f;
        for (int i = 0; i < pixels; ++i) {
            const Rgba want = lutref::lookup(grid, n, {values[i * 3], values[i * 3 + 1], values[i * 3 + 2]});
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(loadChannel(formatBytes, dst.data(), std::size_t(i) * 3 + k),
                            storedValue(formatBytes, want[k]), tolerance)
                    << "px " << i << " channel " << k;
        }
    }
}

// A null source or destination is refused on every path before anything
// runs, so OpenCL stays usable.
TEST(LutOpenCLDestinationFormats, NullPixelsAreRefusedOnEveryPath) {
    const auto grid = lutref::twistedGrid(3);
    // 3 modes x 2 grid settings x 2 null positions gives 12 cases.
    for (const ModeCase& m : kModes)
        for (bool withGrid : {true, false})
            for (bool nullSource : {true, false}) {
                SCOPED_TRACE(::testing::Message() << m.name << (withGrid ? ", grid" : ", no grid")
                                                  << (nullSource ? ", no source" : ", no destination"));
                const std::size_t pixels = std::size_t(m.width) * m.height;
                std::vector<float> src(pixels * 4, 0.5f), dst(pixels * 4, -1.0f);
                OpenCLProcessorLUT processor;
                prepare(processor, m.mode);
                // Exactly one of the two pixel pointers is null in each case.
                EXPECT_EQ(processor.RunOpenCLPlugin(m.width, m.height, nullSource ? nullptr : src.data(),
                                                    nullSource ? dst.data() : nullptr, false,
                                                    withGrid ? grid.data() : nullptr, withGrid ? 3 : 0, 1.0f, 0.0f,
                                                    1.0f, 16, 4, 16, 4),
                          "No source or destination pixels given");
                // The refusal leaves ok as prepare set it. Even in the failing mode, the oversized
                // frame is never attempted.
                EXPECT_EQ(processor.ok, m.mode != OpenCLMode::Off);
                if (nullSource) {
                    // With only the source null, the destination that was given must keep its -1s.
                    EXPECT_EQ(dst, std::vector<float>(pixels * 4, -1.0f));
                }
            }
}

void runThreeComponentPixelsOnOpenCL() {
    OpenCLProcessorLUT processor;
    std::vector<float> px(12), out(12);
    // Three-component pixels while OpenCL is on; RunOpenCLPlugin asserts srcPixelComponents == 4.
    processor.RunOpenCLPlugin(2, 2, px.data(), out.data(), false, nullptr, 0, 1.0f, 0.0f, 1.0f, 12, 3, 12, 3);
}

TEST(LutOpenCLDeathTest, NonRgbaPixelsViolateThePrecondition) {
    // The threadsafe style re-runs the test binary to execute only this test in the child, instead
    // of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion's text must appear in the child's stderr.
    EXPECT_DEATH(runThreeComponentPixelsOnOpenCL(), "srcPixelComponents == 4");
}

// ---- Metal kernel through the device stand-in -------------------------------

class LutMetal : public ::testing::Test {
protected:
    void SetUp() override {
        // A device must exist for every case; each case creates its own.
        device = qv::mtl::createSystemDefaultDevice();
        ASSERT_NE(device, nullptr);
    }
    std::shared_ptr<qv::mtl::Buffer> floats(const std::vector<float>& v) {
        // A buffer sized to the vector's bytes, created from its data.
        return device->newBuffer(v.data(), v.size() * sizeof(float));
    }
    static std::vector<float> contents(const qv::mtl::Buffer& b) {
        // Copies as many floats as the buffer's length holds.
        std::vector<float> v(b.length() / sizeof(float));
        std::memcpy(v.data(), b.contents(), v.size() * sizeof(float));
        return v;
    }
    // RunMetalKernel takes its buffers as float pointers, so the Buffer object's own address is
    // passed that way, not its contents.
    static float* handle(const std::shared_ptr<qv::mtl::Buffer>& b) { return reinterpret_cast<float*>(b.get()); }

    std::shared_ptr<qv::mtl::Device> device;
};

TEST_F(LutMetal, BgraPixelsMatchTheReference) {
    constexpr int n = 9;
    auto grid = lutref::twistedGrid(n);
    struct Case {
        float blend, range0, scale;
        int pixelCount;
    };
    // range0 and scale are passed directly, without the 1 / range rule. The last case, with
    // pixelCount 3, leaves alpha alone.
    const Case cases[] = {{1.0f, 0.0f, 1.0f, 4}, {0.3f, 0.0f, 1.0f, 4}, {0.0f, 0.1f, 1.25f, 4},
                          {1.0f, 0.5f, 2.0f, 3}};
    const int width = 19, height = 5;
    // The source reaches past both ends of 0..1, so the clamp below is exercised.
    const auto src = testPixels(width * height, -0.2f, 1.2f, n);
    for (const Case& c : cases) {
        auto input = floats(src);
        // -9 marks channels the kernel must not write.
        auto output = floats(std::vector<float>(src.size(), -9.0f));
        ASSERT_EQ(RunMetalKernel(nullptr, nullptr, grid.data(), width, height, handle(input), handle(output), n,
                                 c.blend, c.range0, c.scale, c.pixelCount, false, true),
                  "");
        const auto out = contents(*output);
        for (int i = 0; i < width * height; ++i) {
            // s[2 - k] takes R, G and B for k = 0, 1, 2 from a BGRA pixel.
            const float* s = &src[i * 4];  // B, G, R, A
            float mapped[3];
            // Clamped into 0..1 after the mapping. In the last case, 0.8 becomes (0.8 - 0.5) * 2 =
            // 0.6.
            for (int k = 0; k < 3; ++k) mapped[k] = std::min(std::max((s[2 - k] - c.range0) * c.scale, 0.0f), 1.0f);
            const Rgba lut = lutref::lookup(grid, n, {mapped[0], mapped[1], mapped[2]});
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(out[i * 4 + 2 - k], lut[k] * c.blend + mapped[k] * (1.0f - c.blend), 1e-5)
                    << "blend " << c.blend << " px " << i;
            // Alpha is mapped without a clamp, and only for four-element pixels.
            if (c.pixelCount == 4)
                ASSERT_NEAR(out[i * 4 + 3], (s[3] - c.range0) * c.scale, 1e-6);
            else
                ASSERT_EQ(out[i * 4 + 3], -9.0f);
        }
    }
}

TEST_F(LutMetal, HalfFloatPixels) {
    constexpr int n = 5;
    auto grid = lutref::twistedGrid(n);
    // 21 pixels, 84 half values.
    const int width = 7, height = 3, count = width * height * 4;
    const auto values = testPixels(width * height, 0.0f, 1.0f, n);
    std::vector<Half> halves(count);
    // Half precision is what reaches the kernel, so the reference below is built from the halves,
    // not from the original floats.
    for (int i = 0; i < count; ++i) halves[i] = static_cast<Half>(values[i]);
    // Two bytes per half for both buffers.
    auto input = device->newBuffer(halves.data(), halves.size() * 2);
    auto output = device->newBuffer(halves.size() * 2);
    // This call differs from the float calls only in the flag after the pixel count.
    ASSERT_EQ(RunMetalKernel(nullptr, nullptr, grid.data(), width, height, handle(input), handle(output), n, 1.0f, 0.0f,
                             1.0f, 4, true, true),
              "");
    const auto* out = static_cast<const Half*>(output->contents());
    for (int i = 0; i < width * height; ++i) {
        const Rgba lut =
            lutref::lookup(grid, n, {float(halves[i * 4 + 2]), float(halves[i * 4 + 1]), float(halves[i * 4])});
        // A half has about 11 bits of precision, so between 0.5 and 1 its steps are 2^-11. 1e-3
        // allows about two of them.
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(float(out[i * 4 + 2 - k]), lut[k], 1e-3) << i;
        // With range0 0 and scale 1, alpha passes through unchanged.
        ASSERT_EQ(float(out[i * 4 + 3]), float(halves[i * 4 + 3]));
    }
}

TEST_F(LutMetal, NoGridCopiesColoursAndMapsAlpha) {
    const auto src = testPixels(6, 0.0f, 1.0f, 2);
    auto input = floats(src);
    auto output = floats(std::vector<float>(src.size(), 0.0f));
    // A null grid of size 0 with blend 0.5, range0 0.25 and scale 2.
    ASSERT_EQ(RunMetalKernel(nullptr, nullptr, nullptr, 3, 2, handle(input), handle(output), 0, 0.5f, 0.25f, 2.0f, 4,
                             false, true),
              "");
    const auto out = contents(*output);
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[i * 4 + k], src[i * 4 + k]);
        // Only alpha is mapped: 0.75 becomes (0.75 - 0.25) * 2 = 1.
        EXPECT_FLOAT_EQ(out[i * 4 + 3], (src[i * 4 + 3] - 0.25f) * 2.0f);
    }
}

TEST_F(LutMetal, RowsOfThreadgroupsCoverTheWidthAndSpareThreadsWriteNothing) {
    const auto grid = lutref::identityGrid(3);
    const int width = 64, height = 2;
    // 128 pixels, all at 0.5.
    auto input = floats(std::vector<float>(width * height * 4, 0.5f));
    // Room for one more row: a thread past the row end must not spill into it.
    auto output = floats(std::vector<float>((width * height + width) * 4, -3.0f));
    // A queue is passed explicitly here, unlike the other cases.
    auto queue = device->newCommandQueue(1);
    ASSERT_EQ(RunMetalKernel(queue.get(), nullptr, const_cast<float*>(grid.data()), width, height, handle(input),
                             handle(output), 3, 1.0f, 0.0f, 1.0f, 4, false, true),
              "");
    // The dispatch recorded for this run gives its threadgroup counts and sizes.
    const auto dispatches = qv::mtl::lastCompletedDispatches();
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_EQ(dispatches[0].threadgroups.width, 3u);  // (64 + 32) / 32 with 32 threads per group
    // One group row per image row.
    EXPECT_EQ(dispatches[0].threadgroups.height, 2u);
    EXPECT_EQ(dispatches[0].threadsPerThreadgroup.width, 32u);
    const auto out = contents(*output);
    // On an identity grid with three points, 0.5 is the centre point, so every channel, alpha
    // included, stays 0.5.
    for (int i = 0; i < width * height * 4; ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6) << i;
    // The extra row keeps its -3s, so threads past the width wrote nothing.
    for (std::size_t i = width * height * 4; i < out.size(); ++i) ASSERT_EQ(out[i], -3.0f) << i;
}

TEST_F(LutMetal, BadArgumentsAreRefusedBeforeDispatch) {
    auto small = floats(std::vector<float>(8, 0.25f));
    auto output = floats(std::vector<float>(8, -1.0f));
    // A 3 x 1 frame needs 12 floats, but the input holds 8.
    EXPECT_EQ(RunMetalKernel(nullptr, nullptr, nullptr, 3, 1, handle(small), handle(output), 0, 1.0f, 0.0f, 1.0f, 4,
                             false, true),
              "Pixel buffer smaller than width x height pixels");
    // A size of 3 with a null grid is refused.
    EXPECT_EQ(RunMetalKernel(nullptr, nullptr, nullptr, 2, 1, handle(small), handle(output), 3, 1.0f, 0.0f, 1.0f, 4,
                             false, true),
              "No LUT given");
    EXPECT_EQ(RunMetalKernel(nullptr, nullptr, nullptr, 2, 1, nullptr, handle(output), 0, 1.0f, 0.0f, 1.0f, 4, false,
                             true),
              "No pixel buffer given");
    // None of the three refused calls touched the output.
    EXPECT_EQ(contents(*output), std::vector<float>(8, -1.0f));
}

// ---- the three paths on the same frame ----------------------------------------

// A channel that is NaN or infinite gives a colour on every path, the same
// one: NaN reads as 0, an infinity as the end of 0..1 the mapping sends it
// to. Where the paths blend, such a channel blends as that value too.
TEST_F(LutMetal, NonFiniteChannelsGiveTheSameColourOnEveryPath) {
    constexpr int n = 5;
    const auto grid = lutref::twistedGrid(n);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // R, G, B, A; the finite channels inside every range below.
    const std::vector<float> rgba = {nan,  0.6f, 0.9f, 1.0f,  inf,  0.7f, -inf, 1.0f, -inf, nan, inf,  1.0f,
                                     -nan, nan,  nan,  1.0f,  inf,  inf,  inf,  1.0f, 0.55f, 0.8f, 0.95f, 1.0f};
    const int width = 3, height = 2, count = width * height;
    std::vector<float> bgra(rgba);
    // Metal reads BGRA, so R and B are swapped for its copy.
    for (int i = 0; i < count; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);

    struct Case {
        float blend, inputMin, inputMax;
        bool cpuPath;  // the CPU path does not blend
    };
    // The reversed range 1..0 has range -1, which is not above 0.01, so the scale is -1. Then 0.6
    // maps to (0.6 - 1) * -1 = 0.4, and +inf maps to -inf, which clamps to 0.
    const Case cases[] = {{1.0f, 0.0f, 1.0f, true}, {0.4f, 0.0f, 1.0f, false}, {1.0f, 0.5f, 1.0f, true},
                          {1.0f, 1.0f, 0.0f, true}};  // a reversed range: the scale is -1
    // One OpenCL processor across the cases; each case checks that it is still on.
    OpenCLProcessorLUT openCL;
    for (const Case& c : cases) {
        const float range = c.inputMax - c.inputMin;
        const float scale = range > 0.01f ? 1.0f / range : range;
        std::vector<Rgba> want(count);
        for (int i = 0; i < count; ++i) {
            std::array<float, 3> mapped;
            for (int k = 0; k < 3; ++k) {
                const float v = rgba[i * 4 + k];
                // NaN reads as 0. Infinities clamp to whichever end of 0..1 the mapping sends them
                // to.
                mapped[k] = std::isnan(v) ? 0.0f : std::min(std::max((v - c.inputMin) * scale, 0.0f), 1.0f);
            }
            const Rgba lut = lutref::lookup(grid, n, mapped);
            // The expected colour blends with the mapped value, the same for every path.
            for (int k = 0; k < 3; ++k) want[i][k] = lut[k] * c.blend + mapped[k] * (1.0f - c.blend);
        }
        // bgr reads the output in reversed channel order, for Metal's BGRA layout.
        auto expectColours = [&](const char* path, const std::vector<float>& out, bool bgr) {
            for (int i = 0; i < count; ++i)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(out[i * 4 + (bgr ? 2 - k : k)], want[i][k], 1e-5)
                        << path << " blend " << c.blend << " range " << c.inputMin << ".." << c.inputMax << " px "
                        << i << " channel " << k;
        };

        // -7 marks channels left unwritten.
        std::vector<float> out(rgba.size(), -7.0f);
        ASSERT_EQ(openCL.RunOpenCLPlugin(width, height, const_cast<float*>(rgba.data()), out.data(), false,
                                         grid.data(), n, c.blend, c.inputMin, c.inputMax, 16, 4, 16, 4),
                  "");
        ASSERT_TRUE(openCL.ok);
        expectColours("OpenCL", out, false);

        auto input = floats(bgra);
        auto output = floats(std::vector<float>(bgra.size(), -7.0f));
        // Metal takes the start of the range and the already computed scale, not the two ends of
        // the range.
        ASSERT_EQ(RunMetalKernel(nullptr, nullptr, const_cast<float*>(grid.data()), width, height, handle(input),
                                 handle(output), n, c.blend, c.inputMin, scale, 4, false, true),
                  "");
        expectColours("Metal", contents(*output), true);

        // Only cases with blend 1 run the CPU path, since it does not blend.
        if (c.cpuPath) {
            OpenCLProcessorLUT cpuOnly;
            cpuOnly.ok = false;
            // The buffer is reset so the CPU path's output is not mixed with what OpenCL wrote.
            std::fill(out.begin(), out.end(), -7.0f);
            ASSERT_EQ(cpuOnly.RunOpenCLPlugin(width, height, const_cast<float*>(rgba.data()), out.data(), false,
                                              grid.data(), n, c.blend, c.inputMin, c.inputMax, 16, 4, 16, 4),
                      "");
            expectColours("CPU path", out, false);
        }
    }
}

}  // namespace
