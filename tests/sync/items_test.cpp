/*
 * Checks how settings become sync items and how local edits get their times. The stamping tests
 * share one order: take a snapshot of the settings, edit them, then call stamp_local_changes,
 * which compares the two by content. That call writes new times and tombstones into the settings
 * and brings the snapshot up to date, so the snapshot has to be taken before the edit and carried
 * on to the next call. Times are plain millisecond numbers passed in by the tests, which keeps the
 * results free of the real clock.
 */
#include "sync/items.hpp"

#include <gtest/gtest.h>

#include "sync_test_support.hpp"

namespace kv {
namespace {

using test::session_named;
using test::uid_of;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

// The items have different uids and different times (1000, 2000, 3000, 4000 and 500 for the
// defaults), so an expected value shows which item it came from and no uid is renewed as a repeat.
Settings two_sessions() {
    Settings s;
    s.sessions = {session_named("alpha", uid_of('a'), 1000), session_named("beta", uid_of('b'), 2000)};
    s.credentials = {Credential{"work", "joe", uid_of('c'), 3000}};
    s.button_bars = {ButtonBar{"bar1", "Bar", {}, uid_of('d'), 4000}};
    s.default_session.modified = 500;
    return s;
}

TEST(SyncItems, CanonicalJsonIsCompactWithSortedKeys) {
    SyncItem item;
    EXPECT_EQ(canonical_json(item), "{}");
    // The keys go in as z, m, a and, inside m, as b, a; the text must come out sorted on both
    // levels. The one space left in it belongs to the value "x y".
    JsonObject fields;
    fields.insert_or_assign("z", JsonValue("last"));
    JsonObject inner;
    inner.insert_or_assign("b", JsonValue::from_u64(2));
    inner.insert_or_assign("a", JsonValue(true));
    fields.insert_or_assign("m", JsonValue(std::move(inner)));
    fields.insert_or_assign("a", JsonValue(JsonArray{JsonValue(), JsonValue("x y")}));
    item.fields = fields;
    EXPECT_EQ(canonical_json(item), R"({"a":[null,"x y"],"m":{"a":true,"b":2},"z":"last"})");
    // The fields read back from the text as they were given.
    EXPECT_EQ(item.fields.object(), fields);
    EXPECT_EQ(item.fields.find("m"), JsonValue(fields.find("m")->as_object()));
    EXPECT_EQ(item.fields.find_string("z"), "last");
    EXPECT_FALSE(item.fields.find_string("a"));  // not a text
    // The key "b" exists inside "m", so this shows that find looks at the top level alone.
    EXPECT_FALSE(item.fields.find("b"));
    EXPECT_FALSE(item.fields.find("zz"));
}

TEST(SyncItems, DefaultsItemLeavesOutIdentityAndName) {
    Settings s;
    s.default_session.name = "my defaults";
    s.default_session.modified = 77;
    s.global_button_bar = "bar1";
    SyncItem d = sync_defaults(s);
    EXPECT_EQ(d.uid, "defaults");
    EXPECT_EQ(d.modified, 77u);
    // The two fields are the global button bar and the session. The time 77 is carried by the item
    // itself and is therefore left out of the session's fields, while the session's id counts as
    // content.
    ASSERT_EQ(d.fields.object().size(), 2u);
    EXPECT_EQ(*d.fields.find("global_button_bar"), JsonValue("bar1"));
    const JsonObject session = d.fields.find("session")->as_object();
    EXPECT_FALSE(session.contains("name"));
    EXPECT_FALSE(session.contains("uid"));
    EXPECT_FALSE(session.contains("modified"));
    EXPECT_TRUE(session.contains("protocol"));
    EXPECT_TRUE(session.contains("id"));
}

TEST(SyncItems, SourceFromSettingsAndFileKeyItemsByUid) {
    Settings s = two_sessions();
    s.tombstones = {Tombstone{uid_of('e'), "session", 9}};
    SyncSource src = sync_source_from_settings(s);
    ASSERT_TRUE(src.defaults);
    EXPECT_EQ(src.sessions.size(), 2u);
    EXPECT_EQ(src.sessions.at(uid_of('b')).modified, 2000u);
    EXPECT_EQ(src.credentials.size(), 1u);
    EXPECT_EQ(src.button_bars.size(), 1u);
    EXPECT_EQ(src.tombstones.size(), 1u);

    SyncFile file;
    SyncItem first{uid_of('a'), 1, {}}, second{uid_of('a'), 2, {}};
    file.sessions = {first, second};
    SyncSource from_file = sync_source_from_file(file);
    // A file without a defaults item gives a source without one, unlike settings, which do supply
    // it.
    EXPECT_FALSE(from_file.defaults);
    ASSERT_EQ(from_file.sessions.size(), 1u);
    EXPECT_EQ(from_file.sessions.at(uid_of('a')).modified, 2u);  // the later one in the list
}

TEST(SyncStamping, NothingEditedStampsNothing) {
    Settings s = two_sessions();
    SyncSnapshot snap = snapshot_sync_items(s);
    // The copy is made before the call because stamping may change both the settings and the
    // snapshot.
    const Settings before = s;
    stamp_local_changes(snap, s, 10 * kDay);
    EXPECT_EQ(s, before);
    EXPECT_EQ(snap, snapshot_sync_items(before));
}

TEST(SyncStamping, ChangedItemsGetNewTimesNeverEarlierThanTheSnapshot) {
    struct Case {
        const char* what;
        std::uint64_t now;
        std::uint64_t expect;
    };
    // Session alpha was stamped at 1000 in the snapshot.
    const Case cases[] = {
        {"clock ahead", 50'000, 50'000},
        {"clock behind the snapshot", 10, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = two_sessions();
        SyncSnapshot snap = snapshot_sync_items(s);
        s.sessions[0].id = 42;  // the id is content too
        // The new time is the clock, or the snapshot's time plus one if the clock is not past it.
        // With 1000 in the snapshot, a clock of 50,000 gives 50,000 and a clock of 10 gives 1001,
        // so the edit still counts as newer than the version it replaced.
        stamp_local_changes(snap, s, c.now);
        EXPECT_EQ(s.sessions[0].modified, c.expect);
        EXPECT_EQ(s.sessions[1].modified, 2000u);
        // A second stamping of the same edit changes nothing.
        Settings again = s;
        // The first call put the edited content into the snapshot, so there is no difference left
        // to stamp, although the clock is 5 s further on.
        stamp_local_changes(snap, again, c.now + 5000);
        EXPECT_EQ(again, s);
    }
}

// A stamping whose settings were put back afterwards is undone with the
// entries it replaced: an edited, an added and a removed item, and the
// defaults. The next stamping of the settings as they were stamps nothing.
TEST(SyncStamping, PutBackEntriesUndoAStamping) {
    const Settings original = two_sessions();
    Settings s = original;
    const SyncSnapshot before = snapshot_sync_items(s);
    SyncSnapshot snap = before;
    s.sessions[0].hostname = "edited.example";
    s.sessions.erase(s.sessions.begin() + 1);
    s.button_bars.push_back(ButtonBar{});
    s.global_button_bar = "bar1";
    SnapshotChanges changes;
    // The last argument collects the snapshot entries that this call replaces, which is what
    // restore_snapshot_entries needs afterwards.
    stamp_local_changes(snap, s, 50'000, &changes);
    ASSERT_NE(snap, before);
    // The untouched credential and the button bar "bar1" are not among the changes.
    EXPECT_EQ(changes.size(), 4U);  // the edited, removed and added item, the defaults
    restore_snapshot_entries(snap, std::move(changes));
    EXPECT_EQ(snap, before);
    Settings put_back = original;
    // The clock is later than at the first stamping, but the settings match the restored snapshot
    // again, so the old times stay.
    stamp_local_changes(snap, put_back, 60'000);
    EXPECT_EQ(put_back, original);
}

TEST(SyncStamping, UndoneEditStampsNothing) {
    Settings s = two_sessions();
    SyncSnapshot snap = snapshot_sync_items(s);
    s.credentials[0].username = "other";
    s.credentials[0].username = "joe";
    // Stamping compares the end state with the snapshot and does not follow single assignments;
    // "joe" is back, so 3000 stays.
    stamp_local_changes(snap, s, 99'999);
    EXPECT_EQ(s.credentials[0].modified, 3000u);
}

TEST(SyncStamping, DefaultsChangeStampsTheDefaultSession) {
    Settings s = two_sessions();
    SyncSnapshot snap = snapshot_sync_items(s);
    s.global_button_bar = "bar1";
    stamp_local_changes(snap, s, 100);
    // The clock of 100 is behind the old time of 500, so the result is 500 + 1.
    EXPECT_EQ(s.default_session.modified, 501u);
    // The default session's name is not synced: renaming it stamps nothing.
    s.default_session.name = "renamed";
    stamp_local_changes(snap, s, 200'000);
    EXPECT_EQ(s.default_session.modified, 501u);
}

TEST(SyncStamping, EmptySnapshotStampsOnlyUnstampedItemsAndNeverDefaults) {
    Settings s = two_sessions();
    s.sessions.push_back(session_named("gamma"));  // no uid, modified 0
    s.default_session.modified = 0;
    SyncSnapshot empty;
    // With nothing to compare against, an item that already has a time keeps it (1000), and the
    // one with time 0 gets 777 and a new uid of 32 characters. The defaults stay at 0 even so.
    stamp_local_changes(empty, s, 777);
    EXPECT_EQ(s.sessions[0].modified, 1000u);
    EXPECT_EQ(s.sessions[2].modified, 777u);
    EXPECT_EQ(s.sessions[2].uid.size(), 32u);
    EXPECT_EQ(s.default_session.modified, 0u);
    // Sessions are filed in the snapshot under "s:" and their uid.
    EXPECT_TRUE(empty.contains("s:" + s.sessions[2].uid));
}

TEST(SyncStamping, RepeatedUidIsRenewedAndStampedNow) {
    Settings s = two_sessions();
    SyncSnapshot snap = snapshot_sync_items(s);
    SessionProfile copy = s.sessions[0];
    copy.name = "alpha copy";
    s.sessions.push_back(copy);
    s.default_session.uid = uid_of('f');
    // The first holder of a uid keeps it along with its time. The copy further down the list gets
    // a new uid and the current time, 5555, not the 1000 it was copied with. A uid on the default
    // session is cleared.
    stamp_local_changes(snap, s, 5555);
    EXPECT_EQ(s.sessions[0].uid, uid_of('a'));
    EXPECT_EQ(s.sessions[0].modified, 1000u);
    EXPECT_NE(s.sessions[2].uid, uid_of('a'));
    EXPECT_EQ(s.sessions[2].modified, 5555u);
    EXPECT_EQ(s.default_session.uid, "");
}

TEST(SyncStamping, DeletionsLeaveTombstones) {
    struct Case {
        const char* what;
        std::vector<Tombstone> existing;
        std::uint64_t now;
        std::vector<Tombstone> expect;
    };
    // The deleted session was stamped at 2000. Its tombstone gets the clock (9000), or 2001 when
    // the clock is behind at 100. An existing tombstone of the uid is moved forward from 50 to
    // 9000 but keeps its kind, and one already at 20,000 is not moved back.
    const Case cases[] = {
        {"deleted after the stamp", {}, 9000, {{uid_of('b'), "session", 9000}}},
        {"clock behind the stamp", {}, 100, {{uid_of('b'), "session", 2001}}},
        {"older tombstone of the uid", {{uid_of('b'), "credential", 50}}, 9000, {{uid_of('b'), "credential", 9000}}},
        {"later tombstone of the uid", {{uid_of('b'), "session", 20'000}}, 9000, {{uid_of('b'), "session", 20'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = two_sessions();
        s.tombstones = c.existing;
        SyncSnapshot snap = snapshot_sync_items(s);
        s.sessions.erase(s.sessions.begin() + 1);
        stamp_local_changes(snap, s, c.now);
        EXPECT_EQ(s.tombstones, c.expect);
        // Had the entry stayed, the next stamping would take the session for deleted once more.
        EXPECT_FALSE(snap.contains("s:" + uid_of('b')));
    }

    Settings s = two_sessions();
    SyncSnapshot snap = snapshot_sync_items(s);
    s.credentials.clear();
    s.button_bars.clear();
    stamp_local_changes(snap, s, 10'000);
    ASSERT_EQ(s.tombstones.size(), 2u);
    // The test does not rely on the order in which tombstones are added, so it sorts them by kind:
    // "button_bar" comes before "credential".
    std::sort(s.tombstones.begin(), s.tombstones.end(),
              [](const Tombstone& a, const Tombstone& b) { return a.kind < b.kind; });
    EXPECT_EQ(s.tombstones[0], (Tombstone{uid_of('d'), "button_bar", 10'000}));
    EXPECT_EQ(s.tombstones[1], (Tombstone{uid_of('c'), "credential", 10'000}));
}

TEST(SyncStamping, TombstonesExpireAfterNinetyDays) {
    // The cut-off is day 200 minus 90, so day 110. A tombstone from exactly then stays, one a
    // millisecond older goes.
    const std::uint64_t now = 200 * kDay;
    Settings s;
    s.tombstones = {{uid_of('1'), "session", now - 90 * kDay},
                    {uid_of('2'), "session", now - 90 * kDay - 1},
                    {uid_of('3'), "credential", now - kDay}};
    SyncSnapshot snap = snapshot_sync_items(s);
    stamp_local_changes(snap, s, now);
    ASSERT_EQ(s.tombstones.size(), 2u);
    EXPECT_EQ(s.tombstones[0].uid, uid_of('1'));
    EXPECT_EQ(s.tombstones[1].uid, uid_of('3'));

    std::vector<Tombstone> young = {{uid_of('1'), "session", 5}};
    // The times are unsigned: 1000 minus 90 days would wrap around to a huge cut-off and drop the
    // tombstone at 5.
    prune_tombstones(young, 1000);  // "now" before 90 days: the cut-off is 0
    EXPECT_EQ(young.size(), 1u);
}

}  // namespace
}  // namespace kv
