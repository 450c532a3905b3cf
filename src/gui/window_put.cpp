#include "gui/window_put.hpp"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

// Last: X11's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

// GLFW's X11 accessors, declared here: GLFW's native header wants the
// headers of X extensions the program does not otherwise use.
extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace kv {

namespace {

// Images of this many pixels or more in one call go through shared memory.
constexpr std::size_t kSharedPixels = 8 * 1024;
// A frame's images larger than this together go through the connection: the
// segment stays small whatever the window's size.
constexpr std::size_t kMostSharedBytes = std::size_t{4} << 20;

// The X error a request made while it was installed caused, if any.
bool g_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
    g_x_error = true;
    return 0;
}

}  // namespace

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
                visual_ = attributes.visual;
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

bool WindowPut::shared_free() {
    if (!shared_.in_use) return true;
    auto* display = static_cast<Display*>(display_);
    // The server has read the segment once it has taken the last put from
    // it, which its completion event (or any later answer) tells. Whatever
    // has come in is read without waiting for more.
    const auto done = [&] {
        return static_cast<long>(LastKnownRequestProcessed(display) - shared_.last_put) >= 0;
    };
    if (!done()) XEventsQueued(display, QueuedAfterReading);
    if (!done()) return false;
    shared_.in_use = false;
    // The window system's loop has no use for the completion events.
    XEvent event;
    while (XCheckTypedEvent(display, shared_.completion, &event)) {
    }
    return true;
}

bool WindowPut::shared_room(std::size_t bytes) {
    if (!shared_memory_) return false;
    auto* display = static_cast<Display*>(display_);
    if (!shared_.tried) {
        shared_.tried = true;
        shared_.usable = XShmQueryExtension(display) == True;
        if (shared_.usable) shared_.completion = XShmGetEventBase(display) + ShmCompletion;
    }
    if (!shared_.usable || bytes > kMostSharedBytes) return false;
    if (!shared_free()) return false;
    if (shared_.memory && shared_.size >= bytes) return true;
    drop_shared();
    const std::size_t size = std::min(std::max<std::size_t>(bytes + bytes / 2, std::size_t{1} << 20), kMostSharedBytes);
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        shared_.usable = false;
        return false;
    }
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        shared_.usable = false;
        return false;
    }
    XShmSegmentInfo info{};
    info.shmid = id;
    info.shmaddr = static_cast<char*>(memory);
    info.readOnly = True;
    // A server that cannot reach the segment (another machine's, another
    // namespace's) refuses it with an error, which is noted here instead of
    // ending the program. One round trip, once per segment.
    XSync(display, False);
    g_x_error = false;
    XErrorHandler before = XSetErrorHandler(note_x_error);
    const Bool attached = XShmAttach(display, &info);
    XSync(display, False);
    XSetErrorHandler(before);
    // Marked for removal now: it goes when the last process lets go of it,
    // however the program ends.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached || g_x_error) {
        shmdt(memory);
        shared_.usable = false;
        return false;
    }
    shared_.id = id;
    shared_.memory = static_cast<std::uint8_t*>(memory);
    shared_.size = size;
    shared_.segment = info.shmseg;
    return true;
}

void WindowPut::drop_shared() {
    if (!shared_.memory) return;
    XShmSegmentInfo info{};
    info.shmseg = shared_.segment;
    info.shmid = shared_.id;
    info.shmaddr = reinterpret_cast<char*>(shared_.memory);
    // The server detaches after the puts still queued ahead of this, from
    // its own mapping: this process's can go at once, with nothing waited for.
    if (display_) {
        XShmDetach(static_cast<Display*>(display_), &info);
        XFlush(static_cast<Display*>(display_));
    }
    shmdt(shared_.memory);
    shared_.memory = nullptr;
    shared_.size = 0;
    shared_.id = -1;
    shared_.in_use = false;
}

