// The engine's changed-frame paths over a stand-in network: what the network
// is given, and that the output holds no stale pixel on any way out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <vector>

#include "PluginVideoEngine.h"
#include "VelmoraVideo.h"
#include "math_utils_blend.h"
#include "offline_services.h"
#include "paths.h"
#include "temp_root.h"

namespace {

// The stand-in network, installed as the loader's context: records its input
// and answers a mask derived from it, or nothing when told to fail.
struct FakeNetwork {
    std::vector<float> seen;
    std::vector<float> mask;
    bool fail = false;
    int calls = 0;
};

const float* fakePredict(void* context, const float* data, unsigned w, unsigned h, unsigned c, int, int, int,
                         SynapsorProgressFunc, void*) {
    FakeNetwork* network = static_cast<FakeNetwork*>(context);
    ++network->calls;
    if (network->fail) return nullptr;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    network->seen.assign(data, data + pixels * c);
    network->mask.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p) network->mask[p] = data[p * c] - 0.5f;
    return network->mask.data();
}

class EngineFramePaths : public ::testing::Test {
protected:
    void SetUp() override {
        qv::test::prepareOfflineEngine();
        engine = std::make_unique<VelmoraVideo>();
        engine->aiObject.loader->entries.predictByTilesFloat = &fakePredict;
        engine->aiObject.loader->context = &fake;
    }
    void TearDown() override {
        engine->aiObject.loader->context = nullptr;
        engine.reset();
    }

    // A frame of distinct values in 0 ... 1, with the output full of a value
    // no path produces, so a pixel left unwritten shows.
    std::vector<float> prepareFrame(int w, int h) {
        EXPECT_TRUE(engine->Prepair(w, h));
        const std::size_t values = static_cast<std::size_t>(w) * h * 3;
        std::vector<float> src(values);
        for (std::size_t i = 0; i < values; ++i) src[i] = static_cast<float>((i * 37) % 101) / 100.0f;
        std::memcpy(engine->srcImage.data, src.data(), values * sizeof(float));
        std::fill_n(engine->outputImage.data, values, -123.0f);
        return src;
    }

    qv::test::TempRoot root;
    FakeNetwork fake;
    std::unique_ptr<VelmoraVideo> engine;
};

// The large frame's mask (1.4 MB) is copied back, and its Log mapping made,
// in more than one block. A value that is not finite, or that the Log curve
// takes out of the finite range, reaches the network as 0 (in the last block
// of the large frame, too), and stays in the source.
TEST_F(EngineFramePaths, NetworkSeesTheSourceOrItsLogMappingAndItsMaskIsKept) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        int colorspace, w, h;
        float bad;   // placed at two values; 0.5 leaves the frame ordinary
        bool zeroed;  // the network is given 0 there
    };
    for (const Case& k : {Case{0, 7, 5, 0.5f, false}, Case{1, 7, 5, 0.5f, false}, Case{2, 7, 5, 0.5f, false},
                          Case{0, 700, 500, 0.5f, false}, Case{1, 700, 500, 0.5f, false},
                          Case{0, 7, 5, nan, true}, Case{1, 7, 5, nan, true}, Case{0, 700, 500, nan, true},
                          Case{0, 7, 5, inf, true}, Case{0, 7, 5, -inf, true}, Case{0, 7, 5, 1e19f, false},
                          Case{1, 7, 5, inf, true}, Case{1, 7, 5, -inf, true}, Case{1, 7, 5, largest, true},
                          Case{1, 7, 5, -largest, true}, Case{1, 7, 5, 1e19f, true}, Case{1, 700, 500, 1e19f, true},
                          Case{1, 7, 5, 1e6f, false}}) {
        SCOPED_TRACE(::testing::Message() << k.colorspace << " " << k.w << "x" << k.h << " " << k.bad);
        engine->inputColorspace = k.colorspace;
        std::vector<float> src = prepareFrame(k.w, k.h);
        const std::size_t badAt[] = {4, src.size() - 2};
        for (std::size_t i : badAt) src[i] = k.bad;
        std::memcpy(engine->srcImage.data, src.data(), src.size() * sizeof(float));
        engine->GetOutputImage(0, true);
        ASSERT_EQ(fake.seen.size(), src.size());
        for (std::size_t i = 0; i < src.size(); ++i) {
            if (k.zeroed && (i == badAt[0] || i == badAt[1])) {
                ASSERT_EQ(fake.seen[i], 0.0f) << i;
                continue;
            }
            ASSERT_TRUE(std::isfinite(fake.seen[i])) << i;
            ASSERT_EQ(fake.seen[i], k.colorspace == 1 ? LogToNetInput(src[i]) : src[i]) << i;
        }
        ASSERT_EQ(std::memcmp(engine->srcImage.data, src.data(), src.size() * sizeof(float)), 0) << "source kept";
        for (std::size_t p = 0; p < fake.mask.size(); ++p) ASSERT_EQ(engine->maskImage.data[p], fake.mask[p]) << p;
    }
}

TEST_F(EngineFramePaths, EveryOutputPixelIsWrittenOnEveryPath) {
    struct Case {
        const char* name;
        int w, h;
        int showMask;
        bool fail;
    };
    for (const Case& k : {Case{"blend", 7, 5, 0, false}, Case{"mask view", 7, 5, 1, false},
                          Case{"no inference, blend", 4, 9, 0, false}, Case{"no inference, mask view", 9, 4, 1, false},
                          Case{"network failure", 7, 5, 0, true}, Case{"network failure, mask view", 7, 5, 1, true},
                          Case{"mask view, large frame", 700, 500, 1, false}}) {
        SCOPED_TRACE(k.name);
        fake.fail = k.fail;
        fake.calls = 0;
        engine->showMask = k.showMask;
        engine->sensitivity = 60;
        engine->warmth = 30;
        const std::vector<float> src = prepareFrame(k.w, k.h);
        const float* out = engine->GetOutputImage(0, true)->data;
        EXPECT_EQ(fake.calls, k.w > 4 && k.h > 4 ? 1 : 0);
        const float* mask = engine->maskImage.data;
        const float amount = BlendStrength(60) / 100.0f, W = WarmthFactor(30);
        for (std::size_t p = 0; p < src.size() / 3; ++p)
            for (int c = 0; c < 3; ++c) {
                const float b = src[p * 3 + c];
                const float s = (amount + amount) * mask[p];
                float expected = k.fail             ? b
                                 : k.showMask > 0   ? mask[p] * 0.5f + 0.5f
                                 : c == 0           ? SoftLight(W * s, b)
                                 : c == 1           ? SoftLight(s, b)
                                                    : SoftLight(s / W, b);
                ASSERT_EQ(out[p * 3 + c], expected) << "pixel " << p << " channel " << c;
            }
    }
}

}  // namespace
