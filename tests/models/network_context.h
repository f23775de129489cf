#pragma once
// A test fixture holding an inference context with the embedded network
// loaded, under a temporary root (the context's settings, the model copy).
#include <gtest/gtest.h>

#include <vector>

#include "Synapsor.h"
#include "capture_stdout.h"
#include "embedded_model.h"
#include "temp_root.h"

namespace portrait_test {

template <typename Base = testing::Test>
class NetworkContext : public Base {
protected:
    void SetUp() override {
        const std::vector<char> plain = qv::models::unscrambledModel();
        context = createContext(0, "segmentationVelmora");
        ASSERT_NE(context, nullptr);
        bool ok = false;
        qv::test::captureStdout(
            [&] { ok = loadModelEx(context, plain.data(), static_cast<unsigned>(plain.size()), "", "", 1, 1); });
        ASSERT_TRUE(ok);
    }
    void TearDown() override {
        qv::test::captureStdout([&] {
            deallocateImage(context);
            deleteContext(context);
        });
    }

    // The mask of an interleaved RGB frame as the effect computes it (tile
    // 1152, step 896, no downscale); empty when the inference fails.
    std::vector<float> tiledMask(const std::vector<float>& frame, int width, int height) {
        const float* out = nullptr;
        qv::test::captureStdout([&] {
            out = predictByTilesFloat(context, frame.data(), width, height, 3, 1152, 896, 1, nullptr, nullptr);
        });
        if (!out) return {};
        return std::vector<float>(out, out + static_cast<std::size_t>(width) * height);
    }

    qv::test::TempRoot root;
    void* context = nullptr;
};

}  // namespace portrait_test
