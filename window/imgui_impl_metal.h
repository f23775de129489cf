#pragma once
// The ImGui renderer back end of the window host: the Metal back end's
// interface over Dear ImGui's OpenGL 3 back end, with this system's
// additions: textures from float RGBA pixels that stay listed in the shared
// context (bufferTextures), and the choice of queue on which a frame's
// vertex and index buffers return to the buffer cache.
#include <imgui.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "metal.h"

// A CPU-side buffer that a frame's vertices or indices are copied into; the
// GL back end streams them to the GPU from here.
struct MetalBuffer {
    std::vector<unsigned char> bytes;
    double lastReuseTime = 0;
};

// Vertex and index buffers reused across frames. Frames return theirs from
// their command buffer's completion, possibly after the back end has shut
// down, so the cache lives as long as anyone holds it.
class MetalBufferCache {
public:
    MetalBufferCache();
    // Reuses the least recently reused buffer of at least length bytes,
    // after dropping buffers unused for over a second.
    std::shared_ptr<MetalBuffer> dequeueReusableBufferOfLength(std::size_t length);
    void enqueueReusableBuffers(std::shared_ptr<MetalBuffer> vertices, std::shared_ptr<MetalBuffer> indices);
    std::size_t cachedBufferCount();

private:
    // One lock for recycling and dequeuing; the purge filters in place, so
    // the lock never changes hands.
    std::mutex mutex_;
    std::vector<std::shared_ptr<MetalBuffer>> buffers_;
    double lastPurge_ = 0;
};

// Shared state of the back end, on the main thread.
class MetalContext {
public:
    MetalContext() = default;
    ~MetalContext();  // drops the listed references
    MetalContext(const MetalContext&) = delete;
    MetalContext& operator=(const MetalContext&) = delete;

    // One reference to every texture made while the back end was up.
    std::vector<metal::Texture*> bufferTextures;
    std::shared_ptr<MetalBufferCache> bufferCache = std::make_shared<MetalBufferCache>();
};

bool ImGui_ImplMetal_Init(metal::Device* device);
void ImGui_ImplMetal_Shutdown();
void ImGui_ImplMetal_NewFrame(const metal::RenderPassDescriptor& descriptor);
// recycleOnGlobalQueue: true returns the frame's buffers to the cache on the
// global queue, false on the main queue.
void ImGui_ImplMetal_RenderDrawData(ImDrawData* drawData, metal::CommandBuffer& commandBuffer,
                                    metal::RenderCommandEncoder& encoder, bool recycleOnGlobalQueue);
bool ImGui_ImplMetal_CreateFontsTexture(metal::Device* device);
void ImGui_ImplMetal_DestroyFontsTexture();
bool ImGui_ImplMetal_CreateDeviceObjects(metal::Device* device);
void ImGui_ImplMetal_DestroyDeviceObjects();

// The shared context of the current ImGui context's back end; null when no
// ImGui context is current or its back end is not initialised.
std::shared_ptr<MetalContext> ImGui_ImplMetal_SharedContext();

// Makes an RGBA8 texture from width x height float RGBA pixels (top row
// first), each value clamped to 0..1 and scaled to 0..255 (truncated).
// *out receives the ImGui texture identifier, or null when the device could
// not make it. The caller owns one reference (Metal_ReleaseTexture).
void Metal_CreateTextureFromBytes(void* device, void** out, void* imageData, int width, int height);
void Metal_ReleaseTexture(void* texture);
