// The effect bundle driven by the host stand-in in process, on float frames
// with the real network: when the mask is reused and when it must be
// recomputed, what a failed inference leaves behind, and what values that are
// not ordinary pixels do to the mask and to the output.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "engine_root_environment.h"
#include "host_session.h"
#include "portrait_scene.h"

using namespace qvhost;

namespace {

[[maybe_unused]] auto* const rootEnvironment = ::testing::AddGlobalTestEnvironment(new EngineRootEnvironment);

bool modelLinked() {
    void* lib = dlopen(QV_TEST_BUNDLE, RTLD_NOW);
    return lib && dlsym(lib, "segmentationVelmora_v140_final4_simpl_1152") != nullptr;
}

std::unique_ptr<HostSession> readySession() {
    auto s = std::make_unique<HostSession>();
    s->load(QV_TEST_BUNDLE);
    EXPECT_EQ(s->globalSetup().err, PF_Err_NONE);
    EXPECT_EQ(s->paramsSetup().err, PF_Err_NONE);
    return s;
}

// A float frame: interleaved RGB values, alpha 1.
struct FloatFrame {
    int width = 0, height = 0;
    std::vector<float> rgb;

    FloatFrame(const portrait_test::Scene& scene, int w, int h) : width(w), height(h), rgb(scene.render(0, 0, w, h)) {}
    float* pixel(std::size_t p) { return &rgb[p * 3]; }
};

// What one render gave: the output's RGB values and how many inferences ran.
struct Rendered {
    std::vector<float> rgb;
    int inferences = 0;
    PF_Err err = PF_Err_NONE;
};

Rendered render(HostSession& s, const FloatFrame& frame) {
    HostWorld input, output;
    input.allocate(frame.width, frame.height, 32);
    output.allocate(frame.width, frame.height, 32);
    for (int y = 0; y < frame.height; ++y) {
        auto* row = reinterpret_cast<PF_PixelFloat*>(input.row(y));
        for (int x = 0; x < frame.width; ++x) {
            const float* v = &frame.rgb[(std::size_t(y) * frame.width + x) * 3];
            row[x] = {1.0f, v[0], v[1], v[2]};
        }
    }
    Rendered r;
    const std::string out = qv::test::captureStdout([&] { r.err = s.render(input, output).err; });
    for (std::size_t at = out.find("HELLO FROM PREDICT"); at != std::string::npos;
         at = out.find("HELLO FROM PREDICT", at + 1))
        ++r.inferences;
    r.rgb.reserve(frame.rgb.size());
    for (int y = 0; y < frame.height; ++y) {
        const auto* row = reinterpret_cast<const PF_PixelFloat*>(output.row(y));
        for (int x = 0; x < frame.width; ++x) r.rgb.insert(r.rgb.end(), {row[x].red, row[x].green, row[x].blue});
    }
    return r;
}

// The mask as the mask view shows it (one value per pixel, v * 0.5 + 0.5).
std::vector<float> maskOf(const Rendered& r) {
    std::vector<float> mask(r.rgb.size() / 3);
    for (std::size_t p = 0; p < mask.size(); ++p) mask[p] = (r.rgb[p * 3] - 0.5f) * 2.0f;
    return mask;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A face with a blemish and a highlight, sized to the frame.
portrait_test::Scene faceIn(int w, int h, float radius) {
    const float cx = w / 2.0f, cy = h / 2.0f;
    return {{cx, cy, radius}, {cx - radius / 3, cy, radius / 10}, {cx + radius / 3, cy - radius / 5, radius / 10}};
}

// The frame's pixels are the same from render to render; only parameters
// change. Each render must show the mask a fresh inference gives for the
// parameters it has, and run an inference exactly when one of them changed
// what the mask depends on: the downscale factor ("Portrait Scale" at the
// frame's size: 2 for Close-up, 1 for the two others at 3150 x 50) and the
// input mapping ("Input Colorspace").
TEST(EffectThroughHost, MaskFollowsEveryParameterItDependsOn) {
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    auto s = readySession();
    const FloatFrame frame(faceIn(3150, 50, 400), 3150, 50);
    const FloatFrame tiny(faceIn(4, 4, 1), 4, 4);  // too small for an inference

    // Fresh masks: a frame of another size first renews the buffers.
    auto fresh = [&](const char* scale, const char* colorspace) {
        s->setParam("Show Mask", "on");
        s->setParam("Portrait Scale", scale);
        s->setParam("Input Colorspace", colorspace);
        render(*s, tiny);
        return maskOf(render(*s, frame));
    };
    const std::vector<float> halfRec709 = fresh("Half-length", "Rec. 709");
    const std::vector<float> closeUpRec709 = fresh("Close-up", "Rec. 709");
    const std::vector<float> halfLog = fresh("Half-length", "Log");
    ASSERT_GT(largestDifference(halfRec709, closeUpRec709), 0.01f);
    ASSERT_GT(largestDifference(halfRec709, halfLog), 0.01f);

    struct Step {
        const char* what;
        const char* param;
        const char* value;
        int inferences;
        const std::vector<float>* mask;  // null: the mask view is off
    };
    const Step steps[] = {
        {"Rec. 709 again", "Input Colorspace", "Rec. 709", 1, &halfRec709},
        {"Sensitivity", "Sensitivity", "20", 0, &halfRec709},
        {"Warmth", "Warmth", "80", 0, &halfRec709},
        {"mask view off", "Show Mask", "off", 0, nullptr},
        {"mask view on", "Show Mask", "on", 0, &halfRec709},
        {"Full-length: the same downscale factor", "Portrait Scale", "Full-length", 0, &halfRec709},
        {"Close-up: another downscale factor", "Portrait Scale", "Close-up", 1, &closeUpRec709},
        {"back to Half-length", "Portrait Scale", "Half-length", 1, &halfRec709},
        {"Log", "Input Colorspace", "Log", 1, &halfLog},
        {"Log, Warmth", "Warmth", "10", 0, &halfLog},
        {"back to Rec. 709", "Input Colorspace", "Rec. 709", 1, &halfRec709},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        s->setParam(step.param, step.value);
        const Rendered r = render(*s, frame);
        EXPECT_EQ(r.err, PF_Err_NONE);
        EXPECT_EQ(r.inferences, step.inferences);
        if (step.mask) {
            EXPECT_EQ(largestDifference(maskOf(r), *step.mask), 0.0f);
        }
    }
}

// At 14400 x 8 the Close-up factor (9) is larger than the frame is high, so
// its inference fails; Half-length (4) works. After frame A's mask, frame B
// fails: B comes back unchanged, and a later render of B must not take A's
// mask, whatever the parameters are by then.
TEST(EffectThroughHost, FailedInferenceLeavesNoMaskForAnotherFrame) {
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    auto s = readySession();
    s->setParam("Show Mask", "on");
    // Skin across the strip with darker and brighter spots, differently placed.
    portrait_test::Scene sceneA{{7200, 4, 5000}, {3000, 4, 40}, {9000, 4, 40}};
    portrait_test::Scene sceneB{{7200, 4, 5000}, {5000, 4, 60}, {11000, 4, 30}};
    const FloatFrame a(sceneA, 14400, 8), b(sceneB, 14400, 8);

    s->setParam("Portrait Scale", "Half-length");
    const std::vector<float> maskB = maskOf(render(*s, b));
    const std::vector<float> maskA = maskOf(render(*s, a));
    ASSERT_GT(largestDifference(maskA, maskB), 0.01f);

    struct Step {
        const char* what;
        const FloatFrame* frame;
        const char* scale;
        int inferences;
        const std::vector<float>* expected;  // the mask shown, or the frame itself
    };
    const Step steps[] = {
        {"A", &a, "Half-length", 0, &maskA},
        {"B fails", &b, "Close-up", 1, &b.rgb},
        {"B again fails again", &b, "Close-up", 1, &b.rgb},
        {"B at a factor that works gets its own mask", &b, "Half-length", 1, &maskB},
        {"B once more keeps it", &b, "Half-length", 0, &maskB},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        s->setParam("Portrait Scale", step.scale);
        const Rendered r = render(*s, *step.frame);
        EXPECT_EQ(r.err, PF_Err_NONE);
        EXPECT_EQ(r.inferences, step.inferences);
        if (step.expected == &step.frame->rgb) {
            EXPECT_TRUE(sameBits(r.rgb, *step.expected)) << "the frame comes back unchanged";
        } else {
            EXPECT_EQ(largestDifference(maskOf(r), *step.expected), 0.0f);
        }
    }
}

// One bad value at the pixel where the mask is strongest, in either colour
// space. The network is given 0 for a value that is not finite, or that the
// Log curve takes out of the finite range, so such a value gives the mask a
// black pixel gives, and moves it no more than a finite value does. The output
// pixel that was NaN stays NaN, every other output value is finite, and the
// same frame again runs no inference.
TEST(EffectThroughHost, OneBadPixelStaysOneBadPixel) {
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    auto s = readySession();
    s->setParam("Portrait Scale", "Half-length");
    s->setParam("Sensitivity", "100");
    const FloatFrame clean(portrait_test::smallPortrait(), 640, 480);

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float value;
        bool blackInRec709, blackInLog;  // the network is given 0
    };
    const Case cases[] = {
        {"black", 0.0f, true, true},
        {"NaN", nan, true, true},
        {"+Inf", inf, true, true},
        {"1e19", 1e19f, false, true},
        {"largest float", std::numeric_limits<float>::max(), false, true},
        {"1e6", 1e6f, false, false},
        {"-0.5", -0.5f, false, false},
    };
    for (const char* colorspace : {"Rec. 709", "Log"}) {
        SCOPED_TRACE(colorspace);
        const bool log = std::strcmp(colorspace, "Log") == 0;
        s->setParam("Input Colorspace", colorspace);
        s->setParam("Show Mask", "on");
        const std::vector<float> cleanMask = maskOf(render(*s, clean));
        const std::size_t strongest = std::max_element(cleanMask.begin(), cleanMask.end()) - cleanMask.begin();
        ASSERT_GT(cleanMask[strongest], 0.05f);

        std::vector<float> blackMask;
        float badChange = 0.0f, finiteChange = 0.0f;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            FloatFrame frame = clean;
            std::fill_n(frame.pixel(strongest), 3, c.value);

            s->setParam("Show Mask", "on");
            const Rendered shown = render(*s, frame);
            EXPECT_EQ(shown.inferences, 1);
            const std::vector<float> mask = maskOf(shown);
            const float change = largestDifference(mask, cleanMask);
            if (c.value == 0.0f) {
                blackMask = mask;
                finiteChange = std::max(finiteChange, change);
            } else if (log ? c.blackInLog : c.blackInRec709) {
                EXPECT_TRUE(sameBits(mask, blackMask)) << "the network sees 0";
                badChange = std::max(badChange, change);
            } else {
                finiteChange = std::max(finiteChange, change);
            }

            s->setParam("Show Mask", "off");
            const Rendered blended = render(*s, frame);
            EXPECT_EQ(blended.inferences, 0) << "the same frame again is unchanged";
            for (std::size_t i = 0; i < blended.rgb.size(); ++i) {
                if (i / 3 == strongest && std::isnan(c.value)) {
                    EXPECT_TRUE(std::isnan(blended.rgb[i])) << "channel " << i % 3;
                    continue;
                }
                // The bad pixel itself may blend beyond the range.
                if (i / 3 == strongest && !(std::fabs(c.value) <= 1.0f)) continue;
                ASSERT_TRUE(std::isfinite(blended.rgb[i])) << "value " << i << " of pixel " << i / 3;
            }
        }
        EXPECT_LE(badChange, finiteChange);
    }
}

