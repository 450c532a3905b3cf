// The GUI host: the program's system windows on GLFW with OpenGL 2. Every
// window has its own toolkit context; all of them share one font atlas and
// one group of GL objects, held by a hidden context that lives as long as the
// host, so closing any window never disturbs the others. Each window collects
// its input as ordered events and draws a frame only when something asks for
// one: input, a repaint request or a wake-up from another thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/cursor_blink.hpp"
#include "gui/frame_damage.hpp"
#include "gui/gl_renderer.hpp"
#include "gui/input.hpp"
#include "gui/palette.hpp"
#include "gui/repaint.hpp"
#include "gui/screenshot.hpp"
#include "gui/scrolled_area.hpp"
#include "gui/window_geometry.hpp"

struct GLFWwindow;
struct GLFWcursor;

namespace kv {

// The main window's inner size and its minimum, in points.
inline constexpr int kMainWindowWidth = 1120;
inline constexpr int kMainWindowHeight = 760;
inline constexpr int kMainWindowMinWidth = 800;
inline constexpr int kMainWindowMinHeight = 560;
// The colour a frame starts from.
inline constexpr Rgba kClearColour{8, 8, 8, 180};

enum class HostFailureKind : std::uint8_t {
    NoDisplay,  // no display to open windows on: not an OpenGL failure
    OpenGl,     // the display is there but OpenGL 2 contexts cannot be made
    Other,
};

struct HostFailure {
    HostFailureKind kind = HostFailureKind::Other;
    std::string message;
};

using WindowId = std::uint64_t;

class Window;
class WindowManager;


struct WindowOptions {
    std::string title = "Kelvaran";
    int width = kMainWindowWidth;  // inner size in points
    int height = kMainWindowHeight;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    std::optional<std::pair<int, int>> position;
    bool visible = true;
    bool maximized = false;
    bool fullscreen = false;  // on the primary monitor
    Rgba clear_colour = kClearColour;
    // Draws the window's content; called between the toolkit's NewFrame and
    // Render with the window's context current.
    std::function<void(Window&)> on_frame;
    // Called with a frame's input (events()) before the frame starts, ahead
    // of the toolkit's NewFrame, with the window's context current: what
    // can be done about the input at once (typed text sent to a terminal's
    // connection) is done before the frame's own work.
    std::function<void(Window&)> on_input;
    // Asked when the user closes the window; returning false keeps it open.
    std::function<bool(Window&)> on_close_request;
};

// The main window: "Kelvaran", 1120 x 760 points, at least 800 x 560.
WindowOptions main_window_options();

class Window {
public:
    WindowId id() const { return id_; }
    GLFWwindow* handle() const { return handle_; }
    ImGuiContext* context() const { return context_; }
    WindowManager& host() const { return *host_; }

    // This frame's input events, in the order they arrived.
    const std::vector<InputEvent>& events() const { return frame_events_; }
    std::uint64_t frame_count() const { return frame_count_; }
    // The frames that moved pixels of the kept frame (a terminal's scroll)
    // instead of drawing them again.
    std::uint64_t moved_frames() const { return moved_frames_; }
    // The regions the window was given straight from the CPU (a picture's
    // changed cells, a cursor's phase) instead of drawn by the GL.
    std::uint64_t regions_from_cpu() const { return regions_from_cpu_; }
    bool focused() const { return focused_; }

    // GUI thread.
    void request_repaint() { scheduler_.request_now(); }
    void request_repaint_after(GuiClock::duration delay) { scheduler_.request_after(delay, GuiClock::now()); }
    // Any thread, any time, also after the window or the host is gone.
    std::function<void()> repaint_handle() const;

    // Captures the next rendered frame (before it is shown) and hands the
    // picture to the receiver. A repaint follows so the capture happens even
    // when the window is idle.
    void request_screenshot(ScreenshotReceiver receiver);

    // Adds input as if the window system had delivered it (scripted demos
    // and tests under a private X server).
    void inject_input(InputEvent event) {
        queue_.push(std::move(event));
        request_repaint();
    }

