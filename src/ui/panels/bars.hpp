// The bars around the central area whose contents later parts of the
// program fill: the menu bar, the toolbar, the status bar, the command
// window, the session manager and the tab strip. Each draws its panel frame
// (id, side, size, margins, fill, outline) and what it shows so far.
#pragma once

#include <functional>
#include <string_view>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/menu_bar.hpp"
#include "ui/frame_window.hpp"
#include "ui/panel_layout.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// The main menu bar's panel (its window's name); the window is asked for
// what its entries want of it.
inline constexpr const char* kMenuBarPanel = "menubar";
void draw_menu_bar_panel(AppState& app, PanelLayout& layout, FrameWindow& window);
// The nine menus in the current window.
void draw_menu_bar(AppState& app);
// The entries of one menu, drawn in an open menu; the command of the entry
// chosen in this frame, for the caller to run (none: nothing was chosen).
std::function<void(AppState&)> draw_menu_entries(AppState& app, const Menu& menu);
// Each bar below draws its panel and carries out what was clicked at once.
void draw_toolbar_panel(AppState& app, PanelLayout& layout);
void draw_status_bar_panel(AppState& app, PanelLayout& layout);
// The active tab's button bar, when it has one with buttons.
void draw_button_bar_panel(AppState& app, PanelLayout& layout);
void draw_command_window_panel(AppState& app, PanelLayout& layout);

// The contents of those panels, inside an open panel.
// The toolbar command of the button clicked this frame.
std::optional<std::string> draw_toolbar(const AppState& app);
// True when the status message was cut to fit.
bool draw_status_bar(const AppState& app);
// The (action, value) of the button clicked this frame.
std::optional<std::pair<std::string, std::string>> draw_button_bar(const ButtonBar& bar);
void draw_command_header(std::string& command_text, const std::vector<std::string>& command_history,
                         bool& command_to_all);
// The line and its Send button; runs send_command_line.
void draw_command_line(AppState& app, float field_width);
// The session manager; the profiles it hands back are to be connected.
std::vector<SessionProfile> draw_sessions_panel(AppState& app, UiState& ui, PanelLayout& layout);
// The session manager's buttons in the current row: Connect, New…, Edit…,
// Delete; each carries out its click at once.
void session_panel_buttons(AppState& app);

// What the tab strip asks of the frame.
struct TabStripOutput {
    std::optional<std::size_t> activate;
    std::optional<std::size_t> close;
    std::optional<std::size_t> move_to_window;  // the tab's menu: Move to New Window
    bool new_session = false;  // the plus button
    // Dragging, for tearing a tab off into a window of its own.
    std::optional<std::size_t> dragged;
    std::optional<ImVec2> drag_position;
    std::optional<ImVec2> drag_origin;  // where the button went down
    std::optional<std::size_t> dropped;
    // The drawn tabs' horizontal extents (tab index, left, right), in drawing order.
    std::vector<std::tuple<std::size_t, float, float>> tab_spans;
    // The strip's rectangle this frame: min x, min y, max x, max y.
    std::optional<ImVec4> strip_rect;
};
// The caption of a tab: long titles cut to 30 characters and "…", " (closed)".
std::string tab_caption(const TerminalTab& tab);
// The caption cut further, when it is wider than the room (measured by
// `measure`), by characters of the title, so that " (closed)" stays whole.
std::string fit_tab_caption(const TerminalTab& tab, float width, const std::function<float(std::string_view)>& measure);
TabStripOutput draw_tab_strip_panel(AppState& app, PanelLayout& layout);

}  // namespace kv
