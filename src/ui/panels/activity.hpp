// The Activity panel: script output and error lines, with Hide, Clear and
// Copy All.
#pragma once

#include "app/status.hpp"
#include "ui/panel_layout.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Draws the panel's contents inside the "activity" panel.
ActivityRequests draw_activity_panel(ActivityLog& log);

// The "activity" panel frame and its contents, then what the frame does with
// the results: focus, Ctrl+C on a selection, copy, clear and close.
void draw_activity(AppState& app, UiState& ui, PanelLayout& layout);

}  // namespace kv
