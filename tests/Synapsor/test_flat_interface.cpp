// The flat function interface, bound by address into a table the way a
// client binds it, with no lookup by name.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "Synapsor.h"
#include "SynapsorClass.h"
#include "capture_stdout.h"
#include "synapsor_test_backend.h"
#include "temp_root.h"

namespace {

using synapsor_test::FunctionBackEnd;
using synapsor_test::makeInput;

// Each member is a function pointer set to the address of the exported flat function of the same
// name, so every call in these tests goes through a table as a client's would. decltype gives each
// pointer exactly that function's type, so a changed signature stops this file from compiling
// instead of compiling to a mismatched call.
struct SynapsorTable {
    decltype(&::createContext) createContext = &::createContext;
    decltype(&::deleteContext) deleteContext = &::deleteContext;
    decltype(&::initializeSynapsor) initializeSynapsor = &::initializeSynapsor;
    decltype(&::loadModel) loadModel = &::loadModel;
    decltype(&::loadModelEx) loadModelEx = &::loadModelEx;
    decltype(&::modelLoaded) modelLoaded = &::modelLoaded;
    decltype(&::getErrorText) getErrorText = &::getErrorText;
    decltype(&::predictByTilesFloat) predictByTilesFloat = &::predictByTilesFloat;
    decltype(&::predictByTilesImageFloat) predictByTilesImageFloat = &::predictByTilesImageFloat;
    decltype(&::predictByTiles) predictByTiles = &::predictByTiles;
    decltype(&::predictFloat) predictFloat = &::predictFloat;
    decltype(&::predict2InputsFloat) predict2InputsFloat = &::predict2InputsFloat;
    decltype(&::predict3InputsFloat) predict3InputsFloat = &::predict3InputsFloat;
    decltype(&::deallocateImage) deallocateImage = &::deallocateImage;
    decltype(&::deallocateModel) deallocateModel = &::deallocateModel;
    decltype(&::getNNEngineInformation) getNNEngineInformation = &::getNNEngineInformation;
    decltype(&::getModelInformation) getModelInformation = &::getModelInformation;
    decltype(&::getDeviceNameByIndex) getDeviceNameByIndex = &::getDeviceNameByIndex;
    decltype(&::saveFloatArrayAsImage) saveFloatArrayAsImage = &::saveFloatArrayAsImage;
};

// Each test gets a fresh temporary root and a context built over the test back end. backEnd points
// at that back end, so a test can set the text it reports, what it throws or the figures it
// returns before calling through the table.
class FlatInterface : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    SynapsorTable lib;
    FunctionBackEnd* backEnd = nullptr;
    void* context = nullptr;

    void SetUp() override {
        // backEnd is passed by reference and is filled by makeContext, which every later backEnd->
        // access relies on. release hands the context's ownership to the raw pointer, and TearDown
        // gives it back through deleteContext.
        context = synapsor_test::makeContext("test", backEnd).release();  // what createContext would hand out
    }
    void TearDown() override {
        // The image is released while its context still exists; deleting the context first would
        // leave deallocateImage with a dangling pointer.
        lib.deallocateImage(context);
        lib.deleteContext(context);
    }
    // Leaves the pending text "Exception in runModel abcdefg".
    void leavePendingText() {
        // An all-zero 4x4, three-channel input: only the throw matters here, not the pixel values.
        const std::vector<float> in(4 * 4 * 3, 0.0f);
        // A non-null throwText makes the back end throw during the tiled prediction, which is what
        // leaves the pending text behind.
        backEnd->throwText = "abcdefg";
        // The prediction prints its arguments, so the call runs inside captureStdout to keep that
        // printout out of the test log.
        qv::test::captureStdout([&] { lib.predictByTilesFloat(context, in.data(), 4, 4, 3, 4, 2, 1, nullptr, nullptr); });
        // Cleared straight away so that later calls in the same test reach the back end normally.
        backEnd->throwText = nullptr;
    }
};

// The expected reads show a positive size n holding at most n - 1 characters and a terminator. The
// text handed out is the back-end text, a newline, then the pending text. With n = 8, "engine\n"
// fills bytes 0 to 6 and the terminator lands on byte 7. The second read shows the pending part is
// dropped once read, even though it was cut off.
TEST_F(FlatInterface, ErrorTextIsCutToTheBufferAndHandedOutOnce) {
    backEnd->backEndText = "engine";
    leavePendingText();
    char buffer[1024];  // a positive n needs n bytes
    std::memset(buffer, 'Z', sizeof buffer);
    lib.getErrorText(context, buffer, 8);
    EXPECT_STREQ(buffer, "engine\n");  // 7 characters and the terminator at byte 7
    // Byte 8 keeping its 'Z' shows the call writes nothing past the n bytes it was given.
    EXPECT_EQ(buffer[8], 'Z');
    lib.getErrorText(context, buffer, 1024);
    EXPECT_STREQ(buffer, "engine");  // the pending part went with the first read
}

