#pragma once
// Stand-in for the few AppKit pieces the window host stands on, over GLFW:
// windows loaded from a resource file, views with tracking areas, the
// responder chain for mouse and key events, screens, colour spaces, and the
// application's modal session with its run-loop timers.
//
// Coordinates are points with the origin at the top left (GLFW's and ImGui's
// convention), not AppKit's bottom-left origin. Everything runs on the main
// thread, like AppKit.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GLFWwindow;
struct GLFWmonitor;

namespace appkit {

struct Point {
    double x = 0, y = 0;
};
struct Size {
    double width = 0, height = 0;
};
struct Rect {
    Point origin;
    Size size;
    bool contains(Point p) const {
        return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width && p.y < origin.y + size.height;
    }
};

enum : unsigned { ViewWidthSizable = 2, ViewHeightSizable = 16 };

enum : unsigned {
    TrackingMouseEnteredAndExited = 0x01,
    TrackingMouseMoved = 0x02,
    TrackingActiveInKeyWindow = 0x20,
    TrackingActiveAlways = 0x80,
    TrackingInVisibleRect = 0x200,
};

enum : std::uint64_t {
    EventModifierFlagShift = 1ull << 17,
    EventModifierFlagControl = 1ull << 18,
    EventModifierFlagOption = 1ull << 19,
    EventModifierFlagCommand = 1ull << 20,  // the Super key here
};

// Modal-session responses.
enum : long { ModalResponseStop = -1000, ModalResponseAbort = -1001, RunContinuesResponse = -1002 };

enum class EventType { MouseDown, MouseUp, MouseMoved, MouseDragged, ScrollWheel, KeyDown, KeyUp, MouseEntered, MouseExited };

struct Event {
    EventType type = EventType::MouseMoved;
    Point locationInWindow;
    int buttonNumber = 0;  // 0 left, 1 right, 2 middle...
    double scrollingDeltaX = 0, scrollingDeltaY = 0;
    std::uint64_t modifierFlags = 0;
    int keyCode = 0;  // GLFW key code
    int scancode = 0;
    bool isARepeat = false;
    std::string charactersIgnoringModifiers;  // "f" for the F key, "F" with Shift
};

class Object {
public:
    virtual ~Object() = default;
};

class Responder : public Object {
public:
    virtual Responder* nextResponder() const { return nullptr; }
    // Unhandled events travel up the chain, as in AppKit.
    virtual void mouseDown(const Event& e) { if (auto* n = nextResponder()) n->mouseDown(e); }
    virtual void mouseUp(const Event& e) { if (auto* n = nextResponder()) n->mouseUp(e); }
    virtual void mouseMoved(const Event& e) { if (auto* n = nextResponder()) n->mouseMoved(e); }
    virtual void mouseDragged(const Event& e) { if (auto* n = nextResponder()) n->mouseDragged(e); }
    virtual void scrollWheel(const Event& e) { if (auto* n = nextResponder()) n->scrollWheel(e); }
    virtual void keyDown(const Event& e) { if (auto* n = nextResponder()) n->keyDown(e); }
    virtual void keyUp(const Event& e) { if (auto* n = nextResponder()) n->keyUp(e); }
    virtual void mouseEntered(const Event&) {}
    virtual void mouseExited(const Event&) {}
    // Text input: GLFW reports characters apart from key presses.
    virtual void insertText(unsigned int codepoint) { if (auto* n = nextResponder()) n->insertText(codepoint); }
};

struct TrackingArea {
    Rect rect;
    unsigned options = 0;
    Responder* owner = nullptr;
    void* userInfo = nullptr;
};

// A view's backing layer (CALayer); the Metal stand-in derives its own.
class Layer : public Object {};

class Window;

class View : public Responder, public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    ~View() override;

    Rect frame() const { return frame_; }
    Rect bounds() const { return Rect{{0, 0}, frame_.size}; }
    virtual void setFrame(Rect frame);
    unsigned autoresizingMask = 0;

    void addSubview(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    Window* window() const { return window_; }

    void addTrackingArea(const std::shared_ptr<TrackingArea>& area);
    void removeTrackingArea(const std::shared_ptr<TrackingArea>& area);
    const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }

    std::shared_ptr<Layer> layer() const { return layer_; }
    void setLayer(std::shared_ptr<Layer> layer) { layer_ = std::move(layer); }
    bool wantsLayer() const { return wantsLayer_; }
    void setWantsLayer(bool on) { wantsLayer_ = on; }

    // The deepest view under a point given in this view's superview's coordinates.
    View* hitTest(Point p);

    Responder* nextResponder() const override;

    virtual void viewDidMoveToSuperview() {}
    virtual void viewDidMoveToWindow() {}

private:
    friend class Window;
    void setWindowRecursive(Window* window);
    void resizeSubviews(Size oldSize);

    Rect frame_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
    std::shared_ptr<Layer> layer_;
    bool wantsLayer_ = false;
};

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window& sender) { return true; }
    virtual void windowWillClose(Window& window) {}
};

