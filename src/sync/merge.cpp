#include "sync/merge.hpp"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/writer.hpp"

namespace kv {

namespace {

enum class Kind { Session, Credential, ButtonBar };

const SyncItemMap& source_map(const SyncSource& source, Kind kind) {
    switch (kind) {
        case Kind::Session:
            return source.sessions;
        case Kind::Credential:
            return source.credentials;
        case Kind::ButtonBar:
            break;
    }
    return source.button_bars;
}

// The word stored in a tombstone; merge_grouped_items turns the same words back into a Kind.
const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::Session:
            return "session";
        case Kind::Credential:
            return "credential";
        case Kind::ButtonBar:
            break;
    }
    return "button_bar";
}

// The compact JSON of one field ("" when the item lacks it).
std::string field_text(const SyncItem& item, std::string_view key) {
    // A field holding an empty JSON string gives two quote characters, so it does not group with
    // an item that lacks the field.
    const std::optional<JsonValue> value = item.fields.find(key);
    return value ? to_json_compact(*value) : std::string();
}

bool is_local_shell_item(const SyncItem& item) { return item.fields.find_string("protocol") == "LocalShell"; }

using Renames = std::unordered_map<std::string, std::string>;

// Folds one group (uids ascending): the first uid survives with the newest
// version; a member held together with the survivor by one source stays.
void fold_group(const std::vector<std::string>& members, SyncItemMap& items, TombstoneMap& tombstones, Kind kind,
                std::span<const SyncSource> sources, std::uint64_t now, Renames& renames) {
    const std::string& survivor = members.front();
    SyncItem version = items.at(survivor);
    for (std::size_t i = 1; i < members.size(); ++i) {
        const std::string& loser = members[i];
        // One source holding both uids shows they are two separate items there, so neither is
        // folded into the other. Only the keys of the source maps are read, which still works
        // after their items were moved out.
        const bool held_together = std::any_of(sources.begin(), sources.end(), [&](const SyncSource& s) {
            const SyncItemMap& map = source_map(s, kind);
            return map.contains(survivor) && map.contains(loser);
        });
        if (held_together) continue;
        // The extracted node keeps the lost item alive until the end of this round, after it has
        // left the map.
        auto node = items.extract(loser);
        const SyncItem& lost = node.mapped();
        // The deletion must be later than the lost version, or the uid would revive in a later
        // merge when another clock runs ahead: with now 1000 and modified 1500 the tombstone says
        // 1501.
        tombstones.insert_or_assign(loser, Tombstone{loser, kind_text(kind), std::max(now, lost.modified + 1)});
        version = newer_item(version, lost);
        renames.insert_or_assign(loser, survivor);
    }
    // The newest version may have come from a loser and then still carries that uid.
    version.uid = survivor;
    items.insert_or_assign(survivor, std::move(version));
}

// Groups the items by key (groups in ascending key order, members in uid
// order) and folds every group of two or more. A key may be a view into its
// item (its canonical text): folding a group changes only that group's items,
// whose key is not looked at again.
template <class KeyOf>
void fold_by(SyncItemMap& items, TombstoneMap& tombstones, Kind kind, std::span<const SyncSource> sources,
             std::uint64_t now, Renames& renames, KeyOf key_of) {
    using Key = std::remove_cvref_t<decltype(key_of(items.begin()->second))>;
    // The key type comes from an unevaluated expression, so an empty map is not dereferenced. The
    // groups hold copies of the uids, which lets fold_group erase items while the groups are
    // walked.
    std::map<Key, std::vector<std::string>> groups;
    for (const auto& [uid, item] : items) groups[key_of(item)].push_back(uid);
    for (const auto& [key, members] : groups)
        if (members.size() > 1) fold_group(members, items, tombstones, kind, sources, now, renames);
}

// An item taken out by a tombstone, kept so that step 7 can look for a survivor that matches it.
struct Removed {
    Kind kind;
    SyncItem item;
};

}  // namespace

