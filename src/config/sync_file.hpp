// The shared sync file as it is read: header values, the synced defaults, the
// synced items (each kept as its uid, modified time and other keys) and the
// tombstones of deleted items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "json/value.hpp"

namespace kv {

// The fields of a synced item, kept as their canonical text: the compact
// JSON of one object, keys in ascending byte order at every depth. A sync
// file holds thousands of items; as text an item takes about the room its
// JSON takes in the file, where a value tree takes several times that. Two
// sets of fields are equal when their texts are.
class SyncFields {
public:
    SyncFields() = default;  // no fields
    SyncFields(const JsonObject& object);

    // The canonical text ("{}" when there are no fields).
    const std::string& text() const { return text_; }
    // The fields as a value tree.
    JsonObject object() const;
    // The value of one key, none when the fields lack it.
    std::optional<JsonValue> find(std::string_view key) const;
    // The text of one key's value when it is a JSON string; none otherwise.
    std::optional<std::string> find_string(std::string_view key) const;
    bool empty() const { return text_.size() <= 2; }

    bool operator==(const SyncFields&) const = default;

private:
    std::string text_ = "{}";
};

// One synced item: a session, a credential, a button bar or the defaults.
// `fields` holds every other key of the item's object, never "uid" or
// "modified".
struct SyncItem {
    std::string uid;
    std::uint64_t modified = 0;
    SyncFields fields;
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
