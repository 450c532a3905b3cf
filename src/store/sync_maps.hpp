// The uid maps of settings synchronisation: every record of a list keyed by
// its uid, ordered by uid.
#pragma once

#include <map>
#include <span>
#include <string>

#include "config/settings.hpp"
#include "config/sync_file.hpp"

namespace kv {

// uid -> sync item of every record, whatever its uid looks like; of two
// records with the same uid the later one is kept.
std::map<std::string, SyncItem> sync_item_map(std::span<const SessionProfile> sessions);
std::map<std::string, SyncItem> sync_item_map(std::span<const Credential> credentials);
std::map<std::string, SyncItem> sync_item_map(std::span<const ButtonBar> bars);
std::map<std::string, Tombstone> tombstone_map(std::span<const Tombstone> tombstones);

}  // namespace kv
