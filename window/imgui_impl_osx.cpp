/*
 * Implements the macOS-named ImGui platform interface on top of Dear ImGui's GLFW back end, with
 * one PlatformData per ImGui context in a process-wide map. Init needs a current context and a
 * view whose window has a GLFW window; it starts the GLFW back end without its own callbacks and
 * adds a key view that becomes first responder. Views then hand AppKit events to
 * ImGui_ImplOSX_HandleEvent, which turns them into calls to the GLFW back end's callbacks or
 * writes the IO directly. Shutdown undoes Init for the current context.
 */
#include "imgui_impl_osx.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <memory>

#include "imgui_backend_data.h"

namespace {

struct PlatformData {
    GLFWwindow* window = nullptr;
    std::shared_ptr<KeyEventResponder> keyView;
};

PerImGuiContext<PlatformData>& platforms() {
    static PerImGuiContext<PlatformData> all;
    return all;
}

PlatformData* current() { return platforms().current(); }

// Maps AppKit modifier bits to GLFW's, Option to alt and Command to super: Shift+Command gives
// GLFW_MOD_SHIFT | GLFW_MOD_SUPER.
int glfwMods(std::uint64_t flags) {
    int mods = 0;
    if (flags & appkit::EventModifierFlagShift) mods |= GLFW_MOD_SHIFT;
    if (flags & appkit::EventModifierFlagControl) mods |= GLFW_MOD_CONTROL;
    if (flags & appkit::EventModifierFlagOption) mods |= GLFW_MOD_ALT;
    if (flags & appkit::EventModifierFlagCommand) mods |= GLFW_MOD_SUPER;
    return mods;
}

}  // namespace

bool ImGui_ImplOSX_Init(appkit::View* view) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx || !view || !view->window() || !view->window()->glfwWindow() || platforms().has(ctx)) return false;
    PlatformData pd;
    pd.window = view->window()->glfwWindow();
    // Our windows deliver the events; the GLFW back end only translates them.
    if (!ImGui_ImplGlfw_InitForOpenGL(pd.window, false)) return false;
    ImGui::GetIO().BackendPlatformName = "imgui_impl_osx (GLFW)";
    pd.keyView = std::make_shared<KeyEventResponder>();
    view->addSubview(pd.keyView);
    // Making the key view first responder is what routes key presses and text to ImGui.
    view->window()->makeFirstResponder(pd.keyView.get());
    platforms().set(ctx, std::move(pd));
    return true;
}

void ImGui_ImplOSX_Shutdown() {
    PlatformData* pd = current();
    if (!pd) return;
    ImGui_ImplGlfw_Shutdown();
    if (pd->keyView) pd->keyView->removeFromSuperview();
    platforms().erase(ImGui::GetCurrentContext());
}

void ImGui_ImplOSX_NewFrame(appkit::View* view) {
    if (!current() || !view) return;
    ImGui_ImplGlfw_NewFrame();  // time step, mouse state, cursor shape
    ImGuiIO& io = ImGui::GetIO();
    const appkit::Rect b = view->bounds();
    // The size is set after the GLFW back end's frame setup, so the view's bounds in points
    // override whatever size that back end wrote.
    io.DisplaySize = ImVec2(static_cast<float>(b.size.width), static_cast<float>(b.size.height));
}

bool ImGui_ImplOSX_HandleEvent(const appkit::Event& event, appkit::View*) {
    PlatformData* pd = current();
    if (!pd) return false;
    ImGuiIO& io = ImGui::GetIO();
    const int mods = glfwMods(event.modifierFlags);
    switch (event.type) {
        case appkit::EventType::MouseDown:
        case appkit::EventType::MouseUp:
            ImGui_ImplGlfw_MouseButtonCallback(pd->window, event.buttonNumber,
                                               event.type == appkit::EventType::MouseDown ? GLFW_PRESS : GLFW_RELEASE, mods);
            return io.WantCaptureMouse;
        case appkit::EventType::MouseMoved:
        case appkit::EventType::MouseDragged:
            // The position goes straight into the IO in window coordinates, with no GLFW call.
            io.MousePos = ImVec2(static_cast<float>(event.locationInWindow.x), static_cast<float>(event.locationInWindow.y));
            return io.WantCaptureMouse;
        case appkit::EventType::ScrollWheel:
            ImGui_ImplGlfw_ScrollCallback(pd->window, event.scrollingDeltaX, event.scrollingDeltaY);
            return io.WantCaptureMouse;
        case appkit::EventType::MouseEntered:
        case appkit::EventType::MouseExited:
            ImGui_ImplGlfw_CursorEnterCallback(pd->window, event.type == appkit::EventType::MouseEntered);
            // Enter and exit never report capture, so other views still see them.
            return false;
        case appkit::EventType::KeyDown:
        case appkit::EventType::KeyUp: {
            // A key-down that AppKit marks as a repeat becomes GLFW_REPEAT; every key-up is a
            // release.
            const int action = event.type == appkit::EventType::KeyUp ? GLFW_RELEASE : (event.isARepeat ? GLFW_REPEAT : GLFW_PRESS);
            ImGui_ImplGlfw_KeyCallback(pd->window, event.keyCode, event.scancode, action, mods);
            return io.WantCaptureKeyboard;
        }
    }
    return false;
}

void KeyEventResponder::keyDown(const appkit::Event& event) {
    // The key window is read before the event is handled, so the toggle applies to the window that
    // was key when the key was pressed.
    appkit::Window* keyWindow = appkit::Application::shared().keyWindow();
    // Keys ImGui does not capture go on up the responder chain; the full-screen check below runs
    // whether or not ImGui captured the key.
    if (!ImGui_ImplOSX_HandleEvent(event, this)) appkit::View::keyDown(event);
    const std::uint64_t both = appkit::EventModifierFlagControl | appkit::EventModifierFlagCommand;
    // Control and Command must both be held, other modifiers such as Shift may be held too, and
    // the character ignoring modifiers must be exactly "f".
    if ((event.modifierFlags & both) == both && event.charactersIgnoringModifiers == "f" && keyWindow) {
        keyWindow->toggleFullScreen();
    }
    // Text arrives apart from the key press (insertText).
}

void KeyEventResponder::keyUp(const appkit::Event& event) {
    if (!ImGui_ImplOSX_HandleEvent(event, this)) appkit::View::keyUp(event);
}

void KeyEventResponder::insertText(unsigned int codepoint) {
    // Text reaches ImGui as code points apart from key events, with no capture check, and is never
    // passed up the responder chain.
    if (PlatformData* pd = current()) ImGui_ImplGlfw_CharCallback(pd->window, codepoint);
}
