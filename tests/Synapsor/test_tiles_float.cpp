// Float tiled inference, driven by a test network whose output is a known
// per-pixel function of its patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "SynapsorClass.h"
#include "paths.h"
#include "synapsor_test_backend.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using synapsor_test::FunctionBackEnd;
using synapsor_test::makeInput;
using synapsor_test::pixelFunction;

// SetUp builds the context and TearDown frees its output image. errors() reads and consumes the
// pending text.
class FloatTiles : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    FunctionBackEnd* backEnd = nullptr;
    std::unique_ptr<Synapsor> context;

    void SetUp() override { context = make(); }
    void TearDown() override {
        if (context) context->deallocateImage();
    }
    std::unique_ptr<Synapsor> make() { return synapsor_test::makeContext("test", backEnd); }
    std::string errors() { return context->getErrorText(0); }
};

// What the tiling must produce: the network's function applied to the whole
// (downscaled) image, upscaled bilinearly without half-pixel offset and with
// the edge repeated. Computed in double, pixel by pixel.
std::vector<double> expectedResult(const std::vector<float>& in, int W, int H, int C, int s, int outC) {
    std::vector<double> out(static_cast<size_t>(W) * H * outC);
    // For scales up to 1 there is no resampling: each pixel's value times c + 1.
    if (s <= 1) {
        for (size_t p = 0; p < static_cast<size_t>(W) * H; ++p)
            for (int c = 0; c < outC; ++c) out[p * outC + c] = pixelFunction(&in[p * C], C) * (c + 1);
        return out;
    }
    // Integer division drops the remainder. For example, W = 17 and s = 2 give w = 8, and column
    // 16 takes its value from the clamped edge in F.
    const int w = W / s, h = H / s;
    std::vector<double> f(static_cast<size_t>(w) * h);
    std::vector<float> pixel(C);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < C; ++c) {
                double sum = 0;
                for (int dy = 0; dy < s; ++dy)
                    for (int dx = 0; dx < s; ++dx) sum += in[((static_cast<size_t>(y) * s + dy) * W + x * s + dx) * C + c];
                pixel[c] = static_cast<float>(sum / (s * s));
            }
            f[static_cast<size_t>(y) * w + x] = pixelFunction(pixel.data(), C);
        }
    // Indices past the last block repeat the edge value.
    auto F = [&](int x, int y) { return f[static_cast<size_t>(std::min(y, h - 1)) * w + std::min(x, w - 1)]; };
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X) {
            // No half-pixel offset here. For example, s = 3 and X = 4 give x0 = 1 and fx = 1/3, so
            // the result is 2/3 of block 1 plus 1/3 of block 2.
            const int x0 = X / s, y0 = Y / s;
            const double fx = static_cast<double>(X % s) / s, fy = static_cast<double>(Y % s) / s;
            const double v = F(x0, y0) * (1 - fx) * (1 - fy) + F(x0 + 1, y0) * fx * (1 - fy) +
                             F(x0, y0 + 1) * (1 - fx) * fy + F(x0 + 1, y0 + 1) * fx * fy;
            for (int c = 0; c < outC; ++c) out[(static_cast<size_t>(Y) * W + X) * outC + c] = v * (c + 1);
        }
    return out;
}

struct SeamCase {
    int W, H, C, tile, step, scale;
    int outputSize = 0;  // a back end with a fixed output side
    int outputChannels = 1;
};

std::ostream& operator<<(std::ostream& os, const SeamCase& k) {
    return os << k.W << "x" << k.H << "x" << k.C << " tile " << k.tile << " step " << k.step << " scale " << k.scale
              << " out " << k.outputSize << "/" << k.outputChannels;
}

// Runs the FloatTiles fixture once per SeamCase value.
class SeamlessTiling : public FloatTiles, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(SeamlessTiling, TiledResultEqualsTheFunctionOfTheWholeImage) {
    const SeamCase k = GetParam();
    backEnd->outputSize = k.outputSize;
    backEnd->outputChannels = k.outputChannels;
    const std::vector<float> in = makeInput(k.W, k.H, k.C);
    const float* result = context->predictByTilesFloat(in.data(), k.W, k.H, k.C, k.tile, k.step, k.scale, nullptr,
                                                       nullptr);
    ASSERT_NE(result, nullptr) << errors();
    // The output has the input's size and the back end's channel count, whatever the tile layout.
    const image_float& out = context->floatOutput();
    ASSERT_EQ(out.width, k.W);
    ASSERT_EQ(out.height, k.H);
    ASSERT_EQ(out.numChannels, k.outputChannels);

