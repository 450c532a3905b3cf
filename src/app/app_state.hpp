// The application object: everything the main window shows and every piece of
// state that outlives a frame. It is shared between the GUI thread, the
// background thread and tab windows as `SharedApp`, one lock around it; the
// lock is a type (`Guarded`), so the object is reached only through a locked
// view.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/button_bar_editor.hpp"
#include "app/confirm.hpp"
#include "app/dialog_forms.hpp"
#include "app/file_dialog.hpp"
#include "app/guarded.hpp"
#include "app/key_pair.hpp"
#include "app/pane_tree.hpp"
#include "app/password_jobs.hpp"
#include "app/services.hpp"
#include "app/session_list.hpp"
#include "app/ssh_agent_window.hpp"
#include "app/tab_window_types.hpp"
#include "app/window_plan.hpp"
#include "bbs/directory.hpp"
#include "config/settings.hpp"
#include "files/browser_window.hpp"
#include "ssh/copy_key.hpp"
#include "sync/update.hpp"
#include "terminal/tab.hpp"

namespace kv {

struct AppState;
struct ScriptRuntime;
using SharedApp = std::shared_ptr<Guarded<AppState>>;
using WeakApp = std::weak_ptr<Guarded<AppState>>;

// One open tab: the session and its id (never reused in one run).
struct TabEntry {
    TerminalTab tab;
    std::uint64_t id = 0;
};

// The one dialog window the dialog host shows (none: no dialog).
enum class DialogKind : std::uint8_t {
    QuickConnect,
    SessionOptions,
    GlobalOptions,
    Find,
    About,
    KeyboardShortcuts,
    CommandPalette,
    SaveSessionAs,
    NewSession,
    Credentials,
    ButtonBars,
    ImportBbsList,
    RunScript,
    SshAgent,
};

// One line of the Activity log.
struct ActivityEntry {
    bool is_error = false;
    std::string text;
    bool operator==(const ActivityEntry&) const = default;
};

inline constexpr std::size_t kActivityLimit = 2000;

struct ActivityLog {
    std::deque<ActivityEntry> activity_lines;
    // The lines joined by line feeds (Copy All); rebuilt only when asked for
    // after a change, never for drawing.
    std::string activity_text;
    bool activity_show = false;
    bool activity_scroll = false;  // the log changed: activity_text is out of date
    bool activity_focused = false;
    // Lines dropped from the front so far (the limit, Clear): a line's number
    // counted from the first line ever logged is this plus its index.
    std::uint64_t activity_dropped = 0;
};

// The scripting record: the Activity log and the tab id counter live here
// beside what the script server keeps.
struct ScriptHost {
    ActivityLog log;
    std::uint64_t next_tab_id = 0;  // increased first: the first tab gets 1
    std::size_t running_scripts = 0;
    std::size_t script_dialogs = 0;
    // The script server with its queues and operations (made by the scripting
    // part of the program; absent when scripting is not set up).
    std::shared_ptr<ScriptRuntime> runtime;
};

// A rectangle in pixels: min x, min y, max x, max y.
struct PixelRect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const PixelRect&) const = default;
};

// The active tab as the panes last followed it, and whether it was a tab of
// the main window (the id counts only then).
struct PaneSyncTab {
    std::uint64_t tab = 0;
    bool main_window = false;
    bool operator==(const PaneSyncTab&) const = default;
};

struct AppState {
    Settings settings;
    std::vector<TabEntry> tabs;
    std::size_t active_tab = 0;
    WeakApp self_weak;

    // The main window's panes (app/panes.hpp keeps them in step with the tabs).
    PaneNode panes = pane_leaf(1);
    std::uint64_t active_pane = 1;
    std::uint64_t next_pane_id = 2;
    // The active pane changed: its terminal takes the keyboard.
    bool pane_focus_pending = true;
    PaneSyncTab pane_sync_tab;

    // The command line this run was started with, the program name first.
    std::vector<std::string> program_args;

    // Per-frame bookkeeping of the main window.
    std::uint64_t frame_count = 0;
    bool native_windows = true;
    float pixels_per_point = 1;
    std::optional<PixelRect> main_window_rect;
    std::string window_title;
    bool quit_requested = false;
    // Window > Reset Window Size: the main window goes back to 1120 by 760 points.
    bool reset_window_size_requested = false;
    std::optional<std::uint64_t> main_tab;
    std::optional<std::uint64_t> dialog_owner;
    bool start_minimized = false;

    // Tabs in windows of their own, in the order they were opened (at most
    // one per tab), the last inner size of each tab's window (points) and
    // the tab window being drawn (none while the main window is drawn).
    std::vector<DetachedWindow> detached_windows;
    std::map<std::uint64_t, std::pair<float, float>> tab_window_sizes;
    std::optional<std::uint64_t> tab_window_context;
    // The tab whose own window had the focus last, as long as the user has
    // not worked in the main window since (none: the main window); the main
    // window's Transfer menu and palette entries act on its tab.
    std::optional<std::uint64_t> focused_tab_window;
    // The tab strip this frame, a tab being dragged along it, and a tab
    // window's handle over it.
    std::optional<PointRect> tab_strip_rect;
    std::vector<StripTab> strip_tabs;  // the strip's tabs as last drawn
    std::optional<DockDrop> dock_drop;
    std::optional<TearOffDrag> tear_off_drag;
    bool dock_highlight = false;
    // Asks for a frame of a tab's own window; any thread, under the lock.
    std::function<void(std::uint64_t tab_id)> tab_window_repaint;
    // Brings a tab's own window to the front (GUI thread); false when it has none.
    std::function<bool(std::uint64_t tab_id)> tab_window_focus;

