// The forms of the small dialog windows, kept in the application object for
// the whole run: what the user typed survives from frame to frame, and the
// command that opens a window refills its form. The windows draw these
// fields; the operations that apply their buttons are in the app folder
// beside the connect and tab commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/session_profile.hpp"
#include "store/dialling_import.hpp"

namespace kv {

// Session Options: one session, several saved sessions at once, or the
// default session, edited on a working copy that only OK and Connect save.
// Replaced whole each time the window opens; kept after it closes.
struct SessionOptionsDialog {
    std::optional<std::uint64_t> saved_id;  // the saved session edited, when it existed at opening
    SessionProfile profile;                 // the working copy the pages edit
    std::vector<std::uint64_t> selected_ids;  // several sessions edited together (two or more)
    std::string error;                      // the last check's sentence; empty: none
    std::optional<SessionProfile> baseline;   // the first selected session, unedited
    std::size_t page = 0;                   // 0..17
    bool defaults = false;                  // the default session of new sessions
    // The tab whose unsaved settings are edited (none: not a tab's).
    std::optional<std::uint64_t> tab_id;
    // Counts the openings, so that a file dialog's answer goes only to the
    // window it was asked from.
    std::uint64_t opening = 0;
};

// What the Session Options window's buttons asked for in one frame.
enum class OptionsAction : std::uint8_t { None, Ok, Connect, Delete, Cancel };

// The New Session wizard: a new saved session built in three steps
// (protocol; address, shell, port or desktop size; name and folder). The
// widgets write into `profile` directly; Finish checks and saves it.
struct NewSessionWizard {
    unsigned step = 0;  // 0 "Choose a connection", 1 "Connection details", 2 "Name and organise"
    bool bbs = false;   // offers only the BBS protocols and applies the BBS settings
    SessionProfile profile;
    std::string error;  // the last check's sentence; empty: none
    bool connect_when_finished = false;
};

// What the wizard's buttons asked for in one frame (at most one).
enum class WizardAction : std::uint8_t { None, Back, Next, Finish, Cancel };

// Quick Connect: a session typed in one small window.
struct QuickConnectDialog {
    Protocol protocol = Protocol::Ssh2;
    std::string host_text;
    std::string port_text = "22";  // exactly as typed
    std::string user_text;
    std::string serial_device;
    std::string error_text;  // empty: no error line
    bool save_session = true;
    bool open_sftp = false;
    bool show_at_startup = false;
    bool operator==(const QuickConnectDialog&) const = default;
};

// What the Quick Connect form asked for in one frame.
enum class QuickConnectAction : std::uint8_t { None, Connect, Save, Cancel };

// Import BBS List: a SyncTERM dialling directory read and shown before
// anything is saved.
struct ImportListDialog {
    std::string file_path;
    std::vector<ImportedSession> entries;  // with the password found for each (may be empty)
    std::vector<std::string> notes;        // why sections of the file were not used
    std::string folder = "Imported BBSes";
    bool skip_existing = true;
    bool keep_passwords = true;
    bool loaded = false;
    std::string error;
};

// Run Script: the script and its arguments as typed, and the error line.
struct RunScriptDialog {
    std::string script_path;
    std::string script_args;
    std::string script_error;
};

// A password being set for one credential.
struct PendingPassword {
    std::string name;
    std::string password;
};

// Credentials: the add form, the error line and the password being set.
// Passwords typed here pass straight to the desktop password store and are
// dropped from the form.
struct CredentialsForm {
    std::string new_name;
    std::string new_user;
    std::string new_password;
    std::string message;
    std::optional<PendingPassword> pending_password;
};

}  // namespace kv
