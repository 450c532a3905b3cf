// Key-to-field lookups of the saved records: the key text, compared byte for
// byte and case-sensitively, gives the field's position in saved order, or the
// field count ("ignore this key") for any other text. The tables are sorted at
// compile time by key length, then bytes, so a lookup is a binary search over
// fixed data.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/session_profile.hpp"
#include "config/settings.hpp"

namespace kv {

template <std::size_t N>
class KeyIndex {
public:
    constexpr explicit KeyIndex(const std::array<std::string_view, N>& keys) {
        for (std::size_t i = 0; i < N; ++i) sorted_[i] = Entry{keys[i], static_cast<std::uint16_t>(i)};
        std::sort(sorted_.begin(), sorted_.end(), less);
    }

    // The key's position, or N for a key outside the record.
    constexpr std::size_t find(std::string_view key) const {
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), Entry{key, 0}, less);
        if (it != sorted_.end() && it->key == key) return it->position;
        return N;
    }

private:
    struct Entry {
        std::string_view key;
        std::uint16_t position = 0;
    };
    static constexpr bool less(const Entry& a, const Entry& b) {
        if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
        return a.key < b.key;
    }
    std::array<Entry, N> sorted_{};
};

inline constexpr std::array<std::string_view, 9> kSyncFileKeys = {
    "format", "version", "written_by", "written_at", "defaults", "sessions", "credentials", "button_bars", "tombstones"};

inline constexpr KeyIndex kSessionProfileKeyIndex{kSessionProfileKeys};
inline constexpr KeyIndex kSettingsKeyIndex{kSettingsKeys};
inline constexpr KeyIndex kWindowStateKeyIndex{kWindowStateKeys};
inline constexpr KeyIndex kSyncSettingsKeyIndex{kSyncSettingsKeys};
inline constexpr KeyIndex kCredentialKeyIndex{kCredentialKeys};
inline constexpr KeyIndex kBarButtonKeyIndex{kBarButtonKeys};
inline constexpr KeyIndex kButtonBarKeyIndex{kButtonBarKeys};
inline constexpr KeyIndex kTombstoneKeyIndex{kTombstoneKeys};
inline constexpr KeyIndex kSyncFileKeyIndex{kSyncFileKeys};

// 0..134, or 135 for any other key.
constexpr std::size_t session_profile_field_index(std::string_view key) { return kSessionProfileKeyIndex.find(key); }
// 0..26, or 27.
constexpr std::size_t settings_field_index(std::string_view key) { return kSettingsKeyIndex.find(key); }
// 0..6, or 7.
constexpr std::size_t window_state_field_index(std::string_view key) { return kWindowStateKeyIndex.find(key); }
// 0..8, or 9.
constexpr std::size_t sync_file_field_index(std::string_view key) { return kSyncFileKeyIndex.find(key); }
// 0..4, or 5.
constexpr std::size_t button_bar_field_index(std::string_view key) { return kButtonBarKeyIndex.find(key); }

static_assert(session_profile_field_index("id") == 0);
static_assert(session_profile_field_index("logon_script") == 65);
static_assert(session_profile_field_index("terminal_type") == 66);
static_assert(session_profile_field_index("modem_packet") == 134);
static_assert(session_profile_field_index("Port") == 135);
static_assert(settings_field_index("tombstones") == 26);
static_assert(sync_file_field_index("tombstones") == 8);

}  // namespace kv