const SyncItem& newer_item(const SyncItem& a, const SyncItem& b) {
    if (a.modified != b.modified) return b.modified > a.modified ? b : a;
    if (a.fields == b.fields) return a;  // the common case: one version seen twice
    // Comparing the texts makes equal times give the same winner whichever version is passed
    // first, so the order of the sources does not change the content.
    return b.fields.text() > a.fields.text() ? b : a;
}

namespace {

// Adds each incoming item that is new or newer; from a map that is not
// const the items are moved (its keys stay).
template <class Map>
void merge_into(SyncItemMap& acc, Map& incoming) {
    constexpr bool take = !std::is_const_v<Map>;
    for (auto& [uid, item] : incoming) {
        // newer_item returns a reference to one of its arguments, so comparing addresses tells
        // which one won. When both are equal the version already in acc stays.
        auto it = acc.find(uid);
        if (it == acc.end()) {
            if constexpr (take)
                acc.emplace(uid, std::move(item));
            else
                acc.emplace(uid, item);
        } else if (&newer_item(it->second, item) == &item) {
            if constexpr (take)
                it->second = std::move(item);
            else
                it->second = item;
        }
    }
}

}  // namespace

SyncItemMap merge_item_maps(const SyncItemMap& acc, const SyncItemMap& incoming) {
    SyncItemMap out = acc;
    merge_into(out, incoming);
    return out;
}

std::unordered_map<std::string, std::string> merge_grouped_items(SyncItemMap& items, TombstoneMap& tombstones,
                                                                 std::string_view kind, std::string_view group_field,
                                                                 std::span<const SyncSource> sources,
                                                                 std::uint64_t now) {
    // Any other text counts as a button bar.
    const Kind which = kind == "credential" ? Kind::Credential : kind == "session" ? Kind::Session : Kind::ButtonBar;
    Renames renames;
    fold_by(items, tombstones, which, sources, now, renames,
            [group_field](const SyncItem& item) { return field_text(item, group_field); });
    return renames;
}

// For example, a local shell named " Bash " gives "local shell:bash", while a session of another
// protocol gets a key from its own uid and so groups with no other uid.
std::string session_group_key(const SyncItem& item) {
    if (is_local_shell_item(item))
        return "local shell:" + unicode_lower(trim(item.fields.find_string("name").value_or(std::string())));
    return "uid:" + item.uid;
}

