/*
 * Converts records into JSON entries for scripts, into maps keyed by uid for synchronisation, and
 * into id and name pairs for choosing a button bar. The script lists and the choices keep input
 * order and duplicates, while the maps sort by uid and hold one entry for each. The results own
 * their contents and can outlive the input spans.
 */
#include "store/listings.hpp"

#include "config/enums.hpp"
#include "store/sync_identity.hpp"

namespace kv {

namespace {

// The record type selects the sync_item overload. insert_or_assign makes the last record with a
// uid win, where insert would keep the first; records with an empty uid share one entry too.
template <class Record>
std::map<std::string, SyncItem> items_by_uid(std::span<const Record> records) {
    std::map<std::string, SyncItem> map;
    for (const auto& r : records) map.insert_or_assign(r.uid, sync_item(r));
    return map;
}

}  // namespace

JsonArray script_tab_entries(std::span<const TabCaption> tabs) {
    JsonArray out;
    out.reserve(tabs.size());
    for (const auto& tab : tabs) {
        JsonObject o;
        // The id goes out as a string because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53, while the id has 64 bits.
        o.insert_or_assign("id", JsonValue(std::to_string(tab.id)));
        o.insert_or_assign("caption", JsonValue(tab.caption));
        out.emplace_back(std::move(o));
    }
    return out;
}

JsonArray script_session_entries(std::span<const SessionProfile> sessions) {
    JsonArray out;
    out.reserve(sessions.size());
    for (const auto& s : sessions) {
        JsonObject o;
        o.insert_or_assign("id", JsonValue(std::to_string(s.id)));
        o.insert_or_assign("name", JsonValue(s.name));
        o.insert_or_assign("folder", JsonValue(s.folder));
        o.insert_or_assign("protocol", JsonValue(enum_label(s.protocol)));
        o.insert_or_assign("host", JsonValue(s.hostname));
        out.emplace_back(std::move(o));
    }
    return out;
}

// These overloads name their span types so that a vector converts on the call; the template could
// not deduce Record from a vector.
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

std::vector<std::pair<std::string, std::string>> button_bar_choices(std::span<const ButtonBar> bars) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(bars.size());
    for (const auto& b : bars) out.emplace_back(b.id, b.name);
    return out;
}

}  // namespace kv
