#include "app/menu_commands.hpp"

#include <algorithm>
#include <utility>

#include "app/confirm.hpp"
#include "app/connect.hpp"
#include "app/recordings.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"

namespace kv {

namespace {

const MenuServices& menus(const AppState& app) { return app.env.services.menus; }

template <typename F, typename... Args>
void call_seam(const F& seam, Args&&... args) {
    if (seam) seam(std::forward<Args>(args)...);
}

}  // namespace

void open_save_session_as(AppState& app) {
    if (const TerminalTab* tab = app.active()) {
        open_save_session_as_for(app, tab->profile);
        return;
    }
    app.save_as_error.clear();
    app.open_dialog = DialogKind::SaveSessionAs;
}

void clear_screen_by_form_feed(AppState& app) {
    static constexpr std::uint8_t kFormFeed[] = {0x0C};
    if (TerminalTab* tab = app.active()) send_to_connection(*tab, kFormFeed);
}

std::size_t main_pane_count(const AppState& app) {
    const auto& count = app.env.services.pane_count;
    return count ? count(app) : 1;
}

void close_focused_pane(AppState& app) {
    if (main_pane_count(app) < 2) return;
    call_seam(menus(app).close_focused_pane, app);
}

void keep_single_pane(AppState& app) { call_seam(menus(app).single_pane, app); }

void edit_default_session(AppState& app) { call_seam(menus(app).edit_default_session, app); }

void start_download(AppState& app, TransferKind kind) {
    if (refuse_for_remote_desktop(app, "File transfer")) return;
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (tab->state == TabState::Closed) {
        set_status(app, "Connect first");
        return;
    }
    if (kind == TransferKind::XmodemDownload) {
        ask_xmodem_download_file(app);
        return;
    }
    drive_transfer(*tab, kind, {});
}

void ask_xmodem_download_file(AppState& app) {
    const TerminalTab* tab = app.active();
    if (!tab) return;
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.title = "Save the Xmodem download as";
    // The session's download folder starts the dialog when it is a folder
    // itself (a link to one does not count).
    const std::filesystem::path folder = expand_home(tab->profile.download_dir);
    std::error_code ec;
    if (!tab->profile.download_dir.empty() && std::filesystem::symlink_status(folder, ec).type() ==
                                                  std::filesystem::file_type::directory)
        request.start_folder = folder;
    open_file_dialog(app, std::move(request),
                     FileDialogPurpose{FileDialogPurpose::XmodemDownload{app.tabs[app.active_tab].id}});
}

void open_download_folder(AppState& app) {
    const TerminalTab* tab = app.active();
    if (!tab) return;
    // The session's download folder; none set: the program's working folder,
    // where the transfers put their files then.
    std::filesystem::path folder = download_folder(tab->profile);
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (std::filesystem::path whole = std::filesystem::absolute(folder, ec); !ec) folder = whole.lexically_normal();
    // The transfers make the folder when they first need it; shown before, it is made now.
    std::filesystem::create_directories(folder, ec);
    if (app.env.open_folder) {
        app.env.open_folder(folder);
        return;
    }
    // The desktop's file manager, through xdg-open, on a thread of its own:
    // it may take its time, and its failure comes back as the status message.
    auto thread = spawn_thread("open-folder", [folder, notices = app.helper_notices.first] {
        RunOptions options;
        options.timeout = std::chrono::minutes(1);
        auto ran = run_program({"xdg-open", folder.string()}, options);
        if (ran && (ran->exit_code == 0 || ran->timed_out)) return;
        std::string text = "No file manager could show " + folder.string();
        if (!ran) text += " (xdg-open is not installed)";
        notices.send(std::move(text));
        wake_ui();
    });
    if (thread) thread->detach();
    else set_status_text(app, "No file manager could show " + folder.string() + ": " + thread.error());
}

void toggle_recording(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (refuse_for_remote_desktop(app, "Recording")) return;
    if (!tab->recorder) {
        begin_recording(app, *tab);
        return;
    }
    if (tab->recorder->empty()) {
        (void)take_recording(app, *tab);
        set_status(app, "Nothing was recorded");
        return;
    }
    ask_to_save_recording(app, app.active_tab);
}

void open_bbs_directory(AppState& app) { call_seam(app.env.services.open_bbs_directory, app); }

void open_new_session_wizard_for(AppState& app, bool bbs, std::string folder) {
    call_seam(menus(app).open_new_session_wizard_in, app, bbs, std::move(folder));
}

void import_bbs_list(AppState& app) { call_seam(menus(app).import_bbs_list, app); }

void apply_bbs_to_selected(AppState& app) {
    std::vector<std::uint64_t> ids = app.selected_sessions;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) {
        set_status(app, "Select sessions in the Session Manager first");
        return;
    }
    set_confirmation(app, ConfirmDialog{ConfirmDialog::ApplyBbsSessions{std::move(ids)}});
}

