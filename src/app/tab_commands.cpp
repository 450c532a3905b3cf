/*
 * Carries out the menu and keyboard commands that act on the active tab, and the file dialogs they
 * open. A command checks its tab, says in the status message why it cannot run, and otherwise
 * calls the terminal code, the views or a service in app.env.services, each of which may be unset.
 * Commands that need a file only open a dialog with a purpose that holds the tab's id. The answer
 * comes later through apply_file_dialog_answers, which looks the tab up again, since it may have
 * been closed or another one made active meanwhile.
 */
#include "app/tab_commands.hpp"

#include <algorithm>

#include "app/bbs_import.hpp"
#include "app/clipboard.hpp"
#include "app/connect.hpp"
#include "app/menu_commands.hpp"
#include "app/new_session_wizard.hpp"
#include "app/recordings.hpp"
#include "app/run_script.hpp"
#include "app/session_options.hpp"
#include "app/status.hpp"
#include "app/tab_windows.hpp"
#include "config/record_writers.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

namespace {

// Does not check the index: call it only after app.active() has given a tab.
std::uint64_t active_id(const AppState& app) { return app.tabs[app.active_tab].id; }

// Returns null for a tab that has been closed since its id was noted. The pointer is for use at
// once, as a change to app.tabs can make it invalid.
TabEntry* entry_with_id(AppState& app, std::uint64_t id) {
    for (TabEntry& entry : app.tabs)
        if (entry.id == id) return &entry;
    return nullptr;
}

bool offer_is_fresh(const TerminalTab& tab) {
    if (!tab.offered_clipboard) return false;
    // A clock that went backwards counts as fresh.
    return tab.now() - tab.offered_clipboard->offered_at < kClipboardOfferFresh;
}

// The toast's text is made from the result of the write, so a refused write is reported in the
// same place as a successful one.
void write_and_toast(AppState& app, std::string_view text, std::string_view prefix) {
    if (!app.env.clipboard) {
        set_status(app, "The clipboard is not available");
        return;
    }
    show_copy_toast(app, clipboard_refused_message(write_clipboard_text(*app.env.clipboard, text), prefix));
}

bool is_ssh(const SessionProfile& profile) {
    return profile.protocol == Protocol::Ssh2 || profile.protocol == Protocol::Sftp;
}

// Files already chosen for a Zmodem upload count as busy even while no transfer object exists.
bool transfer_busy(const TerminalTab& tab) {
    return tab.transfer != nullptr || !tab.zmodem_upload_files.empty();
}

std::string_view without_trailing_line_feeds(std::string_view text) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// The start gives either the text to show or an error, and both end up as the status message.
void start_log_at(AppState& app, std::uint64_t tab_id, std::optional<std::string_view> path) {
    TabEntry* entry = entry_with_id(app, tab_id);
    if (!entry) return;
    auto started = start_session_log(entry->tab, path);
    set_status_text(app, started ? std::move(*started) : std::move(started.error()));
}

}  // namespace

// start_upload uses one number both for this title and for the purpose that is later cast to
// TransferKind, so these cases must stay in step with that enum.
std::string_view upload_dialog_title(std::uint8_t kind) {
    switch (kind) {
        case 0: return "Zmodem upload";
        case 1: return "Xmodem upload";
        case 2: return "Ymodem upload";
        case 3: return "Xmodem download";
        case 4: return "Ymodem download";
        case 5: return "Kermit upload";
        default: return "File transfer";
    }
}

// True means the message is set and the caller must stop. Without a tab it returns false, so each
// caller still has to handle that case itself.
bool refuse_for_remote_desktop(AppState& app, std::string_view name) {
    const TerminalTab* tab = app.active();
    if (!tab || !tab->remote_desktop) return false;
    set_status_text(app, std::string(name) + " is not available for RDP and VNC sessions.");
    return true;
}

