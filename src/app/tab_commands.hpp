// The commands behind menu entries, toolbar buttons, shortcuts, named
// actions and the Command Window that act on the active tab. Each runs on the
// GUI thread with the application lock held and reports only through the
// application object: the status message, the copy toast, the open dialog
// or a change of the tab. None fails towards its caller: a command whose
// check fails shows its sentence and does nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/confirm.hpp"  // paste_clipboard

namespace kv {

// An offer of clipboard text by the remote program is good this long.
inline constexpr auto kClipboardOfferFresh = std::chrono::seconds(120);

// The upload kinds of start_upload with their dialog titles.
inline constexpr std::uint8_t kUploadZmodem = 0;
inline constexpr std::uint8_t kUploadXmodem = 1;
inline constexpr std::uint8_t kUploadYmodem = 2;
inline constexpr std::uint8_t kUploadKermit = 5;
std::string_view upload_dialog_title(std::uint8_t kind);

// True, with "{name} is not available for RDP and VNC sessions." as the
// status, when the active tab is a remote desktop.
bool refuse_for_remote_desktop(AppState& app, std::string_view name);

void copy_selection(AppState& app);
// Terminal > Select All: every line of the active tab to the clipboard.
void select_all(AppState& app);
// Lets the remote program of the active tab copy to the clipboard.
void allow_host_clipboard(AppState& app);
// Find Next (forward) or Find Previous with the Find window's text; an
// empty text opens the Find window.
void find_in_tab(AppState& app, bool forward);
void open_find_window(AppState& app);
void clear_scrollback(AppState& app);
void send_break(AppState& app);
// Stops a running session log, else starts one (asking where when the
// session names no log path).
void toggle_session_log(AppState& app);
// Splits the main window's active pane; refused (with a status message)
// while the main window shows no tab, so that no empty panes wait unseen
// for the next session.
void split_active_pane(AppState& app, int orientation);
// Whether the split commands can do something: the main window shows a
// tab, or the command comes from a tab window (which answers it).
bool can_split_panes(const AppState& app);
void focus_next_pane(AppState& app);
void save_active_session(AppState& app);
// Opens Save Session As for the tab's settings, proposing their name when it
// is free in their folder, else the first free "{name} (2)", "{name} (3)", ….
void open_save_session_as_for(AppState& app, const SessionProfile& profile);
// Save Session As: the active tab's settings become a new saved session
// under the typed name, and the tab carries its id from then on. An empty
// name keeps the window open with a status message; a name another session
// has in the tab's folder keeps it open with the sentence that says so.
void save_session_as(AppState& app);
// The Find window closes; its result line goes with it.
void close_find_window(AppState& app);
// What the Find window says of the last search, as the status message did:
// nothing (no search in the active tab since the window opened), no match,
// a match selected, or a match found whose text has since been erased or
// written over (its highlight went with it).
enum class FindResult : std::uint8_t { None, NotFound, Selected, Gone };
FindResult find_result(const AppState& app);
void switch_tab(AppState& app, bool forward);
void disconnect_active_tab(AppState& app);
void reconnect_active_tab(AppState& app);
void start_upload(AppState& app, std::uint8_t kind);
void start_upload_checked(AppState& app);
void open_sftp_browser_for_tab(AppState& app, std::optional<SessionProfile> profile = std::nullopt);
void open_copy_key_for_tab(AppState& app, std::optional<SessionProfile> profile = std::nullopt,
                           std::optional<std::string> key_file = std::nullopt);
void open_run_script_dialog(AppState& app);
void run_last_script(AppState& app);
void cancel_script(AppState& app);
void toggle_fullscreen(AppState& app);
// The Command Window's line to the active tab or to every open tab.
void send_command_line(AppState& app);
// The arrow keys in the Command Window: -1 an older line, +1 a newer one;
// past the newest the line is empty again.
void walk_command_history(AppState& app, int step);
// The same on a history and position: the line to show, none to keep the
// line as it is.
std::optional<std::string> command_history_step(const std::vector<std::string>& history,
                                                std::optional<std::size_t>& pos, int step);

// New Session: the wizard when the settings want it, else Session Options
// for a new session.
void new_session(AppState& app);
// Session Options for the active tab's session, else for the selected one.
void open_options_for_tab(AppState& app);

// Tools > Export Settings: asks where, then export_settings_to.
void export_settings(AppState& app);
// Writes the settings (RLogin client user names left out) to the path,
// atomically and readable only by the user; reports in the status message.
void export_settings_to(AppState& app, const std::filesystem::path& path);

// Carries out the answers of file dialogs that arrived (once a frame).
void apply_file_dialog_answers(AppState& app);

}  // namespace kv
