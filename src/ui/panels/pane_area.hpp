// The central area's terminal: the active tab drawn by the terminal widget in
// a pane filled with the session's background, and the widget's requests
// carried out on that tab afterwards.
#pragma once

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"
#include "ui/panels/central_area.hpp"
#include "ui/terminal_view/view_state.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Draws inside the central area's window (between begin_central_area and
// end_central_area). keyboard_blocked: a dialog or question has the keys.
// Returns the active pane's actions.
TerminalActions draw_pane_area(AppState& app, UiState& ui, FrameWindow& window, bool keyboard_blocked);

// Carries out the actions on the active tab, in order.
void apply_terminal_actions(AppState& app, UiState& ui, const TerminalActions& actions);

// Drops the views of tabs that no longer exist.
void prune_terminal_views(const AppState& app, UiState& ui);

}  // namespace kv
