// Identity and content of synchronised items: the uids of sessions,
// credentials and button bars, their fingerprints (the JSON object of the
// record without "uid" and "modified") and sync items, and the filters that
// keep items with malformed uids out of the synchronisation maps.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <span>

#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "json/value.hpp"

namespace kv {

// A new uid: 32 lower-case hexadecimal digits.
std::string new_item_uid();

// Exactly 32 hexadecimal digits, of either case.
bool is_valid_uid(std::string_view uid);

// Gives every session, credential and button bar whose uid is not valid, or
// repeats an earlier uid of the same kind, a new uid and `modified` 0 (so the
// next stamping stamps it); the first holder of a uid keeps it. Empties the
// default session's uid. Nothing else changes.
void ensure_unique_uids(Settings& settings);

// The record's JSON object without "uid" and "modified": what counts as its content.
JsonObject session_fingerprint(const SessionProfile& session);
JsonObject credential_fingerprint(const Credential& credential);
JsonObject button_bar_fingerprint(const ButtonBar& bar);

// The record as a sync item: its uid, its modified time and its fingerprint.
SyncItem sync_item(const SessionProfile& session);
SyncItem sync_item(const Credential& credential);
SyncItem sync_item(const ButtonBar& bar);

// The synced items (anything with a `uid`) whose uid is valid, each with a
// copy of the item, in list order; the others are left out without a message.
template <class Item>
std::vector<std::pair<std::string, Item>> valid_uid_entries(std::span<const Item> items) {
    std::vector<std::pair<std::string, Item>> entries;
    for (const auto& item : items)
        if (is_valid_uid(item.uid)) entries.emplace_back(item.uid, item);
    return entries;
}

// Every tombstone with a non-empty uid, keyed by it, in list order.
std::vector<std::pair<std::string, Tombstone>> tombstone_entries(std::span<const Tombstone> tombstones);

}  // namespace kv
