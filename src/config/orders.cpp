/*
 * Strict before-comparisons for folder listings, profiles and sync items, each moving on to the
 * next key only when the earlier one ties.
 */
#include "config/orders.hpp"

#include "core/unicode.hpp"

namespace kv {

bool listing_entry_before(bool a_is_folder, std::string_view a_name, bool b_is_folder, std::string_view b_name) {
    if (a_is_folder != b_is_folder) return a_is_folder;
    return text_key_less(a_name, b_name);
}

bool session_profile_before(const SessionProfile& a, const SessionProfile& b) {
    std::string fa = unicode_lower(a.folder), fb = unicode_lower(b.folder);
    // Folders "Work" and "work" tie here, so their sessions form one group ordered by name.
    if (fa != fb) return fa < fb;
    return text_key_less(a.name, b.name);
}

namespace {
std::string lowered_text_of(const SyncFields& fields, std::string_view key) {
    const std::optional<std::string> text = fields.find_string(key);
    return text ? unicode_lower(*text) : std::string();
}
}  // namespace

bool sync_session_before(std::string_view uid_a, const SyncFields& a, std::string_view uid_b, const SyncFields& b) {
    std::string fa = lowered_text_of(a, "folder"), fb = lowered_text_of(b, "folder");
    if (fa != fb) return fa < fb;
    std::string na = lowered_text_of(a, "name"), nb = lowered_text_of(b, "name");
    if (na != nb) return na < nb;
    // The uid is compared as written, not lower-cased, so items with the same folder and name but
    // different uids still get a fixed order, whatever order they arrived in.
    return uid_a < uid_b;
}

bool sync_item_before(const SyncItem& a, const SyncItem& b) { return sync_session_before(a.uid, a.fields, b.uid, b.fields); }

void sort_sessions(std::vector<SessionProfile>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), session_profile_before);
}

}  // namespace kv