    // A command-line screenshot.
    std::optional<std::filesystem::path> screenshot;
    bool screenshot_requested = false;
    bool screenshot_done = false;

    std::optional<DialogKind> open_dialog;
    // The session manager: its filter text and selection (ascending ids).
    std::string session_filter;
    std::vector<std::uint64_t> selected_sessions;
    // The list the manager shows, kept between frames.
    SessionListCache session_list_cache;
    // The confirmation the dialog host asks next (at most one).
    std::optional<ConfirmDialog> pending_confirm;
    // The forms of the dialog windows; each command that opens a window
    // refills its form.
    QuickConnectDialog quick_connect;
    SessionOptionsDialog session_options;
    NewSessionWizard new_session_wizard;
    ImportListDialog import_list;
    RunScriptDialog run_script;
    CredentialsForm credentials_form;
    ButtonBarEditor button_bar_editor;
    AgentWindow agent_window;
    // The key-pair generation window, while it is open (beside any dialog).
    std::optional<KeyGenDialog> key_gen;
    // The update check and install, and the Updates window's state.
    UpdateModel update;
    // What was typed into the command palette; emptied when a command ran.
    std::string palette_filter;
    // Serial port names for the connect checks, and when they were read.
    std::vector<std::string> serial_ports;
    std::optional<Instant> serial_ports_read_at;

    // What the program tells the user.
    std::string status_text;
    Instant status_until{};
    // The status message was too long for its bar and went to the Activity log.
    bool status_logged = false;
    // The tab whose "Opening …" the status message says, while it does: the
    // message goes once that tab has connected or failed.
    std::optional<std::uint64_t> status_opening_tab;
    std::optional<std::string> toast_text;
    Instant toast_until{};
    ScriptHost script_host;
    // The BBS directory: loaded on first use, saved on each change.
    BbsDirectory bbs_directory;
    // File browsers and Copy Public Key windows, in the order they opened,
    // and the counter their ids (and window positions) come from.
    std::vector<FileBrowser> file_browsers;
    std::vector<CopyKeyWindow> copy_key_windows;
    std::uint64_t next_window_id = 0;

    // Terminal font families looked up so far: loaded or not found.
    std::map<std::string, bool, std::less<>> terminal_fonts;
    // The installed monospace families, read the first time they are shown.
    std::optional<std::vector<std::string>> font_families;

    // The settings changed since the last sync.
    bool sync_requested = false;

    // The Command Window: its line, the lines sent so far (oldest first) and
    // whether it sends to every open tab. Not saved.
    std::string command_text;
    std::vector<std::string> command_history;
    bool command_to_all = false;
    // Where the arrow keys are in the history; none: at the fresh line.
    std::optional<std::size_t> command_history_pos;

    // The Find window's text, and the last search since it opened: in which
    // tab, and whether it found the text (what the window and the status
    // message report, whatever became of the match since).
    struct FindOutcome {
        std::uint64_t tab_id = 0;
        bool found = false;
        bool operator==(const FindOutcome&) const = default;
    };
    std::string find_text;
    std::optional<FindOutcome> find_outcome;
    // The name the Save Session As window proposes, and why it refused the
    // last one (empty: it did not).
    std::string save_as_name;
    std::string save_as_error;
    // The window's full-screen state is to be flipped in this frame.
    bool fullscreen_toggle_requested = false;
    // Native file dialogs still open, answered in a later frame.
    FileDialogs file_dialogs;
    // Work on the desktop password store, answered in a later frame.
    PasswordJobs password_jobs;
    // What helpers running beside the window (the file manager that shows a
    // folder) report; the frame shows each as the status message.
    std::pair<Sender<std::string>, Receiver<std::string>> helper_notices = channel<std::string>();

    // Clocks and the services of other parts of the program.
    AppEnvironment env;

    ActivityLog& activity() { return script_host.log; }
    const ActivityLog& activity() const { return script_host.log; }
    Instant now() const { return env.clock.now(); }
    TerminalTab* active() { return active_tab < tabs.size() ? &tabs[active_tab].tab : nullptr; }
};

// A new application object with its values at creation: the settings given,
// the status clock starting now (nothing shown).
AppState new_app_state(Settings settings, AppEnvironment env);

// A complete copy of the settings, for the sync and the settings export.
Settings snapshot_for_sync(const AppState& app);

// Appends an opened tab with a new id and makes it the active tab; returns the id.
std::uint64_t add_tab(AppState& app, TerminalTab tab);
// Removes the tab at the index (its connection closes as it is dropped); the
// active tab stays the same tab when it was another one; when it was this
// one, the tab that moved into its place (or the one before, at the end)
// becomes active. A tab that records what was typed is not removed yet: the
// user is asked first whether to save the recording (recordings.hpp).
void close_tab(AppState& app, std::size_t index);
// The index of the tab with the id, or none.
std::optional<std::size_t> tab_index(const AppState& app, std::uint64_t id);

// Writes settings.json through the environment's store.
std::expected<void, std::string> write_settings(AppState& app);
// Writes the settings and asks for a sync; a failure is the status message for 20 s.
std::expected<void, std::string> save_settings_now(AppState& app);

// The exit slot: closes the native dialogs still open, stamps local changes,
// syncs when asked and enabled, saves settings.json. Errors are dropped: the
// window is already closing.
void app_exit(AppState& app);

}  // namespace kv