// Where the mask is 0 the blend gives the pixel back as it went in, however
// large: darkening by 0 must not multiply an overflowed square by 0.
TEST(EffectThroughHost, HugeValuesWithAZeroMaskComeBackUnchanged) {
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    auto s = readySession();
    s->setParam("Sensitivity", "100");
    s->setParam("Warmth", "100");
    struct Case {
        const char* what;
        float value;
    };
    for (const Case& c : {Case{"1e30", 1e30f}, Case{"largest float", std::numeric_limits<float>::max()},
                          Case{"2e19, square just beyond the range", 2e19f}}) {
        SCOPED_TRACE(c.what);
        FloatFrame frame(faceIn(64, 48, 0), 64, 48);
        std::fill(frame.rgb.begin(), frame.rgb.end(), c.value);
        s->setParam("Show Mask", "on");
        const std::vector<float> mask = maskOf(render(*s, frame));
        ASSERT_TRUE(std::all_of(mask.begin(), mask.end(), [](float m) { return m == 0.0f; }));
        s->setParam("Show Mask", "off");
        const Rendered r = render(*s, frame);
        EXPECT_EQ(r.err, PF_Err_NONE);
        EXPECT_TRUE(sameBits(r.rgb, frame.rgb));
    }
}

}  // namespace

// The bundle's update check runs on a detached thread that may outlive the
// tests: leave without tearing down the statics it uses.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    qvhost::exitHostProcess(rc);
}
