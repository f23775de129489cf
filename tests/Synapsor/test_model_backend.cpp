// The model back end over the CoreML runner: load state, error texts, the
// output copy and its sizes, the row-aligned placement of smaller patches and
// the 8-bit run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ModelLogicONNX.h"
#include "test_model_support.h"

using qv::test::captureStdout;
using model_test::fixture;

namespace {

// Fixture whose helpers wrap each back-end call in captureStdout, so the runner's printing stays
// out of the test log and can be inspected where a test needs it.
class BackEndTest : public model_test::WithTempRoot {
protected:
    // Loads with the runner's chatter kept off the test log.
    bool load(ModelLogicONNX& backEnd, const std::string& bytes) {
        bool ok = false;
        // The byte count is narrowed to unsigned, and the two trailing arguments are empty strings
        // in every load these tests make.
        captureStdout([&] { ok = backEnd.initModel(bytes.data(), static_cast<unsigned>(bytes.size()), "", ""); });
        return ok;
    }
    // Always passes 3 channels, so data must hold width * height * 3 floats, or fewer for the
    // tests that check refusal and clamping.
    image_template<float> run(ModelLogicONNX& backEnd, const std::vector<float>& data, int width, int height) {
        image_template<float> out;
        captureStdout([&] { out = backEnd.runModel(data.data(), width, height, 3); });
        return out;
    }
    // Reads a single-channel image row by row: index y * width + x, so (3, 2) in an 8-wide image
    // is element 19. It assumes numChannels is 1.
    static float at(const image_template<float>& image, int x, int y) {
        return image.data[static_cast<std::size_t>(y) * image.width + x];
    }
};

// Each case gives the exact suffix the shared text gains: a message ending in a newline gets one
// more newline ("ends\n" becomes "ends\n\n"), any other message is added as is, and an empty one
// adds nothing.
TEST(CollectErrorMessage, LineBreakRules) {
    const struct {
        const char* message;
        const char* appended;
    } cases[] = {
        {"plain", "plain"},
        {"ends\n", "ends\n\n"},
        {"", ""},
        {"\n", "\n\n"},
        {"two\n\n", "two\n\n\n"},
    };
    for (const auto& c : cases) {
        // The global text is never cleared between cases, so each case compares against a snapshot
        // taken just before its own append.
        const std::string before = modelLogicErrorMessage;
        collectErrorMessage(c.message);
        EXPECT_EQ(modelLogicErrorMessage, before + c.appended) << c.message;
    }
}

TEST_F(BackEndTest, LoadStateAndTheGrowingErrorText) {
    ModelLogicONNX backEnd;
    EXPECT_FALSE(backEnd.isLoaded());
    // red_8x8 is a network whose output is the red channel of an 8 x 8, 3-channel input, as the
    // runner tests check value by value.
    EXPECT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    EXPECT_TRUE(backEnd.isLoaded());
    EXPECT_EQ(backEnd.getFailureCount(), 0);

    EXPECT_FALSE(load(backEnd, "not a network"));
    EXPECT_FALSE(backEnd.isLoaded());
    // getFailureCount reads and resets the counter: 1 right after the failed load, then 0 on the
    // next call.
    EXPECT_EQ(backEnd.getFailureCount(), 1);
    const std::string first = backEnd.getErrorText();
    // The error text only has to end with this 28-character message; what comes before it is
    // whatever the shared text already held.
    EXPECT_EQ(first.substr(first.size() - 28), "Error load model from bytes!");
    EXPECT_EQ(backEnd.getFailureCount(), 0);

    // Nothing clears the shared text: a second failure adds to it directly.
    EXPECT_FALSE(load(backEnd, ""));
    // Read twice to show that getErrorText, unlike the failure count, does not consume what it
    // returns.
    EXPECT_EQ(backEnd.getErrorText(), first + "Error load model from bytes!");
    EXPECT_EQ(backEnd.getErrorText(), first + "Error load model from bytes!");

    // The model of the first load is still in the runner and still runs.
    const auto out = run(backEnd, model_test::rampImage(8, 8), 8, 8);
    EXPECT_EQ(out.numChannels, 1);
}

TEST_F(BackEndTest, SingleInputRunPrintsAndReturnsTheOutputImage) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    const std::vector<float> image = model_test::rampImage(8, 8);
    image_template<float> out;
    const std::string printed = captureStdout([&] { out = backEnd.runModel(image.data(), 8, 8, 3); });
    // rfind at position 0 is a prefix test: the output line shows 64 values (8 * 8 * 1) followed
    // by the buffer's address in hex.
    EXPECT_EQ(printed.rfind("runModel 8 8 3\ngetModelOutput OutputSize: 64 ptr: 0x", 0), 0u) << printed;
    EXPECT_NE(printed.find("\ngetModelOutput 8 8 1\n"), std::string::npos) << printed;
    ASSERT_EQ(out.width, 8);
    ASSERT_EQ(out.height, 8);
    ASSERT_EQ(out.numChannels, 1);
    // The ramp's red channel is x + 10 * y, so the output at (7, 7) is 77 and at (3, 2) is 23.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_FLOAT_EQ(at(out, x, y), x + 10 * y);

