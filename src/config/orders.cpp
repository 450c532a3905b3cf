#include "config/orders.hpp"

#include "core/unicode.hpp"

namespace kv {

bool listing_entry_before(bool a_is_folder, std::string_view a_name, bool b_is_folder, std::string_view b_name) {
    if (a_is_folder != b_is_folder) return a_is_folder;
    return text_key_less(a_name, b_name);
}

bool session_profile_before(const SessionProfile& a, const SessionProfile& b) {
    std::string fa = unicode_lower(a.folder), fb = unicode_lower(b.folder);
    if (fa != fb) return fa < fb;
    return text_key_less(a.name, b.name);
}

void sort_sessions(std::vector<SessionProfile>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), session_profile_before);
}

}  // namespace kv
