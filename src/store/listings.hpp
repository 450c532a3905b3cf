// Lists of the program's records turned into other lists: the items of script
// replies, the uid maps of settings synchronisation and the button-bar choices.
// Each rule maps one item to one item and keeps the input order; the maps are
// ordered by uid.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "config/sync_file.hpp"
#include "json/value.hpp"

namespace kv {

// What a script sees of an open tab.
struct TabCaption {
    std::uint64_t id = 0;
    std::string caption;
};

// {"id": "7", "caption": ...} per tab: the id as a string of digits.
JsonArray script_tab_entries(std::span<const TabCaption> tabs);

// {"id": "3", "name", "folder", "protocol": the display label ("Raw TCP"), "host"} per session.
JsonArray script_session_entries(std::span<const SessionProfile> sessions);

// One BBS entry for a script reply: its written JSON object (an empty object
// when writing it failed) with "group" set to the group text.
template <class Error>
JsonValue script_bbs_entry(std::string_view group, std::expected<JsonValue, Error> written) {
    JsonObject object;
    if (written && written->is_object()) object = std::move(written->as_object());
    object.insert_or_assign("group", JsonValue(group));
    return JsonValue(std::move(object));
}

// The (group, entry) pairs as the directory groups them; write(entry) gives
// the entry's JSON value or an error.
template <class Pairs, class Write>
JsonArray script_bbs_entries(const Pairs& pairs, Write&& write) {
    JsonArray out;
    out.reserve(std::size(pairs));
    for (const auto& [group, entry] : pairs) out.push_back(script_bbs_entry(group, write(entry)));
    return out;
}

// uid -> sync item of every record, whatever its uid looks like; of two
// records with the same uid the later one is kept.
std::map<std::string, SyncItem> sync_item_map(std::span<const SessionProfile> sessions);
std::map<std::string, SyncItem> sync_item_map(std::span<const Credential> credentials);
std::map<std::string, SyncItem> sync_item_map(std::span<const ButtonBar> bars);
std::map<std::string, Tombstone> tombstone_map(std::span<const Tombstone> tombstones);

// (id, name) of each button bar, in list order.
std::vector<std::pair<std::string, std::string>> button_bar_choices(std::span<const ButtonBar> bars);

}  // namespace kv
