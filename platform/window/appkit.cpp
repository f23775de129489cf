/*
 * Provides a desktop windowing layer on top of GLFW, in which each Window owns a GLFW window whose
 * callbacks turn raw input into Event values and hand them to sendEvent. sendEvent passes every
 * event through the local monitors. It then routes it to tracking-area owners, the first
 * responder, or the view that hitTest finds. Views form a tree through subviews_ and superview_,
 * and setWindowRecursive keeps the window_ pointer the same across a subtree. Every window shares
 * the one hidden context from sharedContext, and Application::shared drives modal sessions by
 * polling GLFW, draining the main queue and firing timers once per runModalSession call. Bundle
 * locates files beside the loaded binary and builds top-level objects from JSON nib files through
 * the class registry.
 */
#include "appkit.h"

#include <dlfcn.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "main_queue.h"
#include "system_log.h"

namespace appkit {
namespace {

// Every Window object that exists: the Window constructor appends it, the destructor erases it,
// and Application::keyWindow scans the list in construction order.
std::vector<Window*>& liveWindows() {
    static std::vector<Window*> windows;
    return windows;
}

// Maps the "class" strings of nib files to factories; registerClass adds or replaces entries, and
// loadNibNamed fails on any name that is not here.
std::map<std::string, ObjectFactory>& classRegistry() {
    static std::map<std::string, ObjectFactory> registry{
        {"NSWindow", [] { return std::make_shared<Window>(); }},
        {"NSView", [] { return std::make_shared<View>(); }},
    };
    return registry;
}

// glfwDefaultWindowHints resets every hint, so per-window hints such as GLFW_RESIZABLE must be set
// after this call. Windows are created hidden and only appear through makeKeyAndOrderFront.
void contextHints() {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
}

// Only these four GLFW modifier bits are carried over. For example, Shift plus Super gives
// EventModifierFlagShift | EventModifierFlagCommand, and the lock-key bits are dropped.
std::uint64_t modifierFlags(int mods) {
    std::uint64_t flags = 0;
    if (mods & GLFW_MOD_SHIFT) flags |= EventModifierFlagShift;
    if (mods & GLFW_MOD_CONTROL) flags |= EventModifierFlagControl;
    if (mods & GLFW_MOD_ALT) flags |= EventModifierFlagOption;
    if (mods & GLFW_MOD_SUPER) flags |= EventModifierFlagCommand;
    return flags;
}

// Used by callbacks that receive no position, so their events still carry locationInWindow.
Point cursorOf(GLFWwindow* w) {
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    return {x, y};
}

// Adds up the frame origins of the view and every ancestor, including the root. For example, a
// root at (0,0), a child at (10,20) and a grandchild at (5,5) put the grandchild at (15,25).
Point originInWindow(const View* view) {
    Point p;
    for (const View* v = view; v; v = v->superview()) {
        p.x += v->frame().origin.x;
        p.y += v->frame().origin.y;
    }
    return p;
}

// Collects depth first: a view's own areas come before those of its subviews, and each area is
// paired with the view whose coordinates its rect uses.
void collectAreas(View* view, std::vector<std::pair<View*, TrackingArea*>>& out) {
    for (auto& area : view->trackingAreas()) out.emplace_back(view, area.get());
    for (auto& sub : view->subviews()) collectAreas(sub.get(), out);
}

// A monitor's place on the desktop; without a video mode it has no size.
Rect monitorFrame(GLFWmonitor* monitor, const GLFWvidmode* mode) {
    int x = 0, y = 0;
    glfwGetMonitorPos(monitor, &x, &y);
    return Rect{{double(x), double(y)}, {mode ? double(mode->width) : 0, mode ? double(mode->height) : 0}};
}

}  // namespace

// The static lambda runs once, so a failed glfwInit is cached and every later call returns false
// without retrying. The error callback is installed before glfwInit so that initialisation errors
// are logged too.
bool ensureWindowSystem() {
    static const bool ready = [] {
        glfwSetErrorCallback([](int code, const char* text) {
            qv::systemLog("GLFW error " + std::to_string(code) + ": " + (text ? text : ""));
        });
        return glfwInit() == GLFW_TRUE;
    }();
    return ready;
}

// A hidden 1x1 window whose context every configured Window shares. If creating it fails, nullptr
// is cached and Window::configure fails from then on.
GLFWwindow* sharedContext() {
    static GLFWwindow* context = [] () -> GLFWwindow* {
        if (!ensureWindowSystem()) return nullptr;
        contextHints();
        return glfwCreateWindow(1, 1, "shared", nullptr, nullptr);
    }();
    return context;
}

// ---- View ----

View::View(Rect frame) : frame_(frame) {}

// Clears the window's first responder when it is this view, so the window keeps no pointer to a
// destroyed view.
View::~View() {
    if (window_ && window_->firstResponder_ == this) window_->firstResponder_ = nullptr;
}

// Only the size difference reaches the subviews; a change of origin alone leaves them untouched.
void View::setFrame(Rect frame) {
    const Size old = frame_.size;
    frame_ = frame;
    resizeSubviews(old);
}

// Sizable subviews grow or shrink by the delta, clamped at zero, while origins stay as they are.
// For example, when the parent goes from 100 to 150 wide, a width-sizable child 80 wide becomes
// 130. Because of the clamp, a 30-wide child under a shrink of 50 and a regrowth of 50 ends up 50
// wide. Subviews that are not sizable still get setFrame, which recurses with a zero delta and
// returns.
void View::resizeSubviews(Size oldSize) {
    const double dw = frame_.size.width - oldSize.width;
    const double dh = frame_.size.height - oldSize.height;
    if (dw == 0 && dh == 0) return;
    for (auto& sub : subviews_) {
        Rect r = sub->frame();
        if (sub->autoresizingMask & ViewWidthSizable) r.size.width = std::max(0.0, r.size.width + dw);
        if (sub->autoresizingMask & ViewHeightSizable) r.size.height = std::max(0.0, r.size.height + dh);
        sub->setFrame(r);
    }
}

// Detaching from any previous superview first keeps a view in just one subviews_ list. The window
// is then propagated before viewDidMoveToSuperview runs, so the hook sees the new window.
void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) return;
    if (view->superview_) view->removeFromSuperview();
    subviews_.push_back(view);
    view->superview_ = this;
    view->setWindowRecursive(window_);
    view->viewDidMoveToSuperview();
}