    // The expectation uses abs(scale), so -1 and 0 both take the no-resampling path.
    const std::vector<double> want = expectedResult(in, k.W, k.H, k.C, std::abs(k.scale), k.outputChannels);
    // Without downscaling the result must match to the last bit. The averaged path allows 2e-4 for
    // float summation.
    const bool exact = std::abs(k.scale) <= 1;
    for (int y = 0; y < k.H; ++y)
        for (int x = 0; x < k.W; ++x)
            for (int c = 0; c < k.outputChannels; ++c) {
                const size_t i = (static_cast<size_t>(y) * k.W + x) * k.outputChannels + c;
                if (exact)
                    ASSERT_EQ(result[i], static_cast<float>(want[i])) << "pixel " << x << "," << y;
                else
                    ASSERT_NEAR(result[i], want[i], 2e-4) << "pixel " << x << "," << y;
            }
}

// Large frames with the effect's tile and step, including a back end fixed at 1152 on a 640 x 480
// frame, then small tiles and two-channel outputs.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SeamlessTiling,
    ::testing::Values(
        // The effect's tile and step over frame sizes small and large.
        SeamCase{1, 1, 3, 1152, 896, 1}, SeamCase{3, 2, 3, 1152, 896, 1}, SeamCase{640, 480, 3, 1152, 896, 1},
        SeamCase{640, 480, 3, 1152, 896, 1, 1152}, SeamCase{1920, 1080, 3, 1152, 896, 1},
        SeamCase{1920, 1080, 3, 1152, 896, 2}, SeamCase{1920, 1080, 3, 1152, 896, 3},
        SeamCase{3840, 2160, 3, 1152, 896, 1}, SeamCase{3840, 2160, 3, 1152, 896, 2},
        SeamCase{3840, 2160, 3, 1152, 896, 3}, SeamCase{700, 2000, 3, 1152, 896, 1},
        SeamCase{2000, 90, 3, 1152, 896, 2}, SeamCase{101, 67, 3, 1152, 896, 3},
        // Small tiles: many tiles, odd sizes and margins, tall and wide.
        SeamCase{17, 13, 3, 12, 6, 1}, SeamCase{17, 13, 3, 12, 6, 2}, SeamCase{31, 29, 1, 10, 4, 3},
        SeamCase{37, 300, 3, 16, 10, 1}, SeamCase{300, 37, 3, 16, 10, 2}, SeamCase{29, 23, 2, 7, 3, 1},
        SeamCase{29, 23, 2, 7, 3, 2}, SeamCase{50, 40, 3, 9, 9, 1}, SeamCase{5, 5, 3, 6, 2, 2},
        SeamCase{45, 33, 3, 20, 8, 1, 0, 2}, SeamCase{45, 33, 3, 20, 8, 3, 0, 2},
        // 0 and -1 mean no downscale.
        SeamCase{23, 19, 3, 8, 4, 0}, SeamCase{23, 19, 3, 8, 4, -1}));

