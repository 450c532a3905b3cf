// Pixels put straight onto a window of a private Xvfb, through the X
// connection or the shared memory segment: what the window shows afterwards
// is read back from the server and compared.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/window_put.hpp"
#include "gui/xvfb.hpp"

// Last: X11's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace kv {
namespace {

constexpr int kPutWidth = 640, kPutHeight = 400;

// One picture of the whole window, blue first, and a pattern of it.
struct PutPicture {
    std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(std::size_t{kPutWidth} * kPutHeight);
    std::uint32_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * kPutWidth + x]; }
};

std::uint32_t put_pattern(int frame, int x, int y) {
    return static_cast<std::uint32_t>(((x * 7 + frame * 31) & 0xFF) << 16 | ((y * 3 + frame) & 0xFF) << 8 |
                                      ((x ^ y ^ frame) & 0xFF));
}

// The pixels of `rect` in the pattern, in rows of its width.
std::vector<std::uint32_t> put_rows_of(int frame, const DamageRect& rect) {
    std::vector<std::uint32_t> rows;
    for (int y = rect.y0; y < rect.y1; ++y)
        for (int x = rect.x0; x < rect.x1; ++x) rows.push_back(put_pattern(frame, x, y));
    return rows;
}

struct PutCase {
    const char* name;
    std::vector<std::string> server_options;
    bool shares_memory;
};

class WindowPutOnDisplay : public testing::TestWithParam<PutCase> {};

// Frames of large and small images put one after another, with and without
// the server's answers read between them, leave the window showing the last
// of each place, also while the server is busy with another client; a
// segment the window had is gone once it is released.
TEST_P(WindowPutOnDisplay, TheWindowShowsTheLastPixelsPutOnIt) {
    const PutCase& c = GetParam();
    test::Xvfb xvfb(800, 600, c.server_options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(kPutWidth, kPutHeight, "put", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    Display* display = glfwGetX11Display();
    const ::Window target = glfwGetX11Window(window);
    XWindowAttributes attributes{};
    for (int i = 0; i < 200 && attributes.map_state != IsViewable; ++i) {
        glfwPollEvents();
        XSync(display, False);
        XGetWindowAttributes(display, target, &attributes);
    }
    ASSERT_EQ(attributes.map_state, IsViewable);

    WindowPut put;
    ASSERT_TRUE(put.fits(window));
    PutPicture expected;
    const auto put_frame = [&](int frame, const std::vector<DamageRect>& rects) {
        std::vector<std::vector<std::uint32_t>> rows;
        std::vector<const std::uint32_t*> pointers;
        for (const DamageRect& r : rects) rows.push_back(put_rows_of(frame, r));
        for (const auto& r : rows) pointers.push_back(r.data());
        ASSERT_TRUE(put.put_pixels(window, rects, pointers));
        for (const DamageRect& r : rects)
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x) expected.at(x, y) = put_pattern(frame, x, y);
    };
    const DamageRect whole{0, 0, kPutWidth, kPutHeight}, band{0, 100, kPutWidth, 140}, lines{0, 300, kPutWidth, 380},
        cells{20, 20, 60, 36}, empty{5, 5, 5, 5};
    // The pixels the window shows that differ from those last put there.
    const auto differing = [&] {
        XSync(display, False);
        XImage* shown = XGetImage(display, target, 0, 0, kPutWidth, kPutHeight, AllPlanes, ZPixmap);
        if (!shown) return std::size_t{kPutWidth} * kPutHeight;
        std::size_t count = 0;
        for (int y = 0; y < kPutHeight; ++y)
            for (int x = 0; x < kPutWidth; ++x) count += (XGetPixel(shown, x, y) & 0xFFFFFF) != expected.at(x, y);
        XDestroyImage(shown);
        return count;
    };
    // Another client holding the server keeps it from reading anything the
    // window's connection sends: a frame must not write over images it has
    // still to read (what fits in the connection's buffer is sent without
    // waiting; more would wait for any client, so only a window with shared
    // memory is tried this way, with the segment free as the hold begins).
    Display* holder = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(holder, nullptr);
    const DamageRect block{100, 0, 200, 90};
    int frame = 0;
    for (int round = 0; round < 12; ++round) {
        if (c.shares_memory && round % 3 == 1) {
            XSync(display, False);
            XGrabServer(holder);
            XSync(holder, False);
            put_frame(++frame, {whole});
            put_frame(++frame, {block});
            XUngrabServer(holder);
            XSync(holder, False);
            EXPECT_EQ(differing(), 0U) << "after the server was held, round " << round;
        }
        // Back to back, nothing read in between: the segment is still the
        // server's when the next frame comes.
        put_frame(++frame, {whole});
        put_frame(++frame, {band, empty, lines});
        put_frame(++frame, {cells});
        put_frame(++frame, {lines, cells, empty});
        if (round % 2 == 0) {
            XSync(display, False);
            glfwPollEvents();
        }
    }
    if (c.shares_memory)
        EXPECT_GE(put.segment_id(), 0) << "large images go through shared memory";
    else
        EXPECT_EQ(put.segment_id(), -1);

    EXPECT_EQ(differing(), 0U);

    const int id = put.segment_id();
    put.release();
    XSync(display, False);
    if (id >= 0) {
        shmid_ds status{};
        EXPECT_EQ(shmctl(id, IPC_STAT, &status), -1) << "the segment is gone once neither side holds it";
    }
    XCloseDisplay(holder);
    glfwDestroyWindow(window);
    glfwTerminate();
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowPutOnDisplay,
                         testing::Values(PutCase{"SharedMemory", {}, true},
                                         PutCase{"NoSharedMemory", {"-extension", "MIT-SHM"}, false}),
                         [](const testing::TestParamInfo<PutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv
