// The fixed list orders: folder listings, the saved sessions, the session
// items of the sync file and the BBS entries of a group. Every order compares
// texts by their full Unicode lower-casing, then by UTF-8 bytes (a prefix
// first), and is used with a stable sort so equal keys keep their order.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "config/session_profile.hpp"
#include "config/sync_file.hpp"
#include "core/unicode.hpp"

namespace kv {

// Folders (links to folders included) before everything else, then by the
// text key of the name.
bool listing_entry_before(bool a_is_folder, std::string_view a_name, bool b_is_folder, std::string_view b_name);

// By the text key of the folder, then of the name.
bool session_profile_before(const SessionProfile& a, const SessionProfile& b);

// Sorts saved sessions (or copies of them) folder by folder, then by name.
void sort_sessions(std::vector<SessionProfile>& sessions);

// Session items of the sync file: by the text key of the object's "folder",
// then of its "name" (a missing or non-string value counts as empty), then by
// the uid's bytes.
bool sync_session_before(std::string_view uid_a, const SyncFields& a, std::string_view uid_b, const SyncFields& b);
bool sync_item_before(const SyncItem& a, const SyncItem& b);

// BBS entries of a group: by the text key of the name. Works for any record
// with a text `name`, the BBS directory's entries and references to them.
template <class Entry>
bool bbs_entry_before(const Entry& a, const Entry& b) {
    return text_key_less(a.name, b.name);
}

}  // namespace kv