// Checks how many runs each frame needs and the tile side the network receives. A 640 x 480 frame
// runs once at 960, and 720 x 710 runs once at 1024. At scale 2, 3840 x 2160 shrinks to 1920 x
// 1080 and takes the same six runs.
TEST_F(FloatTiles, TheNetworkSeesTheWorkingTileOnce) {
    struct Case {
        int W, H, scale;
        int runs, tile;
    };
    for (const Case& k : {Case{1920, 1080, 1, 6, 1152}, Case{640, 480, 1, 1, 960}, Case{700, 2000, 1, 3, 1152},
                          Case{3840, 2160, 2, 6, 1152}, Case{1000, 700, 1, 2, 1152},
                          Case{720, 710, 1, 1, 1024}}) {
        SCOPED_TRACE(::testing::Message() << k.W << "x" << k.H << " scale " << k.scale);
        context = make();
        backEnd->zeroCost = true;
        const std::vector<float> in(static_cast<size_t>(k.W) * k.H * 3, 0.5f);
        ASSERT_NE(context->predictByTilesFloat(in.data(), k.W, k.H, 3, 1152, 896, k.scale, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(backEnd->runs, k.runs);
        for (const auto& size : backEnd->runSizes) {
            EXPECT_EQ(size.width, k.tile);
            EXPECT_EQ(size.height, k.tile);
            EXPECT_EQ(size.channels, 3);
        }
        // The image is freed before the next case replaces the context.
        context->deallocateImage();
    }
}

using synapsor_test::Progress;

// Six tiles give reports at k × 100 / 6 before each tile (0, 16.6667, 33.3333, ...) and a final
// 100.
TEST_F(FloatTiles, ProgressReportsEachTileAndThenOneHundred) {
    Progress progress;
    const std::vector<float> in = makeInput(1920, 1080, 3);
    backEnd->zeroCost = true;
    ASSERT_NE(context->predictByTilesFloat(in.data(), 1920, 1080, 3, 1152, 896, 1, &Progress::record, &progress),
              nullptr);
    const std::vector<float> want = {0.0f, 16.6667f, 33.3333f, 50.0f, 66.6667f, 83.3333f, 100.0f};
    ASSERT_EQ(progress.calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(progress.calls[i], want[i], 1e-3) << i;
}

// A good run first sets the stored count to 1, which cancellation must not change.
TEST_F(FloatTiles, CancelReturnsEmptyWithoutTextAndKeepsTheRunCount) {
    const std::vector<float> in = makeInput(64, 64, 3);
    ASSERT_NE(context->predictByTilesFloat(in.data(), 64, 64, 3, 16, 8, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(getFromReg("Synapsor", "tilessplit", "none", false, false), "1");

    // Cancelling at report n leaves n runs and n + 1 reports. Cancel 0 stops before any tile, and
    // cancel 3 stops after three tiles.
    for (int cancelAt : {0, 3}) {
        Progress progress;
        progress.cancelAt = cancelAt;
        const int runsBefore = backEnd->runs;
        const image_float got =
            context->predictByTilesImageFloat(image_float(const_cast<float*>(in.data()), 64, 64, 3), 16, 8, 1,
                                              &Progress::record, &progress);
        EXPECT_EQ(got.data, nullptr);
        EXPECT_EQ(context->floatOutput().data, nullptr);
        EXPECT_EQ(backEnd->runs - runsBefore, cancelAt);
        EXPECT_EQ(progress.calls.size(), static_cast<size_t>(cancelAt + 1));
        EXPECT_EQ(errors(), "");
        EXPECT_EQ(getFromReg("Synapsor", "tilessplit", "none", false, false), "1");
    }
}

// Each successful run adds one to the stored count and stores the device name under "Device".
TEST_F(FloatTiles, SuccessCountsTheRunAndNamesTheDevice) {
    const std::vector<float> in = makeInput(20, 10, 3);
    for (int run = 1; run <= 2; ++run) {
        const image_float got =
            context->predictByTilesImageFloat(image_float(const_cast<float*>(in.data()), 20, 10, 3), 8, 4, 1,
                                              nullptr, nullptr);
        ASSERT_NE(got.data, nullptr);
        EXPECT_EQ(got.data, context->floatOutput().data);  // a shallow copy of the context's output
        EXPECT_EQ(getFromReg("Synapsor", "tilessplit", "none", false, false), std::to_string(run));
    }
    EXPECT_EQ(getFromReg("Synapsor", "Device", "none", false, false), "Synapsor ONNX");
}

TEST_F(FloatTiles, OutputBufferIsReusedForFramesOfOneSize) {
    const std::vector<float> in = makeInput(40, 30, 3);
    const float* first = context->predictByTilesFloat(in.data(), 40, 30, 3, 12, 8, 1, nullptr, nullptr);
    const float* second = context->predictByTilesFloat(in.data(), 40, 30, 3, 12, 8, 1, nullptr, nullptr);
    EXPECT_NE(first, nullptr);
    // Same-sized frames reuse one buffer, so the second call overwrites what the first pointer
    // shows.
    EXPECT_EQ(first, second);
}

// Each failure: the text appended, an empty image, a disposed output, and the
// entry counter released (the next call runs).
struct FailureCase {
    const char* name;
    // Applied to the back end after the good run and before the failing call; null leaves it
    // unchanged.
    std::function<void(FunctionBackEnd&)> setUp;
    int W, H, C, tile, step, scale;
    const char* text;     // exact text read back, or the start of it
    const char* logLine;  // the failure's line in the log, or none
    bool prefixOnly = false;
};

// Each case runs on a fresh context with logging on and a count of 0, and a good run comes first.
// The failing call must return null, dispose that output, leave its text, write its own log line,
// keep the count at 1, and let a later good call through. The RAM case's log line ends in
// lowercase "ram" without the newline of the returned text. A tile side of INT_MAX / 2 with factor
// 3 overflows int, and is rejected as input.
TEST_F(FloatTiles, FailuresLeaveTheirTextAndAnEmptyResult) {
    const std::vector<FailureCase> cases = {
        {"runModel throws", [](FunctionBackEnd& b) { b.throwText = "no device"; }, 30, 20, 3, 12, 8, 1,
         "Exception in runModel no device", "PredictByTilesImageFloat exception! Quitting"},
        {"model returns no channels", [](FunctionBackEnd& b) { b.emptyOutput = true; }, 30, 20, 3, 12, 8, 1,
         "\nModel returned 0 channels\n", "PredictByTilesImageFloat Model returned 0 channels"},
        {"negative scale with a downscale", nullptr, 30, 20, 3, 12, 8, -2,
         "Exception in predictByTilesImageFloat: Not implemented",
         "Exception in predictByTilesImageFloat: Not implemented"},
        {"patch cannot be allocated", nullptr, 30, 20, 3, 1 << 20, 1 << 19, 1,
         "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n",
         "Not enough RAM to process the image. Please try to downscale the image or add more ram"},
        {"output cannot be allocated", [](FunctionBackEnd& b) { b.claimChannels = INT_MAX; },
         30, 20, 3, 12, 8, 1, "Not enough RAM during AI inference", nullptr},
        {"upscaled block cannot be allocated",
         [](FunctionBackEnd& b) { b.claimChannels = INT_MAX; }, 30, 20, 3, 12, 8, 2,
         "Not enough RAM during AI inference", nullptr},
        {"output smaller than the block", [](FunctionBackEnd& b) { b.outputSize = 9; }, 30, 20, 3, 12, 8, 1,
         "Invalid model output", nullptr, true},
        {"zero width", nullptr, 0, 20, 3, 12, 8, 1, "Invalid input", nullptr, true},
        {"zero height", nullptr, 30, 0, 3, 12, 8, 1, "Invalid input", nullptr, true},
        {"zero channels", nullptr, 30, 20, 0, 12, 8, 1, "Invalid input", nullptr, true},
        {"step 0", nullptr, 30, 20, 3, 12, 0, 1, "Invalid input", nullptr, true},
        {"negative step", nullptr, 30, 20, 3, 12, -4, 1, "Invalid input", nullptr, true},
        {"tile below the step", nullptr, 30, 20, 3, 6, 8, 1, "Invalid input", nullptr, true},
        {"factor larger than the width", nullptr, 3, 20, 3, 12, 8, 4, "Invalid input", nullptr, true},
        {"factor larger than the height", nullptr, 30, 2, 3, 12, 8, 3, "Invalid input", nullptr, true},
        {"most negative scale", nullptr, 30, 20, 3, 12, 8, INT_MIN, "Invalid input", nullptr, true},
        {"tile overflows with the factor", nullptr, 30, 20, 3, INT_MAX / 2, 8, 3, "Invalid input", nullptr, true},
    };
    ASSERT_TRUE(setToReg("Synapsor", "logging", "1"));
    const std::string logFile = qv::paths::privateTmp() + "synapsor.log";
    for (const FailureCase& k : cases) {
        SCOPED_TRACE(k.name);
        context = make();
        // Resetting to 0 makes the good run store 1, so a failing call that counted would show up
        // as 2.
        ASSERT_TRUE(setToReg("Synapsor", "tilessplit", "0"));
        char build[1000];
        context->initializeSynapsor("Quorvane", build);  // reads the logging switch
        backEnd->outputChannels = 1;
        // A first good run leaves an output that each failure must dispose.
        const std::vector<float> good = makeInput(10, 10, 3);
        ASSERT_NE(context->predictByTilesFloat(good.data(), 10, 10, 3, 8, 4, 1, nullptr, nullptr), nullptr);
        if (k.setUp) k.setUp(*backEnd);

        // Removing the log leaves only the failing call's lines in it.
        std::filesystem::remove(logFile);
        // At least one pixel and channel are allocated so that the buffer exists, while the zero
        // sizes themselves are what gets passed.
        std::vector<float> in = makeInput(std::max(k.W, 1), std::max(k.H, 1), std::max(k.C, 1));
        EXPECT_EQ(context->predictByTilesFloat(in.data(), k.W, k.H, k.C, k.tile, k.step, k.scale, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(context->floatOutput().data, nullptr);
        const std::string text = errors();
        if (k.prefixOnly)
            EXPECT_EQ(text.rfind(k.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, k.text);
        // The log of the failing call: its start, the tiles begun, then the failure's own line.
        std::vector<std::string> lines;
        ASSERT_TRUE(synapsor_test::logLines(qv::test::readFile(logFile), lines));
        std::vector<std::string> failureLines;
        // The start line and tile lines are dropped, leaving only the failure's own line.
        for (const std::string& line : lines)
            if (line != "*predictByTilesImageFloat start" && line.rfind("*** Processing tile ", 0) != 0)
                failureLines.push_back(line);
        EXPECT_EQ(failureLines, k.logLine ? std::vector<std::string>{k.logLine} : std::vector<std::string>{});
        EXPECT_EQ(getFromReg("Synapsor", "tilessplit", "none", false, false), "1");

        // The counter was released: a good call runs again.
        backEnd->reset();
        EXPECT_NE(context->predictByTilesFloat(good.data(), 10, 10, 3, 8, 4, 1, nullptr, nullptr), nullptr);
        context->deallocateImage();
    }
}

TEST_F(FloatTiles, DownscaleImageThatCannotBeAllocatedFails) {
    // The sizes claim far more than any machine holds; the pixels are never
    // read because the downscaled copy cannot be made.
    float pixel[3] = {};
    // The stated size is huge, but the buffer holds a single pixel. At scale 2 the downscaled copy
    // needs about (INT_MAX / 4)^2 × 3 floats, so it fails before any pixel is read.
    const image_float huge(pixel, INT_MAX / 2, INT_MAX / 2, 3);
    EXPECT_EQ(context->predictByTilesImageFloat(huge, 1152, 896, 2, nullptr, nullptr).data, nullptr);
    EXPECT_EQ(errors(), "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n");
    EXPECT_EQ(backEnd->runs, 0);
}

// The first read only consumes the constructor's text; the failed prediction adds none.
TEST_F(FloatTiles, NoBackEndGivesAnEmptyImageAndNoNewText) {
    Synapsor bare(0, "none", std::unique_ptr<ModelLogic>());
    EXPECT_EQ(bare.getErrorText(0), "SynapsorClass: modelLogic is null!");
    const std::vector<float> in = makeInput(8, 8, 3);
    EXPECT_EQ(bare.predictByTilesFloat(in.data(), 8, 8, 3, 8, 4, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(bare.getErrorText(0), "");
}

TEST_F(FloatTiles, OtherExceptionsAreReportedAndForeignOnesPassThrough) {
    const std::vector<float> in = makeInput(16, 16, 3);
    // The 0 report passes and the next report throws. A standard exception becomes text made from
    // its what().
    auto throwing = [](void*, float percent) -> bool {
        if (percent > 0) throw std::range_error("progress broke");
        return false;
    };
    EXPECT_EQ(context->predictByTilesFloat(in.data(), 16, 16, 3, 8, 4, 1, throwing, nullptr), nullptr);
    EXPECT_EQ(errors(), "Exception in predictByTilesImageFloat: progress broke");

    auto foreign = [](void*, float) -> bool { throw 42; };
    // An int thrown by the callback reaches the caller unchanged.
    EXPECT_THROW(context->predictByTilesFloat(in.data(), 16, 16, 3, 8, 4, 1, foreign, nullptr), int);
    // The counter was released on the way out.
    EXPECT_NE(context->predictByTilesFloat(in.data(), 16, 16, 3, 8, 4, 1, nullptr, nullptr), nullptr);
}

// While text is pending, the image call returns an empty image even after a successful run; the
// run still fills floatOutput, and the pointer call still returns its buffer. Once the text is
// read, the image call returns data again.
TEST_F(FloatTiles, UnreadErrorTextEmptiesTheImageButNotThePointer) {
    const std::vector<float> in = makeInput(16, 16, 3);
    backEnd->throwText = "first";
    EXPECT_EQ(context->predictByTilesFloat(in.data(), 16, 16, 3, 8, 4, 1, nullptr, nullptr), nullptr);
    backEnd->throwText = nullptr;
    EXPECT_EQ(context->predictByTilesImageFloat(image_float(const_cast<float*>(in.data()), 16, 16, 3), 8, 4, 1,
                                                nullptr, nullptr)
                  .data,
              nullptr);
    EXPECT_NE(context->floatOutput().data, nullptr);
    EXPECT_NE(context->predictByTilesFloat(in.data(), 16, 16, 3, 8, 4, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(errors(), "Exception in runModel first");
    EXPECT_NE(context->predictByTilesImageFloat(image_float(const_cast<float*>(in.data()), 16, 16, 3), 8, 4, 1,
                                                nullptr, nullptr)
                  .data,
              nullptr);
}

// A second call entering while the first runs is refused, even on another
// context; once the first returns, calls run again.
TEST_F(FloatTiles, SecondConcurrentEntryThrows) {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Only the first run blocks. It signals that it is inside and waits until release is set.
    backEnd->beforeRun = [&](int run) {
        if (run != 1) return;
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    const std::vector<float> in = makeInput(32, 32, 3);
    const float* firstResult = nullptr;
    std::thread first([&] { firstResult = context->predictByTilesFloat(in.data(), 32, 32, 3, 16, 8, 1, nullptr, nullptr); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Wait until the first call is really inside a run before the second call starts.
        cv.wait(lock, [&] { return inside; });
    }
    FunctionBackEnd* other = nullptr;
    // A separate context with its own back end: the refusal holds across contexts.
    const std::unique_ptr<Synapsor> second = synapsor_test::makeContext("second", other);
    try {
        second->predictByTilesFloat(in.data(), 32, 32, 3, 16, 8, 1, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const SynapsorException& e) {
        EXPECT_STREQ(e.what(), "Synapsor exception: No multithreading allowed!!!");
    }
    // The refused call never reached its back end.
    EXPECT_EQ(other->runs, 0);
    {
        // release is set under the lock so the waiting run sees it when notified.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_NE(firstResult, nullptr);
    // Once the first call has returned, the second context's call runs normally.
    EXPECT_NE(second->predictByTilesFloat(in.data(), 32, 32, 3, 16, 8, 1, nullptr, nullptr), nullptr);
    second->deallocateImage();
}

TEST_F(FloatTiles, LoggingWritesDatedLinesToTheTemporaryFolder) {
    ASSERT_TRUE(setToReg("Synapsor", "logging", "1"));
    char build[1000];
    context->initializeSynapsor("Quorvane", build);
    const std::vector<float> in = makeInput(16, 16, 3);
    testing::internal::CaptureStdout();
    ASSERT_NE(context->predictByTilesFloat(in.data(), 16, 16, 3, 16, 8, 1, nullptr, nullptr), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // Log lines are also echoed to standard output.
    EXPECT_NE(out.find("*predictByTilesImageFloat start\n"), std::string::npos);

    const std::string logFile = qv::paths::privateTmp() + "synapsor.log";
    ASSERT_TRUE(std::ifstream(logFile)) << "no log in " << qv::paths::privateTmp();
    const std::string log = qv::test::readFile(logFile);
    std::vector<std::string> lines;
    ASSERT_TRUE(synapsor_test::logLines(log, lines)) << log;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "*predictByTilesImageFloat start");
    // One 16 x 16 tile, reported as tile 1x1.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "*** Processing tile 1x1"), lines.end());
    // The first output value with six decimals.
    std::ostringstream value;
    // std::fixed prints six decimals, matching the log's final line.
    value << std::fixed << context->floatOutput().data[0];
    EXPECT_EQ(lines.back(), "PredictByTilesImageFloat Done, returning " + value.str());
}

// Logging is never switched on, so a tiled run creates no log file.
TEST_F(FloatTiles, NoLogFileWhileLoggingIsOff) {
    const std::vector<float> in = makeInput(16, 16, 3);
    ASSERT_NE(context->predictByTilesFloat(in.data(), 16, 16, 3, 16, 8, 1, nullptr, nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(qv::paths::privateTmp() + "synapsor.log"));
}

}  // namespace
