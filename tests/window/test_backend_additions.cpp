// The renderer back end's additions over GL: textures from float pixels,
// their listing in the shared context, and the queue the frame's buffers
// return on.
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "imgui_impl_metal.h"
#include "main_queue.h"
#include "window_test_support.h"

namespace {

// Reads level 0 of the texture back as RGBA bytes through GL. The share-group scope makes the
// texture name valid in the current context, and the buffer holds width x height x 4 bytes.
std::vector<unsigned char> readTexture(void* id, int width, int height) {
    metal::ShareGroupScope scope;
    std::vector<unsigned char> bytes(std::size_t(width) * height * 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
    // Pack alignment 1 keeps the rows tightly packed, matching the buffer size computed above for
    // any width.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return bytes;
}

// True only when the back end's shared context exists and its bufferTextures list holds the
// texture behind this ImGui id.
bool listed(void* id) {
    auto shared = ImGui_ImplMetal_SharedContext();
    if (!shared) return false;
    metal::Texture* t = metal::Texture::fromImguiTextureId(id);
    return std::find(shared->bufferTextures.begin(), shared->bufferTextures.end(), t) != shared->bufferTextures.end();
}

class BackendAdditions : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_DISPLAY();
        device_ = metal::Device::systemDefault();
        ASSERT_NE(device_, nullptr);
        // The number of live textures at the start; tests check that the count comes back here, so
        // a leaked texture shows up.
        baseline_ = metal::Texture::liveCount();
    }
    void TearDown() override {
        if (ctx_) {
            ImGui_ImplMetal_Shutdown();
            ImGui::DestroyContext(ctx_);
        }
        // Runs any tasks still queued for the main queue, so none carries over into the next test.
        qv::mainqueue::drain();
    }
    // An ImGui context with an initialised back end.
    void startBackend() {
        ctx_ = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ASSERT_TRUE(ImGui_ImplMetal_Init(device_));
    }

    metal::Device* device_ = nullptr;
    ImGuiContext* ctx_ = nullptr;
    std::size_t baseline_ = 0;
};

TEST_F(BackendAdditions, FloatPixelsBecomeClampedTruncatedBytes) {
    struct Case {
        std::array<float, 4> in;
        std::array<unsigned char, 4> out;
    };
    // Each channel is clamped to 0..1, multiplied by 255 and truncated. So 0.5 gives 127.5, kept
    // as 127; -0.25 gives 0; 1.5 gives 255; 0.999 gives 254.7, kept as 254; 0.003921 gives 0.9999,
    // kept as 0; 0.25 gives 63; 0.75 gives 191; the infinities clamp to 255 and 0.
    const Case cases[] = {
        {{1.5f, 0.5f, -0.25f, 1.0f}, {255, 127, 0, 255}},
        {{0.999f, 0.0f, 1e-7f, 0.003921f}, {254, 0, 0, 0}},
        {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.25f, 0.75f}, {255, 0, 63, 191}},
    };
    for (const Case& c : cases) {
        void* id = nullptr;
        Metal_CreateTextureFromBytes(device_, &id, const_cast<float*>(c.in.data()), 1, 1);
        ASSERT_NE(id, nullptr);
        const auto bytes = readTexture(id, 1, 1);
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), std::vector<unsigned char>(c.out.begin(), c.out.end()));
        Metal_ReleaseTexture(id);
    }

    // Rows top first, width x 4 values each.
    std::vector<float> image(3 * 2 * 4, 0.0f);
    image[0] = 1.0f;                 // top left red
    // Row 1, column 2, channel 2: (1 x 3 + 2) x 4 + 2 = 22.
    image[(1 * 3 + 2) * 4 + 2] = 1;  // bottom right blue
    void* id = nullptr;
    Metal_CreateTextureFromBytes(device_, &id, image.data(), 3, 2);
    ASSERT_NE(id, nullptr);
    metal::Texture* t = metal::Texture::fromImguiTextureId(id);
    EXPECT_EQ(t->width(), 3);
    EXPECT_EQ(t->height(), 2);
    EXPECT_EQ(t->pixelFormat(), metal::PixelFormat::RGBA8Unorm);
    EXPECT_EQ(t->usage(), unsigned(metal::TextureUsageShaderRead));
    EXPECT_EQ(t->storageMode(), metal::StorageMode::Managed);
    const auto bytes = readTexture(id, 3, 2);
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[(1 * 3 + 2) * 4 + 2], 255);
    // Alpha is 0 everywhere, so the two set channels are the only 255s among the 24 bytes.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 255), 2);
    Metal_ReleaseTexture(id);
    EXPECT_EQ(metal::Texture::liveCount(), baseline_);
}

TEST_F(BackendAdditions, ZeroSizeMakesNoTexture) {
    for (auto [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{0, 0}, std::pair{-1, 4}}) {
        float pixel[4] = {};
        // A non-null start value shows that the call writes null back rather than leaving id
        // alone.
        void* id = reinterpret_cast<void*>(1);
        Metal_CreateTextureFromBytes(device_, &id, pixel, w, h);
        EXPECT_EQ(id, nullptr);
    }
    EXPECT_EQ(metal::Texture::liveCount(), baseline_);
}

