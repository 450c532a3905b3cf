#include "app/connect.hpp"

#include <algorithm>

#include "app/password_jobs.hpp"
#include "app/quick_connect.hpp"
#include "app/status.hpp"
#include "config/enums.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "store/profile_check.hpp"

namespace kv {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

const Credential* find_credential(const AppState& app, std::string_view name) {
    return credential_by_name(app.settings, name);
}

// The form keeps what else it holds, so the user corrects and tries again.
void report_to_quick_connect(AppState& app, const std::string& text) {
    set_status(app, text);
    app.quick_connect.error_text = text;
    if (!app.open_dialog) app.open_dialog = DialogKind::QuickConnect;
}

}  // namespace

std::uint16_t default_port(Protocol protocol) {
    switch (protocol) {
        case Protocol::Ssh2:
        case Protocol::Sftp: return 22;
        case Protocol::Telnet:
        case Protocol::Raw: return 23;
        case Protocol::Rlogin: return 513;
        case Protocol::Rdp: return 3389;
        case Protocol::Vnc: return 5900;
        case Protocol::Ftp: return 21;
        case Protocol::LocalShell:
        case Protocol::Serial: return 0;
    }
    return 0;
}

std::string_view protocol_display_name(Protocol protocol) { return enum_label(protocol); }

std::expected<SessionLogin, std::string> credential_password(const AppState& app, const SessionProfile& profile) {
    SessionLogin login;
    switch (profile.protocol) {
        case Protocol::Rlogin: {
            const std::string name(trim(profile.rlogin_credential));
            if (name.empty()) {
                login.client_user = profile.rlogin_client_user;
                login.server_user = profile.username;
                return login;
            }
            const Credential* credential = find_credential(app, name);
            if (!credential) return std::unexpected("The credential \"" + name + "\" no longer exists.");
            login.server_user = credential->username;
            // The connect thread reads the password: the store may keep it
            // waiting for its unlock prompt.
            login.read_client_user = [read = password_reader(app, name), name](const std::function<void()>& waiting)
                -> std::expected<std::string, std::string> {
                auto password = read(waiting);
                if (!password || !*password)
                    return std::unexpected("No password is stored for the credential \"" + name +
                                           "\". Set it in Tools > Credentials.");
                return std::move(**password);
            };
            return login;
        }
        case Protocol::Rdp:
        case Protocol::Vnc: {
            const std::string name(trim(profile.rdp_credential));
            if (name.empty()) return login;
            const Credential* credential = find_credential(app, name);
            if (!credential) {
                login.login_prompt =
                    DesktopLoginPrompt{"", "The credential \"" + name + "\" no longer exists. Type the password here."};
                return login;
            }
            // The session's thread reads the password, as above.
            login.read_desktop_login = [read = password_reader(app, name), name, user = credential->username,
                                        domain = profile.rdp_domain](const std::function<void()>& waiting)
                -> std::variant<DesktopLogin, DesktopLoginPrompt> {
                auto password = read(waiting);
                if (!password || !*password)
                    return DesktopLoginPrompt{
                        user, "No password for the credential \"" + name +
                                  "\" is stored on this computer (passwords are not synced). Type it here; with "
                                  "Remember password ticked it is stored again."};
                return DesktopLogin{user, std::move(**password), domain};
            };
            return login;
        }
        default: return login;
    }
}

void connect_profile(AppState& app, SessionProfile profile) {
    if (profile.port == 0 && profile.protocol != Protocol::LocalShell && profile.protocol != Protocol::Serial)
        profile.port = default_port(profile.protocol);
    if (auto valid = validate_session_profile(profile, false); !valid) {
        report_to_quick_connect(app, valid.error());
        return;
    }
    if (profile.protocol == Protocol::Ftp) {
        if (blank(profile.hostname)) {
            set_status(app, "Set the session's host name first");
            return;
        }
        // The password of the session's credential, when one is stored;
        // otherwise the browser window asks for it. The browser opens once
        // the password store has answered.
        if (const std::string name(trim(profile.ftp_credential)); !name.empty()) {
            if (const Credential* credential = find_credential(app, name); !credential) {
                set_status(app, "The credential \"" + name + "\" no longer exists; the window will ask for the password.");
            } else {
                if (!blank(credential->username)) profile.username = credential->username;
                start_password_job(
                    app, PasswordJobKind::OpenFileBrowser, one_password_call(PasswordCall::Kind::Load, name),
                    [profile = std::move(profile), name](AppState& app, PasswordAnswers answers) mutable {
                        std::optional<std::string> password;
                        if (answers.front() && *answers.front())
                            password = std::move(*answers.front());
                        else
                            set_status(app, "No password is stored for the credential \"" + name +
                                                "\"; the window will ask for it.");
                        if (app.env.services.open_file_browser)
                            app.env.services.open_file_browser(app, std::move(profile), std::move(password));
                    },
                    true);
                return;
            }
        }
        if (app.env.services.open_file_browser)
            app.env.services.open_file_browser(app, std::move(profile), std::nullopt);
        return;
    }
    if ((profile.protocol == Protocol::Ssh2 || profile.protocol == Protocol::Sftp) && !blank(profile.identity_file)) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(expand_home(trim(profile.identity_file)), ec)) {
            set_status(app, "The selected SSH private-key file does not exist.");
            return;
        }
    }
    if (blank(profile.name)) {
        if (profile.protocol == Protocol::LocalShell)
            profile.name = "Local Shell";
        else if (profile.protocol == Protocol::Serial)
            profile.name = profile.device;
        else if (!profile.username.empty())
            profile.name = profile.username + "@" + profile.hostname;
        else
            profile.name = profile.hostname;
    }
    auto login = credential_password(app, profile);
    if (!login) {
        set_status(app, login.error());
        return;
    }
    const auto columns = std::max<std::uint16_t>(profile.columns, 20);
    const auto rows = std::max<std::uint16_t>(profile.rows, 4);
    auto tab = open_session_tab(profile, *login, columns, rows, app.env.tabs);
    if (!tab) {
        report_to_quick_connect(app, tab.error());
        return;
    }
    const std::uint64_t id = add_tab(app, std::move(*tab));
    if (profile.id != 0) app.settings.last_profile = profile.id;
    set_opening_status(app, id, profile.name);
}