void copy_selection(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (tab->remote_desktop) {
        set_status(app, "Copy text in the remote desktop; the clipboard is shared with it when Clipboard is on.");
        return;
    }
    if (app.env.views) {
        // An empty text still counts as a selection and ends the command quietly. Only when the
        // view reports none does the remote program's offer get its turn.
        if (std::optional<std::string> text = app.env.views->selected_text(active_id(app), tab->screen)) {
            if (!text->empty()) write_and_toast(app, *text, "Copied");
            return;
        }
    }
    // The offer is not used up here, so the command can be repeated until the offer is too old.
    if (offer_is_fresh(*tab)) {
        write_and_toast(app, tab->offered_clipboard->text, "Copied from the remote program:");
        return;
    }
    set_status(app, tab->screen.mouse_mode != kMouseOff
                        ? "Nothing is selected. This program has the mouse: hold Shift while you drag"
                        : "Nothing is selected. Drag over the text first");
}

void select_all(AppState& app) {
    if (refuse_for_remote_desktop(app, "Select All")) return;
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (app.env.clipboard && app.env.views) (void)app.env.clipboard->set_text(app.env.views->all_text(tab->screen));
    set_status(app, "All terminal text copied");
}

void allow_host_clipboard(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    // The change is made on a copy and handed over through apply_session_settings, so the running
    // tab learns of it the same way as other settings.
    SessionProfile profile = tab->profile;
    profile.allow_osc52 = true;
    apply_session_settings(*tab, profile);
    std::optional<std::string> offer;
    // Taken out before the reset below destroys it. An offer that is too old is thrown away
    // without being copied.
    if (offer_is_fresh(*tab)) offer = std::move(tab->offered_clipboard->text);
    tab->offered_clipboard.reset();

    std::string text = "This connection may copy to the clipboard until it is closed";
    // Id 0 is a session that was never saved, and an id may also be missing from the saved ones.
    // In both cases the permission lasts only for this connection, as the first text says.
    if (profile.id != 0)
        for (SessionProfile& saved : app.settings.sessions)
            if (saved.id == profile.id) {
                saved.allow_osc52 = true;
                (void)save_settings_now(app);  // a failure shows itself
                text = "This session may now copy to the clipboard";
                break;
            }
    // The permission also covers the offer that led to it, so that text is copied now and need not
    // be sent again.
    if (offer && app.env.clipboard) {
        show_copy_toast(app, text + ". " +
                                 clipboard_refused_message(write_clipboard_text(*app.env.clipboard, *offer), "Copied"));
        return;
    }
    set_status(app, text);
}

void open_find_window(AppState& app) { app.open_dialog = DialogKind::Find; }

void find_in_tab(AppState& app, bool forward) {
    if (refuse_for_remote_desktop(app, "Find")) return;
    if (app.find_text.empty()) {
        open_find_window(app);
        return;
    }
    std::string status = "No matching text found";
    TerminalTab* tab = app.active();
    // Starts as not found and is corrected on success. The tab's id is kept so that find_result
    // can ignore the outcome in another tab.
    app.find_outcome = AppState::FindOutcome{tab ? active_id(app) : 0, false};
    if (tab && app.env.views) {
        TabViews& views = *app.env.views;
        const std::uint64_t id = active_id(app);
        const Grid& grid = active_grid(tab->screen);
        const std::uint64_t dropped = grid.dropped_rows;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
        // A match whose line has been dropped gives no starting point; the check also keeps the
        // unsigned subtraction from wrapping.
        if (std::optional<ViewMatch> last = views.find_match(id); last && last->line >= dropped)
            previous = std::pair{last->line - dropped, last->column};
        // Cleared only after the starting point is read, so a search that fails leaves no old
        // match marked.
        views.set_find_match(id, std::nullopt);
        if (std::optional<ViewMatch> found = views.search(tab->screen, app.find_text, previous, forward)) {
            // The shift is made on a copy, because the scroll sums and the message below need the
            // line as found.
            ViewMatch match = *found;
            match.line += dropped;
            views.set_find_match(id, std::move(match));
            const std::uint64_t rows = grid.rows.size();
            const std::uint64_t scrollback = grid.scrollback.size();
            const std::uint64_t total = scrollback + rows;
            const std::uint64_t bottom = total > rows ? total - rows : 0;
            std::uint64_t offset = 0;
            if (found->line < bottom) {
                const std::uint64_t half = rows / 2;
                const std::uint64_t top = found->line > half ? found->line - half : 0;
                offset = std::min(scrollback, bottom > top ? bottom - top : 0);
            }
            views.set_scroll_offset(id, offset);
            status = "Found “" + app.find_text + "” on terminal line " + std::to_string(found->line + 1);
            app.find_outcome->found = true;
        }
    }
    set_status_text(app, std::move(status));
}