void open_credentials(AppState& app) { call_seam(menus(app).open_credentials, app); }
void open_ssh_agent(AppState& app) { call_seam(menus(app).open_ssh_agent, app); }
void open_button_bars(AppState& app) { call_seam(menus(app).open_button_bars, app); }
void check_for_updates(AppState& app) { call_seam(menus(app).check_for_updates, app); }

std::size_t tabs_in_own_windows(const AppState& app) {
    const auto& own = app.env.services.tab_in_own_window;
    if (!own) return 0;
    return static_cast<std::size_t>(
        std::count_if(app.tabs.begin(), app.tabs.end(), [&](const TabEntry& t) { return own(app, t.id); }));
}

void menu_move_tab_to_window(AppState& app, std::size_t index) {
    if (index >= app.tabs.size()) {
        set_status(app, "Open a session first");
        return;
    }
    call_seam(menus(app).move_tab_to_window, app, index);
}

void menu_dock_all_tabs(AppState& app) {
    if (tabs_in_own_windows(app) == 0) {
        set_status(app, "No tabs are in separate windows");
        return;
    }
    call_seam(menus(app).dock_all_tabs, app);
}

std::vector<std::uint64_t> folder_session_ids(const AppState& app, const std::string& folder) {
    std::vector<std::uint64_t> ids;
    for (const SessionProfile& s : app.settings.sessions)
        if (s.folder == folder) ids.push_back(s.id);
    return ids;
}

void select_all_in_folder(AppState& app, const std::string& folder) {
    std::vector<std::uint64_t> ids = folder_session_ids(app, folder);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    app.selected_sessions = std::move(ids);
}

std::vector<std::uint64_t> session_menu_selection(AppState& app, std::uint64_t clicked) {
    auto& selected = app.selected_sessions;
    if (std::find(selected.begin(), selected.end(), clicked) == selected.end()) selected = {clicked};
    std::vector<std::uint64_t> ids = selected;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<SessionProfile> sessions_to_connect(const AppState& app, const std::vector<std::uint64_t>& ids) {
    std::vector<SessionProfile> out;
    for (std::uint64_t id : ids) {
        const auto it = std::find_if(app.settings.sessions.begin(), app.settings.sessions.end(),
                                     [id](const SessionProfile& s) { return s.id == id; });
        if (it != app.settings.sessions.end()) out.push_back(*it);
    }
    return out;
}

void edit_tree_selection(AppState& app, const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return;
    if (ids.size() > 1) {
        call_seam(menus(app).edit_several_sessions, app, ids);
        return;
    }
    const std::vector<SessionProfile> found = sessions_to_connect(app, ids);
    if (found.empty()) return;
    call_seam(app.env.services.open_session_options, app, std::optional<SessionProfile>(found.front()));
}

void edit_manager_selection(AppState& app) {
    if (!app.selected_sessions.empty()) {
        std::vector<std::uint64_t> ids = app.selected_sessions;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        edit_tree_selection(app, ids);
        return;
    }
    call_seam(app.env.services.open_session_options, app, selected_profile(app));
}

void duplicate_session(AppState& app, const SessionProfile& session) {
    Settings& s = app.settings;
    std::uint64_t largest = 0;
    for (const SessionProfile& p : s.sessions) largest = std::max(largest, p.id);
    const std::uint64_t id = std::max(s.next_id, largest + 1);
    s.next_id = id + 1;
    SessionProfile copy = session;
    copy.id = id;
    copy.name = session.name + " (copy)";
    copy.uid.clear();  // the copy is a new item for the sync: the save gives it a uid of its own
    s.sessions.push_back(std::move(copy));
    (void)save_settings_now(app);  // a failure shows itself; the copy stays
}

}  // namespace kv
