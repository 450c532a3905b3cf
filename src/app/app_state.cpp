#include "app/app_state.hpp"

#include <algorithm>

#include "app/pane_tree.hpp"
#include "app/panes.hpp"
#include "app/quick_connect.hpp"
#include "app/recordings.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "store/settings_store.hpp"

namespace kv {

std::int64_t AppClock::now_ms() const {
    if (wall_ms) return wall_ms();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

namespace {

// The panes and the tabs' own windows live in this library too: commands that
// reach them through a service get the real rules unless a start (or a test)
// handed in its own.
void connect_window_services(AppServices& s) {
    if (!s.split_active_pane)
        s.split_active_pane = [](AppState& a, int orientation) {
            divide_active_pane(a, orientation == 1 ? SplitOrientation::TopBottom : SplitOrientation::LeftRight);
        };
    if (!s.focus_next_pane) s.focus_next_pane = activate_next_pane;
    if (!s.pane_count) s.pane_count = [](const AppState& a) { return pane_count(a.panes); };
    if (!s.in_tab_window) s.in_tab_window = [](const AppState& a) { return a.tab_window_context.has_value(); };
    if (!s.tab_in_own_window)
        s.tab_in_own_window = [](const AppState& a, std::uint64_t id) { return !is_main_window_tab(a, id); };
    if (!s.menus.close_focused_pane) s.menus.close_focused_pane = close_active_pane;
    if (!s.menus.single_pane) s.menus.single_pane = single_pane;
    if (!s.menus.move_tab_to_window)
        s.menus.move_tab_to_window = [](AppState& a, std::size_t i) { move_tab_to_window(a, i, std::nullopt); };
    if (!s.menus.dock_all_tabs) s.menus.dock_all_tabs = [](AppState& a) { (void)dock_all_tabs(a); };
}

}  // namespace

AppState new_app_state(Settings settings, AppEnvironment env) {
    AppState app;
    app.settings = std::move(settings);
    app.env = std::move(env);
    connect_window_services(app.env.services);
    app.status_until = app.now();
    app.quick_connect = new_quick_connect_dialog();
    if (app.settings.last_profile) app.selected_sessions = {*app.settings.last_profile};
    return app;
}

Settings snapshot_for_sync(const AppState& app) { return app.settings; }

std::uint64_t add_tab(AppState& app, TerminalTab tab) {
    const std::uint64_t id = ++app.script_host.next_tab_id;
    app.tabs.push_back(TabEntry{std::move(tab), id});
    app.active_tab = app.tabs.size() - 1;
    return id;
}

void close_tab(AppState& app, std::size_t index) {
    if (index >= app.tabs.size()) return;
    TerminalTab& tab = app.tabs[index].tab;
    if (has_unsaved_recording(tab)) {
        // Asked first; the answer closes it (or keeps it, recording on).
        tab.close_requested = false;
        using Because = ConfirmDialog::SaveRecording::Because;
        set_confirmation(app, ConfirmDialog{ConfirmDialog::SaveRecording{app.tabs[index].id, Because::Closing}});
        return;
    }
    // A recording with nothing in it ends with the tab.
    if (tab.recorder) (void)take_recording(app, tab);
    app.tabs.erase(app.tabs.begin() + static_cast<std::ptrdiff_t>(index));
    // A tab before the active one: the same tab stays active. The active tab
    // itself: the tab that moved into its place, or the one before it when it
    // was the last.
    std::size_t a = app.active_tab;
    const std::size_t m = app.tabs.size();
    if (index < a || a >= m) a = a > 0 ? a - 1 : 0;
    app.active_tab = std::min(a, m > 0 ? m - 1 : 0);
}

std::optional<std::size_t> tab_index(const AppState& app, std::uint64_t id) {
    for (std::size_t i = 0; i < app.tabs.size(); ++i)
        if (app.tabs[i].id == id) return i;
    return std::nullopt;
}

std::expected<void, std::string> write_settings(AppState& app) {
    if (app.env.save_settings) return app.env.save_settings(app.settings);
    return save_settings(app.settings);
}

std::expected<void, std::string> save_settings_now(AppState& app) {
    // Sessions edited in place before the save show in the next frame.
    session_list_check_all(app);
    if (app.env.services.sync.on_edit_save) app.env.services.sync.on_edit_save(app);
    auto saved = write_settings(app);
    if (app.settings.sync.enabled) app.sync_requested = true;
    if (!saved) set_status_for(app, saved.error(), std::chrono::seconds(20));
    return saved;
}

void app_exit(AppState& app) {
    // What was recorded and not saved (the program was closed without a
    // chance to ask, or asked by a signal) is kept, before the dialogs that
    // hold stopped recordings go.
    (void)keep_unsaved_recordings(app);
    // No native dialog stays on the screen once the window is gone.
    close_file_dialogs(app);
    finish_password_jobs(app, std::chrono::seconds(2));
    const bool requested = app.sync_requested && app.settings.sync.enabled;
    if (app.env.services.sync.on_exit) app.env.services.sync.on_exit(app, requested);
    (void)write_settings(app);
}

}  // namespace kv
