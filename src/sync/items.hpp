// What settings synchronisation works on: every synced session, credential,
// button bar and the defaults object as a sync item (uid, modified time and
// its other fields), the snapshot of their canonical texts after the last
// stamping, and the stamping that gives changed items a new modified time and
// vanished ones a tombstone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "config/sync_file.hpp"

namespace kv {

// 90 days in milliseconds: tombstones older than this are dropped.
inline constexpr std::uint64_t kTombstoneLifetimeMs = 7'776'000'000ULL;

// Milliseconds since 1970 (0 before 1970).
std::uint64_t now_millis();

// Item maps are ordered by uid in byte order.
using SyncItemMap = std::map<std::string, SyncItem>;
using TombstoneMap = std::map<std::string, Tombstone>;

// One computer's or one file's synced items.
struct SyncSource {
    std::optional<SyncItem> defaults;
    SyncItemMap sessions;
    SyncItemMap credentials;
    SyncItemMap button_bars;
    TombstoneMap tombstones;
    bool operator==(const SyncSource&) const = default;
};

// The SHA-256 of an item's canonical text: what the snapshot keeps of it, as
// the texts of every item would take about as much memory as the sync file.
using ContentDigest = std::array<std::uint8_t, 32>;
ContentDigest content_digest(std::string_view canonical_text);

// Canonical text (as its digest) and modified time of one item at the last
// stamping or sync.
struct SnapshotEntry {
    ContentDigest digest{};
    std::uint64_t modified = 0;
    bool operator==(const SnapshotEntry&) const = default;
};
// Keys: "s:UID", "c:UID", "b:UID" and "defaults".
using SyncSnapshot = std::unordered_map<std::string, SnapshotEntry>;

// The compact JSON of the item's fields (keys in byte order at every depth).
const std::string& canonical_json(const SyncItem& item);

// uid "defaults", the default session's modified time, and the fields
// "session" (the default session without uid, modified and name) and
// "global_button_bar".
SyncItem sync_defaults(const Settings& settings);

SyncSource sync_source_from_settings(const Settings& settings);
// The file's items are moved into the source.
SyncSource sync_source_from_file(SyncFile file);

SyncSnapshot snapshot_sync_items(const Settings& settings);

// Drops tombstones deleted before now - 90 days; the others keep their order.
void prune_tombstones(std::vector<Tombstone>& tombstones, std::uint64_t now);

// The snapshot entries a stamping replaced, by key: the entry before, or
// none for a key it added.
using SnapshotChanges = std::unordered_map<std::string, std::optional<SnapshotEntry>>;

// Repairs uids, stamps items whose content differs from the snapshot (never
// earlier than the snapshot's time + 1), stamps new items that were never
// stamped, records a tombstone for every item the snapshot held that is gone,
// drops expired tombstones and replaces the snapshot. With `changes`, the
// entries it replaced are put there.
void stamp_local_changes(SyncSnapshot& snapshot, Settings& settings, std::uint64_t now,
                         SnapshotChanges* changes = nullptr);
// Puts the replaced entries back into the snapshot.
void restore_snapshot_entries(SyncSnapshot& snapshot, SnapshotChanges changes);

}  // namespace kv
