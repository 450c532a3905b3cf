// Connecting a session: the connect action that turns a profile into an open
// tab, the checks before it, the session manager's list (filter and order)
// and its selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// The protocol's port for a port of 0 (LocalShell and Serial keep 0).
std::uint16_t default_port(Protocol protocol);
// "SSH2", "Local Shell", "Raw TCP", ...
std::string_view protocol_display_name(Protocol protocol);

// The login data of a new tab, or the sentence why the session cannot open.
// The password of a named credential is not read here: the login carries a
// reader that the connection's own thread calls, since the desktop password
// store may keep it waiting for an unlock prompt.
std::expected<SessionLogin, std::string> credential_password(const AppState& app, const SessionProfile& profile);

// Opens the session in a new tab (FTP: the file browser, once the password
// store has given the credential's password); every outcome is reported
// through the application object.
void connect_profile(AppState& app, SessionProfile profile);
// File > Open Local Shell.
void open_local_shell(AppState& app);

// Whether the session is listed for the lower-cased filter text.
bool session_matches_filter(std::string_view lower_filter, const SessionProfile& profile);
// Copies of the listed sessions, by folder then name (lower-cased), stable.
std::vector<SessionProfile> visible_sessions(const AppState& app);
// The same rows as pointers into the saved list (valid until the list changes).
std::vector<const SessionProfile*> visible_session_list(const AppState& app);
// The one session the selection (or last_profile) names, else the first listed.
std::optional<SessionProfile> selected_profile(const AppState& app);
// Connect: every selected session in ascending id order, else selected_profile.
void connect_selected(AppState& app);
// A click on a row: last_profile, and the selection (Ctrl toggles).
void click_session(AppState& app, std::uint64_t id, bool ctrl);
// Opens the Quick Connect window with a fresh form.
void reset_quick_connect(AppState& app);
// Transfer > Open SFTP Tab: an SFTP tab on the active SSH tab's server, else
// the Quick Connect window in SFTP mode asking for one.
void open_sftp_tab(AppState& app);
// The serial port names, read again at most every 3 seconds.
std::vector<std::string> cached_serial_ports(AppState& app);

}  // namespace kv
