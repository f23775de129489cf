// 8-bit tiled inference with the per-pixel test network.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "SynapsorClass.h"
#include "synapsor_test_backend.h"
#include "temp_root.h"

namespace {

using synapsor_test::FunctionBackEnd;
using synapsor_test::pixelFunction;

// Deterministic varied bytes: value i is (37 i + 11 (i / 7)) mod 256. For example, i = 7 gives 259
// + 11 = 270, which becomes 14, and i = 0 gives 0.
std::vector<unsigned char> makeBytes(int w, int h) {
    std::vector<unsigned char> v(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 37 + i / 7 * 11) % 256);
    return v;
}

unsigned char toByte(float v) {
    const float n = v + 0.5f;
    if (!(n > 0.0f)) return 0;
    return static_cast<unsigned char>(std::min(255, static_cast<int>(n)));
}

// make() rebuilds the context and repoints backEnd at its new back end. This keeps runs and
// failure counts from leaking between cases.
class ByteTiles : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    FunctionBackEnd* backEnd = nullptr;
    std::unique_ptr<Synapsor> context = make();
    std::unique_ptr<Synapsor> make() { return synapsor_test::makeContext("test", backEnd); }
};

// Image size, tile side and step, the back end's channel count, and whether the result is
// collapsed to a channel index.
struct ByteCase {
    int W, H, tile, step;
    int outputChannels;
    bool argmax;
};

// At scale 1, each output byte is the network value of its own input pixel, times c + 1, times
// outScale, and then rounded. The multiplier maps the input bytes into 0..1. The cases cover
// images smaller than one tile, tall and wide strips, and a step equal to the tile.
TEST_F(ByteTiles, ScaleOneResultIsTheNetworkFunctionOfEveryPixel) {
    const float multiplier = 1.0f / 255.0f, outScale = 40.0f;
    for (const ByteCase& k : {ByteCase{3, 3, 4, 2, 1, false}, ByteCase{1, 1, 4, 2, 1, false},
                              ByteCase{17, 11, 8, 4, 1, false}, ByteCase{64, 48, 16, 10, 2, false},
                              ByteCase{5, 40, 6, 2, 1, false}, ByteCase{40, 5, 7, 3, 2, false},
                              ByteCase{23, 19, 8, 4, 2, true}, ByteCase{23, 19, 8, 4, 1, true},
                              ByteCase{30, 20, 10, 10, 1, false}}) {
        SCOPED_TRACE(::testing::Message() << k.W << "x" << k.H << " tile " << k.tile << " step " << k.step << " out "
                                          << k.outputChannels << (k.argmax ? " argmax" : ""));
        context = make();
        backEnd->outputChannels = k.outputChannels;
        std::vector<unsigned char> in = makeBytes(k.W, k.H);
        // Some black pixels, where every channel of the output is 0.
        for (size_t p = 0; p < in.size(); p += 15) in[p] = in[p + 1] = in[p + 2] = 0;

        const unsigned char* out = context->predictByTiles(in.data(), k.W, k.H, 3, k.tile, k.step, k.argmax,
                                                           multiplier, outScale, 1, nullptr, nullptr);
        ASSERT_NE(out, nullptr) << context->getErrorText(0);
        // With argmax, the output holds one byte per pixel: the index of the winning channel.
        const int outC = k.argmax ? 1 : k.outputChannels;
        ASSERT_EQ(context->charOutput().numChannels, outC);
        for (int p = 0; p < k.W * k.H; ++p) {
            float pixel[3];
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<float>(in[p * 3 + c]) * multiplier;
            const float v = pixelFunction(pixel, 3);
            if (k.argmax) {
                // Channel c holds v * (c + 1): the last channel wins where v > 0.
                ASSERT_EQ(out[p], (v > 0 && k.outputChannels > 1) ? k.outputChannels - 1 : 0) << p;
            } else {
                for (int c = 0; c < outC; ++c) ASSERT_EQ(out[p * outC + c], toByte(v * (c + 1) * outScale)) << p;
            }
        }
    }
}

