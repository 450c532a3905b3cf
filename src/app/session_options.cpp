#include "app/session_options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <type_traits>

#include "app/confirm.hpp"
#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "config/enums.hpp"
#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "store/profile_check.hpp"
#include "terminal/clock.hpp"
#include "terminal/session_log.hpp"

namespace kv {

namespace {

void show_window(AppState& app, SessionOptionsDialog dialog) {
    dialog.opening = app.session_options.opening + 1;
    app.session_options = std::move(dialog);
    app.open_dialog = DialogKind::SessionOptions;
}

void close_window(AppState& app) { app.open_dialog.reset(); }

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Writes settings.json. A failed write puts the settings back as they were
// and leaves its sentence in the window, which stays open. The sync stamps
// of that save go too: the settings put back are not a change to sync.
bool save_or_put_back(AppState& app, Settings before) {
    auto saved = save_settings_now(app);
    if (saved) return true;
    app.settings = std::move(before);
    if (app.env.services.sync.undo_edit_save) app.env.services.sync.undo_edit_save(app);
    app.session_options.error = saved.error();
    return false;
}

void update_tabs_of(AppState& app, const SessionProfile& profile) {
    if (profile.id == 0) return;
    for (TabEntry& entry : app.tabs)
        if (entry.tab.profile.id == profile.id) apply_session_settings(entry.tab, profile);
}

// OK and Connect for one session or the default session.
void apply_to_one(AppState& app, bool connect) {
    SessionOptionsDialog& dialog = app.session_options;
    const OptionsMode mode = options_mode(dialog);
    if (mode == OptionsMode::Defaults && connect) return;  // the defaults have no Connect
    SessionProfile edited = dialog.profile;
    if (auto valid = validate_session_profile(edited, !connect && mode == OptionsMode::Profile); !valid) {
        // The default session may leave the host name for each session.
        if (mode != OptionsMode::Defaults || valid.error().find("hostname") == std::string::npos) {
            dialog.error = valid.error();
            return;
        }
    }
    if (connect)
        if (auto problem = local_file_problem(edited)) {
            dialog.error = *problem;
            return;
        }
    // A log the session could not open would only fail when it connects.
    if (auto problem = log_file_problem(edited, system_wall_seconds())) {
        dialog.error = *problem;
        return;
    }
    Settings before = app.settings;
    if (mode == OptionsMode::Defaults) {
        app.settings.default_session = edited;
        if (!save_or_put_back(app, std::move(before))) return;
        close_window(app);
        set_status(app, "Default session saved");
        return;
    }

    if (!dialog.saved_id && dialog.tab_id) {
        // The settings of a tab that is no saved session go to that tab (OK)
        // or to the new tab (Connect). None becomes a saved session unasked:
        // OK asks for the name to save it under, as Save Session As does.
        const std::optional<std::size_t> index = tab_index(app, *dialog.tab_id);
        close_window(app);
        if (connect) {
            connect_profile(app, std::move(edited));
            return;
        }
        if (!index) return;
        apply_session_settings(app.tabs[*index].tab, edited);
        open_save_session_as_for(app, edited);
        set_status(app, "The tab has the new settings. Save them as a session under a name, or cancel.");
        return;
    }
    bool added = false;
    if (dialog.saved_id) {
        // A session deleted while the window was open is not brought back.
        if (SessionProfile* saved = session_by_id(app.settings, *dialog.saved_id)) *saved = edited;
    } else if (!trim(edited.name).empty()) {
        if (edited.id == 0 || session_by_id(app.settings, edited.id)) edited.id = next_session_id(app.settings);
        app.settings.sessions.push_back(edited);
        added = true;
    }
    if (!save_or_put_back(app, std::move(before))) return;
    if (added) app.selected_sessions = {edited.id};
    update_tabs_of(app, edited);
    close_window(app);
    set_status(app, "Session settings saved");
    if (connect) connect_profile(app, std::move(edited));
}

// OK with several sessions: only what was changed goes into each of them.
void apply_to_selection(AppState& app) {
    SessionOptionsDialog& dialog = app.session_options;
    if (!dialog.baseline) {
        close_window(app);
        return;
    }
    const std::vector<ChangedSetting> changed = changed_settings(*dialog.baseline, dialog.profile);
    if (changed.empty()) {
        set_status(app, "Nothing was changed");
        close_window(app);
        return;
    }
    const bool log_changed = std::any_of(changed.begin(), changed.end(), [](const ChangedSetting& c) {
        return c.key == "log_path" || c.key == "log_on_connect";
    });
    if (log_changed)
        if (auto problem = log_file_problem(dialog.profile, system_wall_seconds())) {
            dialog.error = *problem;
            return;
        }
    const bool port_follows = port_follows_protocol(changed, *dialog.baseline, dialog.profile);
    Settings before = app.settings;
    std::vector<std::uint64_t> updated;
    for (SessionProfile& session : app.settings.sessions) {
        if (!contains(dialog.selected_ids, session.id)) continue;
        JsonValue value = session_profile_to_value(session);
        JsonObject& object = value.as_object();
        const bool own_port = session.port != 0 && session.port != default_port(session.protocol);
        for (const ChangedSetting& setting : changed) {
            if (setting.key == "port" && port_follows && own_port) continue;
            object.insert_or_assign(setting.key, setting.value);
        }
        auto read = read_session_profile_value(std::move(value));
        if (!read) continue;  // left as it was, and not counted
        session = std::move(*read);
        updated.push_back(session.id);
    }
    if (!save_or_put_back(app, std::move(before))) return;
    for (std::uint64_t id : updated)
        if (const SessionProfile* session = session_by_id(app.settings, id)) update_tabs_of(app, *session);
    set_status(app, std::to_string(changed.size()) + " setting(s) changed in " + std::to_string(updated.size()) +
                        " sessions");
    close_window(app);
}

template <class T>
std::string* as_text(T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return &value;
    else
        return nullptr;
}

}  // namespace

std::string* profile_text_field(SessionProfile& profile, std::string_view key) {
#define KV_TEXT_FIELD(name, type, kind, def) \
    if (key == #name) return as_text(profile.name);
    KV_SESSION_PROFILE_FIELDS(KV_TEXT_FIELD)
#undef KV_TEXT_FIELD
    return nullptr;
}

void take_chosen_profile_path(AppState& app, std::string_view key, std::uint64_t opening, std::string path) {
    if (app.open_dialog != DialogKind::SessionOptions || app.session_options.opening != opening) return;
    if (std::string* text = profile_text_field(app.session_options.profile, key)) *text = std::move(path);
}

OptionsMode options_mode(const SessionOptionsDialog& dialog) {
    if (dialog.defaults) return OptionsMode::Defaults;
    if (dialog.selected_ids.size() >= 2) return OptionsMode::Selection;
    return OptionsMode::Profile;
}

std::string session_options_title(const SessionOptionsDialog& dialog) {
    switch (options_mode(dialog)) {
        case OptionsMode::Defaults: return "Default Session Options";
        case OptionsMode::Selection:
            return "Edit " + std::to_string(dialog.selected_ids.size()) +
                   " Sessions \xE2\x80\x94 only changed settings apply";
        case OptionsMode::Profile: break;
    }
    return "Session Options";
}

std::string_view options_mode_line(const SessionOptionsDialog& dialog) {
    switch (options_mode(dialog)) {
        case OptionsMode::Defaults: return "Defaults for new sessions";
        case OptionsMode::Selection: return "Changes apply to every selected session";
        case OptionsMode::Profile: break;
    }
    return "Settings for this saved profile";
}

void open_session_options(AppState& app, int mode, std::uint64_t id) {
    SessionOptionsDialog dialog;
    const SessionProfile* saved = mode == 1 ? session_by_id(app.settings, id) : nullptr;
    if (saved) {
        dialog.profile = *saved;
        dialog.saved_id = id;
    } else {
        dialog.profile = app.settings.default_session;
        dialog.profile.name.clear();
        dialog.profile.hostname.clear();
        dialog.profile.username.clear();
        dialog.profile.id = 0;
    }
    show_window(app, std::move(dialog));
}

void open_options_for_profile(AppState& app, std::optional<SessionProfile> profile) {
    if (!profile) {
        open_session_options(app, 0, 0);
        return;
    }
    if (profile->id != 0 && session_by_id(app.settings, profile->id)) {
        open_session_options(app, 1, profile->id);
        return;
    }
    // The settings of a tab that has no saved session.
    SessionOptionsDialog dialog;
    dialog.profile = std::move(*profile);
    if (app.active_tab < app.tabs.size()) dialog.tab_id = app.tabs[app.active_tab].id;
    show_window(app, std::move(dialog));
}

void edit_several_sessions(AppState& app, const std::vector<std::uint64_t>& ids) {
    if (ids.empty()) return;
    if (ids.size() == 1) {
        open_session_options(app, 1, ids.front());
        return;
    }
    const SessionProfile* first = session_by_id(app.settings, ids.front());
    if (!first) return;
    SessionOptionsDialog dialog;
    dialog.profile = *first;
    dialog.baseline = *first;
    dialog.selected_ids = ids;
    show_window(app, std::move(dialog));
}

void edit_default_session_options(AppState& app) {
    SessionOptionsDialog dialog;
    dialog.profile = app.settings.default_session;
    dialog.defaults = true;
    show_window(app, std::move(dialog));
}

void apply_session_options(AppState& app, OptionsAction action, bool closed) {
    SessionOptionsDialog& dialog = app.session_options;
    if (closed || action == OptionsAction::Cancel) {
        close_window(app);
        return;
    }
    switch (action) {
        case OptionsAction::None:
        case OptionsAction::Cancel: return;
        case OptionsAction::Delete:
            if (options_mode(dialog) == OptionsMode::Profile && dialog.saved_id)
                set_confirmation(app, ConfirmDialog{ConfirmDialog::DeleteSessions{{*dialog.saved_id}}});
            return;
        case OptionsAction::Ok:
        case OptionsAction::Connect:
            if (options_mode(dialog) == OptionsMode::Selection) {
                if (action == OptionsAction::Ok) apply_to_selection(app);
                return;
            }
            apply_to_one(app, action == OptionsAction::Connect);
            return;
    }
}

std::vector<ChangedSetting> changed_settings(const SessionProfile& baseline, const SessionProfile& edited) {
    static constexpr std::string_view kOwnKeys[] = {"id", "uid", "name", "modified", "hostname", "description"};
    const JsonValue before = session_profile_to_value(baseline);
    const JsonValue after = session_profile_to_value(edited);
    std::vector<ChangedSetting> changed;
    const JsonObject* old_values = before.if_object();
    const JsonObject* new_values = after.if_object();
    if (!old_values || !new_values) return changed;
    for (const JsonMember& member : *new_values) {
        if (std::find(std::begin(kOwnKeys), std::end(kOwnKeys), member.key) != std::end(kOwnKeys)) continue;
        const JsonValue* old = old_values->find(member.key);
        if (!old || !(*old == member.value)) changed.push_back({member.key, member.value});
    }
    return changed;
}

bool port_follows_protocol(std::span<const ChangedSetting> changed, const SessionProfile& baseline,
                           const SessionProfile& edited) {
    const bool protocol_changed =
        std::any_of(changed.begin(), changed.end(), [](const ChangedSetting& c) { return c.key == "protocol"; });
    return protocol_changed && edited.port == default_port(edited.protocol) &&
           (baseline.port == 0 || baseline.port == default_port(baseline.protocol));
}

void choose_protocol(SessionProfile& profile, Protocol protocol) {
    if (protocol == profile.protocol) return;
    if (profile.port == 0 || profile.port == default_port(profile.protocol)) profile.port = default_port(protocol);
    profile.protocol = protocol;
}

PageProtocols page_protocols(std::size_t page) {
    switch (page) {
        case 1: return {{Protocol::Ssh2, Protocol::Sftp}, "SSH2 and SFTP"};
        case 2: return {{Protocol::Ssh2}, "SSH2"};
        case 3: return {{Protocol::LocalShell}, "Local Shell"};
        case 4: return {{Protocol::Serial}, "Serial"};
        case 5: return {{Protocol::Telnet}, "Telnet"};
        case 6: return {{Protocol::Rlogin}, "RLogin"};
        case 7: return {{Protocol::Rdp, Protocol::Vnc}, "RDP and VNC"};
        default: return {};
    }
}

std::optional<std::string> protocol_notice_text(std::span<const Protocol> protocols, std::string_view names,
                                                Protocol current) {
    if (protocols.empty() || std::find(protocols.begin(), protocols.end(), current) != protocols.end())
        return std::nullopt;
    return "These settings apply to " + std::string(names) + " sessions. This session uses " +
           std::string(enum_label(current)) + ".";
}

std::string_view protocol_note(Protocol protocol, OpenableKinds openable) {
    switch (protocol) {
        case Protocol::Ssh2:
            return "SSH2 sessions run on the built-in engine or the OpenSSH client (see the SSH2 page); passwords are "
                   "typed in the terminal and never stored.";
        case Protocol::Sftp:
            return "SFTP sessions run the OpenSSH sftp program in the terminal; passwords are typed there and never "
                   "stored.";
        case Protocol::Telnet:
        case Protocol::Rlogin:
        case Protocol::Raw: return "Telnet, RLogin and raw TCP connections are built in.";
        case Protocol::LocalShell: return "The shell program and starting folder are on the Local Shell page.";
        case Protocol::Serial: return "Serial settings are on the Serial page.";
        case Protocol::Rdp:
            if (!openable.remote_desktop)
                return "RDP sessions cannot be opened in this version. Desktop size, clipboard, certificates and the "
                       "system RDP program are kept on the RDP / VNC page.";
            return "Remote Desktop is built in. Desktop size, clipboard, certificates and the system RDP program are "
                   "on the RDP / VNC page.";
        case Protocol::Vnc:
            if (!openable.remote_desktop)
                return "VNC sessions cannot be opened in this version. Desktop size and clipboard are kept on the "
                       "RDP / VNC page.";
            return "VNC is built in (no login or the standard VNC password; the connection is not encrypted, so use "
                   "it on a trusted network or through an SSH tunnel). Desktop size and clipboard are on the RDP / VNC "
                   "page.";
        case Protocol::Ftp:
            if (!openable.file_browser) return "FTP sessions cannot be opened in this version: they need the file browser window.";
            return "FTP sessions open in the file browser window (two panes, like the SFTP browser). Plain FTP sends "
                   "the password and the files unencrypted; tick FTP over TLS where the server has it.";
    }
    return {};
}

std::string ssh_engine_note(const SessionProfile& profile, const TransportTable& transports) {
    std::optional<std::string> reason;
    if (profile.agent_forward)
        reason = "agent forwarding";
    else if (transports.openssh_reason)
        reason = transports.openssh_reason(profile);
    if (profile.ssh_engine == SshEngine::OpenSsh) return "The OpenSSH client (ssh) runs in the terminal.";
    if (reason) return "This session uses the OpenSSH client because it needs " + *reason + ".";
    return "The built-in engine asks for passwords, passphrases and new host keys in the terminal and uses "
           "~/.ssh/known_hosts like OpenSSH. SFTP sessions use the sftp program.";
}

std::string fips_status_line(bool provider_active) {
    return std::string("This limits the algorithms used; Kelvaran itself is not a FIPS 140 validated module. ") +
           (provider_active ? "OpenSSL's FIPS provider is active on this computer."
                            : "OpenSSL's FIPS provider is not active on this computer.");
}

KeyFileStatus key_file_status(std::string_view identity_file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(expand_home_trimmed(identity_file), ec) ? KeyFileStatus::Found
                                                                                     : KeyFileStatus::Missing;
}

std::optional<std::string> local_file_problem(const SessionProfile& profile) {
    if ((profile.protocol == Protocol::Ssh2 || profile.protocol == Protocol::Sftp) && !trim(profile.identity_file).empty() &&
        key_file_status(profile.identity_file) == KeyFileStatus::Missing)
        return "The selected SSH private-key file does not exist.";
    if (profile.protocol == Protocol::Serial) {
        const std::string device(trim(profile.device));
        struct stat info {};
        if (!device.empty() && ::stat(device.c_str(), &info) != 0)
            return "Cannot open " + device + ": " + os_error_text(errno);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> button_bar_choices(
    std::span<const std::pair<std::string, std::string>> bars, std::string_view current) {
    std::vector<std::pair<std::string, std::string>> choices{{"", "Use the global selection"},
                                                             {"none", "No button bar"}};
    choices.insert(choices.end(), bars.begin(), bars.end());
    const bool listed = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.first == current; });
    if (!listed) choices.emplace_back(std::string(current), "(deleted bar: global selection)");
    return choices;
}

std::string log_path_now(const SessionProfile& profile, std::int64_t unix_seconds) {
    const std::string protocol(enum_label(profile.protocol));
    const LogTemplateValues values{profile.name, profile.hostname, profile.username, protocol, profile.port};
    return expand_home(expand_log_path(profile.log_path, values, LogPathMode::FileName, unix_seconds)).string();
}

bool log_path_has_placeholders(std::string_view log_path) {
    return log_path.find('%') != std::string_view::npos || log_path == "~" || log_path.starts_with("~/");
}

std::optional<std::string> log_file_problem(const SessionProfile& profile, std::int64_t unix_seconds) {
    if (!profile.log_on_connect) return std::nullopt;
    if (profile.log_path.empty()) return "Choose a log file or disable automatic logging.";
    const std::filesystem::path path = log_path_now(profile, unix_seconds);
    auto fails = [&](int error) -> std::optional<std::string> {
        return "Cannot open session log " + path.string() + ": " + os_error_text(error);
    };
    // The file is opened for writing, never through a link; missing folders
    // above it are made, so the nearest folder that exists must take them.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return fails(EISDIR);
        if (S_ISLNK(info.st_mode)) return fails(ELOOP);
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fails(errno);
        return std::nullopt;
    }
    if (errno != ENOENT) return fails(errno);
    std::filesystem::path folder = path.parent_path();
    while (true) {
        if (folder.empty()) folder = ".";
        if (::stat(folder.c_str(), &info) == 0) break;
        if (errno != ENOENT || folder == folder.parent_path() || folder == ".") return fails(errno);
        folder = folder.parent_path();
    }
    if (!S_ISDIR(info.st_mode)) return fails(ENOTDIR);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return fails(errno);
    return std::nullopt;
}

}  // namespace kv
