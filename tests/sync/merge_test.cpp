/*
 * Checks the merge that turns several sources into one set of items, tombstones and renames. A
 * source stands for one computer's settings or one sync file, and its place in the list matters
 * where two versions tie. The first tests cover the rules for two items, the later ones whole
 * merges: the newest version of a uid is kept, tombstones are weighed against items, and then
 * items with different uids that mean the same thing are folded into one. The merge gets the
 * current time as an argument, which it needs for the age of tombstones.
 */
#include "sync/merge.hpp"

#include <gtest/gtest.h>

#include "sync_test_support.hpp"

namespace kv {
namespace {

using test::uid_of;

constexpr std::uint64_t kOneDay = 86'400'000;
// Far enough from zero that 90 days can be taken off without wrapping below it.
constexpr std::uint64_t kNow = 400 * kOneDay;

SyncItem item(std::string uid, std::uint64_t modified, std::vector<std::pair<std::string, JsonValue>> fields = {}) {
    JsonObject object;
    for (auto& [k, v] : fields) object.insert_or_assign(k, std::move(v));
    return SyncItem{std::move(uid), modified, object};
}

// The "x" field plays no part in grouping local shells, so tests use it as a mark that shows whose
// content survived.
SyncItem shell(std::string uid, std::uint64_t modified, std::string name, std::string extra = "") {
    return item(std::move(uid), modified,
                {{"protocol", JsonValue("LocalShell")}, {"name", JsonValue(std::move(name))}, {"x", JsonValue(extra)}});
}

// Items and tombstones are filed by uid; if a list names one twice, the later entry replaces the
// earlier.
SyncSource with_sessions(std::vector<SyncItem> items, std::vector<Tombstone> tombstones = {}) {
    SyncSource s;
    for (auto& i : items) s.sessions.insert_or_assign(i.uid, i);
    for (auto& t : tombstones) s.tombstones.insert_or_assign(t.uid, t);
    return s;
}

TEST(SyncMergeRules, NewerItemTable) {
    struct Case {
        const char* what;
        SyncItem a, b;
        bool b_wins;
    };
    // At equal times the canonical texts are compared byte by byte. In the row about length, the
    // texts are {"a":"1"} and {"a":"1","b":""}; they first differ where one has a closing brace
    // and the other a comma. The brace is the larger byte, so the shorter text wins. If the texts
    // are equal too, the first argument is returned.
    const Case cases[] = {
        {"later modified wins", item("u", 5), item("u", 6), true},
        {"earlier modified loses", item("u", 6), item("u", 5, {{"z", JsonValue("zz")}}), false},
        {"equal times: larger text", item("u", 5, {{"a", JsonValue("1")}}), item("u", 5, {{"a", JsonValue("2")}}),
         true},
        {"equal times: bytes decide, not length", item("u", 5, {{"a", JsonValue("1")}}),
         item("u", 5, {{"a", JsonValue("1")}, {"b", JsonValue("")}}), false},
        {"equal everything: a", item("u", 5, {{"a", JsonValue("1")}}), item("u", 5, {{"a", JsonValue("1")}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing addresses shows that one of the two arguments is returned by reference, not a
        // copy.
        EXPECT_EQ(&newer_item(c.a, c.b), c.b_wins ? &c.b : &c.a);
    }
}

TEST(SyncMergeRules, SessionGroupKey) {
    // For local shells the key is the name, trimmed and in lower case, letters outside ASCII
    // included. A missing name counts as empty. Another protocol gets a key from its uid, so two
    // such sessions do not share a group just because their names match.
    EXPECT_EQ(session_group_key(shell("u1", 1, "  Bash\t")), "local shell:bash");
    EXPECT_EQ(session_group_key(item("u2", 1, {{"protocol", JsonValue("LocalShell")}})), "local shell:");
    EXPECT_EQ(session_group_key(item("u3", 1, {{"protocol", JsonValue("Ssh2")}, {"name", JsonValue("x")}})), "uid:u3");
    EXPECT_EQ(session_group_key(shell("u4", 1, "ÄRGER")), "local shell:ärger");
}

TEST(SyncMerge, NoSourcesGiveAnEmptyResult) {
    SyncMerge m = merge_sync_items({}, kNow);
    EXPECT_FALSE(m.defaults);
    EXPECT_TRUE(m.sessions.empty() && m.credentials.empty() && m.button_bars.empty() && m.tombstones.empty());
    EXPECT_TRUE(m.renames.empty());
}

TEST(SyncMerge, LastWriterWinsAndLocalWinsTies) {
    const std::string u = uid_of('a');
    SyncSource local = with_sessions({item(u, 100, {{"name", JsonValue("local")}})});
    SyncSource file = with_sessions({item(u, 200, {{"name", JsonValue("remote")}})});
    local.defaults = item("defaults", 10, {{"global_button_bar", JsonValue("L")}});
    file.defaults = item("defaults", 10, {{"global_button_bar", JsonValue("L")}});
    SyncSource sources[] = {local, file};
    SyncMerge m = merge_sync_items(sources, kNow);
    // The version stamped 200 beats the one stamped 100, although it comes second in the list.
    EXPECT_EQ(m.sessions.at(u).fields.find("name")->as_string(), "remote");
    ASSERT_TRUE(m.defaults);
    EXPECT_EQ(m.defaults->fields.find("global_button_bar")->as_string(), "L");
}

TEST(SyncMerge, TombstonesAgainstItems) {
    const std::string u = uid_of('a');
    struct Case {
        const char* what;
        std::uint64_t modified;
        std::uint64_t deleted;
        bool item_stays;
        bool tombstone_stays;
    };
    // An item outlives a tombstone only if it was modified later than the deletion; at equal times
    // the deletion wins. When the item survives, the tombstone goes. Age is checked as well: a
    // tombstone 90 days and one millisecond old no longer counts, so an item with time 5 stays,
    // which a tombstone one millisecond younger would have removed.
    const Case cases[] = {
        {"changed at the deletion time: removed", kNow - 1000, kNow - 1000, false, true},
        {"changed a millisecond after: revived", kNow - 999, kNow - 1000, true, false},
        {"changed before: removed", 999, kNow - kOneDay, false, true},
        {"tombstone exactly 90 days old stays", 5, kNow - 90 * kOneDay, false, true},
        {"tombstone older than 90 days is dropped", 5, kNow - 90 * kOneDay - 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tombstone says "credential" while the item is a session: they are matched by uid,
        // whatever the kind.
        SyncSource sources[] = {with_sessions({item(u, c.modified)}),
                                with_sessions({}, {Tombstone{u, "credential", c.deleted}})};
        SyncMerge m = merge_sync_items(sources, kNow);
        EXPECT_EQ(m.sessions.contains(u), c.item_stays);
        EXPECT_EQ(m.tombstones.contains(u), c.tombstone_stays);
    }
}

TEST(SyncMerge, LatestTombstoneOfAUidSurvives) {
    const std::string u = uid_of('a');
    SyncSource sources[] = {with_sessions({}, {Tombstone{u, "session", kNow - 5}}),
                            with_sessions({}, {Tombstone{u, "credential", kNow - 1}}),
                            with_sessions({}, {Tombstone{u, "button_bar", kNow - 1}})};
    SyncMerge m = merge_sync_items(sources, kNow);
    // There is one tombstone for a uid even if the kinds differ. The one at kNow - 5 loses to the
    // later time, and of the two at kNow - 1 the credential's is expected.
    EXPECT_EQ(m.tombstones.at(u), (Tombstone{u, "credential", kNow - 1}));
}

TEST(SyncMerge, FoldingTable) {
    // "lo" sorts before "hi", and the smaller uid is the one that survives a fold.
    const std::string lo = uid_of('1'), hi = uid_of('2');
    struct Case {
        const char* what;
        std::vector<SyncSource> sources;
        bool folded;
        std::string winner_x;  // the survivor's "x" when folded
    };
    std::vector<Case> cases;
    // The times 5 and 9 differ, but the content is the same, and that is enough to fold.
    cases.push_back({"identical non-shell sessions in two sources",
                     {with_sessions({item(hi, 5, {{"host", JsonValue("h")}})}),
                      with_sessions({item(lo, 9, {{"host", JsonValue("h")}})})},
                     true,
                     ""});
    // Uid and content are chosen separately: the survivor keeps the smaller uid from the version
    // stamped 9 and takes the content of the version stamped 50, hence "newer".
    cases.push_back(
        {"local shells differing in case and spaces",
         {with_sessions({shell(hi, 50, "Bash", "newer")}), with_sessions({shell(lo, 9, " bash ", "older")})},
         true,
         "newer"});
    // Within one source two shells of the same name are left as the user has them; folding needs
    // versions from different sources.
    cases.push_back({"local shells inside one source stay apart",
                     {with_sessions({shell(hi, 50, "Bash", "a"), shell(lo, 9, "bash", "b")})},
                     false,
                     ""});
    cases.push_back({"different non-shell sessions stay apart",
                     {with_sessions({item(hi, 5, {{"host", JsonValue("h1")}})}),
                      with_sessions({item(lo, 5, {{"host", JsonValue("h2")}})})},
                     false,
                     ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncMerge m = merge_sync_items(c.sources, kNow);
        if (!c.folded) {
            EXPECT_EQ(m.sessions.size(), 2u);
            EXPECT_TRUE(m.renames.empty());
            EXPECT_TRUE(m.tombstones.empty());
            continue;
        }
        ASSERT_EQ(m.sessions.size(), 1u);
        ASSERT_TRUE(m.sessions.contains(lo));  // the smaller uid survives
        EXPECT_EQ(m.sessions.at(lo).uid, lo);
        if (!c.winner_x.empty()) {
            EXPECT_EQ(m.sessions.at(lo).fields.find("x")->as_string(), c.winner_x);
        }
        // The renames lead from the uid that went to the one that stayed, and the uid that went
        // also gets a tombstone.
        EXPECT_EQ(m.renames.at(hi), lo);
        ASSERT_TRUE(m.tombstones.contains(hi));
        EXPECT_EQ(m.tombstones.at(hi).kind, "session");
    }
}

TEST(SyncMerge, CredentialsOfOneNameFoldWithALoserTombstoneAfterItsTime) {
    const std::string lo = uid_of('1'), hi = uid_of('2');
    // An item survives a tombstone that is older than itself. A tombstone at kNow would therefore
    // lose to the folded credential, whose time is ten days ahead, and the credential would come
    // back. That is why the tombstone gets the credential's own time plus one.
    const std::uint64_t future = kNow + 10 * kOneDay;  // the loser's clock ran ahead
    SyncSource a, b;
    a.credentials.emplace(hi, item(hi, future, {{"name", JsonValue("work")}, {"username", JsonValue("joe")}}));
    b.credentials.emplace(lo, item(lo, 100, {{"name", JsonValue("work")}, {"username", JsonValue("old")}}));
    SyncSource sources[] = {a, b};
    SyncMerge m = merge_sync_items(sources, kNow);
    ASSERT_EQ(m.credentials.size(), 1u);
    EXPECT_EQ(m.credentials.at(lo).fields.find("username")->as_string(), "joe");
    // The content and the time come from the newer version and only the uid from the other one.
    EXPECT_EQ(m.credentials.at(lo).modified, future);
    EXPECT_EQ(m.tombstones.at(hi), (Tombstone{hi, "credential", future + 1}));
    EXPECT_EQ(m.renames.at(hi), lo);
}

TEST(SyncMerge, ItemsWithoutTheGroupFieldFoldTogether) {
    const std::string lo = uid_of('1'), hi = uid_of('2');
    SyncSource a, b;
    // Neither credential has a name, and the missing names count as equal, so the two fold in
    // spite of their different user names.
    a.credentials.emplace(hi, item(hi, 5, {{"username", JsonValue("x")}}));
    b.credentials.emplace(lo, item(lo, 6, {{"username", JsonValue("y")}}));
    // The bars share an id but differ in content. The version stamped 6 wins, which is the one
    // with the name "B".
    a.button_bars.emplace(hi, item(hi, 5, {{"id", JsonValue("bar")}}));
    b.button_bars.emplace(lo, item(lo, 6, {{"id", JsonValue("bar")}, {"name", JsonValue("B")}}));
    SyncSource sources[] = {a, b};
    SyncMerge m = merge_sync_items(sources, kNow);
    EXPECT_EQ(m.credentials.size(), 1u);
    EXPECT_EQ(m.button_bars.size(), 1u);
    EXPECT_EQ(m.button_bars.at(lo).fields.find("name")->as_string(), "B");
}

TEST(SyncMerge, DeletedItemPointsAtASurvivorOfTheSameContent) {
    // Computer A deleted its copy of a session that computer B holds under
    // another uid with the same content: the deleted uid is renamed to B's.
    const std::string deleted = uid_of('9'), kept = uid_of('3');
    SyncSource a =
        with_sessions({item(deleted, 10, {{"host", JsonValue("h")}})}, {Tombstone{deleted, "session", kNow - 20}});
    SyncSource b = with_sessions({item(kept, 5, {{"host", JsonValue("h")}})});
    // Computer B still holds the deleted session as well. The tombstone at kNow - 20 is later than
    // its time 10, so it goes from the result on both sides.
    b.sessions.insert_or_assign(deleted, item(deleted, 10, {{"host", JsonValue("h")}}));
    SyncSource sources[] = {a, b};
    SyncMerge m = merge_sync_items(sources, kNow);
    EXPECT_FALSE(m.sessions.contains(deleted));
    EXPECT_TRUE(m.sessions.contains(kept));
    // No two live items were folded here, yet a rename is recorded, because the removed item had
    // the same content as one that stays.
    EXPECT_EQ(m.renames.at(deleted), kept);
}

}  // namespace
}  // namespace kv
