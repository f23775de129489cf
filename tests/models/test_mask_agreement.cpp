// The embedded network's masks against masks recorded from the network it
// replaced (fixtures/*-mask.png): a cheaper network must still correct the
// same pixels by about the same amounts. Each picture runs the way the effect
// runs it, through the float tiled path.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "network_context.h"
#include "portrait_scene.h"

namespace {

const std::string kFixtures = QV_MODEL_FIXTURE_DIR;

struct Picture {
    int width = 0, height = 0;
    std::vector<float> values;  // interleaved RGB, or one mask value per pixel
};

// A PNG decoded to the given colour type and bit depth; false when it cannot be read.
bool decode(const std::string& path, LodePNGColorType type, unsigned depth, Picture& p, std::vector<unsigned char>& raw) {
    unsigned w = 0, h = 0;
    if (lodepng::decode(raw, w, h, path, type, depth) != 0) return false;
    p.width = static_cast<int>(w), p.height = static_cast<int>(h);
    return true;
}

// An 8-bit RGB picture as floats in 0..1.
Picture readRgb(const std::string& path) {
    Picture p;
    std::vector<unsigned char> raw;
    if (decode(path, LCT_RGB, 8, p, raw))
        for (unsigned char c : raw) p.values.push_back(static_cast<float>(c) / 255.0f);
    return p;
}

// A mask stored as 16-bit grey: code v stands for v / 32767.5 - 1, so -1 .. 1
// maps onto 0 .. 65535 (steps of 3e-5).
Picture readMask(const std::string& path) {
    Picture p;
    std::vector<unsigned char> raw;
    if (decode(path, LCT_GREY, 16, p, raw))
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
            p.values.push_back(static_cast<float>((raw[i] << 8) | raw[i + 1]) / 32767.5f - 1.0f);
    return p;
}

struct Agreement {
    double pearson, meanAbsDiff;
};

Agreement compare(const std::vector<float>& a, const std::vector<float>& b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0, diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i], diff += std::fabs(a[i] - b[i]);
    ma /= n, mb /= n;
    double cab = 0, caa = 0, cbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        cab += da * db, caa += da * da, cbb += db * db;
    }
    return {cab / std::sqrt(caa * cbb), diff / n};
}

class MaskAgreement : public portrait_test::NetworkContext<testing::TestWithParam<const char*>> {};

Picture scenePicture(const portrait_test::Scene& scene, int width, int height) {
    return {width, height, scene.render(0, 0, width, height)};
}

Picture picture(const std::string& name) {
    if (name == "astronaut") return readRgb(kFixtures + "/astronaut.png");
    if (name == "portrait-tile") return scenePicture(portrait_test::tilePortrait(), 1152, 1152);
    if (name == "portrait-fullhd") return scenePicture(portrait_test::fullHdPortrait(), 1920, 1080);
    return scenePicture(portrait_test::smallPortrait(), 640, 480);
}

TEST_P(MaskAgreement, AgreesWithTheRecordedMask) {
    const std::string name = GetParam();
    const Picture frame = picture(name);
    ASSERT_FALSE(frame.values.empty());
    const Picture recorded = readMask(kFixtures + "/" + name + "-mask.png");
    ASSERT_EQ(recorded.width, frame.width);
    ASSERT_EQ(recorded.height, frame.height);
    const std::vector<float> now = tiledMask(frame.values, frame.width, frame.height);
    ASSERT_EQ(now.size(), recorded.values.size());
    const Agreement a = compare(now, recorded.values);
    EXPECT_GE(a.pearson, 0.97);
    EXPECT_LE(a.meanAbsDiff, 0.01);
    RecordProperty("pearson", std::to_string(a.pearson));
    RecordProperty("mean_abs_diff", std::to_string(a.meanAbsDiff));
}

INSTANTIATE_TEST_SUITE_P(Pictures, MaskAgreement,
                         testing::Values("astronaut", "portrait-tile", "portrait-fullhd", "portrait-small"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
