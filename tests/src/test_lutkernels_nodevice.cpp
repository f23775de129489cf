// The LUT kernels on a machine without OpenCL: the processor reports why and
// falls back to its CPU path; the Metal stand-in finds no device.
#include <gtest/gtest.h>

#include <vector>

#include "OpenCLKernelLUT.h"
#include "lut_reference.h"
#include "metal_device.h"
#include "shaders/MetalKernel.h"

namespace {

TEST(LutWithoutOpenCL, InitReportsTheMissingPlatformAndClearsOk) {
    OpenCLProcessorLUT processor;
    const std::string text = processor.InitOpenCL();
    // The ICD loader answers either with no platforms or with its own code.
    EXPECT_TRUE(text == "No OpenCL platforms found" || text == "CL_PLATFORM_NOT_FOUND_KHR") << text;
    EXPECT_FALSE(processor.ok);
    EXPECT_EQ(processor.context, nullptr);
}

TEST(LutWithoutOpenCL, FloatPixelsTakeTheCpuPath) {
    OpenCLProcessorLUT processor;
    constexpr int n = 4;
    const auto grid = lutref::twistedGrid(n);
    std::vector<float> src = {0.1f, 0.5f, 0.9f, 0.3f, 1.0f, 0.0f, 0.25f, 0.8f};
    std::vector<float> dst(src.size(), -1.0f);
    EXPECT_EQ(processor.RunOpenCLPlugin(2, 1, src.data(), dst.data(), false, grid.data(), n, 1.0f, 0.0f, 1.0f, 16, 4,
                                        16, 4),
              "");
    EXPECT_FALSE(processor.ok);
    for (int i = 0; i < 2; ++i) {
        const auto want = lutref::lookup(grid, n, {src[i * 4], src[i * 4 + 1], src[i * 4 + 2]});
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(dst[i * 4 + k], want[k], 1e-6);
        EXPECT_EQ(dst[i * 4 + 3], 1.0f);
    }
    // 8-bit pixels have no CPU path: it says so and writes nothing.
    std::vector<unsigned char> bytes(8, 9), out(8, 0);
    EXPECT_EQ(processor.RunOpenCLPlugin(2, 1, bytes.data(), out.data(), false, grid.data(), n, 1.0f, 0.0f, 1.0f, 4, 4,
                                        4, 4),
              "The CPU path cannot write 4 x 8-bit pixels from 4 x 8-bit pixels");
    EXPECT_EQ(out, std::vector<unsigned char>(8, 0));
}

TEST(LutWithoutOpenCL, MetalHasNoDevice) {
    EXPECT_EQ(qv::mtl::createSystemDefaultDevice(), nullptr);
    std::vector<float> lut(4, 1.0f);
    EXPECT_EQ(RunMetalKernel(nullptr, nullptr, lut.data(), 1, 1, nullptr, nullptr, 1, 1.0f, 0.0f, 1.0f, 4, false, true),
              "Metal is not supported on this device");
}

}  // namespace
