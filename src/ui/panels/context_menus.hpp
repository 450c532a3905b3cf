// The right-click menus of the session tree (a folder, a session), of a tab
// in the tab strip and of a terminal pane. Each body is drawn while its
// toolkit popup is open; a chosen entry acts at once or leaves a request for
// the panel that drew it, which carries it out after drawing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

void folder_context_menu(AppState& app, const std::string& folder);
// The session's menu; sessions chosen for connecting are appended to `connect`.
void session_context_menu(AppState& app, const SessionProfile& session, std::vector<SessionProfile>& connect);
// Sets the tab strip's move or close request to this tab's index.
void tab_context_menu(std::size_t index, std::optional<std::size_t>& move_request,
                      std::optional<std::size_t>& close_request);
// Appends the chosen entry's action for the pane (at most one a frame).
void terminal_context_menu(TerminalActions& actions, const TerminalTab& tab);
// The Activity text's menu: Copy (only with a selection) and Copy All.
enum class ActivityCopy : std::uint8_t { Selection, All };
std::optional<ActivityCopy> activity_context_menu(bool has_selection);

// Whether the program in the terminal offered clipboard text recently
// enough for "Always Let This Session Copy".
bool clipboard_offer_is_recent(const TerminalTab& tab);

}  // namespace kv
