#include "gui/window_put.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

// Last: X11's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's X11 accessors, declared here: GLFW's native header wants the
// headers of X extensions the program does not otherwise use.
extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace kv {

bool WindowPut::fits(GLFWwindow* window) {
    if (fit_ == Fit::Other || !window) return false;
    Display* display = glfwGetX11Display();
    const ::Window target = glfwGetX11Window(window);
    if (!display || target == 0) return false;
    if (fit_ == Fit::Unknown) {
        // Pixels read as B, G, R, A bytes are the window's own only on a
        // 24-bit true colour visual with red in the high byte; the server
        // converts a little-endian image to its own order.
        XWindowAttributes attributes{};
        fit_ = Fit::Other;
        if (XGetWindowAttributes(display, target, &attributes) && attributes.depth == 24 && attributes.visual &&
            attributes.visual->c_class == TrueColor && attributes.visual->red_mask == 0xFF0000 &&
            attributes.visual->green_mask == 0xFF00 && attributes.visual->blue_mask == 0xFF) {
            gc_ = XCreateGC(display, target, 0, nullptr);
            if (gc_) {
                fit_ = Fit::Plain;
                display_ = display;
                depth_ = attributes.depth;
            }
        }
        if (fit_ != Fit::Plain) return false;
    }
    return true;
}

bool WindowPut::send(GLFWwindow* window, const DamageRect& at, const std::uint8_t* pixels) {
    const int w = at.x1 - at.x0, h = at.y1 - at.y0;
    XImage image{};
    image.width = w;
    image.height = h;
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(pixels));
    image.byte_order = LSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = LSBFirst;
    image.bitmap_pad = 32;
    image.depth = depth_;
    image.bytes_per_line = w * 4;
    image.bits_per_pixel = 32;
    image.red_mask = 0xFF0000;
    image.green_mask = 0xFF00;
    image.blue_mask = 0xFF;
    if (!XInitImage(&image)) return false;
    XPutImage(static_cast<Display*>(display_), glfwGetX11Window(window), static_cast<GC>(gc_), &image, 0, 0, at.x0,
              at.y0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    return true;
}

bool WindowPut::put_pixels(GLFWwindow* window, std::span<const DamageRect> regions,
                           std::span<const std::uint32_t* const> pixels) {
    if (regions.size() != pixels.size() || !fits(window)) return false;
    for (std::size_t i = 0; i < regions.size(); ++i)
        if (!regions[i].empty() && !send(window, regions[i], reinterpret_cast<const std::uint8_t*>(pixels[i])))
            return false;
    XFlush(static_cast<Display*>(display_));
    return true;
}

bool WindowPut::put(GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions) {
    if (!fits(window)) return false;
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    for (const DamageRect& region : regions) {
        const int x0 = std::max(region.x0, 0), x1 = std::min(region.x1, width);
        const int y0 = std::max(region.y0, 0), y1 = std::min(region.y1, height);
        if (x1 <= x0 || y1 <= y0) continue;
        const int w = x1 - x0, h = y1 - y0;
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        read_.resize(row * static_cast<std::size_t>(h));
        rows_.resize(read_.size());
        // GL counts rows from the bottom; the image's go top to bottom.
        glReadPixels(x0, height - y1, w, h, GL_BGRA, GL_UNSIGNED_BYTE, read_.data());
        for (int y = 0; y < h; ++y)
            std::memcpy(rows_.data() + static_cast<std::size_t>(y) * row,
                        read_.data() + static_cast<std::size_t>(h - 1 - y) * row, row);
        if (!send(window, {x0, y0, x1, y1}, rows_.data())) return false;
    }
    XFlush(static_cast<Display*>(display_));
    return true;
}

bool WindowPut::copy_area(GLFWwindow* window, const DamageRect& area, int dy) {
    if (!fits(window)) return false;
    const int step = dy < 0 ? -dy : dy;
    const int rows = area.y1 - area.y0 - step;
    if (area.empty() || step == 0 || rows <= 0) return true;
    const int from = dy > 0 ? area.y0 + step : area.y0, to = dy > 0 ? area.y0 : area.y0 + step;
    // The GC asks for graphics exposures: a part the copy cannot fill is
    // told in a GraphicsExpose event (missed_copies), none in a NoExpose.
    const ::Window target = glfwGetX11Window(window);
    XCopyArea(static_cast<Display*>(display_), target, target, static_cast<GC>(gc_), area.x0, from,
              static_cast<unsigned>(area.x1 - area.x0), static_cast<unsigned>(rows), area.x0, to);
    copies_pending_ = true;
    return true;
}

std::vector<DamageRect> WindowPut::missed_copies(GLFWwindow* window) {
    std::vector<DamageRect> missed;
    if (!copies_pending_ || !fits(window)) return missed;
    copies_pending_ = false;
    auto* display = static_cast<Display*>(display_);
    const ::Window target = glfwGetX11Window(window);
    // The events are in the queue once the server has answered: taken here,
    // before the window system's loop reads the queue and drops them.
    XSync(display, False);
    XEvent event;
    while (XCheckTypedWindowEvent(display, target, GraphicsExpose, &event)) {
        const XGraphicsExposeEvent& e = event.xgraphicsexpose;
        missed.push_back({e.x, e.y, e.x + e.width, e.y + e.height});
    }
    while (XCheckTypedWindowEvent(display, target, NoExpose, &event)) {
    }
    return missed;
}

void WindowPut::release() {
    if (gc_ && display_) XFreeGC(static_cast<Display*>(display_), static_cast<GC>(gc_));
    gc_ = nullptr;
    display_ = nullptr;
    fit_ = Fit::Unknown;
    copies_pending_ = false;
}

}  // namespace kv