// shared_from_this throws std::bad_weak_ptr unless the view is owned by a shared_ptr. Both hooks
// run while self still holds the view.
void View::removeFromSuperview() {
    if (!superview_) return;
    auto self = shared_from_this();  // the superview may hold the last reference
    auto& siblings = superview_->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
    superview_ = nullptr;
    setWindowRecursive(nullptr);
    viewDidMoveToSuperview();
}

// Only views whose window really changes lose first-responder status and get viewDidMoveToWindow.
// Recursion continues regardless, so subviews still holding a different window are corrected too.
void View::setWindowRecursive(Window* window) {
    if (window_ != window) {
        if (window_ && window_->firstResponder_ == this) window_->firstResponder_ = nullptr;
        window_ = window;
        viewDidMoveToWindow();
    }
    for (auto& sub : subviews_) sub->setWindowRecursive(window);
}

// The same area may be added twice; removeTrackingArea then erases every copy.
void View::addTrackingArea(const std::shared_ptr<TrackingArea>& area) {
    if (area) trackingAreas_.push_back(area);
}

void View::removeTrackingArea(const std::shared_ptr<TrackingArea>& area) {
    trackingAreas_.erase(std::remove(trackingAreas_.begin(), trackingAreas_.end(), area), trackingAreas_.end());
}

// p is in the superview's coordinates. For example, with the frame at (10,10), p = (15,15) becomes
// (5,5) locally. Later subviews are tried first so the topmost wins, and points outside this frame
// never reach subviews even if they extend beyond it.
View* View::hitTest(Point p) {
    if (!frame_.contains(p)) return nullptr;
    const Point local{p.x - frame_.origin.x, p.y - frame_.origin.y};
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        if (View* hit = (*it)->hitTest(local)) return hit;
    }
    return this;
}

// The chain climbs superviews to the root view, then goes to its window, and yields nullptr for a
// detached root.
Responder* View::nextResponder() const {
    if (superview_) return superview_;
    return window_;
}

// ---- Screens and colour spaces ----

