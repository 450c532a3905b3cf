// The central area's panes: the pane tree laid out with draggable dividers,
// one terminal widget per pane that shows a tab, the placeholder in empty
// panes and the outline of the active pane; a pointer press makes a pane
// active, and the active pane's requests are carried out on its tab.
#pragma once

#include "config/themes.hpp"
#include "gui/palette.hpp"

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"
#include "ui/panels/central_area.hpp"
#include "ui/terminal_view/view_state.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Draws inside the central area's window (between begin_central_area and
// end_central_area). keyboard_blocked: a dialog or question has the keys.
// First the panes are brought in step with the tabs; after drawing, a pane
// the pointer pressed becomes active. Returns the active pane's actions.
TerminalActions draw_pane_area(AppState& app, UiState& ui, FrameWindow& window, bool keyboard_blocked);

// The dividers between panes, by theme: normally and while hovered or dragged.
struct PaneDividerColours {
    Rgba normal;
    Rgba highlight;
};
PaneDividerColours pane_divider_colours(ThemeChoice theme);

// Carries out the actions on the active tab, in order.
void apply_terminal_actions(AppState& app, UiState& ui, const TerminalActions& actions);

// Drops the views of tabs that no longer exist.
void prune_terminal_views(const AppState& app, UiState& ui);

}  // namespace kv