void clear_scrollback(AppState& app) {
    if (refuse_for_remote_desktop(app, "Clear Scrollback")) return;
    TerminalTab* tab = app.active();
    if (!tab) return;
    reset_terminal(*tab);
    // The view's state is kept by tab id outside the tab, so it has to be reset separately.
    if (app.env.views) app.env.views->reset_view(active_id(app));
}

void send_break(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (tab->remote_desktop) {
        set_status(app, "Send Break is not available for RDP and VNC sessions.");
        return;
    }
    // The connection is dereferenced below, so a tab without one is turned away here.
    if (!tab->connection) {
        set_status(app, "The session is not connected.");
        return;
    }
    auto sent = send_serial_break(*tab->connection, tab->profile.break_ms);
    set_status_text(app, sent ? std::string("Break sent") : sent.error());
}

void toggle_session_log(AppState& app) {
    if (refuse_for_remote_desktop(app, "Logging")) return;
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (tab->session_log) {
        stop_session_log(*tab);
        set_status(app, "Session logging stopped");
        return;
    }
    // With a path in the profile the log starts without a question, and no path is passed along.
    if (!trim(tab->profile.log_path).empty()) {
        start_log_at(app, active_id(app), std::nullopt);
        return;
    }
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.title = "Log Session";
    // The title can hold characters that do not belong in a file name, so it is cleaned before it
    // is suggested.
    request.file_name = sanitize_file_name(tab->title) + ".log";
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::SessionLog{active_id(app)}});
}

namespace {

bool in_tab_window(const AppState& app) {
    return app.env.services.in_tab_window && app.env.services.in_tab_window(app);
}

}  // namespace

// Also true in a tab's own window, although split_active_pane refuses there. That function
// therefore tests for the window first and can give the fitting message.
bool can_split_panes(const AppState& app) { return in_tab_window(app) || !main_window_tab_ids(app).empty(); }

void split_active_pane(AppState& app, int orientation) {
    if (in_tab_window(app)) {
        set_status(app, "Split panes are in the main window");
        return;
    }
    if (!can_split_panes(app)) {
        set_status(app, "Open a session first");
        return;
    }
    if (app.env.services.split_active_pane) app.env.services.split_active_pane(app, orientation);
}

void focus_next_pane(AppState& app) {
    if (in_tab_window(app)) {
        set_status(app, "Split panes are in the main window");
        return;
    }
    // Without the service there is a single pane, which leads to the message below.
    const std::size_t panes = app.env.services.pane_count ? app.env.services.pane_count(app) : 1;
    if (panes < 2) {
        set_status(app, "There is only one pane. Split it from the View menu.");
        return;
    }
    if (app.env.services.focus_next_pane) app.env.services.focus_next_pane(app);
}

void new_session(AppState& app) {
    // The wizard when the settings choose it, else Session Options on a new session.
    if (app.settings.use_wizard && app.env.services.open_new_session_wizard)
        app.env.services.open_new_session_wizard(app);
    else if (app.env.services.open_session_options)
        app.env.services.open_session_options(app, std::nullopt);
}

// The active tab's profile comes before the one selected in the Session Manager. The dialog gets a
// copy, and with neither of them the command becomes New Session.
void open_options_for_tab(AppState& app) {
    std::optional<SessionProfile> profile;
    if (const TerminalTab* tab = app.active())
        profile = tab->profile;
    else
        profile = selected_profile(app);
    if (!profile) {
        new_session(app);
        return;
    }
    if (app.env.services.open_session_options) app.env.services.open_session_options(app, std::move(profile));
}