std::optional<Screen> Screen::main() {
    if (!ensureWindowSystem()) return std::nullopt;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor) return std::nullopt;
    const Rect frame = monitorFrame(monitor, glfwGetVideoMode(monitor));
    float sx = 0, sy = 0;
    // Only the horizontal content scale is kept in the Screen.
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    return Screen{monitor, frame, sx};
}

std::shared_ptr<ColorSpace> ColorSpace::fromICCProfileData(const void* data, std::size_t size) {
    // An ICC profile: 128-byte header with the "acsp" signature at 36, then
    // the tag table; the header's own size field must fit the data.
    if (!data || size < 132) return nullptr;
    const auto* b = static_cast<const std::uint8_t*>(data);
    if (std::string(reinterpret_cast<const char*>(b + 36), 4) != "acsp") return nullptr;
    // The header begins with a big-endian size; for example, the bytes 00 00 02 10 declare 528.
    const std::uint32_t declared = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    // Bytes past the declared size are not copied, so icc_ always holds exactly one profile of at
    // least 132 bytes.
    if (declared < 132 || declared > size) return nullptr;
    auto space = std::make_shared<ColorSpace>();
    space->icc_.assign(b, b + declared);
    return space;
}

// Reads the four bytes at offset 16, relying on icc_ being at least 20 bytes long, as every
// profile accepted by fromICCProfileData is.
std::string ColorSpace::colorSpaceSignature() const {
    return std::string(reinterpret_cast<const char*>(icc_.data() + 16), 4);
}

// ---- Window ----

Window::Window() { liveWindows().push_back(this); }

// Unregistering first hides the window from keyWindow. Clearing the user pointer makes callbacks
// fired during destruction find no Window, and the context is released from the current thread
// before the window is destroyed.
Window::~Window() {
    auto& all = liveWindows();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (contentView_) contentView_->setWindowRecursive(nullptr);
    if (glfw_) {
        glfwSetWindowUserPointer(glfw_, nullptr);
        if (glfwGetCurrentContext() == glfw_) glfwMakeContextCurrent(nullptr);
        glfwDestroyWindow(glfw_);
    }
}

// Returns nullptr for a window that configure has not set up or that the destructor has already
// detached, which every callback checks for.
Window* Window::fromGlfw(GLFWwindow* window) {
    return window ? static_cast<Window*>(glfwGetWindowUserPointer(window)) : nullptr;
}

