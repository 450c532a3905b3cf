/*
 * Builds the uid maps through one template, where the record type picks the sync_item overload
 * that makes the fingerprint; tombstones have no fingerprint and are copied whole.
 */
#include "store/sync_maps.hpp"

#include "store/sync_identity.hpp"

namespace kv {

namespace {

template <class Record>
std::map<std::string, SyncItem> items_by_uid(std::span<const Record> records) {
    std::map<std::string, SyncItem> map;
    // No uid is checked here: records with an empty uid would share one key, so ensure_unique_uids
    // has to run earlier.
    for (const auto& r : records) map.insert_or_assign(r.uid, sync_item(r));
    return map;
}

}  // namespace

std::map<std::string, SyncItem> sync_item_map(std::span<const SessionProfile> sessions) {
    return items_by_uid(sessions);
}
std::map<std::string, SyncItem> sync_item_map(std::span<const Credential> credentials) {
    return items_by_uid(credentials);
}
std::map<std::string, SyncItem> sync_item_map(std::span<const ButtonBar> bars) { return items_by_uid(bars); }

std::map<std::string, Tombstone> tombstone_map(std::span<const Tombstone> tombstones) {
    std::map<std::string, Tombstone> map;
    for (const auto& t : tombstones) map.insert_or_assign(t.uid, t);
    return map;
}

}  // namespace kv