    // The same buffer serves the next run.
    const auto again = run(backEnd, image, 8, 8);
    // Equal data pointers show the returned image wraps the runner's output buffer rather than a
    // copy of it, so a later run overwrites what an earlier image shows.
    EXPECT_EQ(again.data, out.data);
}

TEST_F(BackEndTest, AFailedRunReturnsAnEmptyImageAfterASuccessfulOne) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    // The first run leaves a filled buffer behind; the failed run after it must still give an
    // empty image, not that earlier buffer.
    ASSERT_EQ(run(backEnd, model_test::rampImage(8, 8), 8, 8).numChannels, 1);
    // 16 x 16 values do not fit an 8 x 8 input.
    const auto out = run(backEnd, model_test::rampImage(16, 16), 16, 16);
    EXPECT_EQ(out.numChannels, 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(backEnd.getFailureCount(), 1);
    const std::string text = backEnd.getErrorText();
    // 36 is the length of the run failure message that ends the text.
    EXPECT_EQ(text.substr(text.size() - 36), "Error runModel with CoreML provider!");
}

TEST_F(BackEndTest, RunsWithoutAModelFail) {
    ModelLogicONNX backEnd;
    const auto out = run(backEnd, model_test::rampImage(8, 8), 8, 8);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.numChannels, 0);
}

// A patch smaller than the model input sits at the input's top left, rows
// aligned, with its edge pixels repeated: output (x, y) is patch (x, y).
TEST_F(BackEndTest, SmallerPatchesArePlacedRowAligned) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    const struct {
        int width, height;
    } cases[] = {{5, 3}, {8, 1}, {1, 8}, {7, 7}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto out = run(backEnd, model_test::rampImage(c.width, c.height), c.width, c.height);
        ASSERT_EQ(out.numChannels, 1);
        ASSERT_EQ(out.width, 8);
        ASSERT_EQ(out.height, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // Clamping repeats the last column and row: for the 5 x 3 patch, output (7, 6)
                // reads patch (4, 2), giving 4 + 10 * 2 = 24.
                const int px = std::min(x, c.width - 1), py = std::min(y, c.height - 1);
                EXPECT_FLOAT_EQ(at(out, x, y), px + 10 * py) << x << "," << y;
            }
    }
}

// The output's rows are as long as the input's: for a 4-row, 6-column input
// the image is 6 wide and 4 high.
TEST_F(BackEndTest, OutputRowsFollowTheInputWidth) {
    ModelLogicONNX backEnd;
    // red_4x6 takes 4 rows of 6 columns, so any mix-up of width and height would show up as a
    // 4-wide image.
    ASSERT_TRUE(load(backEnd, fixture("red_4x6.onnx")));
    const auto out = run(backEnd, model_test::rampImage(6, 4), 6, 4);
    ASSERT_EQ(out.width, 6);
    ASSERT_EQ(out.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_FLOAT_EQ(at(out, x, y), x + 10 * y);
}

TEST_F(BackEndTest, AnOutputSmallerThanTheInputIsRefused) {
    ModelLogicONNX backEnd;
    // pooled_8x8 gives 16 values (2 x 2 means) for 64 input pixels, fewer than the input has, and
    // the back end counts that as a failure.
    ASSERT_TRUE(load(backEnd, fixture("pooled_8x8.onnx")));
    const auto out = run(backEnd, model_test::rampImage(8, 8), 8, 8);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.numChannels, 0);
    EXPECT_EQ(backEnd.getFailureCount(), 1);
}

TEST_F(BackEndTest, AModelWithoutAFourDimensionalInputFailsItsRuns) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("flat_input.onnx")));
    // flat_input's input has shape 64 rather than four dimensions; 192 values are given so only
    // the shape can cause the failure.
    const auto out = run(backEnd, std::vector<float>(64 * 3, 0.5f), 8, 8);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(backEnd.getFailureCount(), 1);
}

