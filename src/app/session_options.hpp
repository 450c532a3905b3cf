// The Session Options window without its drawing: how it is opened in each of
// its three modes (one session, several saved sessions, the default session),
// what OK, Connect, Delete… and Cancel do with the working copy, and the texts
// its pages show that depend on the session (protocol notes, the SSH engine
// note, the key-file and FIPS lines).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "json/value.hpp"
#include "transport/transport_table.hpp"

namespace kv {

enum class OptionsMode : std::uint8_t { Profile, Selection, Defaults };

inline constexpr std::size_t kOptionsPageCount = 18;

// Defaults when the default session is edited; Selection with two or more
// selected sessions; else Profile.
OptionsMode options_mode(const SessionOptionsDialog& dialog);
// "Default Session Options", "Edit 3 Sessions — only changed settings apply"
// or "Session Options".
std::string session_options_title(const SessionOptionsDialog& dialog);
// The line under the page list that says what the window edits.
std::string_view options_mode_line(const SessionOptionsDialog& dialog);

// Opening. Each replaces the window's record, shows the first page and makes
// the window the open dialog.
// mode 1 with the id of a saved session: that session. Anything else: a new
// session from the default session, its name, host name and user emptied.
void open_session_options(AppState& app, int mode, std::uint64_t id);
// A profile to edit: a saved one (by its id) opens that saved session; any
// other (a tab's unsaved settings) is edited as it is; none: a new session.
void open_options_for_profile(AppState& app, std::optional<SessionProfile> profile);
// Several saved sessions: the first id's session is the baseline; one id
// edits that session; ids naming no saved session open nothing.
void edit_several_sessions(AppState& app, const std::vector<std::uint64_t>& ids);
// The default session that new sessions start from.
void edit_default_session_options(AppState& app);

// A path picked with a Browse… button: it goes into the text field with the
// saved key, when the window that asked (by its opening) is still open.
void take_chosen_profile_path(AppState& app, std::string_view key, std::uint64_t opening, std::string path);
// The text field of a profile with the saved key; null for other keys.
std::string* profile_text_field(SessionProfile& profile, std::string_view key);

// Carries out what the window's buttons asked for in a frame; `closed`: its
// title bar's close button was used.
void apply_session_options(AppState& app, OptionsAction action, bool closed);

// The settings several sessions receive: every key of the edited profile
// whose value differs from the baseline's, in key order, except the keys
// that name one session (id, uid, name, modified, hostname, description).
struct ChangedSetting {
    std::string key;
    JsonValue value;
    bool operator==(const ChangedSetting&) const = default;
};
std::vector<ChangedSetting> changed_settings(const SessionProfile& baseline, const SessionProfile& edited);
// Whether a session's port stays when the protocol of several sessions
// changed and the port only followed it.
bool port_follows_protocol(std::span<const ChangedSetting> changed, const SessionProfile& baseline,
                           const SessionProfile& edited);

// The protocol choice of the Connection page: the port follows the protocol
// when it was 0 or the old protocol's own port.
void choose_protocol(SessionProfile& profile, Protocol protocol);

// The protocols a page is for (empty: every protocol) and how its notice
// names them.
struct PageProtocols {
    std::vector<Protocol> protocols;
    std::string_view names;
};
PageProtocols page_protocols(std::size_t page);
// "These settings apply to {names} sessions. This session uses {protocol}."
// when the protocol is not among the page's; none when it is.
std::optional<std::string> protocol_notice_text(std::span<const Protocol> protocols, std::string_view names,
                                                Protocol current);

// What can be opened in this program right now, for texts that say so.
struct OpenableKinds {
    bool remote_desktop = false;  // RDP and VNC tabs
    bool file_browser = false;    // FTP sessions
};
// The note under the Connection page about the session's protocol.
std::string_view protocol_note(Protocol protocol, OpenableKinds openable);

// The line under the SSH engine choice: which engine will run the session,
// and why the OpenSSH client takes a session that asked for the built-in one.
std::string ssh_engine_note(const SessionProfile& profile, const TransportTable& transports);
// The line under "Use FIPS-approved algorithms only".
std::string fips_status_line(bool provider_active);
// Whether the private-key file names an existing file (links followed).
enum class KeyFileStatus : std::uint8_t { Found, Missing };
KeyFileStatus key_file_status(std::string_view identity_file);

// The choices of the Buttons page as (value, label): the global selection,
// no bar, each bar of the settings (id, name) in order, and last the stored
// value itself when it names no bar any more.
std::vector<std::pair<std::string, std::string>> button_bar_choices(
    std::span<const std::pair<std::string, std::string>> bars, std::string_view current);

// The file a session's log path names at the given moment: its placeholders
// expanded as a file name and the home folder put in for "~".
std::string log_path_now(const SessionProfile& profile, std::int64_t unix_seconds);
// Whether the log path uses placeholders or the home folder, so that the
// file it names now is worth showing.
bool log_path_has_placeholders(std::string_view log_path);
// Why a session that logs from its connection could not open its log (the
// file or the folders it needs cannot be written), checked without creating
// anything: the sentence, or none. Nothing is checked without automatic
// logging.
std::optional<std::string> log_file_problem(const SessionProfile& profile, std::int64_t unix_seconds);

// The checks of a session's local files before it connects: a private-key
// file that is not there, a serial port that is gone. The sentence, or none.
std::optional<std::string> local_file_problem(const SessionProfile& profile);

}  // namespace kv