// One tile covering a 6 x 6 image at scale 2: the 6 x 6 patch is averaged to
// 3 x 3, run, and scaled back with the quarter-pixel offset.
TEST_F(ByteTiles, ScaleTwoAveragesRunsAndUpscalesEachTile) {
    const std::vector<unsigned char> in = makeBytes(6, 6);
    // At scale 2, tile and step count in downscaled pixels: the 6 x 6 image becomes 3 x 3, which
    // fits one 3-pixel tile, hence a single run.
    const unsigned char* out = context->predictByTiles(in.data(), 6, 6, 3, 3, 3, false, 1.0f, 1.0f, 2, nullptr, nullptr);
    ASSERT_NE(out, nullptr) << context->getErrorText(0);
    ASSERT_EQ(backEnd->runs, 1);
    EXPECT_EQ(backEnd->runSizes[0].width, 3);

    // The expected network value on the 3 x 3 grid: each channel's 2 x 2 average, weighted by c +
    // 1 and summed.
    double f[3][3];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            double v = 0;
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += in[((2 * y + dy) * 6 + 2 * x + dx) * 3 + c];
                v += sum / 4 * (c + 1);
            }
            f[y][x] = v;
        }
    for (int Y = 0; Y < 6; ++Y)
        for (int X = 0; X < 6; ++X) {
            // Output pixel Y samples the small grid at Y / 2 - 0.25. For example, Y = 3 lands at
            // 1.25, so r = 1 and fy = 0.25.
            const double sy = Y * 0.5 - 0.25, sx = X * 0.5 - 0.25;
            const int r = std::max(0, static_cast<int>(std::floor(sy)));
            const double fy = sy - r;  // negative on row 0: extrapolates
            // Columns clamp instead: X = 0 gives sx = -0.25, fx = 0.75, and both columns at index
            // 0. Rows clamp only at the bottom, since Y = 5 gives r = r1 = 2.
            const double fx = sx - std::floor(sx);
            const int c0 = std::max(0, static_cast<int>(std::floor(sx)));
            const int c1 = std::min(static_cast<int>(std::floor(sx)) + 1, 2);
            const int r1 = std::min(r + 1, 2);
            const double v = (1 - fx) * (1 - fy) * f[r][c0] + fx * (1 - fy) * f[r][c1] + (1 - fx) * fy * f[r1][c0] +
                             fx * fy * f[r1][c1];
            const int want = std::clamp(static_cast<int>(v + 0.5), 0, 255);
            // Up to one step of difference allows for float rounding in the code under test.
            EXPECT_NEAR(out[Y * 6 + X], want, 1) << X << "," << Y << " v=" << v;
        }
}

// For 8-bit input, -2 gives the same bytes as 2, and every network run stays 8 wide, so the tile
// side does not depend on the sign.
TEST_F(ByteTiles, NegativeScaleGivesTheSameResultAsPositive) {
    const std::vector<unsigned char> in = makeBytes(37, 29);
    const unsigned char* a = context->predictByTiles(in.data(), 37, 29, 3, 8, 4, false, 1.0f / 255, 60.0f, 2,
                                                     nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    // The values are copied out because the second call may write into the same buffer.
    const std::vector<unsigned char> first(a, a + 37 * 29);
    const unsigned char* b = context->predictByTiles(in.data(), 37, 29, 3, 8, 4, false, 1.0f / 255, 60.0f, -2,
                                                     nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 37 * 29), first);
    for (const auto& size : backEnd->runSizes) EXPECT_EQ(size.width, 8);
}

using synapsor_test::Progress;