TEST_F(BackEndTest, MultiInputRunsUseTheirFirstInput) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    std::vector<float> first = model_test::rampImage(8, 8), second(8 * 8 * 3, 99.0f);
    int channels = 0;
    const float* out = nullptr;
    captureStdout([&] { out = backEnd.runModel2Inputs(first.data(), second.data(), 8, 8, 3, &channels); });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(channels, 1);
    // out[63] is 77, the first input's red at (7, 7); had the second input, all 99, been used, it
    // would be 99.
    EXPECT_FLOAT_EQ(out[63], 77.0f);

    channels = 0;
    image_template<float> a(first.data(), 8, 8, 3), b(second.data(), 8, 8, 3);
    // Here b, all 99, is passed first, and out[0] is 99, so the first argument is the one run.
    captureStdout([&] { out = backEnd.runModel3Inputs(b, a, a, &channels); });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(channels, 1);
    EXPECT_FLOAT_EQ(out[0], 99.0f);
}

// The red output is scaled by the last argument and turned into bytes: 0.5 * 255 = 127.5 gives
// 127, 0.999 * 255 = 254.745 gives 254, -0.3 and NaN give 0, and 1.2 is held at 255. The caller
// owns the returned array and frees it with delete[].
TEST_F(BackEndTest, EightBitRun) {
    ModelLogicONNX backEnd;
    ASSERT_TRUE(load(backEnd, fixture("red_8x8.onnx")));
    std::vector<float> image(8 * 8 * 3, 0.0f);
    const float reds[] = {0.5f, -0.3f, 1.2f, 0.999f, std::numeric_limits<float>::quiet_NaN()};
    const int expected[] = {127, 0, 255, 254, 0};
    for (int i = 0; i < 5; ++i) image[i * 3] = reds[i];

    int channels = 1;
    unsigned char* bytes = nullptr;
    captureStdout([&] { bytes = backEnd.runModel(image.data(), 8, 8, 3, &channels, false, 255.0f); });
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
    delete[] bytes;

    // With the flag set and scale 1, each of the 64 bytes is 0, even at the pixel whose red value
    // is 1.2, and channels stays 1.
    captureStdout([&] { bytes = backEnd.runModel(image.data(), 8, 8, 3, &channels, true, 1.0f); });
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
    delete[] bytes;
    EXPECT_EQ(channels, 1);
}

TEST(ImageCalculateArgMax, TiesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Four groups of three values. Ties go to the first index (5, 5, 1 gives 0); a leading NaN
    // keeps index 0, while a later NaN is never picked (0, NaN, 4 gives 2).
    const float values[] = {1, 3, 2, /**/ 5, 5, 1, /**/ nan, 9, 9, /**/ 0, nan, 4};
    unsigned char out[4] = {77, 77, 77, 77};
    imageCalculateArgMax(values, out, 12, 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 2);
    unsigned char untouched = 77;
    // A channel count of 0 writes nothing, so the sentinel stays 77.
    imageCalculateArgMax(values, &untouched, 12, 0);
    EXPECT_EQ(untouched, 77);
}

TEST(ModelLogicONNXInfo, FixedAnswers) {
    ModelLogicONNX backEnd;
    // The engine name is "ONNX" with or without arguments; a non-null value pointer gets 1.
    EXPECT_EQ(backEnd.getNNEngineInformation(nullptr, nullptr), "ONNX");
    int value = 0;
    EXPECT_EQ(backEnd.getNNEngineInformation("x", &value), "ONNX");
    EXPECT_EQ(value, 1);
    EXPECT_EQ(backEnd.getModelTimestamp(), -1);
    EXPECT_EQ(backEnd.getInputChannelCount(), -1);
    // Timestamp and input channel count are -1, the RAM figure has all bits set, and there is no
    // device name for index 0.
    EXPECT_EQ(backEnd.getModelRAM(), ~std::uint64_t{0});
    EXPECT_EQ(backEnd.getDeviceNameByIndex(0), nullptr);
    bool done = false;
    int channels = 5;
    // The asynchronous run refuses at once and leaves the channel count as the caller set it.
    EXPECT_FALSE(backEnd.runModelAsync(nullptr, 1, 1, 1, &channels, done));
    EXPECT_EQ(channels, 5);
}

TEST(ModelLogicONNXInfo, DestructionSaysSo) {
    // The back end prints one line when destroyed, even if nothing was ever loaded.
    const std::string out = captureStdout([] { ModelLogicONNX backEnd; });
    EXPECT_EQ(out, "Dealloc ModelLogicONNX\n");
}

}  // namespace
