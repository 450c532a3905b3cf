// Key-to-field lookups of the saved records: the key text, compared byte for
// byte and case-sensitively, gives the field's position in saved order, or the
// field count ("ignore this key") for any other text. Each table is a perfect
// hash made at compile time: a lookup hashes the key once and compares it with
// the one key that can match.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/session_profile.hpp"
#include "config/settings.hpp"
#include "config/sync_file.hpp"

namespace kv {

template <std::size_t N>
class KeyIndex {
    static_assert(N > 0 && N < 255);

public:
    // Finds, at compile time, a seed under which every key has a slot of its own.
    constexpr explicit KeyIndex(const std::array<std::string_view, N>& keys) : keys_(keys) {
        for (seed_ = 1;; ++seed_) {
            slots_.fill(0);
            bool clash = false;
            for (std::size_t i = 0; i < N && !clash; ++i) {
                std::uint8_t& slot = slots_[hash(keys[i], seed_) & (kSlots - 1)];
                clash = slot != 0;
                slot = static_cast<std::uint8_t>(i + 1);
            }
            if (!clash) break;
        }
    }

    // The key's position, or N for a key outside the record.
    constexpr std::size_t find(std::string_view key) const {
        const std::uint8_t slot = slots_[hash(key, seed_) & (kSlots - 1)];
        if (slot != 0 && keys_[slot - 1U] == key) return slot - 1U;
        return N;
    }

private:
    static constexpr std::size_t kSlots = std::bit_ceil(N * N / 2 + 16);

    // The length and seven sampled bytes in one word, mixed by two multiplies;
    // the seed search at compile time rejects any clash.
    static constexpr std::uint32_t hash(std::string_view key, std::uint32_t seed) {
        const std::size_t n = key.size();
        auto at = [&key, n](std::size_t i) -> std::uint64_t {
            return n == 0 ? 0U : static_cast<unsigned char>(key[i < n ? i : n - 1]);
        };
        const std::uint64_t word = (n & 0xFF) | at(0) << 8 | at(1) << 16 | at(2) << 24 | at(4) << 32 |
                                   at(n / 2) << 40 | at(n >= 2 ? n - 2 : 0) << 48 | at(n - 1) << 56;
        std::uint64_t x = (word ^ seed * 0xD6E8FEB86659FD93ULL) * 0x9E3779B97F4A7C15ULL;
        x = (x ^ x >> 29) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::uint32_t>(x >> 32);
    }

    std::array<std::string_view, N> keys_{};
    std::array<std::uint8_t, kSlots> slots_{};
    std::uint32_t seed_ = 1;
};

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

// A key of a sync file item: its uid, its modified time, or one of its other
// keys (the empty key included), kept in the item's map.
enum class SyncItemField : std::uint8_t { Uid, Modified, Other };
constexpr SyncItemField sync_item_field_index(std::string_view key) {
    if (key == "uid") return SyncItemField::Uid;
    if (key == "modified") return SyncItemField::Modified;
    return SyncItemField::Other;
}

static_assert(session_profile_field_index("id") == 0);
static_assert(session_profile_field_index("logon_script") == 65);
static_assert(session_profile_field_index("terminal_type") == 66);
static_assert(session_profile_field_index("modem_packet") == 134);
static_assert(session_profile_field_index("Port") == 135);
static_assert(settings_field_index("tombstones") == 26);
static_assert(sync_file_field_index("tombstones") == 8);

}  // namespace kv
