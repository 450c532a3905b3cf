#include "app/session_events.hpp"

#include "app/clipboard.hpp"
#include "app/connect.hpp"
#include "app/credentials.hpp"
#include "app/status.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

namespace {

inline constexpr const char* kZmodemRequestTitle = "The remote system is ready to receive files (Zmodem)";

bool has_own_window(const AppState& app, std::uint64_t id) {
    return app.env.services.tab_in_own_window && app.env.services.tab_in_own_window(app, id);
}

// The host of the tab runs a Zmodem receiver: send the files queued for it,
// else ask the user for some. While another file dialog is open the request
// waits for a later frame.
void answer_zmodem_request(AppState& app, std::size_t index) {
    TabEntry& entry = app.tabs[index];
    TerminalTab& tab = entry.tab;
    if (!tab.zmodem_upload_files.empty()) {
        std::vector<std::filesystem::path> files = std::exchange(tab.zmodem_upload_files, {});
        tab.zmodem_upload_requested = false;
        drive_transfer(tab, TransferKind::ZmodemUpload, std::move(files));
        return;
    }
    if (file_dialog_open(app)) return;
    tab.zmodem_upload_requested = false;
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::OpenMany;
    request.title = kZmodemRequestTitle;
    const std::string_view dir = trim(tab.profile.upload_dir);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::path folder = expand_home(dir);
        if (std::filesystem::is_directory(folder, ec)) request.start_folder = std::move(folder);
    }
    const std::size_t open_before = app.file_dialogs.pending.size();
    open_file_dialog(app, std::move(request),
                     FileDialogPurpose{FileDialogPurpose::ZmodemRequest{entry.id, tab.status_text}});
    // The chooser is a window of its own, which a click on this one can
    // hide, while the host's receiver waits for it.
    if (app.file_dialogs.pending.size() > open_before) tab.status_text = kZmodemChooserWaiting;
}


constexpr auto kPasswordFailureTime = std::chrono::seconds(20);

const Credential* credential_named(const Settings& settings, std::string_view name) {
    for (const Credential& c : settings.credentials)
        if (c.name == name) return &c;
    return nullptr;
}

// The credential a remembered remote-desktop login is stored under: the one
// the session names when it is free or has this user, else the protocol's
// label and the session's name, numbered from (2) past names taken by others.
std::string credential_name_for(const Settings& settings, const SessionProfile& profile, const std::string& user) {
    const std::string named(trim(profile.rdp_credential));
    if (!named.empty()) {
        const Credential* c = credential_named(settings, named);
        if (!c || c->username == user) return named;
    }
    std::string base(trim(profile.name));
    if (base.empty()) base = std::string(trim(profile.hostname));
    std::string candidate(protocol_display_name(profile.protocol));
    if (!base.empty()) candidate += " " + base;
    std::string tried = candidate;
    for (int n = 2;; ++n) {
        const Credential* c = credential_named(settings, tried);
        if (!c || c->username == user) return tried;
        tried = candidate + " (" + std::to_string(n) + ")";
    }
}

// Stores the password of a login that connected and points the session (the
// tab's, and the saved one) at it.
void remember_login(AppState& app, std::size_t index, const DesktopLogin& login) {
    const std::uint64_t tab_id = app.tabs[index].id;
    const std::uint64_t profile_id = app.tabs[index].tab.profile.id;
    std::string name = credential_name_for(app.settings, app.tabs[index].tab.profile, login.user);
    remember_credential_password(
        app, std::move(name), login.user, login.password,
        [tab_id, profile_id, domain = login.domain](AppState& app, const std::string& name, const std::string&) {
            if (const auto index = tab_index(app, tab_id)) {
                SessionProfile& profile = app.tabs[*index].tab.profile;
                profile.rdp_credential = name;
                profile.rdp_domain = domain;
            }
            bool saved_session = false;
            if (profile_id != 0)
                for (SessionProfile& saved : app.settings.sessions)
                    if (saved.id == profile_id) {
                        saved.rdp_credential = name;
                        saved.rdp_domain = domain;
                        saved_session = true;
                    }
            (void)save_settings_now(app);
            set_status(app, saved_session ? "Password remembered as credential \"" + name + "\" (Tools > Credentials)"
                                          : "Password remembered as credential \"" + name +
                                                "\"; save the session to keep using it");
        },
        kPasswordFailureTime);
}

}  // namespace

void handle_session_events(AppState& app, const std::function<void()>& repaint) {
    std::vector<std::string> status_texts;
    std::vector<std::string> toast_texts;
    std::vector<std::string> activity_notes;
    std::optional<std::size_t> zmodem_candidate;
    std::vector<std::size_t> to_close;
    std::vector<std::pair<std::uint64_t, DesktopLogin>> to_remember;  // by tab id
    bool any_events = false;

    for (std::size_t i = 0; i < app.tabs.size(); ++i) {
        TerminalTab& tab = app.tabs[i].tab;
        if (poll_tab(tab)) any_events = true;

        if (!tab.clipboard_writes.empty()) {
            // Only the last write of a frame counts.
            std::string text = std::move(tab.clipboard_writes.back());
            tab.clipboard_writes.clear();
            if (app.env.clipboard) {
                if (tab.remote_desktop) {
                    (void)app.env.clipboard->set_text(text);
                } else {
                    auto written = write_clipboard_text(*app.env.clipboard, text);
                    toast_texts.push_back(clipboard_refused_message(written, "The remote program copied"));
                }
            }
        }
        if (tab.status_message) {
            toast_texts.push_back(std::move(*tab.status_message));
            tab.status_message.reset();
        }
        for (std::string& notice : tab.notices) status_texts.push_back(std::move(notice));
        tab.notices.clear();
        for (std::string& note : tab.activity_notes) activity_notes.push_back(std::move(note));
        tab.activity_notes.clear();
        // A background tab of the main window waits with its request until
        // it is shown, unless files are queued for it already.
        if (tab.zmodem_upload_requested &&
            (i == app.active_tab || has_own_window(app, app.tabs[i].id) || !tab.zmodem_upload_files.empty()))
            zmodem_candidate = i;
        if (tab.remote_desktop)
            if (auto login = tab.remote_desktop->take_login_to_remember())
                to_remember.emplace_back(app.tabs[i].id, std::move(*login));
        if (tab.close_requested) to_close.push_back(i);
    }
    if (any_events && repaint) repaint();

    for (std::string& text : status_texts) set_status_text(app, std::move(text));
    for (const std::string& text : toast_texts) show_copy_toast(app, text);
    for (std::string& note : activity_notes) log_activity(app.activity(), false, std::move(note));
    if (zmodem_candidate) answer_zmodem_request(app, *zmodem_candidate);
    for (const auto& [tab_id, login] : to_remember)
        if (const auto index = tab_index(app, tab_id)) remember_login(app, *index, login);
    // From the highest index down, so the others stay valid.
    for (auto it = to_close.rbegin(); it != to_close.rend(); ++it) close_tab(app, *it);
    settle_opening_status(app);
}

}  // namespace kv
