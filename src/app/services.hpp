// The environment the application object is started with: its clocks, where
// settings are written, the system clipboard, and the services of parts of
// the program that plug in later (scripting, settings sync). Every service is
// a member that a start hands in; an empty one does nothing and says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/file_dialog.hpp"
#include "app/tab_views.hpp"
#include "config/settings.hpp"
#include "terminal/clock.hpp"
#include "terminal/tab.hpp"

// The GUI's font type: the application object only hands it through.
struct ImFont;

namespace kv {

struct AppState;
enum class DialogKind : std::uint8_t;

struct AppClock {
    std::function<Instant()> steady;          // empty: the steady clock
    std::function<std::int64_t()> wall_ms;    // empty: milliseconds since 1970 (0 before 1970)
    Instant now() const { return steady ? steady() : std::chrono::steady_clock::now(); }
    std::int64_t now_ms() const;
};

// How a failure of the system clipboard is reported.
enum class ClipboardFailureKind : std::uint8_t { ContentNotAvailable, NotSupported, Occupied, ConversionFailure, Unknown };

struct ClipboardFailure {
    ClipboardFailureKind kind = ClipboardFailureKind::Unknown;
    std::string description;  // the system's words, for Unknown
};

// The system clipboard of the GUI host.
class SystemClipboard {
public:
    virtual ~SystemClipboard() = default;
    virtual std::expected<void, ClipboardFailure> set_text(const std::string& text) = 0;
    virtual std::expected<std::string, ClipboardFailure> get_text() = 0;
};

// What a sync tick produced once it was installed under the lock.
struct SyncApplied {
    bool show_problem = false;   // a new problem: tell the user once
    bool local_changed = false;  // the local items changed: save settings.json
};

// What a Sync Now did: synced (with the items of the sync file it had to
// skip), or failed with a problem not reported to the user before.
struct ManualSyncResult {
    bool synced = false;
    std::uint64_t skipped = 0;
    bool report_problem = false;
};

// One automatic sync: run() reads, merges and writes the sync folder without
// the application lock; apply() installs the result under the lock.
struct SyncJob {
    std::function<void()> run;
    std::function<SyncApplied(AppState&)> apply;
};

// The settings sync. Empty members: no sync ever runs.
struct SyncService {
    // Whether an automatic sync is due by the sync file (looked at most every 3 s).
    std::function<bool(AppState&)> file_changed;
    // A text of the synced parts and the sync settings; equal texts: nothing relevant changed.
    std::function<std::string(const Settings&)> signature;
    // Copies what the sync needs while the lock is held.
    std::function<SyncJob(AppState&)> prepare;
    // A save after an edit, under the lock, before settings.json is written:
    // stamp the changed items.
    std::function<void(AppState&)> on_edit_save;
    // That save failed and its caller put the settings back as they were:
    // the items it stamped count as unchanged again.
    std::function<void(AppState&)> undo_edit_save;
    // At exit, under the lock: stamp local changes, then sync when `requested`.
    std::function<void(AppState&, bool requested)> on_exit;
    // Sync Now of the Global Options window, under the lock, on the live settings.
    std::function<ManualSyncResult(AppState&)> sync_now;
    // The status line of the sync options: the last sync or the problem, and
    // whether a problem is recorded.
    std::function<std::pair<std::string, bool>(const AppState&)> status;
};

// The scripting services. Empty members: no script requests.
struct ScriptService {
    // On the background thread: answers the quick requests, queues the others;
    // true when the main window must be repainted.
    std::function<bool(AppState&)> background_tick;
    // In each frame: waiting requests, script output and logon scripts.
    std::function<void(AppState&)> frame_step;
};

// The windows and engines the menus reach that other parts of the program
// build. Empty: the entry does nothing.
struct MenuServices {
    // The New Session wizard for a plain or a BBS session, its profile put in
    // a folder (empty: the default session's folder).
    std::function<void(AppState&, bool bbs, std::string folder)> open_new_session_wizard_in;
    // Session Options on the default session.
    std::function<void(AppState&)> edit_default_session;
    // Session Options for several saved sessions at once (ascending ids).
    std::function<void(AppState&, std::vector<std::uint64_t> ids)> edit_several_sessions;
    // The Import BBS List window, filled from the SyncTERM dialling directory.
    std::function<void(AppState&)> import_bbs_list;
    std::function<void(AppState&)> open_credentials;
    std::function<void(AppState&)> open_ssh_agent;
    std::function<void(AppState&)> open_button_bars;
    // The Updates window, starting a check unless one runs.
    std::function<void(AppState&)> check_for_updates;
    // Split panes of the main window: close the focused pane, keep only it.
    std::function<void(AppState&)> close_focused_pane;
    std::function<void(AppState&)> single_pane;
    // Tabs in windows of their own.
    std::function<void(AppState&, std::size_t tab_index)> move_tab_to_window;
    std::function<void(AppState&)> dock_all_tabs;
    // The text of a script that types a stopped recording again: Lua, or
    // Python when `python` is set.
    std::function<std::string(std::span<const RecordedInput>, bool python)> recording_script_text;
};

struct AppServices {
    MenuServices menus;
    SyncService sync;
    ScriptService scripts;
    // Opens an FTP session in a file-browser window (the SFTP browser too),
    // with the FTP password stored for it, if any.
    std::function<void(AppState&, SessionProfile, std::optional<std::string> password)> open_file_browser;