struct Screen {
    GLFWmonitor* monitor = nullptr;
    Rect frame;
    double backingScaleFactor = 0;
    static std::optional<Screen> main();
};

// A colour space made from an ICC profile. Only the header is checked;
// the profile itself is kept for whoever composites the surface.
class ColorSpace {
public:
    static std::shared_ptr<ColorSpace> fromICCProfileData(const void* data, std::size_t size);
    const std::vector<std::uint8_t>& iccProfileData() const { return icc_; }
    std::string colorSpaceSignature() const;  // e.g. "RGB "

private:
    std::vector<std::uint8_t> icc_;
};

// What the window resource file describes for one window.
struct WindowSpec {
    std::string title;
    int width = 800, height = 600;
    bool resizable = true;
    bool modalPanel = false;
    bool delegateIsSelf = false;
};

class Window : public Responder, public std::enable_shared_from_this<Window> {
public:
    Window();
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Makes the native window (hidden). False when no window can be made.
    bool configure(const WindowSpec& spec);
    GLFWwindow* glfwWindow() const { return glfw_; }
    static Window* fromGlfw(GLFWwindow* window);

    std::string title() const { return title_; }
    void setTitle(const std::string& title);

    std::shared_ptr<View> contentView() const { return contentView_; }
    void setContentView(const std::shared_ptr<View>& view);

    WindowDelegate* delegate() const { return delegate_; }
    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }

    void makeKeyAndOrderFront();
    void orderOut();
    bool isVisible() const;
    bool isModalPanel() const { return modalPanel_; }
    bool isKeyWindow() const;
    bool isFullScreen() const { return fullScreen_; }
    void toggleFullScreen();

    // The close button: asks the delegate, then closes.
    void performClose();
    void close();
    using CloseObserver = std::function<void(Window&)>;
    void addWillCloseObserver(CloseObserver observer) { willCloseObservers_.push_back(std::move(observer)); }

    std::optional<Screen> screen() const;

    Responder* firstResponder() const { return firstResponder_; }
    bool makeFirstResponder(Responder* responder);

    // Delivers an event as AppKit would: mouse to the view under it (tracking
    // areas get moves, enters and exits), keys to the first responder.
    void sendEvent(const Event& event);
    void sendText(unsigned int codepoint);

private:
    friend class View;
    void installCallbacks();
    void contentSizeChanged(int width, int height);
    void updateTracking(const Event& move);

    GLFWwindow* glfw_ = nullptr;
    std::string title_;
    std::shared_ptr<View> contentView_;
    WindowDelegate* delegate_ = nullptr;
    Responder* firstResponder_ = nullptr;
    bool modalPanel_ = false;
    bool fullScreen_ = false;
    int savedX_ = 0, savedY_ = 0, savedW_ = 0, savedH_ = 0;
    std::vector<CloseObserver> willCloseObservers_;
    std::vector<const TrackingArea*> inside_;
    std::uint64_t mods_ = 0;
    int buttonsDown_ = 0;
};

// Local event monitors see every event before the window dispatches it;
// returning false swallows the event.
std::shared_ptr<Object> addLocalMonitor(std::function<bool(const Event&)> handler);
void removeMonitor(const std::shared_ptr<Object>& monitor);

// Class registry for the resource file's custom classes.
using ObjectFactory = std::function<std::shared_ptr<Object>()>;
void registerClass(const std::string& name, ObjectFactory factory);

class Bundle {
public:
    // The bundle that holds the code at this address: the folder of the
    // loaded module (shared library or executable) it belongs to.
    static Bundle forAddress(const void* address);
    const std::string& folder() const { return folder_; }
    std::string pathForResource(const std::string& name, const std::string& type) const;
    // Reads "name.nib" (a JSON description) and instantiates its objects.
    bool loadNibNamed(const std::string& name, Object* owner, std::vector<std::shared_ptr<Object>>& topLevelObjects) const;

private:
    std::string folder_;
};

class Application {
public:
    static Application& shared();

    using ModalSession = Window*;
    ModalSession beginModalSessionForWindow(Window& window);
    // One pass: handles pending events and due timers without waiting.
    // Returns the stop code once stopModalWithCode was called, else RunContinuesResponse.
    long runModalSession(ModalSession session);
    void stopModalWithCode(long code);
    void endModalSession(ModalSession session);
    Window* modalWindow() const { return modal_; }

    Window* keyWindow() const;

    // Run-loop timers fire during modal passes when due.
    using TimerId = int;
    TimerId addTimer(double intervalSeconds, bool repeats, std::function<void()> fire);
    void removeTimer(TimerId id);

private:
    Application();
    void fireDueTimers();

    struct Timer {
        TimerId id;
        double interval;
        double due;
        bool repeats;
        std::function<void()> fire;
    };
    std::vector<Timer> timers_;
    TimerId nextTimer_ = 1;
    Window* modal_ = nullptr;
    std::optional<long> stopCode_;
};

// Makes sure GLFW is up (main thread). False when no display is reachable.
bool ensureWindowSystem();
// A hidden context that every window's context shares objects with.
GLFWwindow* sharedContext();

}  // namespace appkit
