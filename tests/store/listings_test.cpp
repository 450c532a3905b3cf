/*
 * Checks the functions that turn stored records into other shapes: fingerprints and maps keyed by
 * uid for syncing, JSON items for script replies, and pairs for a choice list. A fingerprint is
 * the record as a JSON object without uid and modified, and sync_item puts those two beside it.
 * The sync maps then gather such items under their uid. The script tests compare whole JSON texts,
 * so key order counts there as well.
 */
#include "store/listings.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "store/sync_identity.hpp"

namespace kv {
namespace {

const std::string kUidA = "0123456789abcdef0123456789abcdef";

// Returns the keys in the order the object yields them, so a comparison checks the order together
// with the set.
std::vector<std::string> keys_of(const JsonObject& o) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.push_back(key);
    return keys;
}

TEST(Fingerprints, RecordObjectsWithoutIdentity) {
    SessionProfile session;
    session.uid = kUidA;
    session.modified = 99;
    session.name = "Web";
    auto fields = session_fingerprint(session);
    // The two missing fields are uid and modified. A field added to the profile raises the count,
    // so this fails until the fingerprint carries it too.
    EXPECT_EQ(fields.size(), kSessionProfileFieldCount - 2);
    EXPECT_FALSE(fields.contains("uid"));
    EXPECT_FALSE(fields.contains("modified"));
    EXPECT_EQ(fields.find("name")->as_string(), "Web");
    EXPECT_TRUE(fields.contains("id"));  // the number is content
    SyncItem item = sync_item(session);
    EXPECT_EQ(item.uid, kUidA);
    EXPECT_EQ(item.modified, 99u);
    EXPECT_EQ(item.fields, fields);

    Credential credential{"Work", "ann", kUidA, 5};
    EXPECT_EQ(keys_of(credential_fingerprint(credential)), (std::vector<std::string>{"name", "username"}));
    ButtonBar bar{"b1", "Tools", {{"Ls", "sendline", "ls"}}, kUidA, 7};
    // The keys come out sorted, not in the order of the record, where id and name stand before the
    // buttons.
    EXPECT_EQ(keys_of(button_bar_fingerprint(bar)), (std::vector<std::string>{"buttons", "id", "name"}));
    EXPECT_EQ(sync_item(bar).modified, 7u);
}

TEST(Listings, SyncMapsAreOrderedByUidAndTakeEveryItem) {
    // Four records give three keys, because "b" occurs twice and an empty uid is not dropped.
    std::vector<Credential> credentials = {{"late", "", "b", 1}, {"first", "", "a", 2}, {"later", "", "b", 3},
                                           {"odd", "", "", 4}};
    auto map = sync_item_map(credentials);
    std::vector<std::string> uids;
    for (const auto& [uid, item] : map) uids.push_back(uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"", "a", "b"}));  // malformed uids are keys like any other
    EXPECT_EQ(map.at("b").modified, 3u);                        // the later record wins
    EXPECT_EQ(map.at("b").fields.find("name")->as_string(), "later");

    // The kind is no part of the key: "x" is used by a session and a button bar, and one tombstone
    // remains for both.
    std::vector<Tombstone> tombstones = {{"x", "session", 1}, {"", "credential", 2}, {"x", "button_bar", 3}};
    auto dead = tombstone_map(tombstones);
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead.at("x").deleted, 3u);
    EXPECT_TRUE(sync_item_map(std::span<const SessionProfile>{}).empty());
}

TEST(Listings, ScriptReplyItems) {
    // The ids are numbers here but strings in the reply, so 3 becomes "3". The tabs keep their
    // order.
    std::vector<TabCaption> tabs = {{3, "Web"}, {12, "caf\u00e9"}};
    EXPECT_EQ(to_json_compact(JsonValue(script_tab_entries(tabs))),
              "[{\"caption\":\"Web\",\"id\":\"3\"},{\"caption\":\"caf\u00e9\",\"id\":\"12\"}]");
    EXPECT_EQ(to_json_compact(JsonValue(script_tab_entries({}))), "[]");

    // No folder is set on either session, so the "Sessions" below is what an entry shows without
    // one. The protocol is given by its display name, "Raw TCP" for Raw.
    std::vector<SessionProfile> sessions(2);
    sessions[0].id = 4;
    sessions[0].name = "BBS";
    sessions[0].protocol = Protocol::Raw;
    sessions[0].hostname = "bbs.example";
    sessions[1].protocol = Protocol::LocalShell;
    auto entries = script_session_entries(sessions);
    EXPECT_EQ(to_json_compact(entries[0]),
              "{\"folder\":\"Sessions\",\"host\":\"bbs.example\",\"id\":\"4\",\"name\":\"BBS\",\"protocol\":\"Raw TCP\"}");
    EXPECT_EQ(entries[1].as_object().find("protocol")->as_string(), "Local Shell");
}

TEST(Listings, BbsEntriesCarryTheirGroupEvenWhenWritingFails) {
    // A type local to the test is enough, since only the writer passed along looks inside an
    // entry.
    struct Entry {
        std::string name;
        bool writable;
    };
    const Entry good{"Board", true}, bad{"Broken", false};
    std::vector<std::pair<std::string, const Entry*>> pairs = {{"Recent", &good}, {"Your BBS systems", &bad}};
    // Stands in for the real writer: it fails for one entry and returns an object for the other,
    // with a fixed port of 23.
    auto out = script_bbs_entries(pairs, [](const Entry* e) -> std::expected<JsonValue, std::string> {
        if (!e->writable) return std::unexpected("cannot write");
        JsonObject o;
        o.insert_or_assign("name", JsonValue(e->name));
        o.insert_or_assign("port", JsonValue::from_u64(23));
        return JsonValue(std::move(o));
    });
    ASSERT_EQ(out.size(), 2u);
    // The group is added to the object the writer returned, and sorts before its keys.
    EXPECT_EQ(to_json_compact(out[0]), "{\"group\":\"Recent\",\"name\":\"Board\",\"port\":23}");
    // A failed write leaves an object with the group alone. The error text is dropped and the
    // entry keeps its place, so the result still has one item for each pair.
    EXPECT_EQ(to_json_compact(out[1]), "{\"group\":\"Your BBS systems\"}");
}

TEST(Listings, ButtonBarChoices) {
    // The ids are out of order on purpose: the choices must follow the bars as given, "b2" before
    // "b1".
    std::vector<ButtonBar> bars = {{"b2", "Second", {}, "", 0}, {"b1", "First", {}, "", 0}};
    EXPECT_EQ(button_bar_choices(bars),
              (std::vector<std::pair<std::string, std::string>>{{"b2", "Second"}, {"b1", "First"}}));
}

}  // namespace
}  // namespace kv
