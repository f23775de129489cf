// The embedded portrait network: its stored form, its load through the back
// end, what it computes on a synthetic portrait, and seamless tiling through
// the inference library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ModelLogicONNX.h"
#include "Synapsor.h"
#include "capture_stdout.h"
#include "embedded_model.h"
#include "network_context.h"
#include "onnx_description.h"
#include "portrait_scene.h"
#include "temp_root.h"

namespace {

using qv::test::captureStdout;

constexpr int kModel = 1152;

TEST(EmbeddedModel, UnscramblesToTheNetworkWithTheEngineLayout) {
    const std::vector<char> plain = qv::models::unscrambledModel();
    std::string reason;
    const auto signature =
        qv::coreml::onnx::readSignature(std::string_view(plain.data(), plain.size()), &reason);
    ASSERT_TRUE(signature) << reason;
    ASSERT_EQ(signature->inputs.size(), 1u);
    EXPECT_EQ(signature->inputs[0].elementType, qv::coreml::onnx::kFloat);
    EXPECT_EQ(signature->inputs[0].shape, (std::vector<std::int64_t>{1, kModel, kModel, 3}));
    ASSERT_EQ(signature->outputs.size(), 1u);
    EXPECT_EQ(signature->outputs[0].shape, (std::vector<std::int64_t>{1, 1, kModel, kModel}));

    // The stored bytes are not the plain ones (first byte of a plain ONNX
    // file is the ir_version tag 0x08), and scrambling undoes itself.
    EXPECT_EQ(plain[0], 0x08);
    EXPECT_NE(segmentationVelmora_v140_final4_simpl_1152[0], 0x08);
    for (std::size_t i : {std::size_t{0}, std::size_t{36}, std::size_t{37}, std::size_t{255}, std::size_t{4568759}}) {
        const unsigned char b = segmentationVelmora_v140_final4_simpl_1152[i];
        EXPECT_EQ(qv::models::scrambleModelByte(qv::models::scrambleModelByte(b, i), i), b);
    }
    EXPECT_EQ(qv::models::scrambleModelByte(0, qv::models::kModelScrambleKey), 0);
}

class PortraitNetwork : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new qv::test::TempRoot();
        bytes = new std::vector<char>(qv::models::unscrambledModel());
        backEnd = new ModelLogicONNX();
        loadOutput = captureStdout(
            [] { loaded = backEnd->initModel(bytes->data(), static_cast<unsigned>(bytes->size()), "", ""); });
    }
    static void TearDownTestSuite() {
        captureStdout([] { delete backEnd; });
        delete bytes;
        delete root;
    }

    static image_template<float> run(const std::vector<float>& image) {
        image_template<float> out;
        captureStdout([&] { out = backEnd->runModel(image.data(), kModel, kModel, 3); });
        return out;
    }

    static inline qv::test::TempRoot* root = nullptr;
    static inline std::vector<char>* bytes = nullptr;
    static inline ModelLogicONNX* backEnd = nullptr;
    static inline std::string loadOutput;
    static inline bool loaded = false;
};

TEST_F(PortraitNetwork, LoadsAndDescribesItselfTwice) {
    ASSERT_TRUE(loaded) << loadOutput;
    const std::string description =
        "Входные параметры модели:\n"
        " - Input name:image\n"
        "   Shape:1\n   Shape:1152\n   Shape:1152\n   Shape:3\n"
        "   Data Type:65568\n"
        "1 1152 1152 3\n"
        "Выходные параметры модели:\n"
        " - Output name:mask\n"
        "   Data Type:65568\n";
    EXPECT_EQ(loadOutput, "Модель успешно загружена\n" + description + description);
}

// A correction the blend shows at the default strength, well clear of
// rounding; the synthetic blemish is wide (20 pixels), so the local mean
// partly follows it and its centre gets less than a small blemish would.
constexpr float kVisible = 0.04f;

