#include "app/quick_connect.hpp"

#include <charconv>

#include "app/connect.hpp"
#include "app/new_session_wizard.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "store/profile_check.hpp"

namespace kv {

QuickConnectDialog new_quick_connect_dialog() {
    QuickConnectDialog form;
    if (std::optional<std::string> user = env_var("USER"); user && is_valid_utf8(*user)) form.user_text = *user;
    return form;
}

bool quick_connect_shows_host(Protocol protocol) {
    return protocol != Protocol::LocalShell && protocol != Protocol::Serial;
}

bool quick_connect_shows_user(Protocol protocol) {
    switch (protocol) {
        case Protocol::Ssh2:
        case Protocol::Sftp:
        case Protocol::Rlogin:
        case Protocol::Rdp:
        case Protocol::Ftp: return true;
        default: return false;
    }
}

void choose_quick_connect_protocol(QuickConnectDialog& form, Protocol protocol) {
    form.protocol = protocol;
    form.port_text = std::to_string(default_port(protocol));
    form.open_sftp = protocol == Protocol::Sftp;
}

std::uint16_t quick_connect_port(std::string_view text, Protocol protocol) {
    text = trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t port = 0;
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return default_port(protocol);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return default_port(protocol);
    return port;
}

SessionProfile quick_connect_profile(const AppState& app) {
    const QuickConnectDialog& form = app.quick_connect;
    SessionProfile profile = app.settings.default_session;
    profile.id = 0;
    profile.protocol = form.protocol;
    profile.hostname = std::string(trim(form.host_text));
    // Only what the form shows counts: a user name typed for SSH2 stays in
    // the field when the protocol changes to one without a user name.
    profile.username = quick_connect_shows_user(form.protocol) ? std::string(trim(form.user_text)) : std::string();
    profile.device = std::string(trim(form.serial_device));
    profile.port = quick_connect_port(form.port_text, form.protocol);
    if (!quick_connect_shows_host(form.protocol)) {
        profile.port = 0;
        profile.hostname.clear();
    }
    return profile;
}

namespace {

// The name of a profile that has none of its own.
void name_quick_profile(SessionProfile& profile) {
    if (!trim(profile.name).empty()) return;
    if (profile.protocol == Protocol::LocalShell)
        profile.name = "Local Shell";
    else if (profile.protocol == Protocol::Serial)
        profile.name = profile.device;
    else if (profile.username.empty())
        profile.name = profile.hostname;
    else
        profile.name = profile.username + "@" + profile.hostname;
}

}  // namespace

void apply_quick_connect(AppState& app, QuickConnectAction action) {
    if (action == QuickConnectAction::None) return;
    QuickConnectDialog& form = app.quick_connect;
    app.settings.quick_at_startup = form.show_at_startup;
    if (action == QuickConnectAction::Cancel) {
        (void)save_settings_now(app);  // a failure shows itself
        app.open_dialog.reset();
        return;
    }
    SessionProfile profile = quick_connect_profile(app);
    if (auto valid = validate_session_profile(profile, false); !valid) {
        form.error_text = valid.error();
        return;
    }
    name_quick_profile(profile);
    bool renamed = false;
    if (action == QuickConnectAction::Save || form.save_session) {
        // Saved sessions of one folder have names of their own, as Save
        // Session As and the wizard keep them: a second "127.0.0.1" becomes
        // "127.0.0.1 (2)", in the tab as in the session tree.
        std::string name = free_session_name(app.settings, profile.name, profile.folder);
        renamed = name != profile.name;
        profile.name = std::move(name);
        profile.id = next_session_id(app.settings);
        app.settings.sessions.push_back(profile);
        (void)save_settings_now(app);
    }
    if (action == QuickConnectAction::Save) {
        set_status_text(app, renamed ? "Session saved as \"" + profile.name + "\"" : std::string("Session saved"));
        app.open_dialog.reset();
        return;
    }
    app.open_dialog.reset();
    if (form.open_sftp || form.protocol == Protocol::Sftp) {
        app.open_dialog = DialogKind::QuickConnect;
        open_sftp_tab(app);
        return;
    }
    connect_profile(app, std::move(profile));
}

}  // namespace kv
