// Parts of a window's back buffer put onto the window as plain images.
//
// With Mesa's software renderer on X11, glXCopySubBufferMESA sends each
// rectangle through shared memory and then waits for the server to have
// read it: a round trip per rectangle, each one a wait for the server's
// turn on a busy machine, before the next rectangle even leaves. The few
// cells a typed key changes are cheaper read back and sent as plain images,
// all of a frame's in one flush, with nothing waited for: the server reads
// them from the connection in order with everything else. Larger images (a
// row across the window, the lines a scroll brings in) go through a segment
// of shared memory the window keeps, which spares copying them through the
// connection. The segment is written again only once the server has taken
// the last put from it (its completion event has come); until then images go
// through the connection, so the GUI never waits for the server.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gui/frame_damage.hpp"

struct GLFWwindow;

namespace kv {

class WindowPut {
public:
    // Larger changes go through shared memory: the image would fill the
    // connection.
    static constexpr std::int64_t kMostPixels = 64 * 1024;

    // `shared_memory` false: every image goes through the connection (a
    // one-off put, for which making and attaching a segment costs more than
    // it spares).
    explicit WindowPut(bool shared_memory = true) : shared_memory_(shared_memory) {}
    WindowPut(const WindowPut&) = delete;
    WindowPut& operator=(const WindowPut&) = delete;

    // Reads the regions (framebuffer pixels, top-left origin) of the
    // current context's back buffer, `height` rows high, and puts them onto
    // the window. False, having sent nothing, when the window's pixels are
    // not plain 24-bit true colour or the display is not an X display.
    bool put(GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions);
    // Puts pixels the program worked out itself onto the window: for each
    // region, rows of its width, blue first (the window's own order). False,
    // having sent nothing, where put() cannot.
    bool put_pixels(GLFWwindow* window, std::span<const DamageRect> regions,
                    std::span<const std::uint32_t* const> pixels);
    // Moves the window's own pixels in `area` up by dy rows (down when
    // negative): the server copies them, nothing is sent. False, having
    // done nothing, where put() cannot work.
    bool copy_area(GLFWwindow* window, const DamageRect& area, int dy);
    // Waits until the server has made the copies asked for since the last
    // call, and tells where they could not fill the window (their source was
    // covered by another window): those parts are to be drawn again.
    std::vector<DamageRect> missed_copies(GLFWwindow* window);
    // Whether put() and put_pixels() can work for the window (asked of the
    // server once).
    bool fits(GLFWwindow* window);
    // Frees what was made for the window (before it is destroyed).
    void release();
    // The shared memory segment's id while the window has one, else -1.
    int segment_id() const { return shared_.memory ? shared_.id : -1; }

private:
    // Asked of the server once per window.
    enum class Fit : std::uint8_t { Unknown, Plain, Other };
    Fit fit_ = Fit::Unknown;
    void* gc_ = nullptr;
    void* display_ = nullptr;
    void* visual_ = nullptr;
    int depth_ = 0;
    std::vector<std::uint8_t> read_, rows_;
    bool copies_pending_ = false;
    bool shared_memory_ = true;
    // The shared memory segment: its id, where it is mapped, its size, and
    // whether the server may still be reading images from it.
    struct Shared {
        bool tried = false;  // whether the display was asked if it takes them
        bool usable = false;
        int id = -1;
        std::uint8_t* memory = nullptr;
        std::size_t size = 0;
        unsigned long segment = 0;  // the server's name for it
        bool in_use = false;
        unsigned long last_put = 0;  // the request that last read it
        int completion = 0;          // the type of the event that says so
    } shared_;
    // Sends the images, rows of each rectangle's width (blue first).
    bool send_all(GLFWwindow* window, std::span<const DamageRect> at, std::span<const std::uint8_t* const> pixels);
    // Sends one image through the connection.
    bool send(GLFWwindow* window, const DamageRect& at, const std::uint8_t* pixels);
    // The segment holding at least `bytes`, free to write; false where the
    // display takes no shared memory.
    bool shared_room(std::size_t bytes);
    // Whether the server has read the segment's last images, asked of what
    // has come in without waiting.
    bool shared_free();
    void drop_shared();
};

}  // namespace kv