// Fails when already configured or when the shared context could not be made. Hints are reset by
// contextHints before GLFW_RESIZABLE is set for this window.
bool Window::configure(const WindowSpec& spec) {
    if (glfw_ || !sharedContext()) return false;
    contextHints();
    glfwWindowHint(GLFW_RESIZABLE, spec.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfw_ = glfwCreateWindow(spec.width, spec.height, spec.title.c_str(), nullptr, sharedContext());
    if (!glfw_) return false;
    title_ = spec.title;
    modalPanel_ = spec.modalPanel;
    glfwSetWindowUserPointer(glfw_, this);
    // The modal loop polls; presenting must never wait for a vertical blank.
    GLFWwindow* previous = glfwGetCurrentContext();
    glfwMakeContextCurrent(glfw_);
    glfwSwapInterval(0);
    // Restores whatever context the caller had current, so configuring a window leaves that state
    // unchanged.
    glfwMakeContextCurrent(previous);
    installCallbacks();
    // The default content view is sized to the new window by setContentView.
    setContentView(std::make_shared<View>());
    return true;
}

void Window::installCallbacks() {
    // performClose may be vetoed by the delegate and otherwise only hides the window, so the GLFW
    // window is never destroyed here.
    glfwSetWindowCloseCallback(glfw_, [](GLFWwindow* w) {
        Window* self = fromGlfw(w);
        if (!self) return;
        self->performClose();
        glfwSetWindowShouldClose(w, GLFW_FALSE);  // closing is ours, not GLFW's
    });
    glfwSetWindowSizeCallback(glfw_, [](GLFWwindow* w, int width, int height) {
        if (Window* self = fromGlfw(w)) self->contentSizeChanged(width, height);
    });
    // Any held button turns a move into a drag. mods_ holds the modifiers of the last button or
    // key event, because this callback receives none.
    glfwSetCursorPosCallback(glfw_, [](GLFWwindow* w, double x, double y) {
        Window* self = fromGlfw(w);
        if (!self) return;
        Event e;
        e.type = self->buttonsDown_ ? EventType::MouseDragged : EventType::MouseMoved;
        e.locationInWindow = {x, y};
        e.modifierFlags = self->mods_;
        self->sendEvent(e);
    });
    glfwSetMouseButtonCallback(glfw_, [](GLFWwindow* w, int button, int action, int mods) {
        Window* self = fromGlfw(w);
        if (!self) return;
        Event e;
        e.type = action == GLFW_PRESS ? EventType::MouseDown : EventType::MouseUp;
        e.buttonNumber = button;
        e.locationInWindow = cursorOf(w);
        e.modifierFlags = self->mods_ = modifierFlags(mods);
        // buttonsDown_ counts the held buttons, and a release never takes it below zero.
        self->buttonsDown_ += action == GLFW_PRESS ? 1 : (self->buttonsDown_ > 0 ? -1 : 0);
        self->sendEvent(e);
    });
    glfwSetScrollCallback(glfw_, [](GLFWwindow* w, double dx, double dy) {
        Window* self = fromGlfw(w);
        if (!self) return;
        Event e;
        e.type = EventType::ScrollWheel;
        e.locationInWindow = cursorOf(w);
        e.scrollingDeltaX = dx;
        e.scrollingDeltaY = dy;
        e.modifierFlags = self->mods_;
        self->sendEvent(e);
    });
    // A GLFW repeat arrives as KeyDown with isARepeat set. glfwGetKeyName returns null for keys
    // that print nothing, which leaves charactersIgnoringModifiers empty. With Shift held, "a"
    // becomes "A".
    glfwSetKeyCallback(glfw_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        Window* self = fromGlfw(w);
        if (!self) return;
        Event e;
        e.type = action == GLFW_RELEASE ? EventType::KeyUp : EventType::KeyDown;
        e.keyCode = key;
        e.scancode = scancode;
        e.isARepeat = action == GLFW_REPEAT;
        e.locationInWindow = cursorOf(w);
        e.modifierFlags = self->mods_ = modifierFlags(mods);
        if (const char* name = glfwGetKeyName(key, scancode)) {
            e.charactersIgnoringModifiers = name;
            if (mods & GLFW_MOD_SHIFT) {
                for (char& c : e.charactersIgnoringModifiers) c = char(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        self->sendEvent(e);
    });
    // Typed text travels apart from key events and goes to the first responder as Unicode
    // codepoints.
    glfwSetCharCallback(glfw_, [](GLFWwindow* w, unsigned int codepoint) {
        if (Window* self = fromGlfw(w)) self->sendText(codepoint);
    });
    // Only leaving is handled. Every area that was inside gets mouseExited whatever its options,
    // and clearing inside_ makes the next move report entries afresh.
    glfwSetCursorEnterCallback(glfw_, [](GLFWwindow* w, int entered) {
        Window* self = fromGlfw(w);
        if (!self || entered) return;
        Event e;
        e.type = EventType::MouseExited;
        e.locationInWindow = cursorOf(w);
        for (const TrackingArea* area : self->inside_) {
            if (area->owner) area->owner->mouseExited(e);
        }
        self->inside_.clear();
    });
}

// The content view is pinned at the origin, and its new size flows to subviews through
// autoresizing.
void Window::contentSizeChanged(int width, int height) {
    if (contentView_) contentView_->setFrame(Rect{{0, 0}, {double(width), double(height)}});
}

void Window::setTitle(const std::string& title) {
    title_ = title;
    if (glfw_) glfwSetWindowTitle(glfw_, title.c_str());
}

// Setting the current view again does nothing. The view is sized to the GLFW window, or to 0x0
// before configure, and then gets this window.
void Window::setContentView(const std::shared_ptr<View>& view) {
    if (contentView_ == view) return;
    if (contentView_) contentView_->setWindowRecursive(nullptr);
    contentView_ = view;
    if (!view) return;
    int w = 0, h = 0;
    if (glfw_) glfwGetWindowSize(glfw_, &w, &h);
    view->superview_ = nullptr;
    view->setFrame(Rect{{0, 0}, {double(w), double(h)}});
    view->setWindowRecursive(this);
}

void Window::makeKeyAndOrderFront() {
    if (!glfw_) return;
    glfwShowWindow(glfw_);
    glfwFocusWindow(glfw_);
}

void Window::orderOut() {
    if (glfw_) glfwHideWindow(glfw_);
}

bool Window::isVisible() const {
    return glfw_ && glfwGetWindowAttrib(glfw_, GLFW_VISIBLE) == GLFW_TRUE;
}

bool Window::isKeyWindow() const {
    return Application::shared().keyWindow() == this;
}

// Entering saves the windowed position and size and takes the primary monitor's current mode;
// without a mode, the window stays windowed. Leaving restores the saved rectangle.
void Window::toggleFullScreen() {
    if (!glfw_) return;
    if (!fullScreen_) {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode) return;
        glfwGetWindowPos(glfw_, &savedX_, &savedY_);
        glfwGetWindowSize(glfw_, &savedW_, &savedH_);
        glfwSetWindowMonitor(glfw_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        fullScreen_ = true;
    } else {
        glfwSetWindowMonitor(glfw_, nullptr, savedX_, savedY_, savedW_, savedH_, 0);
        fullScreen_ = false;
    }
}

void Window::performClose() {
    if (delegate_ && !delegate_->windowShouldClose(*this)) return;
    close();
}

// Closing only hides the window, so the Window and its GLFW window stay in place. Observers run
// before the delegate. If the window is not owned by a shared_ptr, keepAlive is empty.
void Window::close() {
    auto keepAlive = weak_from_this().lock();  // an observer may drop the last reference
    for (auto& observer : willCloseObservers_) observer(*this);
    if (delegate_) delegate_->windowWillClose(*this);
    orderOut();
}

// Picks the first monitor whose frame holds the window's centre. For example, a window at
// (1900,100) sized 400x300 has its centre at (2100,250), which lies on a monitor at x 1920 that is
// 1920 wide. Returns nullopt when the centre lies on no monitor.
std::optional<Screen> Window::screen() const {
    if (!glfw_) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(glfw_, &x, &y);
    glfwGetWindowSize(glfw_, &w, &h);
    const Point centre{x + w / 2.0, y + h / 2.0};
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (!mode) continue;
        const Rect frame = monitorFrame(monitors[i], mode);
        if (!frame.contains(centre)) continue;
        float sx = 0, sy = 0;
        glfwGetWindowContentScale(glfw_, &sx, &sy);
        return Screen{monitors[i], frame, sx};
    }
    return std::nullopt;
}

// Any responder, null included, is accepted without being asked.
bool Window::makeFirstResponder(Responder* responder) {
    firstResponder_ = responder;
    return true;
}

// Rebuilds the inside set on each move. Areas limited to the key window are skipped when this
// window is not key, unless they also have TrackingActiveAlways. An area's rect is in its view's
// coordinates and is shifted by originInWindow. Exits are delivered before entries, and mouseMoved
// is sent only for MouseMoved, never for drags.
void Window::updateTracking(const Event& move) {
    if (!contentView_) return;
    std::vector<std::pair<View*, TrackingArea*>> areas;
    collectAreas(contentView_.get(), areas);
    std::vector<const TrackingArea*> nowInside;
    for (auto& [view, area] : areas) {
        if ((area->options & TrackingActiveInKeyWindow) && !(area->options & TrackingActiveAlways) && !isKeyWindow()) continue;
        const Rect local = (area->options & TrackingInVisibleRect) ? view->bounds() : area->rect;
        const Point o = originInWindow(view);
        const Rect inWindow{{local.origin.x + o.x, local.origin.y + o.y}, local.size};
        if (!inWindow.contains(move.locationInWindow)) continue;
        nowInside.push_back(area);
        if ((area->options & TrackingMouseMoved) && area->owner && move.type == EventType::MouseMoved) area->owner->mouseMoved(move);
    }
    for (const TrackingArea* area : inside_) {
        if (std::find(nowInside.begin(), nowInside.end(), area) == nowInside.end() &&
            (area->options & TrackingMouseEnteredAndExited) && area->owner) {
            Event e = move;
            e.type = EventType::MouseExited;
            area->owner->mouseExited(e);
        }
    }
    for (const TrackingArea* area : nowInside) {
        if (std::find(inside_.begin(), inside_.end(), area) == inside_.end() &&
            (area->options & TrackingMouseEnteredAndExited) && area->owner) {
            Event e = move;
            e.type = EventType::MouseEntered;
            area->owner->mouseEntered(e);
        }
    }
    inside_ = std::move(nowInside);
}

// Global list of local monitors, with each handler keyed by the handle that removeMonitor matches.
std::vector<std::pair<std::shared_ptr<Object>, std::function<bool(const Event&)>>>& eventMonitors() {
    static std::vector<std::pair<std::shared_ptr<Object>, std::function<bool(const Event&)>>> monitors;
    return monitors;
}

// The list keeps its own copy of the handle, so dropping the returned handle does not remove the
// monitor; only removeMonitor does.
std::shared_ptr<Object> addLocalMonitor(std::function<bool(const Event&)> handler) {
    auto handle = std::make_shared<Object>();
    eventMonitors().emplace_back(handle, std::move(handler));
    return handle;
}

void removeMonitor(const std::shared_ptr<Object>& monitor) {
    auto& all = eventMonitors();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& m) { return m.first == monitor; }), all.end());
}

