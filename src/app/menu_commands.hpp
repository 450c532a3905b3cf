// The commands of menu entries and right-click menus that are not commands
// of the active tab: windows the menus open, the session tree's selection,
// duplicating a session, downloads, recording and the folder of downloads.
// Each runs on the GUI thread with the application lock held and reports
// through the application object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

// File > Save Session As…: the name proposed is the active tab's session name.
void open_save_session_as(AppState& app);
// Edit > Clear Screen: a form feed to the host of the active tab.
void clear_screen_by_form_feed(AppState& app);

// The number of panes of the main window (1 while panes cannot be split).
std::size_t main_pane_count(const AppState& app);
void close_focused_pane(AppState& app);
void keep_single_pane(AppState& app);

void edit_default_session(AppState& app);
// Transfer > Download with Ymodem, Xmodem…, Kermit.
void start_download(AppState& app, TransferKind kind);
// Asks where to save an Xmodem download, then starts it in the tab.
void ask_xmodem_download_file(AppState& app);
// Transfer > Open Download Folder.
void open_download_folder(AppState& app);
// Script > Start Recording / Stop Recording…: a recording that holds
// something asks in which language to save it, then is saved through a file
// dialog, whose answer apply_recording_answer (recordings.hpp) carries out.
void toggle_recording(AppState& app);

void open_bbs_directory(AppState& app);
void open_new_session_wizard_for(AppState& app, bool bbs, std::string folder);
void import_bbs_list(AppState& app);
// Tools > Apply BBS Settings to Selected Sessions….
void apply_bbs_to_selected(AppState& app);
void open_credentials(AppState& app);
void open_ssh_agent(AppState& app);
void open_button_bars(AppState& app);
void check_for_updates(AppState& app);

// Tabs in windows of their own.
std::size_t tabs_in_own_windows(const AppState& app);
void menu_move_tab_to_window(AppState& app, std::size_t index);
void menu_dock_all_tabs(AppState& app);

// The session tree's right-click menus.
// A folder: select exactly its sessions (names compared byte for byte).
void select_all_in_folder(AppState& app, const std::string& folder);
// The ids of the folder's saved sessions, in list order.
std::vector<std::uint64_t> folder_session_ids(const AppState& app, const std::string& folder);
// A session row: the right-clicked session alone unless it is selected;
// gives the ids the menu acts on, ascending.
std::vector<std::uint64_t> session_menu_selection(AppState& app, std::uint64_t clicked);
// Copies of the saved sessions with those ids, in id order (missing ids skipped).
std::vector<SessionProfile> sessions_to_connect(const AppState& app, const std::vector<std::uint64_t>& ids);
// The session manager's Edit…: the selected sessions (one or several), else
// the session selected_profile names, else a new session.
void edit_manager_selection(AppState& app);
// Properties…: Session Options for one session or for several.
void edit_tree_selection(AppState& app, const std::vector<std::uint64_t>& ids);
// Duplicate: a copy named "{} (copy)" with a new id, saved at once.
void duplicate_session(AppState& app, const SessionProfile& session);

}  // namespace kv
