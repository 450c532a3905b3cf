/*
 * Finds what changed in the settings since a snapshot was taken, and turns settings or a sync file
 * into the uid maps of a SyncSource. A snapshot holds a SHA-256 digest of each item's fingerprint
 * text and its modified time. Stamping compares the live records with it, raises modified times,
 * turns vanished keys into tombstones and then replaces the snapshot. The entries noted on the way
 * let restore_snapshot_entries take that replacement back.
 */
#include "sync/items.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "config/record_writers.hpp"
#include "core/text.hpp"
#include "store/sync_maps.hpp"
#include "store/sync_identity.hpp"

namespace kv {

namespace {

// Uids are unique only within one kind, so the letter keeps a session and a credential with the
// same uid apart. stamp_local_changes splits the key at its first colon again.
std::string item_key(char letter, const std::string& uid) {
    std::string key;
    key.reserve(2 + uid.size());
    key += letter;
    key += ':';
    key += uid;
    return key;
}

// The entry the snapshot held for a key (none: it held none) is noted as
// replaced, unless the fresh one equals it.
void note_replaced(SnapshotChanges* changes, const std::string& key, const SyncSnapshot& snapshot,
                   SyncSnapshot::const_iterator old, const SnapshotEntry& fresh) {
    if (!changes) return;
    // try_emplace keeps what is already noted for a key, so a map passed to several stampings
    // still holds the oldest entry.
    if (old == snapshot.end()) changes->try_emplace(key, std::nullopt);
    else if (old->second != fresh) changes->try_emplace(key, old->second);
}

// Stamps each record against the snapshot (see stamp_local_changes) and puts
// its entry into the fresh snapshot.
template <class Record>
void stamp_records(std::vector<Record>& records, const SyncSnapshot& snapshot, SyncSnapshot& fresh, char letter,
                   std::uint64_t now, SnapshotChanges* changes) {
    for (Record& record : records) {
        std::string key = item_key(letter, record.uid);
        // The fingerprint leaves out "modified", so the digest stays right when the time is raised
        // below.
        const ContentDigest digest = content_digest(sync_item(record).fields.text());
        auto it = snapshot.empty() ? snapshot.end() : snapshot.find(key);
        if (it != snapshot.end()) {
            // The result is above the snapshot's time even when the clock has gone back: with now
            // 1000, a record at 900 and a snapshot entry at 1500, it becomes 1501.
            if (it->second.digest != digest) record.modified = std::max({record.modified, now, it->second.modified + 1});
        } else if (record.modified == 0) {
            // A record the snapshot lacks keeps a time it already has; only 0, as left by
            // ensure_unique_uids, becomes now.
            record.modified = now;
        }
        SnapshotEntry entry{digest, record.modified};
        note_replaced(changes, key, snapshot, it, entry);
        fresh.insert_or_assign(std::move(key), std::move(entry));
    }
}

template <class Record>
void add_snapshot_entries(SyncSnapshot& snapshot, const std::vector<Record>& records, char letter) {
    for (const Record& record : records) {
        SyncItem item = sync_item(record);
        snapshot.insert_or_assign(item_key(letter, item.uid),
                                  SnapshotEntry{content_digest(item.fields.text()), item.modified});
    }
}

}  // namespace

std::uint64_t now_millis() { return unix_millis_now(); }

const std::string& canonical_json(const SyncItem& item) { return item.fields.text(); }

ContentDigest content_digest(std::string_view canonical_text) {
    ContentDigest digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(canonical_text.data()), canonical_text.size(), digest.data());
    return digest;
}

// The default session and the global button bar form one item, so a change to either counts as a
// change of "defaults" and shares default_session.modified. The name is dropped, so renaming the
// default session changes nothing here.
SyncItem sync_defaults(const Settings& settings) {
    JsonObject session = session_fingerprint(settings.default_session);
    session.erase("name");
    JsonObject fields;
    fields.insert_or_assign("session", JsonValue(std::move(session)));
    fields.insert_or_assign("global_button_bar", JsonValue(settings.global_button_bar));
    return SyncItem{"defaults", settings.default_session.modified, std::move(fields)};
}

SyncSource sync_source_from_settings(const Settings& settings) {
    SyncSource source;
    source.defaults = sync_defaults(settings);
    source.sessions = sync_item_map(std::span<const SessionProfile>(settings.sessions));
    source.credentials = sync_item_map(std::span<const Credential>(settings.credentials));
    source.button_bars = sync_item_map(std::span<const ButtonBar>(settings.button_bars));
    source.tombstones = tombstone_map(std::span<const Tombstone>(settings.tombstones));
    return source;
}

