#pragma once
// Stand-in for the Metal, MetalKit and QuartzCore pieces the window host
// uses, over OpenGL 3.3 (core profile) through GLFW:
// - the device is the process-wide GL share group (a hidden context that
//   every window's context shares textures with);
// - textures are GL textures with a reference count of their own; their
//   ImGui identifier is the GL texture name;
// - a command buffer runs its GL work as it is encoded; commit flushes it,
//   swaps the presented drawables and then runs the completion handlers
//   (GL has copied all client memory by then);
// - the Metal view's drawable is its window's default framebuffer, and its
//   frame timer is a run-loop timer of the application.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit.h"

namespace metal {

enum class PixelFormat : unsigned { Invalid = 0, RGBA8Unorm = 70, BGRA8Unorm = 80 };
enum : unsigned { TextureUsageShaderRead = 1 };
enum class StorageMode { Shared = 0, Managed = 1, Private = 2 };
enum class LoadAction { DontCare = 0, Load = 1, Clear = 2 };
enum class StoreAction { DontCare = 0, Store = 1 };

struct TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
    int width = 1, height = 1;
    bool mipmapped = false;
    unsigned usage = TextureUsageShaderRead;
    StorageMode storageMode = StorageMode::Managed;
    static TextureDescriptor texture2D(PixelFormat format, int width, int height, bool mipmapped);
};

class Texture {
public:
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    void retain();
    void release();  // frees the GL texture with the last reference
    int retainCount() const { return refs_; }

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat pixelFormat() const { return format_; }
    unsigned usage() const { return usage_; }
    StorageMode storageMode() const { return storage_; }
    unsigned glName() const { return name_; }
    GLFWwindow* framebufferOf() const { return framebufferOf_; }

    // Uploads rows of bytesPerRow bytes into level's region.
    void replaceRegion(int x, int y, int width, int height, int level, const void* bytes, int bytesPerRow);

    // ImGui draws GL textures by name.
    void* imguiTextureId() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name_)); }
    static Texture* fromImguiTextureId(void* id);
    static std::size_t liveCount();

private:
    friend class Device;
    friend class Drawable;
    Texture() = default;
    ~Texture() = default;

    unsigned name_ = 0;
    int width_ = 0, height_ = 0;
    PixelFormat format_ = PixelFormat::Invalid;
    unsigned usage_ = 0;
    StorageMode storage_ = StorageMode::Managed;
    GLFWwindow* framebufferOf_ = nullptr;
    int refs_ = 1;
};

class CommandQueue;

class Device {
public:
    // The system default device; null when no GL 3.3 context can be made.
    static Device* systemDefault();
    const std::string& name() const { return name_; }
    GLFWwindow* context() const { return context_; }
    std::shared_ptr<CommandQueue> newCommandQueue();
    // A texture with one reference for the caller; null on failure.
    Texture* newTexture(const TextureDescriptor& descriptor);

private:
    Device() = default;
    GLFWwindow* context_ = nullptr;
    std::string name_;
};

inline Device* CreateSystemDefaultDevice() { return Device::systemDefault(); }

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

struct RenderPassColorAttachment {
    Texture* texture = nullptr;
    ClearColor clearColor;
    LoadAction loadAction = LoadAction::DontCare;
    StoreAction storeAction = StoreAction::Store;
};

struct RenderPassDescriptor {
    RenderPassColorAttachment colorAttachments[1];
};

class Drawable {
public:
    Drawable(GLFWwindow* window, int width, int height);
    ~Drawable();
    Texture* texture() const { return texture_; }
    void present();  // swaps the window's buffers
private:
    Texture* texture_;
};

class RenderCommandEncoder {
public:
    explicit RenderCommandEncoder(const RenderPassDescriptor& descriptor);
    void pushDebugGroup(const std::string& label);
    void popDebugGroup();
    void endEncoding();
    const std::vector<std::string>& debugGroups() const { return groups_; }
    bool ended() const { return ended_; }

private:
    std::vector<std::string> groups_;
    bool ended_ = false;
};

class CommandBuffer {
public:
    enum class Status { NotEnqueued, Committed, Completed };
    using Handler = std::function<void(CommandBuffer&)>;
    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& descriptor);
    void addCompletedHandler(Handler handler);
    void presentDrawable(std::shared_ptr<Drawable> drawable);
    void commit();
    Status status() const { return status_; }

private:
    std::vector<Handler> handlers_;
    std::vector<std::shared_ptr<Drawable>> presented_;
    Status status_ = Status::NotEnqueued;
};

class CommandQueue {
public:
    explicit CommandQueue(Device* device) : device_(device) {}
    std::shared_ptr<CommandBuffer> commandBuffer() { return std::make_shared<CommandBuffer>(); }
    Device* device() const { return device_; }

private:
    Device* device_;
};

// CAMetalLayer: how a view's surface is made up. The colour space travels
// with the layer; GL on X11 has no per-surface colour matching, so it does
// not change the pixels.
class MetalLayer : public appkit::Layer {
public:
    PixelFormat pixelFormat = PixelFormat::BGRA8Unorm;
    Device* device = nullptr;
    std::shared_ptr<appkit::ColorSpace> colorspace;
    appkit::Size drawableSize;
    // The next drawable of the view this layer backs; null when it has no
    // window or no drawable area.
    std::shared_ptr<Drawable> nextDrawable() const;

private:
    friend class MTKView;
    appkit::View* hostView_ = nullptr;
};

class MTKView;

class MTKViewDelegate {
public:
    virtual ~MTKViewDelegate() = default;
    virtual void drawInMTKView(MTKView& view) = 0;
    virtual void drawableSizeWillChange(MTKView& view, appkit::Size size) = 0;
};

class MTKView : public appkit::View {
public:
    MTKView();
    ~MTKView() override;

    Device* device() const { return device_; }
    void setDevice(Device* device);
    MTKViewDelegate* delegate() const { return delegate_; }
    void setDelegate(MTKViewDelegate* delegate) { delegate_ = delegate; }
    std::shared_ptr<MetalLayer> metalLayer() const { return ownLayer_; }

    int preferredFramesPerSecond = 60;
    bool paused = false;

    // Null while the view has no drawable area (no window, zero size).
    std::shared_ptr<RenderPassDescriptor> currentRenderPassDescriptor();
    std::shared_ptr<Drawable> currentDrawable();

    // One frame: asks the delegate to draw.
    void draw();

    void setFrame(appkit::Rect frame) override;
    void viewDidMoveToWindow() override;

private:
    void stopTimer();

    Device* device_ = nullptr;
    MTKViewDelegate* delegate_ = nullptr;
    std::shared_ptr<MetalLayer> ownLayer_;
    std::shared_ptr<Drawable> drawable_;
    std::shared_ptr<RenderPassDescriptor> descriptor_;
    appkit::Application::TimerId timer_ = 0;
};

// Makes a context of the device's share group current for the scope when
// the current one is not ours (or there is none); GL calls need one.
class ShareGroupScope {
public:
    ShareGroupScope();
    ~ShareGroupScope();
    ShareGroupScope(const ShareGroupScope&) = delete;
    ShareGroupScope& operator=(const ShareGroupScope&) = delete;
    bool ready() const;

private:
    GLFWwindow* previous_;
    bool switched_ = false;
};

// Stand-in for the global dispatch queue of default priority: blocks run in
// order on a worker thread of their own.
void dispatchGlobalAsync(std::function<void()> block);

}  // namespace metal