namespace {

template <class Source>
SyncMerge merge_sources(std::span<Source> given, std::uint64_t now) {
    const std::span<const SyncSource> sources = given;
    SyncMerge m;

    // 1. Union.
    for (Source& source : given) {
        // The defaults have no tombstones and take no part in folding, so this comparison alone
        // decides them. They are copied even when the other items are moved.
        if (source.defaults)
            m.defaults = m.defaults ? SyncItem(newer_item(*m.defaults, *source.defaults)) : *source.defaults;
        merge_into(m.sessions, source.sessions);
        merge_into(m.credentials, source.credentials);
        merge_into(m.button_bars, source.button_bars);
        // The latest deletion of a uid counts.
        for (const auto& [uid, tombstone] : source.tombstones) {
            auto it = m.tombstones.find(uid);
            if (it == m.tombstones.end())
                m.tombstones.emplace(uid, tombstone);
            else if (it->second.deleted < tombstone.deleted)
                it->second = tombstone;
        }
    }

    // 2. Expiry.
    const std::uint64_t cutoff = now > kTombstoneLifetimeMs ? now - kTombstoneLifetimeMs : 0;
    // A now below 90 days gives cutoff 0 instead of wrapping around, and then nothing expires. A
    // tombstone exactly at the cutoff stays.
    std::erase_if(m.tombstones, [cutoff](const auto& entry) { return entry.second.deleted < cutoff; });

    // 3. Deletions; an item changed after its deletion revives and drops the tombstone.
    std::vector<Removed> removed;
    // Collected first because erasing from m.tombstones inside the loop over it would invalidate
    // the loop's iterator.
    std::vector<std::string> revived;
    for (const auto& [uid, tombstone] : m.tombstones) {
        // The uid is looked up in all three maps; the kind written in the tombstone is not
        // consulted.
        const std::pair<Kind, SyncItemMap*> maps[] = {
            {Kind::Session, &m.sessions}, {Kind::Credential, &m.credentials}, {Kind::ButtonBar, &m.button_bars}};
        for (const auto& [kind, map] : maps) {
            auto it = map->find(uid);
            if (it == map->end()) continue;
            // A tie goes to the deletion: with deleted 500, an item modified at 500 is removed and
            // one modified at 501 revives.
            if (it->second.modified <= tombstone.deleted) {
                removed.push_back(Removed{kind, std::move(it->second)});
                map->erase(it);
            } else {
                revived.push_back(uid);
            }
        }
    }
    for (const std::string& uid : revived) m.tombstones.erase(uid);

    // 4-6. Folding of the same thing under different uids.
    Renames renames;
    // Sessions with identical fields are folded first, whatever their protocol; the second pass
    // then joins local shells that share a name but differ elsewhere.
    fold_by(m.sessions, m.tombstones, Kind::Session, sources, now, renames,
            [](const SyncItem& item) { return std::string_view(canonical_json(item)); });
    fold_by(m.sessions, m.tombstones, Kind::Session, sources, now, renames,
            [](const SyncItem& item) { return session_group_key(item); });
    // These keys are the exact JSON of the field, neither trimmed nor lower-cased, so credentials
    // "Web" and "web" stay apart.
    for (auto& [from, to] : merge_grouped_items(m.credentials, m.tombstones, "credential", "name", sources, now))
        renames.insert_or_assign(from, to);
    for (auto& [from, to] : merge_grouped_items(m.button_bars, m.tombstones, "button_bar", "id", sources, now))
        renames.insert_or_assign(from, to);

    // 7. A deleted item's uid points at a surviving item of the same content.
    auto add_rename = [&renames](const std::string& from, const SyncItemMap& map, auto key_of, const std::string& key) {
        for (const auto& [uid, item] : map) {
            if (key_of(item) == key) {
                // An existing rename for the uid is kept, and the result is still true because a
                // match was found. The first match in uid order is taken.
                renames.try_emplace(from, uid);
                return true;
            }
        }
        return false;
    };
    for (Kind kind : {Kind::Session, Kind::Credential, Kind::ButtonBar}) {
        for (const Removed& r : removed) {
            if (r.kind != kind) continue;
            switch (kind) {
                case Kind::Session: {
                    // The explicit reference return type avoids copying the canonical text of each
                    // session compared.
                    auto content = [](const SyncItem& item) -> const std::string& { return canonical_json(item); };
                    // Identical content is preferred. Only a local shell falls back to its name,
                    // as the group key of other sessions is just their own uid, which was deleted.
                    if (add_rename(r.item.uid, m.sessions, content, canonical_json(r.item))) break;
                    if (is_local_shell_item(r.item)) {
                        auto group = [](const SyncItem& item) { return session_group_key(item); };
                        add_rename(r.item.uid, m.sessions, group, session_group_key(r.item));
                    }
                    break;
                }
                case Kind::Credential: {
                    auto name = [](const SyncItem& item) { return field_text(item, "name"); };
                    add_rename(r.item.uid, m.credentials, name, field_text(r.item, "name"));
                    break;
                }
                case Kind::ButtonBar: {
                    auto id = [](const SyncItem& item) { return field_text(item, "id"); };
                    add_rename(r.item.uid, m.button_bars, id, field_text(r.item, "id"));
                    break;
                }
            }
        }
    }
    m.renames = std::move(renames);
    return m;
}

}  // namespace

SyncMerge merge_sync_items(std::span<const SyncSource> sources, std::uint64_t now) {
    // The const element type makes merge_into copy the items.
    return merge_sources(sources, now);
}

SyncMerge merge_sync_items_moved(std::span<SyncSource> sources, std::uint64_t now) {
    return merge_sources(sources, now);
}

}  // namespace kv
