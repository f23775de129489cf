/*
 * Provides Metal-style textures, command buffers and a frame-driven view on top of OpenGL through
 * GLFW. Textures are recorded in a registry keyed by GL name, so ImGui identifiers map back to
 * objects. Any GL call made outside a window draw goes through ShareGroupScope, so a context that
 * shares objects is current. A frame runs in this order: MTKView's timer calls draw, the delegate
 * asks for the cached drawable and descriptor, a render encoder clears the window framebuffer at
 * construction, and commit flushes, swaps and runs the completion handlers. Background blocks go
 * to one worker thread in FIFO order.
 */
#include "metal.h"

#include <GLFW/glfw3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifndef GL_BGRA
// These are defined only when the included GL headers lack them.
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_DEBUG_SOURCE_APPLICATION
#define GL_DEBUG_SOURCE_APPLICATION 0x824A
#endif

namespace metal {
namespace {

// Maps GL texture names to their Texture. newTexture adds entries and the last release removes
// them. Drawable textures have name 0 and never enter the map.
std::unordered_map<unsigned, Texture*>& textureRegistry() {
    static std::unordered_map<unsigned, Texture*> registry;
    return registry;
}

using PushDebugGroup = void (*)(GLenum, GLuint, GLsizei, const char*);
using PopDebugGroup = void (*)();

}  // namespace

// A previous context counts as ours when it is the shared hidden context or belongs to a known
// window, since those share texture names. With no shared context nothing is switched, and ready()
// just reports whether some context was already current.
ShareGroupScope::ShareGroupScope() : previous_(glfwGetCurrentContext()) {
    GLFWwindow* shared = appkit::sharedContext();
    const bool ours = previous_ && (previous_ == shared || appkit::Window::fromGlfw(previous_));
    if (!ours && shared) {
        glfwMakeContextCurrent(shared);
        switched_ = true;
    }
}

// Restores the previous context, possibly null, only when the constructor switched away from it.
ShareGroupScope::~ShareGroupScope() {
    if (switched_) glfwMakeContextCurrent(previous_);
}

bool ShareGroupScope::ready() const { return glfwGetCurrentContext() != nullptr; }

TextureDescriptor TextureDescriptor::texture2D(PixelFormat format, int width, int height, bool mipmapped) {
    TextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapped = mipmapped;
    return d;
}

// ---- Textures ----

void Texture::retain() { ++refs_; }

// refs_ starts at 1. For example, newTexture gives 1, retain makes 2, and two releases reach 0 and
// delete. The registry entry is erased first so lookups stop even when no context is available to
// delete the GL texture.
void Texture::release() {
    if (--refs_ > 0) return;
    if (name_) {
        textureRegistry().erase(name_);
        ShareGroupScope scope;
        if (scope.ready()) glDeleteTextures(1, &name_);
    }
    delete this;
}

// The identifier is the GL name widened to a pointer. Unknown names and name 0 give null.
Texture* Texture::fromImguiTextureId(void* id) {
    auto it = textureRegistry().find(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(id)));
    return it == textureRegistry().end() ? nullptr : it->second;
}

std::size_t Texture::liveCount() { return textureRegistry().size(); }

// Both formats take 4 bytes per pixel, so a row must hold at least width*4 bytes. Width 100 needs
// bytesPerRow of 400 or more, and 512 yields a row length of 128 pixels. Alignment 1 makes the row
// length alone set the stride.
void Texture::replaceRegion(int x, int y, int width, int height, int level, const void* bytes, int bytesPerRow) {
    if (!name_ || !bytes || width <= 0 || height <= 0 || bytesPerRow < width * 4) return;
    ShareGroupScope scope;
    if (!scope.ready()) return;
    // The caller's binding and unpack state are saved here and restored afterwards, so surrounding
    // GL code sees no change.
    GLint previous = 0, rowLength = 0, alignment = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, bytesPerRow / 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, level, x, y, width, height, format_ == PixelFormat::BGRA8Unorm ? GL_BGRA : GL_RGBA,
                    GL_UNSIGNED_BYTE, bytes);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

// ---- Device ----

