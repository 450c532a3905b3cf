#include "app/new_session_wizard.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/profile_check.hpp"

namespace kv {

namespace {

constexpr Protocol kAllProtocols[] = {Protocol::Ssh2,  Protocol::Sftp,   Protocol::Telnet, Protocol::Rlogin,
                                      Protocol::LocalShell, Protocol::Serial, Protocol::Raw, Protocol::Rdp,
                                      Protocol::Vnc,   Protocol::Ftp};
constexpr Protocol kBbsProtocols[] = {Protocol::Telnet, Protocol::Rlogin, Protocol::Ssh2, Protocol::Raw};

void close_wizard(AppState& app) {
    if (app.open_dialog == DialogKind::NewSession) app.open_dialog.reset();
}

void finish(AppState& app) {
    NewSessionWizard& wizard = app.new_session_wizard;
    SessionProfile made = wizard.profile;
    made.name = std::string(trim(made.name));
    if (wizard.bbs) {
        apply_bbs_settings(made);
        // SSH BBSes expect the keys of an ordinary terminal.
        if (made.protocol == Protocol::Ssh2) made.bbs_keys = false;
    }
    if (auto valid = validate_session_profile(made, true); !valid) {
        wizard.error = valid.error();
        return;
    }
    if (auto taken = session_name_taken(app.settings, made.name, made.folder)) {
        wizard.error = *taken;
        return;
    }
    made.id = next_session_id(app.settings);
    app.settings.sessions.push_back(made);
    app.selected_sessions = {made.id};
    // The next start selects the new session.
    app.settings.last_profile = made.id;
    const bool connect = wizard.connect_when_finished;
    auto saved = save_settings_now(app);  // a failure reports itself
    close_wizard(app);
    if (saved) set_status_for(app, "Session \"" + made.name + "\" saved", std::chrono::seconds(6));
    if (!connect) return;
    // The saved copy, as the save left it.
    if (const SessionProfile* stored = session_by_id(app.settings, made.id)) made = *stored;
    connect_profile(app, std::move(made));
}

}  // namespace

void open_new_session_wizard(AppState& app, bool bbs) {
    SessionProfile profile = app.settings.default_session;
    profile.id = 0;
    profile.name.clear();
    profile.hostname.clear();
    profile.username.clear();
    if (!app.selected_sessions.empty())
        if (const SessionProfile* selected = session_by_id(app.settings, app.selected_sessions.front()))
            profile.folder = selected->folder;
    if (bbs) {
        profile.protocol = Protocol::Telnet;
        profile.port = 23;
        profile.name = "New BBS session";
    } else {
        profile.name = "New session";
    }
    app.new_session_wizard = NewSessionWizard{0, bbs, std::move(profile), {}, false};
    app.open_dialog = DialogKind::NewSession;
}

void open_new_session_wizard_in(AppState& app, bool bbs, std::string folder) {
    open_new_session_wizard(app, bbs);
    if (!folder.empty()) app.new_session_wizard.profile.folder = std::move(folder);
}

std::string_view wizard_step_title(unsigned step) {
    switch (step) {
        case 0: return "Choose a connection";
        case 1: return "Connection details";
        default: return "Name and organise";
    }
}

std::span<const Protocol> wizard_protocols(bool bbs) {
    if (bbs) return kBbsProtocols;
    return kAllProtocols;
}

void choose_wizard_protocol(SessionProfile& profile, Protocol protocol) {
    profile.protocol = protocol;
    profile.port = default_port(protocol);
}

namespace {

// A name or folder as the sentence quotes it: one of thousands of characters
// would fill the window with it, so a long one is cut with "…".
std::string quoted_part_of(std::string_view text) {
    constexpr std::size_t kShown = 80;
    if (count_code_points(text) <= kShown) return std::string(text);
    std::size_t end = 0;
    for (std::size_t i = 0; i < kShown; ++i) (void)next_code_point(text, end);
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace

std::optional<std::string> session_name_taken(const Settings& settings, std::string_view name,
                                              std::string_view folder) {
    const std::string_view wanted = trim(name), in = trim(folder);
    for (const SessionProfile& saved : settings.sessions)
        if (trim(saved.name) == wanted && trim(saved.folder) == in)
            return "There is already a session named \"" + quoted_part_of(wanted) + "\" in the folder \"" +
                   quoted_part_of(in) + "\". Choose another name.";
    return std::nullopt;
}

std::string free_session_name(const Settings& settings, std::string_view name, std::string_view folder) {
    const std::string_view wanted = trim(name), in = trim(folder);
    std::unordered_set<std::string_view> taken;
    for (const SessionProfile& saved : settings.sessions)
        if (trim(saved.folder) == in) taken.insert(trim(saved.name));
    if (!taken.contains(wanted)) return std::string(name);
    // "Name (7)": the number goes on from 7.
    std::string_view base = wanted;
    std::uint64_t number = 1;
    if (const std::size_t open = wanted.rfind(" ("); open != std::string_view::npos && wanted.ends_with(')')) {
        const std::string_view digits = wanted.substr(open + 2, wanted.size() - open - 3);
        if (!digits.empty() && digits.size() <= 9 && digits.front() != '0' &&
            std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            base = wanted.substr(0, open);
            number = std::stoull(std::string(digits));
        }
    }
    for (std::uint64_t n = number + 1;; ++n) {
        std::string candidate = std::string(base) + " (" + std::to_string(n) + ")";
        if (!taken.contains(candidate)) return candidate;
    }
}

void apply_wizard_action(AppState& app, WizardAction action, bool closed) {
    NewSessionWizard& wizard = app.new_session_wizard;
    if (closed || action == WizardAction::Cancel) {
        close_wizard(app);
        return;
    }
    switch (action) {
        case WizardAction::None:
        case WizardAction::Cancel: return;
        case WizardAction::Back:
            if (wizard.step > 0) --wizard.step;
            wizard.error.clear();
            return;
        case WizardAction::Next:
            if (wizard.step == 1) {
                // The name is asked for on the next step.
                SessionProfile checked = wizard.profile;
                checked.name = "x";
                if (auto valid = validate_session_profile(checked, true); !valid) {
                    wizard.error = valid.error();
                    return;
                }
            }
            if (wizard.step < 2) ++wizard.step;
            wizard.error.clear();
            return;
        case WizardAction::Finish:
            if (wizard.step == 2) finish(app);
            return;
    }
}

}  // namespace kv
