// The sync merge: one merged set of items from several sources (this
// computer, the sync file, conflict copies), last writer wins per item.
// Tombstones delete items not changed after the deletion and expire after 90
// days; items created independently on two computers that are the same thing
// (identical sessions, local shells of one name, credentials of one name,
// button bars of one id) are folded into one. A pure function of its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sync/items.hpp"

namespace kv {

struct SyncMerge {
    std::optional<SyncItem> defaults;
    SyncItemMap sessions;
    SyncItemMap credentials;
    SyncItemMap button_bars;
    TombstoneMap tombstones;
    // A uid merged away -> the uid that stands for it now.
    std::unordered_map<std::string, std::string> renames;
};

// The winner of two versions of one item: the larger modified time, then the
// larger canonical text, then a.
const SyncItem& newer_item(const SyncItem& a, const SyncItem& b);

// A copy of acc with each incoming item added (newer_item with the existing
// version as a).
SyncItemMap merge_item_maps(const SyncItemMap& acc, const SyncItemMap& incoming);

// Folds the items of one kind that share the compact JSON of `group_field`
// (credentials by "name", button bars by "id"; a missing field counts as the
// empty text): the smallest uid survives with the newest version, the others
// get a tombstone of `kind` and a rename. Returns the renames.
std::unordered_map<std::string, std::string> merge_grouped_items(SyncItemMap& items, TombstoneMap& tombstones,
                                                                 std::string_view kind, std::string_view group_field,
                                                                 std::span<const SyncSource> sources,
                                                                 std::uint64_t now);

// "local shell:" + the trimmed, lower-cased name for a LocalShell session,
// else "uid:" + the uid.
std::string session_group_key(const SyncItem& item);

// Sources in tie-break order: local first, then the sync file, then the
// conflict copies by file name.
SyncMerge merge_sync_items(std::span<const SyncSource> sources, std::uint64_t now);
// The same, moving the items it keeps out of the sources instead of copying
// them: what is left of a source afterwards is only good for its keys.
SyncMerge merge_sync_items_moved(std::span<SyncSource> sources, std::uint64_t now);

}  // namespace kv
