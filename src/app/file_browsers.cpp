/*
 * Connects the main window's state to its file browser and key-copy windows. Opening one appends
 * it to a list in AppState under a number from a shared counter, and closed ones stay in the list
 * until a drop function erases them. Dropped files go the other way, from the main window into the
 * browsers under the pointer. A password to be remembered is taken out of its browser, given a
 * free credential name and stored, after which a callback links the saved session to it and saves
 * the settings.
 */
#include "app/file_browsers.hpp"

#include <algorithm>

#include "app/credentials.hpp"
#include "app/status.hpp"
#include "certs/known_certificates.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

namespace kv {

void add_file_browser(AppState& app, SessionProfile profile, std::optional<std::string> password) {
    std::optional<FtpStart> ftp;
    // Only an FTP profile carries the password onward; for any other protocol the argument is
    // discarded and ftp stays empty.
    if (profile.protocol == Protocol::Ftp) ftp = FtpStart{std::move(password), ftp_certificates_path()};
    const std::uint64_t id = app.next_window_id++;
    app.file_browsers.push_back(open_file_browser(id, profile, std::move(ftp)));
}

void add_copy_key_window(AppState& app, SessionProfile profile, std::optional<std::string> key_file) {
    std::optional<std::filesystem::path> preselected;
    if (key_file) preselected = std::filesystem::path(*key_file);
    // Drawn from the same counter as the browser ids, so windows of the two kinds do not share a
    // number. The file dialog's answer is matched to its window by this salt.
    const std::uint64_t salt = app.next_window_id++;
    app.copy_key_windows.push_back(open_copy_key_window(salt, profile, preselected));
}

void browse_for_public_key(AppState& app, std::uint64_t salt) {
    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::Open;
    request.title = "Choose the public key";
    request.filters = {{"Public keys", "pub"}};
    // Without a known home folder start_folder stays unset and the dialog opens wherever it does
    // by default.
    if (std::filesystem::path home = home_dir(); !home.empty()) request.start_folder = home / ".ssh";
    open_file_dialog(app, std::move(request), FileDialogPurpose{FileDialogPurpose::CopyKeyFile{salt}});
}

bool browsers_take_drop(AppState& app, const std::vector<std::string>& paths,
                        const std::optional<std::pair<float, float>>& pointer) {
    bool taken = false;
    for (FileBrowser& browser : app.file_browsers) {
        if (!browser.open || !is_pointer_over_browser(browser.window_rect, pointer)) continue;
        // Replaces paths still waiting from an earlier drop. The loop goes on after a match, so
        // overlapping browsers each get their own copy.
        browser.dropped_files = paths;
        taken = true;
    }
    return taken;
}

std::optional<RememberRequest> take_remember_request(FileBrowser& browser) {
    if (!browser.remember_request) return std::nullopt;
    RememberRequest request{std::move(*browser.remember_request), browser.session_name, browser.host,
                            browser.profile_id};
    // Moving the pair out leaves the optional engaged, so without the reset the next call would
    // return the same request again with an emptied pair.
    browser.remember_request.reset();
    return request;
}

std::string ftp_credential_name(const Settings& settings, std::string_view session_name, std::string_view host,
                                std::string_view user) {
    std::string base = "FTP";
    if (std::string_view name = trim(session_name); !name.empty())
        base += " " + std::string(name);
    else if (std::string_view h = trim(host); !h.empty())
        base += " " + std::string(h);
    // A name is blocked only by a credential with a different user; the same user gets the name
    // back. If "FTP web" belongs to ann and "FTP web (2)" to bob, bob is given "FTP web (2)" and
    // carol "FTP web (3)".
    auto taken_by_other = [&](const std::string& name) {
        return std::ranges::any_of(settings.credentials,
                                   [&](const Credential& c) { return c.name == name && c.username != user; });
    };
    std::string name = base;
    for (int counter = 2; taken_by_other(name); ++counter) name = base + " (" + std::to_string(counter) + ")";
    return name;
}

void remember_ftp_password(AppState& app, RememberRequest request) {
    std::string user = std::move(request.pair.user);
    std::string name = ftp_credential_name(app.settings, request.session_name, request.host, user);
    const std::uint64_t session_id = request.session_id;
    // The callback captures the session's id rather than a reference and searches the list when it
    // runs, so changes to the list in between cannot leave it pointing at a stale element.
    remember_credential_password(
        app, std::move(name), std::move(user), std::move(request.pair.password),
        [session_id](AppState& app, const std::string& name, const std::string& user) {
            bool session_updated = false;
            if (session_id != 0) {
                for (SessionProfile& session : app.settings.sessions) {
                    if (session.id != session_id) continue;
                    session.ftp_credential = name;
                    // Fills in only a blank user name; one the session already has is kept.
                    if (trim(session.username).empty()) session.username = user;
                    session_updated = true;
                    break;
                }
            }
            // A failed save says so itself (and the password stays stored).
            if (!save_settings_now(app)) return;
            // Stays false for id 0 and for an id that matches no saved session; the user is then
            // told to choose the credential by hand.
            if (session_updated)
                set_status(app, "Password remembered as credential \"" + name + "\" (Tools > Credentials)");
            else
                set_status(app, "Password remembered as credential \"" + name +
                                    "\"; choose it in a saved FTP session to use it");
        },
        kStatusTime);
}

// Erasing moves the later browsers forward, so call this outside any loop over the list and keep
// no references or indexes across it.
void drop_closed_browsers(AppState& app) {
    std::erase_if(app.file_browsers, [](const FileBrowser& browser) { return !browser.open; });
}

void drop_closed_copy_key_windows(AppState& app) {
    std::erase_if(app.copy_key_windows, [](const CopyKeyWindow& window) { return !window.open; });
}

}  // namespace kv
