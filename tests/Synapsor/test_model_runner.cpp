// The CoreML runner over the stand-in: loading from bytes, the description it
// prints, the input array contract and clean failures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "coreml_model.h"
#include "paths.h"
#include "test_model_support.h"

using qv::test::captureStdout;
using model_test::fixture;

namespace {

class RunnerTest : public model_test::WithTempRoot {
protected:
    bool load(CoreMLModel& model, const std::string& bytes) {
        return model.loadModelFromBytes(bytes.data(), bytes.size());
    }
};

TEST_F(RunnerTest, LoadWritesTheTemporaryFileAndPrintsTheDescription) {
    const std::string bytes = fixture("red_8x8.onnx");
    CoreMLModel model;
    bool ok = false;
    const std::string out = captureStdout([&] { ok = load(model, bytes); });
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out,
              "Модель успешно загружена\n"
              "Входные параметры модели:\n"
              " - Input name:image\n"
              "   Shape:1\n   Shape:8\n   Shape:8\n   Shape:3\n"
              "   Data Type:65568\n"
              "1 8 8 3\n"
              "Выходные параметры модели:\n"
              " - Output name:out\n"
              "   Data Type:65568\n");
    EXPECT_EQ(model_test::readFile(qv::paths::systemTemp() + "model.mlmodel"), bytes);

    int* dims = nullptr;
    int count = 0;
    model.getShape(dims, count);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<int>(dims, dims + 4), (std::vector<int>{1, 8, 8, 3}));
}

TEST_F(RunnerTest, RunsReuseTheOutputArrayAndAPartialRunKeepsTheRest) {
    CoreMLModel model;
    captureStdout([&] { ASSERT_TRUE(load(model, fixture("red_8x8.onnx"))); });
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    ASSERT_EQ(outputSize, 64u);
    for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(output[i], image[i * 3]) << i;

    // Only the first pixel is given: the other 63 keep the previous input.
    const float first[3] = {-5.0f, 0.0f, 0.0f};
    float* const before = output;
    ASSERT_TRUE(model.runModel(first, 3, output, outputSize));
    EXPECT_EQ(output, before);
    EXPECT_FLOAT_EQ(output[0], -5.0f);
    for (int i = 1; i < 64; ++i) EXPECT_FLOAT_EQ(output[i], image[i * 3]) << i;
    delete[] output;
}

TEST_F(RunnerTest, ANewOutputCountReplacesTheArray) {
    CoreMLModel model;
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    captureStdout([&] {
        ASSERT_TRUE(load(model, fixture("red_8x8.onnx")));
        ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
        ASSERT_TRUE(load(model, fixture("pooled_8x8.onnx")));
        ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    });
    ASSERT_EQ(outputSize, 16u);
    // 2x2 means of the ramp: top-left cell (0 + 1 + 10 + 11) / 4.
    EXPECT_FLOAT_EQ(output[0], 5.5f);
    EXPECT_FLOAT_EQ(output[15], 71.5f);  // (66 + 67 + 76 + 77) / 4
    delete[] output;
}

TEST_F(RunnerTest, ARunNeverWritesPastTheInputArray) {
    CoreMLModel model;
    captureStdout([&] { ASSERT_TRUE(load(model, fixture("red_8x8.onnx"))); });
    const std::vector<float> tooMany(8 * 8 * 3 + 1, 1.0f);
    float* output = nullptr;
    unsigned long outputSize = 0;
    bool ok = true;
    const std::string out = captureStdout([&] { ok = model.runModel(tooMany.data(), tooMany.size(), output, outputSize); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Ошибка создания входных данных: ", 0), 0u) << out;
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(outputSize, 0u);
}

TEST_F(RunnerTest, AnEmptyHolderRunsNothingAndGivesNoShape) {
    CoreMLModel model;
    const float input[3] = {};
    float* output = nullptr;
    unsigned long outputSize = 9;
    bool ok = true;
    EXPECT_EQ(captureStdout([&] { ok = model.runModel(input, 3, output, outputSize); }), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(outputSize, 9u);

    int sentinel = 42;
    int* dims = &sentinel;
    int count = -3;
    model.getShape(dims, count);
    EXPECT_EQ(dims, &sentinel);
    EXPECT_EQ(count, -3);
}

// Bytes that cannot give a usable model: the load fails with the CoreML
// message, nothing is held, nothing crashes.
TEST_F(RunnerTest, LoadFailures) {
    const std::string good = fixture("red_8x8.onnx");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text", "this is not a network at all"},
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"cut at the end", good.substr(0, good.size() - 1)},
        {"random bytes", std::string(4096, '\xA7')},
        {"integer input", fixture("int_input.onnx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreMLModel model;
        bool ok = true;
        const std::string out = captureStdout([&] { ok = load(model, c.bytes); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.rfind("Ошибка загрузки модели из байтов: ", 0), 0u) << out;
        float* output = nullptr;
        unsigned long outputSize = 0;
        const float input[3] = {};
        EXPECT_FALSE(model.runModel(input, 3, output, outputSize));
    }
}

// The wrapper's own messages when it holds no model, and a load of an
// already compiled model from a path that is not one.
TEST_F(RunnerTest, WrapperWithoutAModel) {
    CoreMLWrapper wrapper;
    bool ok = true;
    EXPECT_EQ(captureStdout([&] { ok = wrapper.printModelInfo(); }), "Ошибка: модель не загружена!\n");
    EXPECT_FALSE(ok);
    float* output = nullptr;
    unsigned long outputSize = 0;
    const float input[3] = {};
    EXPECT_EQ(captureStdout([&] { ok = wrapper.runModel(input, 3, &output, &outputSize); }), "Модель не загружена!\n");
    EXPECT_FALSE(ok);

    CoreMLModel model;
    const std::string missing = (root.path() / "nowhere.mlmodelc").string();
    const std::string out = captureStdout([&] { ok = model.loadModel(missing.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Ошибка загрузки модели: ", 0), 0u) << out;
}

TEST_F(RunnerTest, AFailedReloadKeepsThePreviousModel) {
    CoreMLModel model;
    captureStdout([&] {
        ASSERT_TRUE(load(model, fixture("red_8x8.onnx")));
        ASSERT_FALSE(load(model, "garbage"));
    });
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    EXPECT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    EXPECT_EQ(outputSize, 64u);
    delete[] output;
}

TEST_F(RunnerTest, AModelWithoutAFourDimensionalInputLoadsButNeverRuns) {
    CoreMLModel model;
    std::string out = captureStdout([&] { ASSERT_TRUE(load(model, fixture("flat_input.onnx"))); });
    EXPECT_NE(out.find("   Shape:64\n"), std::string::npos) << out;
    const std::vector<float> input(64 * 3, 1.0f);
    float* output = nullptr;
    unsigned long outputSize = 0;
    bool ok = true;
    out = captureStdout([&] { ok = model.runModel(input.data(), input.size(), output, outputSize); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Ошибка создания входных данных: ", 0), 0u) << out;
    EXPECT_EQ(output, nullptr);
}

}  // namespace
