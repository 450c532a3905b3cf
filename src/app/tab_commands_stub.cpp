// TEMP-ACT19 stubs
#include "app/tab_commands.hpp"
#include "app/menu_commands.hpp"
namespace kv {
std::string_view upload_dialog_title(std::uint8_t kind) { return {}; }
bool refuse_for_remote_desktop(AppState& app, std::string_view name) { return {}; }
void copy_selection(AppState& app) {}
void select_all(AppState& app) {}
void allow_host_clipboard(AppState& app) {}
void find_in_tab(AppState& app, bool forward) {}
void open_find_window(AppState& app) {}
void clear_scrollback(AppState& app) {}
void send_break(AppState& app) {}
void toggle_session_log(AppState& app) {}
void split_active_pane(AppState& app, int orientation) {}
void focus_next_pane(AppState& app) {}
void save_active_session(AppState& app) {}
void switch_tab(AppState& app, bool forward) {}
void disconnect_active_tab(AppState& app) {}
void reconnect_active_tab(AppState& app) {}
void start_upload(AppState& app, std::uint8_t kind) {}
void start_upload_checked(AppState& app) {}
void open_sftp_browser_for_tab(AppState& app, std::optional<SessionProfile> profile) {}
void open_copy_key_for_tab(AppState& app, std::optional<SessionProfile> profile,
                           std::optional<std::string> key_file) {}
void open_run_script_dialog(AppState& app) {}
void run_last_script(AppState& app) {}
void cancel_script(AppState& app) {}
void toggle_fullscreen(AppState& app) {}
void send_command_line(AppState& app) {}
void walk_command_history(AppState& app, int step) {}
void new_session(AppState& app) {}
void open_options_for_tab(AppState& app) {}
void export_settings(AppState& app) {}
void export_settings_to(AppState& app, const std::filesystem::path& path) {}
void apply_file_dialog_answers(AppState& app) {}
void ask_xmodem_download_file(AppState&) {}
}
