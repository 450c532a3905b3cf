// The central area's panes: the pane tree laid out with draggable dividers,
// one terminal widget per pane that shows a tab, the placeholder in empty
// panes and the outline of the active pane; a pointer press makes a pane
// active, and the active pane's requests are carried out on its tab.
#pragma once

#include <functional>

#include "config/themes.hpp"
#include "gui/palette.hpp"

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"
#include "ui/panels/central_area.hpp"
#include "ui/terminal_view/terminal_view.hpp"
#include "ui/terminal_view/view_state.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Draws inside the central area's window (between begin_central_area and
// end_central_area). keyboard_blocked: a dialog or question has the keys.
// First the panes are brought in step with the tabs; after drawing, a pane
// the pointer pressed becomes active. Returns the active pane's actions.
TerminalActions draw_pane_area(AppState& app, UiState& ui, FrameWindow& window, bool keyboard_blocked);

// The terminal widget in the current child area with its right-click menu
// (the main window's panes and the tabs' own windows); `more_entries`, when
// given, draws entries of the caller's after the menu's own.
TerminalActions paint_terminal_with_menu(TerminalTab& tab, TerminalView& view, TerminalViewOptions options,
                                         std::span<const ViewEvent> events,
                                         const std::function<void()>& more_entries = {});

// The dividers between panes, by theme: normally and while hovered or dragged.
struct PaneDividerColours {
    Rgba normal;
    Rgba highlight;
};
PaneDividerColours pane_divider_colours(ThemeChoice theme);

// Whether something other than the terminals has the keyboard in the
// current window this frame: a dialog or question of the application, a
// menu, a popup or the text-field menu, or a popup that was still open when
// the window's last frame ended (the Escape that closed it is in this
// frame's input).
bool keyboard_held_elsewhere(const AppState& app, UiState& ui);
// At the end of a window's frame: remembers whether a popup is open in it.
void note_open_popups(UiState& ui);

// Sends what this frame's input types on the active tab's terminal at once,
// before the frame draws anything, when nothing in the input or the window
// can take the keyboard from that terminal: it held the keyboard in the last
// frame, nothing else holds it now, and the input is only text and the
// presses of the keys that typed it (no pointer, focus, clipboard or other
// key). What the terminal's key scan would make of the input must be plain
// text. The terminal's actions for that text later in the frame send nothing
// again (apply_terminal_actions). Typed characters so reach the connection
// without waiting for the frame to be drawn. `frame` is the toolkit's number
// of the frame whose input it is: the program calls this before that frame
// starts (then the frame's own call does nothing), a frame without that
// call makes it itself.
void send_typing_ahead(AppState& app, UiState& ui, FrameWindow& window, int frame);
// After text went out ahead of the frame: waits a short while (the UI
// state's echo_wait at most) for the active tab's host to send something and
// takes it in, so the echo of what was typed is drawn in this frame rather
// than in the next. Nothing waits while the session cannot send the text (not
// connected, a transfer running) or shows it itself (local echo), nor while
// the host's output is coming anyway (some arrived since the tab was drawn).
void take_in_echo(AppState& app, UiState& ui);

// Carries out the actions on the active tab, in order.
void apply_terminal_actions(AppState& app, UiState& ui, const TerminalActions& actions);

// Drops the views of tabs that no longer exist.
void prune_terminal_views(const AppState& app, UiState& ui);

}  // namespace kv
