// The main window's panes kept in step with its tabs: splitting, moving to
// the next pane, closing a pane, back to one pane, the rules the frame
// applies before drawing them, a pane made active by a pointer press and a
// tab docked back into the main window. Everything runs on the GUI thread
// with the application object locked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// Splits the active pane: it stays first, the new pane comes second and
// shows the first main-window tab no pane shows, or nothing (then the new
// pane becomes active). The commands that call these answer for a tab's own
// window and for a single pane themselves.
void divide_active_pane(AppState& app, SplitOrientation orientation);
// The pane after the active one (wrapping) becomes active, its tab the
// active tab. Nothing with a single pane.
void activate_next_pane(AppState& app);
// Closes the active pane (with two or more panes): the first pane becomes
// active and, when empty, shows the closed pane's tab. The tab stays open.
void close_active_pane(AppState& app);
// Back to one pane keeping the active pane's id and tab.
void single_pane(AppState& app);

// The rules before the panes are drawn: panes showing a tab that left the
// main window take the next unshown one, a missing active pane falls back to
// the first, and the active pane follows a changed active tab.
void apply_pane_rules(AppState& app);

// A pointer press in a pane: it becomes active and its tab the active tab.
void focus_pane(AppState& app, std::uint64_t pane_id);

// A tab docked back into the main window: when no pane shows it, the first
// empty pane shows it and becomes active. True when a pane took it.
bool show_docked_tab(AppState& app, std::uint64_t tab_id);

}  // namespace kv
