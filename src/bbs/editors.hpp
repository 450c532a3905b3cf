// The two secondary windows of the BBS directory as data: the entry editor
// (add a BBS, edit one of the user's own, copy a listed one into one of the
// user's own) and the "BBS lists" window. Each keeps an editable copy; the
// directory changes only when "OK" passes its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbs/directory.hpp"

namespace kv {

inline constexpr std::string_view kAddBbsTitle = "Add a BBS";
inline constexpr std::string_view kEditBbsTitle = "Edit BBS";
inline constexpr std::string_view kCopyBbsTitle = "Copy to your BBS systems";
// The connection types the editor offers, in the order of its list.
inline constexpr std::string_view kEditorProtocols[] = {"Telnet", "RLogin", "SSH2", "Raw TCP"};

// A port as typed: white space trimmed from both ends, an optional leading
// "+", then a decimal number from 0 to 65535; none otherwise.
std::optional<std::uint16_t> read_port_text(std::string_view text);

// The editor for a new entry: Telnet on port 23, every text empty.
EntryEditor new_entry_editor();
// The editor for a stored entry: a "manual" entry is edited in place, any
// other is copied (its override applied) into a new entry of the user's own.
EntryEditor entry_editor_for(const Entry& stored);
// Opens the editor on the entry with the id (none: a new entry), replacing
// an open one; an unknown id opens nothing.
void open_entry_editor(BbsDirectory& dir, std::optional<std::string_view> id);

// After the connection type changed from `previous`: the port field takes
// the new type's usual port unless it holds a port the user chose (any
// number but 22, 23 and 513).
void follow_protocol_port(EntryEditor& editor, std::string_view previous);

// "OK" of the editor: trims the texts, checks them, then adds or replaces
// the entry, selects it, closes the editor and saves the directory. False
// (with the editor's error set) when a check failed.
bool commit_entry_editor(BbsDirectory& dir);

// The lists window with a row per list source.
ListsEditor lists_editor_for(const BbsDirectory& dir);
// "Add": a row "New list" with the address "http://".
void add_list_row(ListsEditor& editor);
// Appends each standard list whose name no row carries yet.
void restore_standard_lists(ListsEditor& editor);
// "OK" of the lists window: checks every row, rebuilds the lists (keeping the
// download state of unchanged ones), drops the entries of lists that are gone
// unless they were used, closes the window and saves. False with the error
// set when a row failed.
bool commit_lists_editor(BbsDirectory& dir);

// Removes every entry that belongs to no list of `lists`, is not the user's
// own nor the built-in one and was never connected.
void retain_entries_of_lists(BbsDirectory& dir, const std::vector<ListSource>& lists);

}  // namespace kv