    // Windows and engines that other parts of the program provide. Empty:
    // the command does nothing.
    // The New Session wizard, and the Session Options window for a profile
    // (none: a new session).
    std::function<void(AppState&)> open_new_session_wizard;
    std::function<void(AppState&, std::optional<SessionProfile>)> open_session_options;
    // The Copy Public Key window for an SSH profile, with an optional key file.
    std::function<void(AppState&, SessionProfile, std::optional<std::string>)> open_copy_key;
    // The BBS directory window (loading the directory the first time).
    std::function<void(AppState&)> open_bbs_directory;
    // Scripts: start one in the active tab, whether one runs for a tab id,
    // and cancel it ("Cancelled {}" in the Activity log).
    std::function<void(AppState&, std::string script, std::vector<std::string> args)> start_script;
    std::function<bool(const AppState&, std::uint64_t tab_id)> script_running;
    std::function<void(AppState&, std::uint64_t tab_id)> cancel_script;
    // Split panes: split the active pane (0 left/right, 1 top/bottom) and
    // move to the next pane; the number of panes.
    std::function<void(AppState&, int orientation)> split_active_pane;
    std::function<void(AppState&)> focus_next_pane;
    std::function<std::size_t(const AppState&)> pane_count;
    // Tabs in windows of their own, and whether the Command Window and
    // shortcuts run for such a window right now.
    std::function<bool(const AppState&, std::uint64_t tab_id)> tab_in_own_window;
    std::function<bool(const AppState&)> in_tab_window;
    // Dropped files: true when an open file-browser window under the pointer
    // (or any, without a position) takes them.
    std::function<bool(AppState&, const std::vector<std::string>& paths, std::optional<std::pair<float, float>> pointer)>
        file_browser_takes_drop;
    // Whether the key-pair generation window is open.
    std::function<bool(const AppState&)> keygen_window_open;
    // Whether the dialog host shows a window of that kind (a command that
    // opens one is greyed while it does not); empty: none.
    std::function<bool(DialogKind)> dialog_available;
    // The working copy of the profile the Session Options window edits (kept
    // after it closes), or none: the key-pair window reads its name and
    // writes the new key into its identity file.
    std::function<SessionProfile*(AppState&)> session_options_profile;
    // The font a session's terminal text is drawn with this frame, at a size
    // in points (null: the default monospace, also while a family loads).
    std::function<ImFont*(AppState&, const SessionProfile&, float size_points)> terminal_font;
};

struct AppEnvironment {
    AppClock clock;
    // Writes settings.json; empty: the settings store in the configuration folder.
    std::function<std::expected<void, std::string>(const Settings&)> save_settings;
    std::shared_ptr<SystemClipboard> clipboard;
    // Shows a folder in the desktop's file manager; empty: xdg-open.
    std::function<void(const std::filesystem::path&)> open_folder;
    // The native file dialog; empty: zenity.
    FileDialogRunner file_dialog;
    // The terminal widget's state of each tab (selection, find match,
    // scrolling), which the window keeps; empty: no window.
    std::shared_ptr<TabViews> views;
    // Opens terminal tabs (tests hand in fake connections).
    TabEnvironment tabs;
    // Terminal fonts: where an installed family's file is (empty: fontconfig),
    // and the GUI's taking of its bytes as the family of that name (false:
    // it could not; empty: terminal fonts stay the built-in monospace).
    std::function<std::optional<std::filesystem::path>(std::string_view family)> find_font_file;
    std::function<bool(const std::string& family, std::vector<std::uint8_t> bytes)> install_terminal_font;
    // The installed monospace font families; empty: fontconfig.
    std::function<std::vector<std::string>()> list_font_families;
    // The serial ports of the machine; empty: none known.
    std::function<std::vector<std::string>()> list_serial_ports;
    // The program ssh-add and ssh-keygen run to hand over a secret (in its
    // askpass mode); empty: this program.
    std::filesystem::path askpass_program;
    // This program's file as it was when the program started (an install
    // replaces it), and how a restart replaces this process with it; empty:
    // execv.
    std::filesystem::path executable;
    std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                   const std::vector<std::string>& argv)>
        restart_program;
    AppServices services;
};

}  // namespace kv