void Window::sendEvent(const Event& event) {
    // Iterating a copy lets a handler add or remove monitors while dispatch runs. The first
    // handler that returns false ends the whole dispatch.
    for (const auto& monitor : std::vector(eventMonitors())) {
        if (!monitor.second(event)) return;  // the monitor swallowed it
    }
    switch (event.type) {
        case EventType::MouseMoved:
            updateTracking(event);
            return;
        case EventType::KeyDown:
        case EventType::KeyUp: {
            Responder* target = firstResponder_ ? firstResponder_ : this;
            if (event.type == EventType::KeyDown) target->keyDown(event);
            else target->keyUp(event);
            return;
        }
        // Entered and exited events are dropped here, because updateTracking delivers them
        // straight to the area owners.
        case EventType::MouseEntered:
        case EventType::MouseExited:
            return;
        default:
            break;
    }
    // A drag updates tracking and then goes to the view under the current cursor, which may differ
    // from the view that got the MouseDown. A miss falls back to the window.
    if (event.type == EventType::MouseDragged) updateTracking(event);
    Responder* target = this;
    if (contentView_) {
        if (View* hit = contentView_->hitTest(event.locationInWindow)) target = hit;
    }
    switch (event.type) {
        case EventType::MouseDown: target->mouseDown(event); break;
        case EventType::MouseUp: target->mouseUp(event); break;
        case EventType::MouseDragged: target->mouseDragged(event); break;
        case EventType::ScrollWheel: target->scrollWheel(event); break;
        default: break;
    }
}