// Each case lists the exact bytes written for one n, with "abc" as the back-end text. For positive
// n exactly n bytes are written: the text cut to n - 1 characters, then zeros up to n. For
// example, 4 gives "abc" and a terminator, and 12 gives "abc" and nine zeros. The zero, negative
// and selector cases are listed exactly as the function is expected to behave.
TEST_F(FlatInterface, ErrorTextBoundsAndSelectors) {
    backEnd->throwText = nullptr;
    struct Case {
        int n;
        // Every byte past want.size() must still be 'Z', so each case also checks that nothing is
        // written beyond the expected span.
        std::vector<char> want;  // bytes written from the start; the rest stays 'Z'
    };
    const std::vector<Case> cases = {
        {-12, {'A', 'p', 'r', ' ', '1', '8', ' ', '2', '0', '2', '5', 0, 0, 0}},
        {-11, {'A', 'I', '0', '0', '0', 'M', 'a', 'c', '0', '0', '0', '0', 0}},
        {-256, {}},
        {1, {0}},
        {4, {'a', 'b', 'c', 0}},
        {0, {'a', 0}},
        {-3, {'a', 'b', 'c', 0, 0}},
        {12, {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        // Set on every pass, so each case starts from the same back-end text.
        backEnd->backEndText = "abc";
        char buffer[32];
        std::memset(buffer, 'Z', sizeof buffer);
        // The loop checks all 32 bytes, covering both the written span and the untouched tail.
        lib.getErrorText(context, buffer, k.n);
        for (size_t i = 0; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], i < k.want.size() ? k.want[i] : 'Z') << "byte " << i;
    }
}

// The selector sizes -256, -11 and -12 must not use up the pending text. Only the positive read
// hands it out, and the read after that finds it empty. No back-end text is set here, so the text
// is just the pending one.
TEST_F(FlatInterface, SelectorsLeaveThePendingText) {
    leavePendingText();
    char buffer[64];
    lib.getErrorText(context, buffer, -256);
    lib.getErrorText(context, buffer, -11);
    lib.getErrorText(context, buffer, -12);
    lib.getErrorText(context, buffer, 64);
    EXPECT_STREQ(buffer, "Exception in runModel abcdefg");
    lib.getErrorText(context, buffer, 64);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FlatInterface, NullContextsAreAcceptedWhereTheyShouldBe) {
    char buffer[4] = {'x', 'y', 'z', 0};
    // With no context, only the terminator is written. Bytes 1 to 3 keep their old values, even
    // though n allows more.
    lib.getErrorText(nullptr, buffer, 1024);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 'y');
    // Both release calls must accept a null context and simply return.
    lib.deleteContext(nullptr);
    lib.deallocateModel(nullptr);
}

// The tiled float entry prints one line that starts with the fixed prefix and holds the input
// address and each numeric argument, separated by spaces. It returns the back end's output, whose
// first value is pixelFunction of the first three-channel input pixel.
TEST_F(FlatInterface, TiledFloatPrintsItsCallAndReturnsTheOutput) {
    const std::vector<float> in = makeInput(20, 12, 3);
    testing::internal::CaptureStdout();
    const float* out = lib.predictByTilesFloat(context, in.data(), 20, 12, 3, 8, 4, 1, nullptr, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::ostringstream want;
    want << "HELLO FROM PREDICT: " << static_cast<const void*>(in.data()) << " 20 12 3 8 4 1 \n";
    EXPECT_EQ(printed, want.str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], synapsor_test::pixelFunction(in.data(), 3));

    const image_float img =
        lib.predictByTilesImageFloat(context, image_float(const_cast<float*>(in.data()), 20, 12, 3), 8, 4, 1,
                                     nullptr, nullptr);
    // The image form returns a view of the same output buffer that the pointer form returned, not
    // a new allocation.
    EXPECT_EQ(img.data, out);  // the same output, reused
    EXPECT_EQ(img.width, 20);

    // Once the back end throws, both tiled forms return a null result.
    backEnd->throwText = "down";
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.predictByTilesFloat(context, in.data(), 20, 12, 3, 8, 4, 1, nullptr, nullptr), nullptr);
    // rfind with start 0 only matches at position 0. This checks that the call line is still
    // printed before the failure.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("HELLO FROM PREDICT: ", 0), 0u);
    EXPECT_EQ(lib.predictByTilesImageFloat(context, image_float(const_cast<float*>(in.data()), 20, 12, 3), 8, 4, 1,
                                           nullptr, nullptr)
                  .data,
              nullptr);
}

