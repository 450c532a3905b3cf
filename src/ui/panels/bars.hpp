// The bars around the central area whose contents later parts of the
// program fill: the menu bar, the toolbar, the status bar, the command
// window, the session manager and the tab strip. Each draws its panel frame
// (id, side, size, margins, fill, outline) and what it shows so far.
#pragma once

#include "app/app_state.hpp"
#include "ui/panel_layout.hpp"
#include "ui/ui_state.hpp"

namespace kv {

void draw_menu_bar_panel(AppState& app, PanelLayout& layout);
void draw_toolbar_panel(AppState& app, PanelLayout& layout);
void draw_status_bar_panel(AppState& app, PanelLayout& layout);
void draw_command_window_panel(AppState& app, PanelLayout& layout);
void draw_sessions_panel(AppState& app, UiState& ui, PanelLayout& layout);
void draw_tab_strip_panel(AppState& app, PanelLayout& layout);

}  // namespace kv