TEST_F(BackendAdditions, TextureWithoutImGuiContextIsNotListedAndReleaseFreesIt) {
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    float pixel[4] = {1, 1, 1, 1};
    void* id = nullptr;
    Metal_CreateTextureFromBytes(device_, &id, pixel, 1, 1);
    ASSERT_NE(id, nullptr);
    // With no ImGui context nothing lists the texture, so the caller's reference is the only one.
    EXPECT_EQ(metal::Texture::fromImguiTextureId(id)->retainCount(), 1);
    Metal_ReleaseTexture(id);
    EXPECT_EQ(metal::Texture::liveCount(), baseline_);
}

TEST_F(BackendAdditions, TextureIsListedWhileBackendRunsAndLeavesListOnRelease) {
    startBackend();
    float pixel[4] = {1, 1, 1, 1};
    void* id = nullptr;
    Metal_CreateTextureFromBytes(device_, &id, pixel, 1, 1);
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(listed(id));
    // The second reference belongs to the shared list; release takes the texture out of the list
    // as well as freeing it.
    EXPECT_EQ(metal::Texture::fromImguiTextureId(id)->retainCount(), 2);
    Metal_ReleaseTexture(id);
    EXPECT_FALSE(listed(id));
    EXPECT_EQ(metal::Texture::liveCount(), baseline_);

    // Listed, then the back end goes away: the caller's reference still frees it.
    Metal_CreateTextureFromBytes(device_, &id, pixel, 1, 1);
    ImGui_ImplMetal_Shutdown();
    EXPECT_EQ(ImGui_ImplMetal_SharedContext(), nullptr);
    // Shutting the back end down gave up the list's reference, leaving only the caller's.
    EXPECT_EQ(metal::Texture::fromImguiTextureId(id)->retainCount(), 1);
    Metal_ReleaseTexture(id);
    EXPECT_EQ(metal::Texture::liveCount(), baseline_);
}

TEST_F(BackendAdditions, BrokenPixelsAreCaughtByAssertions) {
    // Threadsafe style runs each death check in a freshly started copy of the test binary instead
    // of a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* id = nullptr;
    EXPECT_DEATH(Metal_CreateTextureFromBytes(device_, &id, nullptr, 1, 1), "imageData != nullptr");
    float nan[4] = {0, std::nanf(""), 0, 0};
    // The pattern is a regular expression, hence the escaped parentheses; the NaN sits in the
    // green channel.
    EXPECT_DEATH(Metal_CreateTextureFromBytes(device_, &id, nan, 1, 1), "!std::isnan\\(image32\\[i\\]\\)");
}

TEST_F(BackendAdditions, FrameBuffersReturnToCacheOnTheChosenQueue) {
    startBackend();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(200, 100);
    io.DeltaTime = 1.0f / 60;
    ASSERT_TRUE(ImGui_ImplMetal_CreateFontsTexture(device_));
    // Taken while the back end runs, since SharedContext is null after shutdown, and inspected
    // until the end.
    auto cache = ImGui_ImplMetal_SharedContext()->bufferCache;
    auto queue = device_->newCommandQueue();
    metal::ShareGroupScope scope;

    auto renderFrame = [&](bool globalQueue) {
        metal::RenderPassDescriptor descriptor;
        ImGui_ImplMetal_NewFrame(descriptor);
        ImGui::NewFrame();
        ImGui::Begin("frame");
        ImGui::TextUnformatted("some text");
        ImGui::End();
        ImGui::Render();
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer->renderCommandEncoder(descriptor);
        ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, globalQueue);
        encoder->endEncoding();
        commandBuffer->commit();
    };

    renderFrame(false);  // a new window shows from its second frame on
    qv::mainqueue::drain();
    ASSERT_EQ(cache->cachedBufferCount(), 0u);
    renderFrame(false);
    // With globalQueue false, the used buffers go back to the cache through a task on the main
    // queue. None are back until that queue is drained, and the drain runs exactly one task, which
    // returns both buffers.
    EXPECT_EQ(cache->cachedBufferCount(), 0u);  // waits for the main queue
    EXPECT_EQ(qv::mainqueue::drain(), 1u);
    EXPECT_EQ(cache->cachedBufferCount(), 2u);

    renderFrame(true);  // reuses the two cached buffers
    // With globalQueue true, nothing is queued on the main queue and the buffers return by
    // themselves. The loop below polls for up to 400 x 5 ms = 2 s.
    EXPECT_EQ(qv::mainqueue::pending(), 0u);
    for (int i = 0; i < 400 && cache->cachedBufferCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cache->cachedBufferCount(), 2u);

    // Without the back end nothing is drawn and nothing comes back.
    ImGui_ImplMetal_Shutdown();
    auto commandBuffer = queue->commandBuffer();
    metal::RenderPassDescriptor descriptor;
    auto encoder = commandBuffer->renderCommandEncoder(descriptor);
    // The last frame's draw data is still at hand, but with the back end shut down the call queues
    // no task and returns no buffers.
    ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, false);
    commandBuffer->commit();
    EXPECT_EQ(qv::mainqueue::pending(), 0u);
    EXPECT_EQ(cache->cachedBufferCount(), 2u);
}

}  // namespace
