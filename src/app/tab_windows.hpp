// Tabs in windows of their own: opening and docking them, keeping the main
// window on its own tabs, the tab strip's drag rules (reordering and tearing
// a tab off), the drop target of a tab window's handle and the texts the
// windows show. No drawing here; the views in src/ui call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// Points below the strip, and down from where the drag began, beyond which a
// released tab opens in a window of its own.
inline constexpr float kTearOffThreshold = 40;
// The tear-off window's corner lies this far left of and above the pointer.
inline constexpr float kTearOffPointerLeft = 100;
inline constexpr float kTearOffPointerTop = 15;
inline constexpr float kTabWindowWidth = 820, kTabWindowHeight = 540;
inline constexpr float kTabWindowMinWidth = 420, kTabWindowMinHeight = 260;
inline constexpr std::uint8_t kPositionAttempts = 5;
inline constexpr auto kPositionRetry = std::chrono::milliseconds(50);

inline constexpr const char* kDragAlongHint = "Drag along to move, or down for a new window";
inline constexpr const char* kReleaseHint = "Release to open in a new window";

DetachedWindow* detached_window(AppState& app, std::uint64_t tab_id);
const DetachedWindow* detached_window(const AppState& app, std::uint64_t tab_id);
// Not in a window of its own.
bool is_main_window_tab(const AppState& app, std::uint64_t tab_id);
bool has_main_window_tab(const AppState& app);
// The tabs, in tab order, that are not in windows of their own.
std::vector<std::uint64_t> main_window_tab_ids(const AppState& app);

// Opens the tab in a window of its own, at an outer position in physical
// pixels when given; the status message says why not when it cannot.
void move_tab_to_window(AppState& app, std::size_t index, std::optional<std::pair<float, float>> position);

// The extents of a window's decoration (title bar and borders), pixels.
struct FrameExtents {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Chooses where a tab window opens, once, before it is opened: where it was
// asked to (a tab let go below the strip) or else centred over the main
// window, then moved into the work area (the screen less its panels) of the
// screen that holds that place or the nearest one, so that the whole window
// is on that screen when it fits (its top left corner when it does not).
// Without known screens the place stays as it was asked. Pixels, as the
// screens report them; `frame` is the decoration a window gets.
void place_new_tab_window(DetachedWindow& window, const std::optional<PixelRect>& main,
                          const std::vector<PixelRect>& work_areas, float scale, FrameExtents frame);

// Asks every tab window to dock at the next main-window frame; true when
// there was one (the main window must repaint), else the status says so.
bool dock_all_tabs(AppState& app);

// The main window's frame, before its panels: drops the windows of closed
// tabs and docks those asked to, then keeps the active tab in the main
// window. What the rest of the frame needs to finish the job is returned.
struct TabWindowsFrame {
    bool focus_main = false;  // something docked: bring the main window forward
    std::optional<std::uint64_t> parked_tab;  // no main-window tab: the tab that was active
    // The dialog state when the frame began.
    std::optional<DialogKind> open_dialog;
    bool confirm_pending = false;
};
TabWindowsFrame begin_tab_windows_frame(AppState& app);
// The main window's frame, at its end: the dialog owner, a parked active tab
// restored, and main_tab when the active tab is a main-window tab.
void end_tab_windows_frame(AppState& app, const TabWindowsFrame& frame);
// Whether the main window draws the dialogs this frame (no tab window owns them).
bool main_window_owns_dialogs(const AppState& app);

// What the tab strip reported about dragging this frame.
struct TabDragReport {
    std::vector<TabSpan> spans;
    std::optional<std::size_t> dragged;
    std::optional<std::pair<float, float>> drag_position;  // points
    // Where the button went down (points): a slow frame may first see the
    // drag when the pointer is already far from there.
    std::optional<std::pair<float, float>> drag_origin;
    std::optional<std::size_t> dropped;
};
// Applies reordering, the tear-off track and a release (in that order).
// Returns the hint to show by the pointer, if any. tab_strip_rect must be
// this frame's.
std::optional<std::string> apply_tab_drag(AppState& app, const TabDragReport& report);

// A tab window's move to its wanted position: the outer position to send in
// points, or none when it is where it should be or the attempts ran out
// (then position_pending is cleared). outer_px: its outer corner in pixels.
std::optional<std::pair<float, float>> correct_tab_window_position(DetachedWindow& window,
                                                                   std::optional<std::pair<float, float>> outer_px,
                                                                   float scale);

// Whether a pointer, in screen pixels, lies on the main window's drop target:
// the tab strip grown by 10 pixels above and below, else the whole window.
bool inside_dock_target(const AppState& app, float x_px, float y_px);
// A handle dropped on the target: the tab docks at the next main frame, at
// the place on the strip under the pointer (screen pixels).
void dock_at_pointer(AppState& app, std::uint64_t tab_id, float x_px);

// "{tab} - {screen title} - Kelvaran" or "{tab} - Kelvaran".
std::string tab_window_title(const TerminalTab& tab);
// "1 session is open in its own window." and the plural form.
std::string tab_windows_sentence(std::size_t count);
// The strip's text when it shows no tab: "No sessions", "All sessions are in
// their own windows" or nothing.
std::string tab_strip_placeholder(const AppState& app);
// "{:03} Rows, {:03} Cols", or what a remote-desktop tab shows instead.
std::string tab_window_size_text(const TerminalTab& tab);
// 20 ms while the tab is busy or a script runs, else 500 ms.
std::chrono::milliseconds tab_window_repaint_delay(const AppState& app, const TerminalTab& tab);

// Asks the window system to bring the tab's own window to the front; false
// when the tab has no window of its own.
bool focus_tab_window(const AppState& app, std::uint64_t tab_id);

// Asks the tab's own window for a frame when it has one.
void repaint_tab_window(const AppState& app, std::uint64_t tab_id);

// The index of the tab the Transfer commands act on: while a tab window is
// drawn, its tab; while the main window is, the tab of the tab window that
// had the focus last (focused_tab_window) when it is still in that window,
// else the main window's active tab. None without such a tab.
std::optional<std::size_t> transfer_tab(const AppState& app);
// Runs a Transfer command on that tab: the tab is the active tab while the
// command runs, as in its own window's frame, and the main window gets its
// active tab back afterwards (unless the command opened a tab, which stays
// active); the tab's window is asked for a frame.
void run_on_transfer_tab(AppState& app, const std::function<void(AppState&)>& command);

}  // namespace kv