bool WindowPut::send_all(GLFWwindow* window, std::span<const DamageRect> at, std::span<const std::uint8_t* const> pixels) {
    std::size_t count = 0;
    for (const DamageRect& r : at)
        if (!r.empty()) count += static_cast<std::size_t>(r.x1 - r.x0) * static_cast<std::size_t>(r.y1 - r.y0);
    std::size_t first_plain = 0;
    // While the server may still be reading the last images from the
    // segment, these go through the connection: the GUI never waits on it.
    if (count >= kSharedPixels && shared_room(count * 4)) {
        auto* display = static_cast<Display*>(display_);
        XShmSegmentInfo info{};
        info.shmseg = shared_.segment;
        info.shmid = shared_.id;
        info.shmaddr = reinterpret_cast<char*>(shared_.memory);
        info.readOnly = True;
        std::size_t last = at.size();
        while (last > 0 && at[last - 1].empty()) --last;
        std::uint8_t* out = shared_.memory;
        for (; first_plain < last; ++first_plain) {
            const DamageRect& r = at[first_plain];
            if (r.empty()) continue;
            const int w = r.x1 - r.x0, h = r.y1 - r.y0;
            XImage* image = XShmCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_),
                                            ZPixmap, reinterpret_cast<char*>(out), &info, static_cast<unsigned>(w),
                                            static_cast<unsigned>(h));
            const bool plain_rows = image && image->bytes_per_line == w * 4 && image->bits_per_pixel == 32;
            if (!plain_rows) {
                // Rows the display would lay out otherwise: these and the
                // rest go through the connection, from now on all of them.
                if (image) {
                    image->data = nullptr;
                    XDestroyImage(image);
                }
                shared_.usable = false;
                break;
            }
            const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
            std::memcpy(out, pixels[first_plain], bytes);
            // The last put asks for the event that tells the server is done
            // with the segment.
            XShmPutImage(display, glfwGetX11Window(window), static_cast<GC>(gc_), image, 0, 0, r.x0, r.y0,
                         static_cast<unsigned>(w), static_cast<unsigned>(h), first_plain + 1 == last ? True : False);
            shared_.in_use = true;
            shared_.last_put = NextRequest(display) - 1;
            // The header only: the pixels stay in the segment.
            image->data = nullptr;
            XDestroyImage(image);
            out += bytes;
        }
    }
    for (std::size_t i = first_plain; i < at.size(); ++i)
        if (!at[i].empty() && !send(window, at[i], pixels[i])) return false;
    return true;
}

bool WindowPut::put_pixels(GLFWwindow* window, std::span<const DamageRect> regions,
                           std::span<const std::uint32_t* const> pixels) {
    if (regions.size() != pixels.size() || !fits(window)) return false;
    std::vector<const std::uint8_t*> bytes;
    for (const std::uint32_t* p : pixels) bytes.push_back(reinterpret_cast<const std::uint8_t*>(p));
    if (!send_all(window, regions, bytes)) return false;
    XFlush(static_cast<Display*>(display_));
    return true;
}

bool WindowPut::put(GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions) {
    if (!fits(window)) return false;
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // Every region's rows, top to bottom, one after the other.
    std::vector<DamageRect> at;
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    for (const DamageRect& region : regions) {
        const DamageRect r{std::max(region.x0, 0), std::max(region.y0, 0), std::min(region.x1, width),
                           std::min(region.y1, height)};
        if (r.empty()) continue;
        at.push_back(r);
        offsets.push_back(total);
        total += static_cast<std::size_t>(r.x1 - r.x0) * static_cast<std::size_t>(r.y1 - r.y0) * 4;
    }
    rows_.resize(total);
    for (std::size_t i = 0; i < at.size(); ++i) {
        const DamageRect& r = at[i];
        const int w = r.x1 - r.x0, h = r.y1 - r.y0;
        const std::size_t row = static_cast<std::size_t>(w) * 4;
        read_.resize(row * static_cast<std::size_t>(h));
        // GL counts rows from the bottom; the image's go top to bottom.
        glReadPixels(r.x0, height - r.y1, w, h, GL_BGRA, GL_UNSIGNED_BYTE, read_.data());
        for (int y = 0; y < h; ++y)
            std::memcpy(rows_.data() + offsets[i] + static_cast<std::size_t>(y) * row,
                        read_.data() + static_cast<std::size_t>(h - 1 - y) * row, row);
    }
    std::vector<const std::uint8_t*> pixels;
    for (const std::size_t offset : offsets) pixels.push_back(rows_.data() + offset);
    if (!send_all(window, at, pixels)) return false;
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
    drop_shared();
    shared_ = Shared{};
    if (gc_ && display_) XFreeGC(static_cast<Display*>(display_), static_cast<GC>(gc_));
    gc_ = nullptr;
    display_ = nullptr;
    fit_ = Fit::Unknown;
    copies_pending_ = false;
}

}  // namespace kv