SyncSource sync_source_from_file(SyncFile file) {
    SyncSource source;
    source.defaults = std::move(file.defaults);
    auto add = [](SyncItemMap& map, std::vector<SyncItem>& items) {
        for (SyncItem& item : items) {
            // Copied rather than moved, because the item stored in the map keeps its own uid.
            std::string uid = item.uid;
            map.insert_or_assign(std::move(uid), std::move(item));
        }
        items = {};
    };
    add(source.sessions, file.sessions);
    add(source.credentials, file.credentials);
    add(source.button_bars, file.button_bars);
    for (const Tombstone& t : file.tombstones) source.tombstones.insert_or_assign(t.uid, t);
    return source;
}

// Keys and digests must be formed exactly as in stamp_local_changes, or the next stamping would
// take untouched items for changed or deleted ones.
SyncSnapshot snapshot_sync_items(const Settings& settings) {
    SyncSnapshot snapshot;
    snapshot.reserve(settings.sessions.size() + settings.credentials.size() + settings.button_bars.size() + 1);
    add_snapshot_entries(snapshot, settings.sessions, 's');
    add_snapshot_entries(snapshot, settings.credentials, 'c');
    add_snapshot_entries(snapshot, settings.button_bars, 'b');
    SyncItem defaults = sync_defaults(settings);
    snapshot.insert_or_assign("defaults", SnapshotEntry{content_digest(defaults.fields.text()), defaults.modified});
    return snapshot;
}

void prune_tombstones(std::vector<Tombstone>& tombstones, std::uint64_t now) {
    // Without the test, the unsigned subtraction would wrap for a small now and erase nearly every
    // tombstone; a cutoff of 0 erases none.
    const std::uint64_t cutoff = now > kTombstoneLifetimeMs ? now - kTombstoneLifetimeMs : 0;
    std::erase_if(tombstones, [cutoff](const Tombstone& t) { return t.deleted < cutoff; });
}

void stamp_local_changes(SyncSnapshot& snapshot, Settings& settings, std::uint64_t now, SnapshotChanges* changes) {
    // Has to come first, since the snapshot keys are built from the uids.
    ensure_unique_uids(settings);
    SyncSnapshot fresh;
    fresh.reserve(settings.sessions.size() + settings.credentials.size() + settings.button_bars.size() + 1);
    stamp_records(settings.sessions, snapshot, fresh, 's', now, changes);
    stamp_records(settings.credentials, snapshot, fresh, 'c', now, changes);
    stamp_records(settings.button_bars, snapshot, fresh, 'b', now, changes);

    const ContentDigest defaults_digest = content_digest(sync_defaults(settings).fields.text());
    if (!snapshot.empty()) {
        auto it = snapshot.find("defaults");
        // Unlike a record, defaults without an earlier entry are not stamped, so a modified time
        // of 0 stays 0.
        if (it != snapshot.end() && it->second.digest != defaults_digest) {
            std::uint64_t& modified = settings.default_session.modified;
            modified = std::max({modified, now, it->second.modified + 1});
        }
    }
    SnapshotEntry defaults{defaults_digest, settings.default_session.modified};
    note_replaced(changes, "defaults", snapshot, snapshot.find("defaults"), defaults);
    fresh.insert_or_assign("defaults", std::move(defaults));
    // A key only the old snapshot has belongs to an item deleted since; an empty snapshot
    // therefore yields no deletions.
    for (const auto& [key, entry] : snapshot) {
        if (fresh.contains(key)) continue;
        if (changes) changes->try_emplace(key, entry);
        const std::size_t colon = key.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view letter = std::string_view(key).substr(0, colon);
        const char* kind = letter == "s" ? "session" : letter == "c" ? "credential" : "button_bar";
        std::string uid = key.substr(colon + 1);
        // Later than the item's last known time whatever the clock says: now 1000 and modified
        // 1500 give 1501.
        const std::uint64_t deleted = std::max(now, entry.modified + 1);
        auto existing = std::find_if(settings.tombstones.begin(), settings.tombstones.end(),
                                     [&uid](const Tombstone& t) { return t.uid == uid; });
        if (existing != settings.tombstones.end())
            existing->deleted = std::max(existing->deleted, deleted);
        else
            settings.tombstones.push_back(Tombstone{std::move(uid), kind, deleted});
    }
    // A tombstone added or raised above is dated now or later, so it outlasts this pruning.
    prune_tombstones(settings.tombstones, now);
    // Replaced last, as everything above still reads the old entries; from here a deleted key is
    // gone and is not reported again.
    snapshot = std::move(fresh);
}

// An entry without a value marks a key the snapshot did not hold, so it is erased. Only the
// snapshot is put back: modified times and tombstones in the settings stay as stamped.
void restore_snapshot_entries(SyncSnapshot& snapshot, SnapshotChanges changes) {
    for (auto& [key, entry] : changes) {
        if (entry)
            snapshot.insert_or_assign(key, std::move(*entry));
        else
            snapshot.erase(key);
    }
}

}  // namespace kv