void save_active_session(AppState& app) {
    const TerminalTab* tab = app.active();
    if (!tab) {
        new_session(app);
        return;
    }
    SessionProfile copy = tab->profile;
    if (copy.id != 0) {
        auto saved = std::ranges::find(app.settings.sessions, copy.id, &SessionProfile::id);
        // A saved session with this id is replaced as a whole by the tab's profile. If it has been
        // deleted meanwhile, or the id is 0, the copy has not been moved from and goes on to Save
        // Session As.
        if (saved != app.settings.sessions.end()) {
            *saved = std::move(copy);
            if (save_settings_now(app)) set_status(app, "Session saved");
            return;
        }
    }
    open_save_session_as_for(app, copy);
}

// Only the suggested name comes from this profile; save_session_as later stores the profile of the
// tab that is active then.
void open_save_session_as_for(AppState& app, const SessionProfile& profile) {
    app.save_as_name = free_session_name(app.settings, profile.name, profile.folder);
    app.save_as_error.clear();
    app.open_dialog = DialogKind::SaveSessionAs;
}

void save_session_as(AppState& app) {
    const std::string name(trim(app.save_as_name));
    if (name.empty()) {
        set_status(app, "Enter a session name");
        return;
    }
    TerminalTab* tab = app.active();
    if (!tab) {
        app.open_dialog.reset();
        return;
    }
    // The dialog stays open with this error, and nothing has been changed yet. The name is checked
    // together with the tab's folder.
    if (auto taken = session_name_taken(app.settings, name, tab->profile.folder)) {
        app.save_as_error = std::move(*taken);
        return;
    }
    app.save_as_error.clear();
    app.open_dialog.reset();
    // Taken before the new session is added to the settings it is worked out from.
    const std::uint64_t id = next_session_id(app.settings);
    SessionProfile copy = tab->profile;
    copy.id = id;
    copy.name = name;
    copy.uid.clear();  // a new saved session, not the one the tab came from
    copy.modified = 0;
    app.settings.sessions.push_back(copy);
    // The tab now belongs to the new entry, so a later Save finds that one by id and not the
    // session the tab came from.
    tab->profile.id = id;
    tab->profile.name = name;
    tab->title = session_title(tab->profile);
    if (save_settings_now(app)) set_status(app, "Session saved");
}

void close_find_window(AppState& app) {
    app.open_dialog.reset();
    app.find_outcome.reset();
}

FindResult find_result(const AppState& app) {
    // The index is checked here because the active tab may have gone since the search.
    if (!app.find_outcome || app.active_tab >= app.tabs.size()) return FindResult::None;
    const std::uint64_t id = app.tabs[app.active_tab].id;
    if (app.find_outcome->tab_id != id) return FindResult::None;
    // This comes before the view is asked, so a failed search is told apart from a match that has
    // since disappeared.
    if (!app.find_outcome->found) return FindResult::NotFound;
    // The view lets a match go when its text leaves the cells it was found in.
    return app.env.views && app.env.views->find_match(id) ? FindResult::Selected : FindResult::Gone;
}

// Moves to the next tab in the main window and skips tabs that have a window of their own.
void switch_tab(AppState& app, bool forward) {
    const std::size_t n = app.tabs.size();
    if (n == 0) return;
    auto candidate = [&](std::size_t i) {
        return !(app.env.services.tab_in_own_window && app.env.services.tab_in_own_window(app, app.tabs[i].id));
    };
    // An index past the end is brought back to the last tab before it is used.
    const std::size_t s = std::min(app.active_tab, n - 1);
    for (std::size_t step = 1; step < n; ++step) {
        // With 4 tabs and tab 1 active, forward tries 2, 3, 0 and backward tries 0, 3, 2. Adding n
        // before subtracting keeps the unsigned sum from going below zero.
        const std::size_t i = forward ? (s + step) % n : (s + n - step % n) % n;
        if (candidate(i)) {
            app.active_tab = i;
            return;
        }
    }
    // No other tab fits. Staying is right if this one is in the main window; otherwise active_tab
    // is left alone.
    if (candidate(s)) app.active_tab = s;
}