TEST_F(PortraitNetwork, MaskLightensDarkSkinDarkensBrightSkinAndLeavesTheRest) {
    ASSERT_TRUE(loaded);
    const portrait_test::Scene scene = portrait_test::tilePortrait();
    const auto mask = run(scene.render(0, 0, kModel, kModel));
    ASSERT_EQ(mask.width, kModel);
    ASSERT_EQ(mask.height, kModel);
    ASSERT_EQ(mask.numChannels, 1);
    auto at = [&](int x, int y) { return mask.data[static_cast<std::size_t>(y) * kModel + x]; };
    auto largest = [&](int x0, int y0, int x1, int y1) {
        float worst = 0.0f;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) worst = std::max(worst, std::fabs(at(x, y)));
        return worst;
    };

    EXPECT_GT(at(430, 520), kVisible) << "blemish";
    EXPECT_LT(at(720, 640), -kVisible) << "highlight";
    EXPECT_NEAR(at(576, 300), 0.0f, 0.02f) << "even skin";
    // A feature is not a flaw: neither it nor the skin beside it is corrected.
    EXPECT_NEAR(at(576, 820), 0.0f, 0.05f) << "feature";
    EXPECT_NEAR(at(600, 820), 0.0f, 0.1f) << "beside the feature";
    EXPECT_NEAR(at(40, 40), 0.0f, 0.01f) << "background";
    EXPECT_NEAR(at(1100, 1100), 0.0f, 0.01f) << "background";
    // Brown hair is not skin, however much its strands differ, and the face
    // next to it gets no halo.
    EXPECT_LT(largest(400, 20, 750, 140), 0.01f) << "hair above the face";
    EXPECT_LT(largest(280, 150, 330, 300), 0.01f) << "hair beside the face";
    EXPECT_LT(largest(540, 160, 610, 200), 0.02f) << "skin at the hairline";
    const auto [lo, hi] = std::minmax_element(mask.data, mask.data + kModel * kModel);
    EXPECT_GE(*lo, -1.0f);
    EXPECT_LE(*hi, 1.0f);
}

// The tiled mask of a frame equals single runs over windows of a larger
// canvas (the scene continued beyond the frame), away from the frame's border
// and from each window's margin: so tiles join without seams.
class TiledPortrait : public portrait_test::NetworkContext<> {
protected:
    std::vector<float> tiled(const portrait_test::Scene& scene, int width, int height) {
        return tiledMask(scene.render(0, 0, width, height), width, height);
    }

    std::vector<float> single(const portrait_test::Scene& scene, int ox, int oy) {
        const std::vector<float> window = scene.render(ox, oy, kModel, kModel);
        const float* out = nullptr;
        captureStdout([&] { out = predictFloat(context, window.data(), kModel, kModel, 3, false); });
        if (!out) return {};
        return std::vector<float>(out, out + kModel * kModel);
    }

    // Largest difference over the pixels at least `border` inside the frame
    // and 128 inside the window at (ox, oy).
    float compare(const std::vector<float>& mask, int width, int height, const std::vector<float>& window, int ox,
                  int oy, int border) {
        float worst = 0.0f;
        const int x0 = std::max(border, ox + 128), x1 = std::min(width - border, ox + kModel - 128);
        const int y0 = std::max(border, oy + 128), y1 = std::min(height - border, oy + kModel - 128);
        EXPECT_LT(x0, x1);
        EXPECT_LT(y0, y1);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                worst = std::max(worst, std::fabs(mask[static_cast<std::size_t>(y) * width + x] -
                                                  window[static_cast<std::size_t>(y - oy) * kModel + (x - ox)]));
        return worst;
    }

};

TEST_F(TiledPortrait, FullHdFrameJoinsWithoutSeams) {
    const portrait_test::Scene scene = portrait_test::fullHdPortrait();
    const std::vector<float> mask = tiled(scene, 1920, 1080);
    ASSERT_EQ(mask.size(), 1920u * 1080u);
    // Windows that straddle the tile seams at x = 896 and 1792 and y = 896.
    const struct {
        int ox, oy;
    } windows[] = {{320, -64}, {1152, -64}};
    for (const auto& w : windows) {
        SCOPED_TRACE(testing::Message() << "window at " << w.ox << "," << w.oy);
        const std::vector<float> reference = single(scene, w.ox, w.oy);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(kModel) * kModel);
        EXPECT_LT(compare(mask, 1920, 1080, reference, w.ox, w.oy, 96), 1e-4f);
    }
    EXPECT_GT(mask[880u * 1920 + 880], kVisible) << "blemish on the seam corner";
    EXPECT_LT(mask[560u * 1920 + 1250], -kVisible) << "highlight";
}

TEST_F(TiledPortrait, SmallFrameWithReducedTilesGivesTheSameMask) {
    const portrait_test::Scene scene = portrait_test::smallPortrait();
    const std::vector<float> mask = tiled(scene, 640, 480);
    ASSERT_EQ(mask.size(), 640u * 480u);
    const std::vector<float> reference = single(scene, -128, -128);
    ASSERT_FALSE(reference.empty());
    EXPECT_LT(compare(mask, 640, 480, reference, -128, -128, 96), 1e-4f);
    EXPECT_GT(mask[220u * 640 + 250], kVisible);
    EXPECT_LT(mask[260u * 640 + 400], -kVisible);
    EXPECT_NEAR(mask[20u * 640 + 20], 0.0f, 0.01f);
}

}  // namespace
