/*
 * Wraps a GLFW window's X window in a GLX window and points the thread's current GL context at it.
 * The handle that make_gl_window returns is what the drawing, swapping, interval and destroy
 * functions take, with 0 standing for no window. No state is kept here: display and context are
 * looked up when a call needs them.
 */
#include "gui/gl_start.hpp"

#include <cstring>

// Last: X11's macros (None, Bool, Status) would break other headers.
#include <GL/glx.h>
#include <X11/Xlib.h>

extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace kv {

bool gl_start_possible() { return glfwGetX11Display() != nullptr; }

bool same_visual(GLFWwindow* a, GLFWwindow* b) {
    Display* display = glfwGetX11Display();
    if (!display || !a || !b) return false;
    XWindowAttributes first{}, second{};
    if (!XGetWindowAttributes(display, glfwGetX11Window(a), &first) ||
        !XGetWindowAttributes(display, glfwGetX11Window(b), &second) || !first.visual || !second.visual)
        return false;
    return XVisualIDFromVisual(first.visual) == XVisualIDFromVisual(second.visual) && first.depth == second.depth;
}

// Asks the current context for its configuration's id and looks that configuration up, so that the
// GLX window fits the context. The caller owns the result and ends it with destroy_gl_window.
unsigned long make_gl_window(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    GLXContext context = glXGetCurrentContext();
    if (!display || !context || !window) return 0;
    int id = 0;
    if (glXQueryContext(display, context, GLX_FBCONFIG_ID, &id) != Success) return 0;
    // An id picks out a single configuration, so configs[0] is the context's own.
    const int wanted[] = {GLX_FBCONFIG_ID, id, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), wanted, &count);
    if (!configs) return 0;
    const GLXWindow gl_window = count > 0 ? glXCreateWindow(display, configs[0], glfwGetX11Window(window), nullptr) : 0;
    // Frees the array, so it has to come after configs[0] is read.
    XFree(configs);
    return gl_window;
}

void destroy_gl_window(unsigned long gl_window) {
    if (Display* display = glfwGetX11Display(); display && gl_window) glXDestroyWindow(display, gl_window);
}

bool draw_current_context_into(unsigned long gl_window) {
    Display* display = glfwGetX11Display();
    GLXContext context = glXGetCurrentContext();
    if (!display || !context || !gl_window) return false;
    return glXMakeCurrent(display, gl_window, context) == True;
}

bool current_context_draws_into(unsigned long gl_window) {
    // Without a current drawable GLX reports 0, which would equal a gl_window of 0 but for the
    // first test.
    return gl_window && glXGetCurrentContext() && glXGetCurrentDrawable() == gl_window;
}

void swap_buffers_of(unsigned long gl_window) {
    if (Display* display = glfwGetX11Display(); display && gl_window) glXSwapBuffers(display, gl_window);
}

void set_swap_interval_of(unsigned long gl_window, int interval) {
    Display* display = glfwGetX11Display();
    if (!display || !gl_window) return;
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    // glXGetProcAddress may return a pointer even for a function the display does not support, so
    // the extension list decides first.
    if (!extensions || !std::strstr(extensions, "GLX_EXT_swap_control")) return;
    using SwapInterval = void (*)(Display*, GLXDrawable, int);
    if (auto set = reinterpret_cast<SwapInterval>(glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT"))))
        set(display, gl_window, interval);
}

}  // namespace kv
