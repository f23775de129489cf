/*
 * Implements the Metal-named ImGui renderer interface by running Dear ImGui's OpenGL 3 back end
 * inside a share-group scope, with one BackendData per ImGui context in a process-wide map. Init
 * needs a current context and creates that context's MetalContext; later calls act only when the
 * current context has one, and Shutdown erases it. RenderDrawData copies each frame's vertices and
 * indices into buffers from the context's cache and gives them back when the command buffer
 * completes. Textures made from float pixels keep an extra reference in the context's list until
 * released or until the MetalContext is destroyed.
 */
#include "imgui_impl_metal.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>

#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "imgui_backend_data.h"
#include "main_queue.h"

namespace {

struct BackendData {
    std::shared_ptr<MetalContext> context;
};

PerImGuiContext<BackendData>& backends() {
    // A function-local static, so the map exists on first use whatever the order of static
    // initialisation.
    static PerImGuiContext<BackendData> all;
    return all;
}

BackendData* currentBackend() { return backends().current(); }

}  // namespace

MetalContext::~MetalContext() {
    // Drops only the extra reference taken when each listed texture was made; references held by
    // callers remain.
    for (metal::Texture* t : bufferTextures) t->release();
}

MetalBufferCache::MetalBufferCache() : lastPurge_(glfwGetTime()) {}

std::shared_ptr<MetalBuffer> MetalBufferCache::dequeueReusableBufferOfLength(std::size_t length) {
    const double now = glfwGetTime();
    std::lock_guard<std::mutex> lock(mutex_);
    // Purges at most once a second, dropping buffers last reused at or before the previous purge:
    // with purges at 10.0 and then 11.2, a buffer last reused at 9.9 goes and one reused at 10.5
    // stays.
    if (now - lastPurge_ > 1.0) {
        const double cutoff = lastPurge_;
        std::erase_if(buffers_, [cutoff](const auto& b) { return b->lastReuseTime <= cutoff; });
        lastPurge_ = now;
    }
    auto best = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        // A larger buffer is handed out whole, so bytes.size() may exceed length; callers write
        // only the first length bytes.
        if ((*it)->bytes.size() >= length && (best == buffers_.end() || (*best)->lastReuseTime > (*it)->lastReuseTime)) {
            best = it;
        }
    }
    if (best != buffers_.end()) {
        auto buffer = *best;
        // Taken out of the list, the buffer belongs to one frame until enqueueReusableBuffers puts
        // it back.
        buffers_.erase(best);
        buffer->lastReuseTime = now;
        return buffer;
    }
    // No buffer fits: a new one of exactly length bytes, which joins the cache only when it is
    // returned.
    auto buffer = std::make_shared<MetalBuffer>();
    buffer->bytes.resize(length);
    buffer->lastReuseTime = now;
    return buffer;
}

void MetalBufferCache::enqueueReusableBuffers(std::shared_ptr<MetalBuffer> vertices, std::shared_ptr<MetalBuffer> indices) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_.push_back(std::move(vertices));
    buffers_.push_back(std::move(indices));
}

std::size_t MetalBufferCache::cachedBufferCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
}

std::shared_ptr<MetalContext> ImGui_ImplMetal_SharedContext() {
    BackendData* bd = currentBackend();
    return bd ? bd->context : nullptr;
}

bool ImGui_ImplMetal_Init(metal::Device* device) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    // A second Init for the same context fails instead of replacing its state; a null device fails
    // too, although the device is not passed on.
    if (!ctx || !device || backends().has(ctx)) return false;
    metal::ShareGroupScope scope;
    // If the scope is not ready or the GL back end fails, no BackendData is stored, so every later
    // call for this context does nothing.
    if (!scope.ready() || !ImGui_ImplOpenGL3_Init("#version 330 core")) return false;
    ImGui::GetIO().BackendRendererName = "imgui_impl_metal (OpenGL 3)";
    BackendData bd;
    bd.context = std::make_shared<MetalContext>();
    backends().set(ctx, std::move(bd));
    return true;
}

