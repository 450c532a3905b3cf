// The shared sync file as it is read: header values, the synced defaults, the
// synced items (each kept as its uid, modified time and other keys) and the
// tombstones of deleted items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "json/value.hpp"

namespace kv {

// One synced item: a session, a credential, a button bar or the defaults.
// `fields` holds every other key of the item's object, never "uid" or
// "modified", keys in ascending byte order.
struct SyncItem {
    std::string uid;
    std::uint64_t modified = 0;
    JsonObject fields;
    bool operator==(const SyncItem&) const = default;
};

inline constexpr std::string_view kSyncFormat = "drovaine-sync";

#define KV_SYNC_FILE_FIELDS(X)                                 \
    X(format, std::string, {})                                 \
    X(version, std::uint32_t, 0)                               \
    X(written_by, std::string, {})                             \
    X(written_at, std::uint64_t, 0)                            \
    X(defaults, std::optional<::kv::SyncItem>, std::nullopt)   \
    X(sessions, std::vector<::kv::SyncItem>, {})               \
    X(credentials, std::vector<::kv::SyncItem>, {})            \
    X(button_bars, std::vector<::kv::SyncItem>, {})            \
    X(tombstones, std::vector<::kv::Tombstone>, {})

struct SyncFile {
    KV_SYNC_FILE_FIELDS(KV_DECLARE_RECORD_FIELD)
    bool operator==(const SyncFile&) const = default;
};

inline constexpr std::array<std::string_view, 9> kSyncFileKeys = {KV_SYNC_FILE_FIELDS(KV_RECORD_FIELD_KEY)};

}  // namespace kv