    // Closes the window after the current loop step.
    void request_close() { close_requested_ = true; }
    void set_title(std::string_view title);
    void minimize();
    // Sets the inner size, in the window system's screen units (points).
    void set_inner_size(int width, int height);
    void focus();
    // Full screen on the primary monitor, or back to the size and place the
    // window had before.
    void set_fullscreen(bool on);
    // Moves the window so its outer corner (frame included) lies at the
    // position, in points.
    void set_outer_position(float x, float y);
    WindowGeometry geometry() const;

    // Window size in the toolkit's units (pixels).
    ImVec2 size() const;

    // The colour each frame's picture starts from. A window whose largest
    // panel has this colour can leave its fill out: in software rendering a
    // clear costs a small part of a fill the size of the window.
    void set_clear_colour(Rgba colour) { options_.clear_colour = colour; }

private:
    friend class WindowManager;
    Window() = default;

    WindowManager* host_ = nullptr;
    WindowId id_ = 0;
    GLFWwindow* handle_ = nullptr;
    ImGuiContext* context_ = nullptr;
    WindowOptions options_;
    EventQueue queue_;
    std::vector<InputEvent> frame_events_;
    RepaintScheduler scheduler_;
    FramePacer pacer_;
    std::shared_ptr<RepaintSignal> signal_;
    std::vector<ScreenshotReceiver> screenshot_receivers_;
    GuiClock::time_point last_frame_{};
    std::uint64_t frame_count_ = 0;
    std::uint64_t moved_frames_ = 0;
    std::uint64_t regions_from_cpu_ = 0;
    float pointer_x_ = 0, pointer_y_ = 0;
    int cursor_shape_ = -2;
    bool focused_ = false;
    bool close_requested_ = false;
    int windowed_x_ = 0, windowed_y_ = 0, windowed_w_ = 0, windowed_h_ = 0;
    // The window's sizes and geometry as last read from the window system,
    // until it tells of a change or the program makes one. Each read is a
    // round trip to the server, which costs more than the rest of a small
    // frame.
    struct Sizes {
        int width = 0, height = 0, fb_width = 0, fb_height = 0;
    };
    std::optional<Sizes> sizes_;
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        float pixels_per_point = 1;
        bool maximized = false, minimized = false;
    };
    mutable std::optional<Placement> placement_;
    void forget_geometry() {
        sizes_.reset();
        placement_.reset();
    }
    // What the last shown frame drew, so an unchanged frame is not rendered
    // and swapped again; damage from the window system forces a render.
    std::uint64_t last_drawn_hash_ = 0;
    int last_fb_width_ = 0, last_fb_height_ = 0;
    int swapped_width_ = 0, swapped_height_ = 0;  // the size of the last buffer swap
    bool force_render_ = true;
    OffscreenFrame offscreen_;
    FrameDamage damage_;
    // The areas whose content this frame's views moved, and the last texture
    // change the kept frame has taken in.
    std::vector<NotedScroll> scrolled_;
    std::uint64_t textures_seen_ = 0;
    // The blinking cursors of the last frame, which went into the kept
    // frame: each phase change until the next frame is drawn over it alone.
    std::vector<BlinkingCursor> blinking_;
    bool blink_over_kept_ = false;
    std::uint64_t blink_textures_ = 0;
    // Pixels the window was given straight from the CPU (a picture's cells
    // with the cursor over them) since its kept frame last showed there:
    // what each region shows, so the same pixels are not sent again.
    struct ShownPixels {
        DamageRect rect;
        std::vector<std::uint32_t> pixels;
    };
    std::vector<ShownPixels> put_direct_;
    // The pixels of cursor blinks worked out on the CPU since the last frame
    // was built: over an unchanged frame each blink shows one of the same
    // few pictures (the region, and every blinking cursor's phase).
    struct BlinkPixels {
        DamageRect rect;
        std::vector<bool> phases;
        std::vector<std::uint32_t> pixels;
    };
    std::vector<BlinkPixels> blink_pixels_;
    // The regions this frame showed ahead of its end.
    std::vector<DamageRect> shown_early_;
    // Where the last frame drew over its pictures (besides their own
    // rectangles), whether it went into the kept frame, and this frame's
    // framebuffer size.
    std::vector<DamageRect> over_pictures_;
    bool kept_last_ = false;
    int frame_fb_width_ = 0, frame_fb_height_ = 0;
    // The main window opens before the GL exists: until then its frames are
    // worked out on the CPU (the frames built and not yet shown while the
    // toolkit settles its layout are counted), and afterwards it is drawn by
    // the shared context, into the GLX window named here (see gl_start.hpp).
    bool without_gl_ = false;
    int cpu_frames_built_ = 0;
    unsigned long shared_context_window_ = 0;
};

