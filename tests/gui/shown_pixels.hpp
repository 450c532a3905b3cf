// What a window of this process shows on the X server, against a picture of
// it: the pixels of the window (read with XGetImage) that differ from it.
// Include it last: Xlib's macros (None, Bool, Status) would break headers
// included after it.
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstddef>
#include <cstdint>

#include "gui/screenshot.hpp"

// GLFW's X11 accessors (declared here to spare the XRandR headers that its
// native header pulls in).
extern "C" ::Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace kv::test {

// The window's pixels in [0, width) x [0, height) that differ from the
// picture's (red, green and blue); one more when there is no picture.
inline std::size_t pixels_differing(XImage* shown, const RgbaImage* picture, std::uint32_t width,
                                    std::uint32_t height) {
    if (!shown || !picture || picture->width < width || picture->height < height) return 1;
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned long value = XGetPixel(shown, int(x), int(y));
            const std::uint8_t* p = picture->pixels.data() + (std::size_t(y) * picture->width + x) * 4;
            differing += ((value >> 16) & 0xFF) != p[0] || ((value >> 8) & 0xFF) != p[1] || (value & 0xFF) != p[2];
        }
    return differing;
}

// What the window shows now.
inline XImage* shown_pixels(GLFWwindow* window, std::uint32_t width, std::uint32_t height) {
    ::Display* display = glfwGetX11Display();
    XSync(display, False);
    return XGetImage(display, glfwGetX11Window(window), 0, 0, width, height, AllPlanes, ZPixmap);
}

}  // namespace kv::test