void ImGui_ImplMetal_Shutdown() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx || !backends().has(ctx)) return;
    {
        metal::ShareGroupScope scope;
        ImGui_ImplOpenGL3_Shutdown();
    }
    // After the erase, the listed textures lose their extra reference only when the last holder of
    // the MetalContext lets go of it.
    backends().erase(ctx);  // pending frames keep only the buffer cache
}

bool ImGui_ImplMetal_CreateDeviceObjects(metal::Device*) {
    if (!currentBackend()) return false;
    metal::ShareGroupScope scope;
    return ImGui_ImplOpenGL3_CreateDeviceObjects();
}

void ImGui_ImplMetal_DestroyDeviceObjects() {
    if (!currentBackend()) return;
    metal::ShareGroupScope scope;
    ImGui_ImplOpenGL3_DestroyDeviceObjects();
}

bool ImGui_ImplMetal_CreateFontsTexture(metal::Device* device) {
    // The GL back end makes its shaders and the font texture together.
    return ImGui_ImplMetal_CreateDeviceObjects(device);
}

void ImGui_ImplMetal_DestroyFontsTexture() {
    if (!currentBackend()) return;
    metal::ShareGroupScope scope;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
}

void ImGui_ImplMetal_NewFrame(const metal::RenderPassDescriptor&) {
    // The GL back end needs no copy of the descriptor, so none is left behind.
    if (!currentBackend()) return;
    ImGui_ImplOpenGL3_NewFrame();
}

void ImGui_ImplMetal_RenderDrawData(ImDrawData* drawData, metal::CommandBuffer& commandBuffer,
                                    metal::RenderCommandEncoder&, bool recycleOnGlobalQueue) {
    BackendData* bd = currentBackend();
    // With nothing to draw or no back end, no buffers are taken from the cache and no completion
    // handler is added.
    if (!bd || !drawData || drawData->CmdListsCount == 0) return;
    const float fbWidth = drawData->DisplaySize.x * drawData->FramebufferScale.x;
    const float fbHeight = drawData->DisplaySize.y * drawData->FramebufferScale.y;
    // A zero-sized display gives a framebuffer of 0 in one direction, and the frame is skipped
    // before any buffer is taken.
    if (fbWidth <= 0 || fbHeight <= 0) return;

    // The totals over all lists size the two buffers: three lists of 100 vertices need 300 *
    // sizeof(ImDrawVert) bytes, and each list is copied at the running offset.
    const std::size_t vertexBytes = std::size_t(drawData->TotalVtxCount) * sizeof(ImDrawVert);
    const std::size_t indexBytes = std::size_t(drawData->TotalIdxCount) * sizeof(ImDrawIdx);
    std::shared_ptr<MetalBufferCache> cache = bd->context->bufferCache;
    auto vertexBuffer = cache->dequeueReusableBufferOfLength(vertexBytes);
    auto indexBuffer = cache->dequeueReusableBufferOfLength(indexBytes);

    // Copy the frame into the cached buffers and let the GL back end stream
    // from them: each list's vectors point into the buffers while it draws.
    struct Saved {
        ImDrawVert* vtx;
        ImDrawIdx* idx;
    };
    // The lists' own Data pointers, put back after drawing so that ImGui keeps owning its vectors
    // and never frees the cache's bytes.
    std::vector<Saved> saved(drawData->CmdListsCount);
    std::size_t vOffset = 0, iOffset = 0;
    for (int n = 0; n < drawData->CmdListsCount; ++n) {
        ImDrawList* list = drawData->CmdLists[n];
        const std::size_t vb = std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
        const std::size_t ib = std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
        if (vb) std::memcpy(vertexBuffer->bytes.data() + vOffset, list->VtxBuffer.Data, vb);
        if (ib) std::memcpy(indexBuffer->bytes.data() + iOffset, list->IdxBuffer.Data, ib);
        saved[n] = {list->VtxBuffer.Data, list->IdxBuffer.Data};
        list->VtxBuffer.Data = reinterpret_cast<ImDrawVert*>(vertexBuffer->bytes.data() + vOffset);
        list->IdxBuffer.Data = reinterpret_cast<ImDrawIdx*>(indexBuffer->bytes.data() + iOffset);
        vOffset += vb;
        iOffset += ib;
    }
    // The GL back end reads each list through the swapped pointers; Size and Capacity are left as
    // they were.
    ImGui_ImplOpenGL3_RenderDrawData(drawData);
    for (int n = 0; n < drawData->CmdListsCount; ++n) {
        drawData->CmdLists[n]->VtxBuffer.Data = saved[n].vtx;
        drawData->CmdLists[n]->IdxBuffer.Data = saved[n].idx;
    }

    // The buffers return to the cache only once the command buffer has completed, and the captured
    // shared_ptrs keep the cache alive even after Shutdown.
    commandBuffer.addCompletedHandler([cache, vertexBuffer, indexBuffer, recycleOnGlobalQueue](metal::CommandBuffer&) {
        auto recycle = [cache, vertexBuffer, indexBuffer] { cache->enqueueReusableBuffers(vertexBuffer, indexBuffer); };
        if (recycleOnGlobalQueue) {
            metal::dispatchGlobalAsync(std::move(recycle));
        } else {
            qv::mainqueue::post(std::move(recycle));
        }
    });
}