// A 6x4, three-channel byte image with every byte set to 10 goes through the 8-bit tiled entry
// with scale 0.1.
TEST_F(FlatInterface, EightBitTilesAndWholeImageEntriesForward) {
    std::vector<unsigned char> bytes(6 * 4 * 3, 10);
    const unsigned char* out =
        lib.predictByTiles(context, bytes.data(), 6, 4, 3, 4, 2, false, 0.1f, 1.0f, 1, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], 6);  // (1 + 2 + 3) * 10 * 0.1, rounded

    const std::vector<float> in(2 * 2 * 3, 1.0f);
    EXPECT_NE(lib.predictFloat(context, in.data(), 2, 2, 3, false), nullptr);
    // With this back end, the two- and three-input forms return null while the single-input form
    // returns data.
    EXPECT_EQ(lib.predict2InputsFloat(context, in.data(), in.data(), 2, 2, 3), nullptr);
    image_float view(const_cast<float*>(in.data()), 2, 2, 3);
    EXPECT_EQ(lib.predict3InputsFloat(context, view, view, view), nullptr);
    EXPECT_TRUE(lib.modelLoaded(context));
    EXPECT_TRUE(lib.loadModel(context, "m", 1, "", ""));
    EXPECT_TRUE(lib.loadModelEx(context, "m", 1, "", "", 1, 0));
    // loadModelEx with these arguments leaves the back end expecting NCHW output.
    EXPECT_EQ(backEnd->outputLayout, DimLayoutNCHW);
    // A path that cannot be written must return without aborting the test.
    lib.saveFloatArrayAsImage("/nonexistent/never-written.png", in.data(), 2, 2, 3);
}

TEST_F(FlatInterface, InformationTextsGoIntoTheCallersBuffers) {
    char build[1000];
    // The build text is copied into the caller's buffer.
    lib.initializeSynapsor(context, "Quorvane", 0, build);
    EXPECT_STREQ(build, "AI000Mac000000");

    char engine[1000];
    lib.getNNEngineInformation(context, "Quorvane", engine, nullptr);
    EXPECT_STREQ(engine, "Synapsor ONNX");
    // Null output buffers are accepted and are simply not written.
    lib.getNNEngineInformation(context, "Quorvane", nullptr, nullptr);

    // The timestamp of -1 appears as-is in the model text.
    backEnd->timestamp = -1;
    // With all 64 bits set, the expected 17592186044415 is 2^44 - 1. That is the all-ones value
    // divided by 1048576 and rounded down, so the RAM figure is shown in whole MiB.
    backEnd->ram = ~std::uint64_t{0};
    char model[2048];
    lib.getModelInformation(context, "Quorvane", 0, model);
    EXPECT_STREQ(model, "Model version: -1   GPURAM: 17592186044415 Mb");
    // This back end names no device at index 0.
    EXPECT_EQ(lib.getDeviceNameByIndex(context, 0), nullptr);
}

// The real entry: a context over the model system's back end.
TEST(FlatInterfaceCreate, CreatedContextStartsWithoutAModel) {
    qv::test::TempRoot root;
    SynapsorTable lib;
    // createContext builds a context over the model system's real back end, not the test back end,
    // and stores the model name it is given.
    void* context = lib.createContext(7, "segmentation");
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(lib.modelLoaded(context));
    // The opaque handle is the Synapsor object itself, so a cast gives direct access to its
    // members.
    EXPECT_EQ(static_cast<Synapsor*>(context)->GetModelName(), "segmentation");
    char build[1000];
    testing::internal::CaptureStdout();
    lib.initializeSynapsor(context, "Quorvane", 0, build);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a back end is present
    EXPECT_STREQ(build, "AI000Mac000000");
    // The model is released first, then the image, then the context, which owns both.
    lib.deallocateModel(context);
    lib.deallocateImage(context);
    lib.deleteContext(context);
}

}  // namespace