void disconnect_active_tab(AppState& app) {
    if (TerminalTab* tab = app.active()) disconnect_tab(*tab);
}

void reconnect_active_tab(AppState& app) {
    TerminalTab* tab = app.active();
    if (!tab) return;
    // A tab that is still connecting or connected is closed first, so reconnect_tab starts from a
    // closed one.
    if (tab->state != TabState::Closed) disconnect_tab(*tab);
    reconnect_tab(*tab);
}

void start_upload(AppState& app, std::uint8_t kind) {
    if (refuse_for_remote_desktop(app, "File transfer")) return;
    TerminalTab* tab = app.active();
    if (!tab) return;
    if (tab->state == TabState::Closed) {
        set_status(app, "Connect first");
        return;
    }
    FileDialogRequest request;
    // Xmodem gets a dialog for a single file, the other kinds one for several.
    request.mode = kind == kUploadXmodem ? FileDialogRequest::Mode::Open : FileDialogRequest::Mode::OpenMany;
    request.title = std::string(upload_dialog_title(kind));
    const std::string_view dir = trim(tab->profile.upload_dir);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::path folder = expand_home(dir);
        // The form with an error code does not throw: a folder that is missing or cannot be read
        // just leaves the dialog without a start folder.
        if (std::filesystem::is_directory(folder, ec)) request.start_folder = std::move(folder);
    }
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::Upload{active_id(app), kind}});
}

void start_upload_checked(AppState& app) {
    const TerminalTab* tab = app.active();
    if (!tab) {
        set_status(app, "Open a session first");
        return;
    }
    // Only the transfer check is made here; start_upload does the ones for remote desktops and
    // closed tabs.
    if (transfer_busy(*tab)) {
        set_status(app, "A file transfer is already running");
        return;
    }
    start_upload(app, kUploadZmodem);
}

// A profile that is passed in wins and is not checked for its protocol. Without one, the active
// tab serves if it uses SSH.
void open_sftp_browser_for_tab(AppState& app, std::optional<SessionProfile> profile) {
    if (!profile)
        if (const TerminalTab* tab = app.active(); tab && is_ssh(tab->profile)) profile = tab->profile;
    if (!profile) {
        set_status(app, "Choose an SSH session first: right-click it in the Session Manager and choose SFTP Browser…");
        return;
    }
    // Port 0 means none was set. The default goes into this copy only, not into the tab or the
    // saved session.
    if (profile->port == 0) profile->port = 22;
    if (app.env.services.open_file_browser) app.env.services.open_file_browser(app, std::move(*profile), std::nullopt);
}

void open_copy_key_for_tab(AppState& app, std::optional<SessionProfile> profile, std::optional<std::string> key_file) {
    if (!profile) {
        // The order is the given profile, then the active tab, then the session selected in the
        // Session Manager; the last two count only if they use SSH.
        if (const TerminalTab* tab = app.active(); tab && is_ssh(tab->profile))
            profile = tab->profile;
        else if (std::optional<SessionProfile> selected = selected_profile(app); selected && is_ssh(*selected))
            profile = std::move(selected);
    }
    if (!profile) {
        set_status(app,
                   "Choose an SSH session first: right-click it in the Session Manager and choose Copy Public Key to "
                   "Server…");
        return;
    }
    if (trim(profile->hostname).empty()) {
        set_status(app, "Set the session's host name first");
        return;
    }
    if (profile->port == 0) profile->port = 22;
    if (app.env.services.open_copy_key) app.env.services.open_copy_key(app, std::move(*profile), std::move(key_file));
}

void open_run_script_dialog(AppState& app) {
    if (app.tabs.empty()) {
        set_status(app, "Open a session first; scripts run in the tab they start from");
        return;
    }
    RunScriptDialog& form = app.run_script;
    form.script_error.clear();
    // A path already in the form is kept. Path and arguments are filled in together, so the
    // arguments never belong to a different script than the path.
    if (form.script_path.empty() && !app.settings.last_script.empty()) {
        form.script_path = app.settings.last_script;
        form.script_args = app.settings.last_script_args;
    }
    app.open_dialog = DialogKind::RunScript;
}