void Metal_CreateTextureFromBytes(void* device, void** out, void* imageData, int width, int height) {
    assert(imageData != nullptr);
    *out = nullptr;
    auto* dev = static_cast<metal::Device*>(device);
    if (!dev || width <= 0 || height <= 0) return;
    // The product is checked in 64 bits before the int multiply: 30000 x 30000 x 4 is 3.6e9, above
    // INT_MAX, so no texture is made and *out stays null.
    if (static_cast<long long>(width) * 4 * height > INT_MAX) return;  // would overflow the 32-bit count
    const int n = width * 4 * height;
    // The caller must supply at least width * 4 * height floats.
    const float* image32 = static_cast<const float*>(imageData);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        assert(!std::isnan(image32[i]));
        const float v = std::fmin(std::fmax(image32[i], 0.0f), 1.0f);
        // Truncation, not rounding: 0.5 becomes 127, 1.0 becomes 255, and any negative value 0.
        bytes[i] = static_cast<unsigned char>(v * 255.0f);
    }
    metal::TextureDescriptor d = metal::TextureDescriptor::texture2D(metal::PixelFormat::RGBA8Unorm, width, height, false);
    d.usage = metal::TextureUsageShaderRead;
    d.storageMode = metal::StorageMode::Managed;
    metal::Texture* texture = dev->newTexture(d);
    if (!texture) return;
    // Rows are width * 4 bytes apart, matching the tightly packed copy above.
    texture->replaceRegion(0, 0, width, height, 0, bytes.data(), width * 4);
    // With no current back end the texture goes unlisted, and the caller's reference is the only
    // one.
    if (BackendData* bd = currentBackend()) {
        texture->retain();
        bd->context->bufferTextures.push_back(texture);
    }
    *out = texture->imguiTextureId();
}

// A listed texture loses both the list's reference and the caller's, an unlisted one only the
// caller's; the list searched is the current context's, so a texture listed under another context
// stays there.
void Metal_ReleaseTexture(void* textureId) {
    metal::Texture* texture = metal::Texture::fromImguiTextureId(textureId);
    if (!texture) return;
    if (BackendData* bd = currentBackend()) {
        auto& list = bd->context->bufferTextures;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == texture) {
                list.erase(it);
                texture->release();
                break;
            }
        }
    }
    texture->release();
}
