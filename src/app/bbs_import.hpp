// The Import BBS List window's operations: finding the user's SyncTERM
// dialling directory, reading it into the form (nothing saved yet) and
// adding its BBSes as saved sessions with the BBS settings, keeping RLogin
// passwords as credentials in the desktop password store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/app_state.hpp"

namespace kv {

// ".syncterm/syncterm.lst", else ".config/syncterm/syncterm.lst" under the
// home folder, whichever is a file; else empty.
std::string find_syncterm_list(const std::filesystem::path& home);

// Opens the window with a fresh form and the SyncTERM list found, unread.
void open_import_bbs_list(AppState& app);
// Browse…: the open-file dialog for ".lst" files; a chosen file is read at once.
void browse_for_bbs_list(AppState& app);
// A dialling directory larger than this is not read: it holds a few
// thousand systems at most.
inline constexpr std::uint64_t kDiallingDirectoryLimit = 16ULL << 20;
// Reads the file named in the form: the list shown replaces the one before;
// a file that cannot be read (or is larger than the limit, or no regular
// file) leaves an error in the window.
void read_bbs_list_file(AppState& app);
// Adds the listed BBSes (the list empties), saves the settings, reports in
// the status line and closes the window. RLogin passwords to keep go to the
// password store first: the BBSes are added once it has answered, and the
// window waits meanwhile (bbs_import_waiting).
void import_bbs_entries(AppState& app);
bool bbs_import_waiting(const AppState& app);

}  // namespace kv