void Window::sendText(unsigned int codepoint) {
    Responder* target = firstResponder_ ? firstResponder_ : this;
    target->insertText(codepoint);
}

// ---- Resource files ----

void registerClass(const std::string& name, ObjectFactory factory) {
    // A name already present has its factory replaced.
    classRegistry()[name] = std::move(factory);
}

// Uses the folder of the binary that contains address, with symlinks resolved when canonical
// succeeds. If no folder is found either way, folder_ stays empty and every pathForResource call
// returns an empty string.
Bundle Bundle::forAddress(const void* address) {
    Bundle b;
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname) {
        std::error_code ec;
        auto file = std::filesystem::canonical(info.dli_fname, ec);
        if (ec) file = std::filesystem::path(info.dli_fname);
        // The main program reports an empty or bare name on some loaders.
        if (file.has_parent_path()) b.folder_ = file.parent_path().string();
    }
    if (b.folder_.empty()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) b.folder_ = exe.parent_path().string();
    }
    return b;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // Names holding '/' are refused, so lookups stay within folder_. For example, "Main" with type
    // "nib" checks folder_/Main.nib and returns it only if it is a regular file.
    if (folder_.empty() || name.empty() || name.find('/') != std::string::npos) return {};
    std::filesystem::path p = std::filesystem::path(folder_) / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) ? p.string() : std::string();
}