class WindowManager {
public:
    // Starts GLFW and builds the font atlas at the screen's pixel density;
    // the GL (the hidden context that holds the shared GL objects, the atlas
    // uploaded) is made by start_gl(), which opening a window does first,
    // except for the main window, opened before the GL when the display
    // allows it (its first frame is worked out on the CPU, and the GL is made
    // once it is shown). Only one host exists at a time.
    static std::expected<std::unique_ptr<WindowManager>, HostFailure> create();
    // Makes the GL now, unless it is there; the windows opened before it draw
    // with it from their next frame on.
    std::expected<void, HostFailure> start_gl();
    // Why the GL could not be made after the main window opened without it:
    // run_once() returns false then.
    const std::optional<HostFailure>& gl_failure() const;
    // Opens the connection to the display ahead of create(), which then finds
    // it open; a failure is left for create() to report. Call it while the
    // program has one thread: opening the display reads the input method's
    // compose table (half a megabyte for UTF-8 locales) a character at a time
    // through stdio, whose every call takes a lock once a second thread has
    // existed, which makes it several times slower. From the second start on
    // a compiled copy of the table is read instead (see compose_cache.hpp).
    // Where a compiled copy is kept (not for root), the one thread it starts
    // itself builds the interface's fonts meanwhile: the main window's first
    // frame waits for them.
    static void open_display();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    std::expected<Window*, HostFailure> open_window(WindowOptions options);
    // The work area of each screen (the screen less the panels the desktop
    // keeps on it) as left, top, right, bottom in pixels of the desktop,
    // the primary screen first. GUI thread.
    std::vector<ImVec4> screen_work_areas() const;
    Window* find_window(WindowId id);
    // The oldest open window.
    Window* main_window();
    // The window whose frame is being drawn, else the main window.
    Window* current_window();
    std::size_t window_count() const { return windows_.size(); }

    // One step of the loop: waits for input, a due repaint or a wake-up (at
    // most max_wait when given), draws every window that is due and closes
    // those asked to close. Returns false once no window is left or quit()
    // was called.
    bool run_once(std::optional<GuiClock::duration> max_wait = std::nullopt);
    // Steps until no window is left or quit() is called.
    void run();
    void quit();

    // A coalesced repaint request of the main window that any thread may call
    // at any time, also after the host is gone.
    std::function<void()> repaint_hook() const;
    // Registers repaint_hook() as the process's repaint hook for wake_ui();
    // false when one was registered before.
    bool register_wake_hook() const;

    // Installs a theme in every window's context (new windows get it too).
    void apply_theme(ThemeChoice theme);

    // A receiver for request_screenshot that, once it has filled the slot,
    // repaints the window being painted (else the main window).
    ScreenshotReceiver screenshot_receiver();

