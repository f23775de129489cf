// Sends what a window manager sends when the user clicks a window's close
// button. Kept apart: Xlib's macros clash with C++ headers.
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace qv::test {

void sendCloseButton(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const ::Window xw = glfwGetX11Window(window);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xw;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, xw, False, NoEventMask, &e);
    XFlush(display);
}

}  // namespace qv::test