void run_last_script(AppState& app) {
    if (app.tabs.empty()) {
        set_status(app, "Open a session first; scripts run in the tab they start from");
        return;
    }
    const std::string script(trim(app.settings.last_script));
    std::optional<std::vector<std::string>> args = split_shell_words(app.settings.last_script_args, ShellComments::Honour);
    // Arguments that cannot be split into words open the dialog with the script instead of running
    // it with wrong ones.
    if (script.empty() || !args) {
        open_run_script_dialog(app);
        return;
    }
    app.activity().activity_show = true;
    if (app.env.services.start_script) app.env.services.start_script(app, script, std::move(*args));
}

void cancel_script(AppState& app) {
    if (!app.active()) return;
    const std::uint64_t id = active_id(app);
    if (!app.env.services.script_running || !app.env.services.script_running(app, id)) return;
    if (app.env.services.cancel_script) app.env.services.cancel_script(app, id);
}

// The flag is flipped and not set, so a second request before the first is acted on takes it back.
void toggle_fullscreen(AppState& app) { app.fullscreen_toggle_requested = !app.fullscreen_toggle_requested; }

void send_command_line(AppState& app) {
    if (app.command_text.empty()) return;
    // Sending to all tabs is not refused just because the active one is a remote desktop.
    if (!app.command_to_all && refuse_for_remote_desktop(app, "The Command Window")) return;
    app.command_history.push_back(app.command_text);
    // A sent line ends the walk through the history, so the next step back starts at the line just
    // added.
    app.command_history_pos.reset();
    // Line feeds at the end become one carriage return, the Enter key of a terminal: "ls" with two
    // line feeds is sent as "ls" and one return. Line feeds inside the text stay.
    const std::string line = std::string(without_trailing_line_feeds(app.command_text)) + "\r";
    if (app.command_to_all) {
        for (TabEntry& entry : app.tabs)
            if (entry.tab.state != TabState::Closed) send_text(entry.tab, line);
    } else if (TerminalTab* tab = app.active()) {
        send_text(*tab, line);
    }
    app.command_text.clear();
}

// Only the sign of step matters, and an empty pos means the user is not in the history. With a, b,
// c, stepping back gives c, b, a and then a again; from b, stepping forward gives c, then an empty
// text with pos reset, then nothing.
std::optional<std::string> command_history_step(const std::vector<std::string>& history,
                                                std::optional<std::size_t>& pos, int step) {
    const std::size_t n = history.size();
    if (n == 0 || step == 0) return std::nullopt;
    if (step < 0) {
        if (!pos)
            pos = n - 1;
        else if (*pos > 0)
            --*pos;
    } else {
        if (!pos) return std::nullopt;
        // Past the newest line the field is emptied, which differs from returning nothing, where
        // the caller leaves the field alone.
        if (*pos + 1 >= n) {
            pos.reset();
            return std::string();
        }
        ++*pos;
    }
    return history[*pos];
}

void walk_command_history(AppState& app, int step) {
    if (std::optional<std::string> text = command_history_step(app.command_history, app.command_history_pos, step))
        app.command_text = std::move(*text);
}

void export_settings(AppState& app) {
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Save;
    request.title = "Export Settings";
    request.file_name = "kelvaran-settings.json";
    request.filters = {{"JSON", "json"}};
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::ExportSettings{}});
}

void export_settings_to(AppState& app, const std::filesystem::path& path) {
    // The names are cleared in this snapshot, so the settings in use keep them.
    Settings copy = snapshot_for_sync(app);
    copy.default_session.rlogin_client_user.clear();
    for (SessionProfile& p : copy.sessions) p.rlogin_client_user.clear();
    // Mode 0600 lets only the owner read the exported file.
    auto written = replace_file_atomically(path, settings_file_text(copy), 0600);
    if (written)
        set_status_text(app, "Settings exported to " + path.string() + " (RLogin client user names left out)");
    else
        set_status_text(app, "Export failed: " + written.error());
}

