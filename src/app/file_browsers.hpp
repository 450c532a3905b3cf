// The file browsers and Copy Public Key windows the main window hosts:
// opening them, the files dropped over a browser, the FTP passwords a user
// chose to remember, and forgetting the windows the user closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// A new browser window for the profile (its port already set) with the
// next window id; an FTP profile gets the stored password and the trusted
// certificate file, any other the SFTP worker.
void add_file_browser(AppState& app, SessionProfile profile, std::optional<std::string> password);
// A new Copy Public Key window for the profile, with a preselected key file.
void add_copy_key_window(AppState& app, SessionProfile profile, std::optional<std::string> key_file);

// "Browse…" of a Copy Public Key window: the file dialog for one ".pub"
// file, starting in the key folder; the choice arrives in a later frame.
void browse_for_public_key(AppState& app, std::uint64_t salt);

// Hands dropped files to every open browser whose window lies under the
// pointer (every one when either is unknown); true when one took them.
bool browsers_take_drop(AppState& app, const std::vector<std::string>& paths,
                        const std::optional<std::pair<float, float>>& pointer);

// A password to remember, with the browser's session it came from.
struct RememberRequest {
    PasswordPair pair;
    std::string session_name;
    std::string host;
    std::uint64_t session_id = 0;
};
// Takes a browser's pending request out of it.
std::optional<RememberRequest> take_remember_request(FileBrowser& browser);
// The credential name for a remembered password: "FTP {session}" (else the
// host, else "FTP"), with " (2)", " (3)"... while that name belongs to
// another user.
std::string ftp_credential_name(const Settings& settings, std::string_view session_name, std::string_view host,
                                std::string_view user);
// Stores the password under that name, records the credential, points the
// saved session at it and saves the settings; tells the user either way.
void remember_ftp_password(AppState& app, RememberRequest request);

// Forgets the windows whose open flag is false, keeping the others' order.
void drop_closed_browsers(AppState& app);
void drop_closed_copy_key_windows(AppState& app);

}  // namespace kv