bool Bundle::loadNibNamed(const std::string& name, Object*, std::vector<std::shared_ptr<Object>>& topLevelObjects) const {
    const std::string path = pathForResource(name, "nib");
    if (path.empty()) return false;
    std::ifstream in(path);
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("objects") || !doc["objects"].is_array()) return false;
    // Objects collect in made and reach topLevelObjects only once every entry succeeds, so a
    // failure leaves the caller's vector unchanged and destroys whatever was built.
    std::vector<std::shared_ptr<Object>> made;
    try {
        for (const auto& spec : doc["objects"]) {
            const std::string cls = spec.value("class", std::string());
            auto it = classRegistry().find(cls);
            if (it == classRegistry().end()) return false;
            std::shared_ptr<Object> object = it->second();
            if (auto window = std::dynamic_pointer_cast<Window>(object)) {
                WindowSpec ws;
                ws.title = spec.value("title", std::string());
                // Missing keys keep the WindowSpec defaults, while a key of the wrong type makes
                // value() throw a json exception, which is caught below.
                ws.width = spec.value("width", ws.width);
                ws.height = spec.value("height", ws.height);
                ws.resizable = spec.value("resizable", ws.resizable);
                ws.modalPanel = spec.value("modalPanel", ws.modalPanel);
                ws.delegateIsSelf = spec.value("delegate", std::string()) == "self";
                if (ws.width <= 0 || ws.height <= 0 || !window->configure(ws)) return false;
                // The cast yields null when the window's class does not derive from
                // WindowDelegate.
                if (ws.delegateIsSelf) window->setDelegate(dynamic_cast<WindowDelegate*>(window.get()));
            }
            made.push_back(std::move(object));
        }
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    topLevelObjects.insert(topLevelObjects.end(), made.begin(), made.end());
    return true;
}

// ---- Application ----

Application::Application() { ensureWindowSystem(); }

Application& Application::shared() {
    static Application app;
    return app;
}

// Only one modal window is tracked. Any stale stop code is cleared, and the returned session is
// the window's address.
Application::ModalSession Application::beginModalSessionForWindow(Window& window) {
    modal_ = &window;
    stopCode_.reset();
    window.makeKeyAndOrderFront();
    return &window;
}

// Performs one pass per call, and the caller keeps calling while RunContinuesResponse comes back.
// Checking after the pass returns a stop set by a handler during it at once, and std::exchange
// clears the code so it is returned only once.
long Application::runModalSession(ModalSession) {
    if (stopCode_) return *std::exchange(stopCode_, std::nullopt);
    glfwPollEvents();
    qv::mainqueue::drain();  // the run loop services the main queue
    fireDueTimers();
    if (stopCode_) return *std::exchange(stopCode_, std::nullopt);
    return RunContinuesResponse;
}

void Application::stopModalWithCode(long code) { stopCode_ = code; }

// Ends the modal state only for the current session; the stop code is cleared either way.
void Application::endModalSession(ModalSession session) {
    if (modal_ == session) modal_ = nullptr;
    stopCode_.reset();
}

// The first focused window in construction order is returned.
Window* Application::keyWindow() const {
    for (Window* w : liveWindows()) {
        if (w->glfwWindow() && glfwGetWindowAttrib(w->glfwWindow(), GLFW_FOCUSED)) return w;
    }
    // Without a window manager nothing may hold the focus; the modal window is key.
    return modal_;
}

// Ids only grow, so one is never reused. The first firing is due one interval from now, and a zero
// interval fires on the next pass.
Application::TimerId Application::addTimer(double intervalSeconds, bool repeats, std::function<void()> fire) {
    const TimerId id = nextTimer_++;
    timers_.push_back(Timer{id, intervalSeconds, glfwGetTime() + intervalSeconds, repeats, std::move(fire)});
    return id;
}

void Application::removeTimer(TimerId id) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; }), timers_.end());
}

void Application::fireDueTimers() {
    const double now = glfwGetTime();
    // Collecting ids first means timers added by a callback wait for the next pass, and ones
    // removed by an earlier callback are skipped.
    std::vector<TimerId> due;
    for (const Timer& t : timers_) {
        if (t.due <= now) due.push_back(t.id);
    }
    for (TimerId id : due) {
        auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
        if (it == timers_.end()) continue;  // removed by an earlier timer
        // Copying fire before any erase keeps the callback alive while it runs, even if it removes
        // or replaces its own timer.
        std::function<void()> fire = it->fire;
        if (it->repeats) {
            // A late repeating timer fires once rather than catching up. For example, with
            // interval 1, due 10 and now 13.5, it becomes due at 13.5, fires on the next pass, and
            // is then due at 14.5.
            it->due = std::max(it->due + it->interval, now);
        } else {
            timers_.erase(it);
        }
        fire();
    }
}

}  // namespace appkit