// Hands each finished dialog to the command that opened it. An answer is an error, nothing when
// the user cancelled, or a list of paths that may be empty.
void apply_file_dialog_answers(AppState& app) {
    for (auto& [purpose, answer] : take_file_dialog_answers(app)) {
        // Handled before the common error path, because here a failed or cancelled dialog must
        // also reach the tab, where a transfer is waiting for files.
        if (const auto* request = std::get_if<FileDialogPurpose::ZmodemRequest>(&purpose.value)) {
            TabEntry* entry = entry_with_id(app, request->tab_id);
            if (!answer) set_status_text(app, std::move(answer.error()));
            // After the error is shown, as that does not need the tab.
            if (!entry) continue;
            // The chooser no longer waits.
            if (entry->tab.status_text == kZmodemChooserWaiting) entry->tab.status_text = request->status_before;
            if (answer && *answer && !(*answer)->empty()) {
                std::vector<std::filesystem::path> files((*answer)->begin(), (*answer)->end());
                drive_transfer(entry->tab, TransferKind::ZmodemUpload, std::move(files));
            } else {
                // No files: the host stops waiting for them.
                cancel_transfer(entry->tab);
            }
            continue;
        }
        // Recordings get their answer whole, errors included, and so also come before the common
        // error path.
        if (auto* recording = std::get_if<FileDialogPurpose::Recording>(&purpose.value)) {
            apply_recording_answer(app, std::move(*recording), answer);
            continue;
        }
        if (!answer) {
            set_status_text(app, std::move(answer.error()));
            continue;
        }
        // The answer is no error from here on, but may still be a cancel, so each branch checks
        // for a path before it uses one.
        std::visit(
            [&app, &answer](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, FileDialogPurpose::SessionLog>) {
                    if (!*answer || (*answer)->empty()) {
                        set_status(app, "Log location not selected");
                        return;
                    }
                    start_log_at(app, p.tab_id, (*answer)->front());
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::Upload>) {
                    if (!*answer || (*answer)->empty()) return;
                    TabEntry* entry = entry_with_id(app, p.tab_id);
                    if (!entry) return;
                    std::vector<std::filesystem::path> files((*answer)->begin(), (*answer)->end());
                    drive_transfer(entry->tab, static_cast<TransferKind>(p.kind), std::move(files));
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::XmodemDownload>) {
                    if (!*answer || (*answer)->empty()) return;
                    TabEntry* entry = entry_with_id(app, p.tab_id);
                    // The tab may have closed while the dialog was open, and then there is nothing
                    // to receive from.
                    if (!entry || entry->tab.state == TabState::Closed) return;
                    drive_transfer(entry->tab, TransferKind::XmodemDownload, {(*answer)->front()});
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::ScriptFile>) {
                    if (!*answer || (*answer)->empty()) return;
                    take_chosen_script(app, (*answer)->front());
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::ProfileField>) {
                    if (!*answer || (*answer)->empty()) return;
                    take_chosen_profile_path(app, p.key, p.opening, (*answer)->front());
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::BbsListFile>) {
                    if (!*answer || (*answer)->empty()) return;
                    app.import_list.file_path = (*answer)->front();
                    read_bbs_list_file(app);
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::CopyKeyFile>) {
                    if (!*answer || (*answer)->empty()) return;
                    // The window is found again by its salt; if it has been closed, the choice is
                    // dropped.
                    for (CopyKeyWindow& window : app.copy_key_windows)
                        if (window.salt == p.salt) window.selected_key = (*answer)->front();
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::SyncFolder>) {
                    // A cancelled picker leaves the field as it was.
                    if (!*answer || (*answer)->empty()) return;
                    app.settings.sync.folder = (*answer)->front();
                } else if constexpr (std::is_same_v<P, FileDialogPurpose::ExportSettings>) {
                    if (!*answer || (*answer)->empty()) return;
                    export_settings_to(app, (*answer)->front());
                }
            },
            purpose.value);
    }
}

}  // namespace kv