// With four tiles on a 4 x 4 image, one report comes before each tile (0, 25, 50, 75) and a final
// 100 follows.
TEST_F(ByteTiles, ProgressAndCancelKeepTheTilesAlreadyPasted) {
    const std::vector<unsigned char> in = makeBytes(4, 4);
    Progress progress;
    ASSERT_NE(context->predictByTiles(in.data(), 4, 4, 3, 4, 2, false, 1.0f, 1.0f, 1, &Progress::record, &progress),
              nullptr);
    EXPECT_EQ(progress.calls, (std::vector<float>{0.0f, 25.0f, 50.0f, 75.0f, 100.0f}));
    const std::vector<unsigned char> full(context->charOutput().data, context->charOutput().data + 16);

    context = make();
    Progress cancel;
    // Cancelling at the second report stops after one run. The call returns null and leaves no
    // text, but the output buffer keeps what was already pasted.
    cancel.cancelAt = 1;
    EXPECT_EQ(context->predictByTiles(in.data(), 4, 4, 3, 4, 2, false, 1.0f, 1.0f, 1, &Progress::record, &cancel),
              nullptr);
    EXPECT_EQ(backEnd->runs, 1);
    EXPECT_EQ(context->getErrorText(0), "");
    const unsigned char* partial = context->charOutput().data;
    ASSERT_NE(partial, nullptr);
    // Only the first tile's step-sized corner is checked against the full run.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(partial[y * 4 + x], full[y * 4 + x]);
}

// Runtime failures raise failures() by one, invalid arguments and an empty output do not. An
// exception that is not a standard one is still caught here and reported as "...".
TEST_F(ByteTiles, FailuresAppendTheirTextAndCountWhereTheyShould) {
    struct Case {
        const char* name;
        std::function<void(FunctionBackEnd&)> setUp;
        unsigned W, H, channels;
        int tile, step, scale;
        const char* text;
        int counted;
        bool prefixOnly = false;
    };
    const std::vector<Case> cases = {
        {"not loaded", [](FunctionBackEnd& b) { b.loaded = false; }, 8, 8, 3, 4, 2, 1,
         "Synapsor error: model not loaded, can't predict", 1},
        {"no channels", [](FunctionBackEnd& b) { b.emptyOutput = true; }, 8, 8, 3, 4, 2, 1, "", 0},
        {"back end throws", [](FunctionBackEnd& b) { b.throwText = "bad tile"; }, 8, 8, 3, 4, 2, 2,
         "Exception in processing tile: bad tile", 1},
        {"foreign exception", [](FunctionBackEnd& b) { b.beforeRun = [](int) { throw 5; }; }, 8, 8, 3, 4, 2, 1,
         "Exception in processing tile: ...", 1},
        {"output not the tile size", [](FunctionBackEnd& b) { b.outputSize = 9; }, 8, 8, 3, 4, 2, 1,
         "Synapsor error: model output does not match the tile size", 1},
        {"four channels", nullptr, 8, 8, 4, 4, 2, 1, "Synapsor error: invalid input", 0, true},
        {"scale 0", nullptr, 8, 8, 3, 4, 2, 0, "Synapsor error: invalid input", 0, true},
        {"most negative scale", nullptr, 8, 8, 3, 4, 2, INT_MIN, "Synapsor error: invalid input", 0, true},
        {"step 0", nullptr, 8, 8, 3, 4, 0, 1, "Synapsor error: invalid input", 0, true},
        {"tile below the step", nullptr, 8, 8, 3, 2, 4, 1, "Synapsor error: invalid input", 0, true},
        {"zero width", nullptr, 0, 8, 3, 4, 2, 1, "Synapsor error: invalid input", 0, true},
        {"zero height", nullptr, 8, 0, 3, 4, 2, 1, "Synapsor error: invalid input", 0, true},
    };
    const std::vector<unsigned char> in = makeBytes(8, 8);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh context per case makes failures() start at 0.
        context = make();
        if (k.setUp) k.setUp(*backEnd);
        EXPECT_EQ(context->predictByTiles(in.data(), k.W, k.H, k.channels, k.tile, k.step, false, 1.0f, 1.0f,
                                          k.scale, nullptr, nullptr),
                  nullptr);
        const std::string text = context->getErrorText(0);
        if (k.prefixOnly)
            EXPECT_EQ(text.rfind(k.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, k.text);
        EXPECT_EQ(context->failures(), k.counted);
    }

    // Neither a missing back end nor a null input pointer yields an output.
    Synapsor bare(0, "none", std::unique_ptr<ModelLogic>());
    EXPECT_EQ(bare.predictByTiles(in.data(), 8, 8, 3, 4, 2, false, 1.0f, 1.0f, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(context->predictByTiles(nullptr, 8, 8, 3, 4, 2, false, 1.0f, 1.0f, 1, nullptr, nullptr), nullptr);
}

}  // namespace