    ImFontAtlas& font_atlas() { return *atlas_; }
    // Rebuilds the shared atlas: the interface fonts, then whatever
    // add_fonts adds (it is kept and called again on later rebuilds), and
    // uploads the texture again. Asked during a frame, it happens after that
    // frame. Font pointers taken before are no longer valid afterwards; look
    // fonts up each frame.
    using FontAdder = std::function<void(ImFontAtlas& atlas, float pixels_per_point)>;
    std::expected<void, std::string> rebuild_fonts(FontAdder add_fonts);

private:
    WindowManager() = default;
    void draw_frame(Window& window);
    void after_frame(Window& window);
    // Swaps the window's buffers; after a swap at a new size another frame
    // follows at once.
    void swap_buffers(Window& window, int fb_width, int fb_height);
    // The earliest phase change of the window's blinking cursors, if it
    // blinks them over its kept frame.
    std::optional<GuiClock::time_point> next_blink(const Window& window) const;
    // Shows the cursors' next phase over the kept frame, without a frame.
    void blink_cursors(Window& window);
    // Draws what changed into the window's kept frame and shows it; false
    // when the window has no kept frame (then the whole frame is drawn).
    bool draw_kept_frame(Window& window, int fb_width, int fb_height, std::uint32_t clear);
    // Splits regions into those whose pixels are worked out on the CPU
    // (with the pixels) and those the GL draws.
    void split_for_cpu(Window& window, const ImDrawData* data, std::uint32_t clear, std::vector<DamageRect>& regions,
                       std::vector<DamageRect>& direct, std::vector<std::vector<std::uint32_t>>& pixels);
    // Shows the regions worked out on the CPU: straight onto the window, or,
    // when it cannot take pixels so, drawn into the kept frame by the GL and
    // copied from there (the kept frame must be bound).
    // After the window moved its own pixels: draws and shows what the moves
    // could not fill.
    void settle_missed_moves(Window& window, const ImDrawData* data, int fb_width, int fb_height, std::uint32_t clear);
    // Draws the parts of the kept frame that lag behind the window (moved
    // on the window alone) from this frame's lists.
    void settle_stale(Window& window, const ImDrawData* data, int fb_width, int fb_height, std::uint32_t clear);
    void show_from_cpu(Window& window, const ImDrawData* data, int fb_width, int fb_height, std::uint32_t clear,
                       const std::vector<DamageRect>& direct, std::vector<std::vector<std::uint32_t>>& pixels);
    // Puts each region's pixels onto the window unless it shows them
    // already, taking the pixels it sends (they tell later what the window
    // shows); false, having taken nothing, when the window cannot take
    // pixels so.
    bool put_direct(Window& window, const std::vector<DamageRect>& regions,
                    std::vector<std::vector<std::uint32_t>>& pixels);
    // The window shows its kept frame's pixels in the regions again (all of
    // them when none are given).
    static void presented(Window& window, const std::vector<DamageRect>* regions);
    // Shows a picture's changes on the window being drawn, ahead of the end
    // of its frame (see picture_show.hpp).
    struct Shower;
    void show_early(Window& window, const CellImage& image, const ImDrawList& list, std::span<const DamageRect> also);
    void destroy_window(Window& window);
    void make_shared_context_current();
    // Makes the window's context current, drawing into the window (nothing
    // while there is no GL).
    void make_current(Window& window);
    // The GLFW window whose context draws the window.
    GLFWwindow* context_of(const Window& window) const;
    // Makes a context current again that was current before (nothing for
    // none), drawing into the window being drawn when it is that window's.
    void restore_context(GLFWwindow* previous);
    // The font atlas built on its thread; its failure as the host's.
    std::expected<void, HostFailure> fonts_built();
    // Sets up a window's GLFW window: callbacks, limits, place, icon.
    void prepare_handle(Window& window, GLFWwindow* handle);
    // Draws a window that has no GL yet: its frame on the CPU, put onto it.
    void draw_without_gl(Window& window, int fb_width, int fb_height, std::uint32_t clear);
    // Gives a window opened before the GL the GL's context.
    void give_gl(Window& window);
    // Sets the program's icon on a window (once the first frame is shown).
    void give_icon(GLFWwindow* handle);
    void take_remote_requests();
    static void install_callbacks(GLFWwindow* handle);

    std::expected<void, HostFailure> build_fonts();
    // Uploads the atlas as built into the shared texture.
    std::expected<void, HostFailure> upload_fonts();
    std::expected<void, std::string> apply_fonts();
    // After frames: whether characters they drew that the interface fonts
    // lack were found in installed fonts, for the atlas's next build.
    bool take_ui_glyphs();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<ImFontAtlas> atlas_;
    std::vector<std::unique_ptr<Window>> windows_;
    std::shared_ptr<RepaintSignal> main_signal_;
    FontAdder add_fonts_;
    bool fonts_pending_ = false;
    Window* painting_ = nullptr;
    WindowId next_id_ = 1;
    bool quit_ = false;
};

}  // namespace kv