Device* Device::systemDefault() {
    // The lambda runs once, and a null result is cached too, so a failed first call is never
    // retried. glGetString needs a current context, so the shared one is made current briefly.
    static Device* device = []() -> Device* {
        GLFWwindow* context = appkit::sharedContext();
        if (!context) return nullptr;
        auto* d = new Device();  // lives as long as the process, like the GPU
        d->context_ = context;
        GLFWwindow* previous = glfwGetCurrentContext();
        glfwMakeContextCurrent(context);
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        d->name_ = renderer ? renderer : "OpenGL";
        glfwMakeContextCurrent(previous);
        return d;
    }();
    return device;
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() { return std::make_shared<CommandQueue>(this); }

// Mipmapped descriptors and other pixel formats give null.
Texture* Device::newTexture(const TextureDescriptor& d) {
    if (d.width <= 0 || d.height <= 0 || d.mipmapped ||
        (d.pixelFormat != PixelFormat::RGBA8Unorm && d.pixelFormat != PixelFormat::BGRA8Unorm)) {
        return nullptr;
    }
    ShareGroupScope scope;
    if (!scope.ready()) return nullptr;
    // Drains earlier errors so the check below only sees errors from this creation.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Storage is allocated without data. Both formats are stored as RGBA8, and BGRA is handled by
    // the client format in replaceRegion.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, d.width, d.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    if (glGetError() != GL_NO_ERROR || name == 0) {
        glDeleteTextures(1, &name);
        return nullptr;
    }
    auto* t = new Texture();
    t->name_ = name;
    t->width_ = d.width;
    t->height_ = d.height;
    t->format_ = d.pixelFormat;
    t->usage_ = d.usage;
    t->storage_ = d.storageMode;
    // The caller receives the single initial reference.
    textureRegistry()[name] = t;
    return t;
}

// ---- Drawables, encoders, command buffers ----

Drawable::Drawable(GLFWwindow* window, int width, int height) : texture_(new Texture()) {
    // This texture has no GL name and only points at the window's default framebuffer. The
    // Drawable owns it and deletes it directly, bypassing the reference count.
    texture_->framebufferOf_ = window;
    texture_->width_ = width;
    texture_->height_ = height;
    texture_->format_ = PixelFormat::BGRA8Unorm;
}

Drawable::~Drawable() { delete texture_; }

void Drawable::present() {
    if (texture_->framebufferOf_) glfwSwapBuffers(texture_->framebufferOf_);
}

// GL work happens here, not at commit: the target window's context is made current and stays
// current for the frame's drawing. The viewport covers the framebuffer, and the scissor test is
// disabled so a clear covers all of it.
RenderCommandEncoder::RenderCommandEncoder(const RenderPassDescriptor& descriptor) {
    const RenderPassColorAttachment& a = descriptor.colorAttachments[0];
    GLFWwindow* target = a.texture ? a.texture->framebufferOf() : nullptr;
    if (!target) return;
    glfwMakeContextCurrent(target);
    glViewport(0, 0, a.texture->width(), a.texture->height());
    if (a.loadAction == LoadAction::Clear) {
        glDisable(GL_SCISSOR_TEST);
        glClearColor(float(a.clearColor.red), float(a.clearColor.green), float(a.clearColor.blue), float(a.clearColor.alpha));
        glClear(GL_COLOR_BUFFER_BIT);
    }
}

void RenderCommandEncoder::pushDebugGroup(const std::string& label) {
    groups_.push_back(label);
    // glPushDebugGroup is looked up on each call. When it is absent, only the label list is kept.
    if (auto push = reinterpret_cast<PushDebugGroup>(glfwGetProcAddress("glPushDebugGroup"))) {
        push(GL_DEBUG_SOURCE_APPLICATION, 0, static_cast<GLsizei>(label.size()), label.c_str());
    }
}

void RenderCommandEncoder::popDebugGroup() {
    // An unmatched pop is ignored, so GL push and pop calls stay balanced.
    if (groups_.empty()) return;
    groups_.pop_back();
    if (auto pop = reinterpret_cast<PopDebugGroup>(glfwGetProcAddress("glPopDebugGroup"))) pop();
}

void RenderCommandEncoder::endEncoding() { ended_ = true; }

std::shared_ptr<RenderCommandEncoder> CommandBuffer::renderCommandEncoder(const RenderPassDescriptor& descriptor) {
    return std::make_shared<RenderCommandEncoder>(descriptor);
}

void CommandBuffer::addCompletedHandler(Handler handler) { handlers_.push_back(std::move(handler)); }

void CommandBuffer::presentDrawable(std::shared_ptr<Drawable> drawable) {
    if (drawable) presented_.push_back(std::move(drawable));
}

