// Import of a SyncTERM dialling directory (an INI-style text, one section per
// system) as saved sessions. Nothing is stored here: the caller gets the new
// sessions with the password found for each, and one message per section or
// value that could not be used.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"

namespace kv {

struct DiallingSection {
    std::string name;                        // between the brackets, as written
    std::map<std::string, std::string> keys;  // lower-case key to trimmed value; the last one wins
};

struct ImportedSession {
    SessionProfile profile;
    std::string password;  // trimmed; possibly empty
};

struct DiallingImport {
    std::vector<ImportedSession> sessions;  // in file order
    std::vector<std::string> messages;      // in file order
};

// text: the file's bytes with invalid UTF-8 already replaced by U+FFFD.
// tmpl: the user's default session; each session is a copy of it with the BBS
// preset, keeping its id, uid and folder for the caller to replace.
DiallingImport import_dialling_directory(std::string_view text, const SessionProfile& tmpl);

// Turns one finished section into a session or a message.
void import_dialling_entries(const SessionProfile& tmpl, const DiallingSection& section,
                             std::vector<ImportedSession>& sessions, std::vector<std::string>& messages);

}  // namespace kv