void open_local_shell(AppState& app) {
    SessionProfile profile = app.settings.default_session;
    profile.name = "Local Shell";
    profile.protocol = Protocol::LocalShell;
    profile.port = 0;
    profile.id = 0;
    connect_profile(app, std::move(profile));
}

bool session_matches_filter(std::string_view lower_filter, const SessionProfile& p) {
    if (lower_filter.empty()) return true;
    for (const std::string* field : {&p.name, &p.hostname, &p.folder, &p.description})
        if (unicode_lower(*field).find(lower_filter) != std::string::npos) return true;
    return false;
}

std::vector<SessionProfile> visible_sessions(const AppState& app) {
    std::vector<SessionProfile> out;
    for (const SessionProfile* p : visible_session_list(app)) out.push_back(*p);
    return out;
}

std::vector<const SessionProfile*> visible_session_list(const AppState& app) {
    const std::string filter = unicode_lower(app.session_filter);
    struct Keyed {
        std::string folder, name;
        const SessionProfile* profile;
    };
    std::vector<Keyed> listed;
    for (const SessionProfile& p : app.settings.sessions)
        if (session_matches_filter(filter, p)) listed.push_back({unicode_lower(p.folder), unicode_lower(p.name), &p});
    std::stable_sort(listed.begin(), listed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder < b.folder;
        return a.name < b.name;
    });
    std::vector<const SessionProfile*> out;
    out.reserve(listed.size());
    for (const Keyed& k : listed) out.push_back(k.profile);
    return out;
}

std::optional<SessionProfile> selected_profile(const AppState& app) {
    // One copy is made, of the session chosen, however many are listed.
    const std::vector<const SessionProfile*> listed = visible_session_list(app);
    if (listed.empty()) return std::nullopt;
    std::optional<std::uint64_t> wanted;
    if (!app.selected_sessions.empty())
        wanted = *std::min_element(app.selected_sessions.begin(), app.selected_sessions.end());
    else
        wanted = app.settings.last_profile;
    if (wanted)
        for (const SessionProfile* p : listed)
            if (p->id == *wanted) return *p;
    return *listed.front();
}

void connect_selected(AppState& app) {
    if (!app.selected_sessions.empty()) {
        std::vector<std::uint64_t> ids = app.selected_sessions;
        std::sort(ids.begin(), ids.end());
        for (std::uint64_t id : ids)
            if (const SessionProfile* p = session_by_id(app.settings, id)) connect_profile(app, *p);
        return;
    }
    if (auto profile = selected_profile(app)) connect_profile(app, std::move(*profile));
}

void click_session(AppState& app, std::uint64_t id, bool ctrl) {
    app.settings.last_profile = id;
    auto& sel = app.selected_sessions;
    if (!ctrl) {
        sel = {id};
        return;
    }
    if (auto it = std::find(sel.begin(), sel.end(), id); it != sel.end())
        sel.erase(it);
    else
        sel.insert(std::upper_bound(sel.begin(), sel.end(), id), id);
}

void reset_quick_connect(AppState& app) {
    app.quick_connect = new_quick_connect_dialog();
    app.quick_connect.show_at_startup = app.settings.quick_at_startup;
    app.open_dialog = DialogKind::QuickConnect;
}

void open_sftp_tab(AppState& app) {
    SessionProfile profile;
    if (app.open_dialog == DialogKind::QuickConnect) {
        profile = quick_connect_profile(app);
    } else if (const TerminalTab* active = app.active();
               active && (active->profile.protocol == Protocol::Ssh2 || active->profile.protocol == Protocol::Sftp)) {
        profile = active->profile;
        profile.id = 0;
    } else {
        reset_quick_connect(app);
        app.quick_connect.open_sftp = true;
        app.quick_connect.error_text = "Choose the SSH server to open with SFTP.";
        return;
    }
    profile.protocol = Protocol::Sftp;
    if (profile.port == 0) profile.port = 22;
    profile.name = "SFTP - " + profile.hostname;
    profile.log_on_connect = false;
    auto fail = [&app](std::string text) {
        app.quick_connect.error_text = std::move(text);
        app.open_dialog = DialogKind::QuickConnect;
    };
    if (auto valid = validate_session_profile(profile, false); !valid) return fail(valid.error());
    auto tab = open_session_tab(profile, SessionLogin{}, 80, 24, app.env.tabs);
    if (!tab) return fail(tab.error());
    add_tab(app, std::move(*tab));
    app.open_dialog.reset();
}

std::vector<std::string> cached_serial_ports(AppState& app) {
    const Instant now = app.env.clock.now();
    // A clock that went backwards counts as no time passed.
    if (app.serial_ports_read_at && (now <= *app.serial_ports_read_at ||
                                     now - *app.serial_ports_read_at <= std::chrono::seconds(3)))
        return app.serial_ports;
    app.serial_ports = app.env.list_serial_ports ? app.env.list_serial_ports() : std::vector<std::string>{};
    app.serial_ports_read_at = now;
    return app.serial_ports;
}

}  // namespace kv