// A second commit returns at once. Handlers are moved out before they run, so a handler that adds
// another does not disturb the loop.
void CommandBuffer::commit() {
    if (status_ != Status::NotEnqueued) return;
    status_ = Status::Committed;
    if (glfwGetCurrentContext()) glFlush();
    for (auto& d : presented_) d->present();
    presented_.clear();
    status_ = Status::Completed;
    auto handlers = std::move(handlers_);
    for (auto& h : handlers) h(*this);
}

// ---- Layers and the Metal view ----

std::shared_ptr<Drawable> MetalLayer::nextDrawable() const {
    // Each call makes a new drawable sized in framebuffer pixels, not view points. A zero bounds
    // or framebuffer size, as when the window is minimized, gives null.
    if (!hostView_ || !hostView_->window() || !hostView_->window()->glfwWindow()) return nullptr;
    const appkit::Rect b = hostView_->bounds();
    if (b.size.width < 1 || b.size.height < 1) return nullptr;
    GLFWwindow* w = hostView_->window()->glfwWindow();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w, &fw, &fh);
    if (fw <= 0 || fh <= 0) return nullptr;
    return std::make_shared<Drawable>(w, fw, fh);
}

// The back pointer is cleared in the destructor, so a layer held elsewhere afterwards returns null
// drawables.
MTKView::MTKView() : ownLayer_(std::make_shared<MetalLayer>()) {
    ownLayer_->hostView_ = this;
    setLayer(ownLayer_);
}

MTKView::~MTKView() {
    stopTimer();
    ownLayer_->hostView_ = nullptr;
}

void MTKView::setDevice(Device* device) {
    device_ = device;
    ownLayer_->device = device;
}

// The drawable is cached until draw() resets it, so the descriptor and currentDrawable refer to
// the same frame.
std::shared_ptr<Drawable> MTKView::currentDrawable() {
    if (!drawable_) drawable_ = ownLayer_->nextDrawable();
    return drawable_;
}

// The Clear load action makes the encoder clear to the default opaque black unless the caller
// changes it.
std::shared_ptr<RenderPassDescriptor> MTKView::currentRenderPassDescriptor() {
    if (descriptor_) return descriptor_;
    auto drawable = currentDrawable();
    if (!drawable || !device_) return nullptr;
    descriptor_ = std::make_shared<RenderPassDescriptor>();
    descriptor_->colorAttachments[0].texture = drawable->texture();
    descriptor_->colorAttachments[0].loadAction = LoadAction::Clear;
    return descriptor_;
}

// Both caches are dropped after the delegate draws, so the next frame picks up a new framebuffer
// size.
void MTKView::draw() {
    if (delegate_) delegate_->drawInMTKView(*this);
    descriptor_.reset();
    drawable_.reset();
}

void MTKView::setFrame(appkit::Rect frame) {
    // The old size is read before the base class replaces it. Moves without a size change do not
    // notify the delegate.
    const appkit::Size old = this->frame().size;
    appkit::View::setFrame(frame);
    if (delegate_ && (old.width != frame.size.width || old.height != frame.size.height)) {
        delegate_->drawableSizeWillChange(*this, frame.size);
    }
}

// Each move replaces the timer. The interval is 1/fps, so 60 gives about 0.0167 seconds, and
// non-positive values fall back to 60. The lambda captures this, and the destructor removes the
// timer.
void MTKView::viewDidMoveToWindow() {
    stopTimer();
    if (!window()) return;
    const int fps = preferredFramesPerSecond > 0 ? preferredFramesPerSecond : 60;
    timer_ = appkit::Application::shared().addTimer(1.0 / fps, true, [this] {
        if (!paused && window() && window()->isVisible()) draw();
    });
}

void MTKView::stopTimer() {
    if (timer_) appkit::Application::shared().removeTimer(timer_);
    // 0 means no timer.
    timer_ = 0;
}

// ---- Global queue ----

namespace {

class GlobalQueue {
public:
    GlobalQueue() : worker_([this] { run(); }) {}
    // The worker returns only once the queue is empty, so joining waits for pending blocks to
    // finish.
    ~GlobalQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    void post(std::function<void()> block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The predicate guards against spurious wakeups.
                cv_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
                if (blocks_.empty()) return;  // stopping, all done
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            // The block runs outside the lock, so it can post further blocks without deadlock.
            block();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

void dispatchGlobalAsync(std::function<void()> block) {
    // The queue and its thread start on the first post and are joined at static destruction.
    static GlobalQueue queue;
    queue.post(std::move(block));
}

}  // namespace metal
