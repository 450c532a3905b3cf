/*
 * Checks the form in which records are compared and looked up. A fingerprint holds a record's
 * content as a JSON object without uid and modified, a sync item carries those two beside the
 * fingerprint, and the maps key items or tombstones by uid.
 */
#include "store/sync_maps.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "store/sync_identity.hpp"

namespace kv {
namespace {

const std::string kMapUidA = "0123456789abcdef0123456789abcdef";

// Keeps the object's own iteration order, so comparing the result with a list checks the order of
// the keys as well as their names.
std::vector<std::string> keys_of(const JsonObject& o) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : o) keys.push_back(key);
    return keys;
}

TEST(Fingerprints, RecordObjectsWithoutIdentity) {
    SessionProfile session;
    session.uid = kMapUidA;
    session.modified = 99;
    session.name = "Web";
    auto fields = session_fingerprint(session);
    // The 2 stands for uid and modified; any other field of the profile has to show up in the
    // fingerprint for the count to match.
    EXPECT_EQ(fields.size(), kSessionProfileFieldCount - 2);
    EXPECT_FALSE(fields.contains("uid"));
    EXPECT_FALSE(fields.contains("modified"));
    EXPECT_EQ(fields.find("name")->as_string(), "Web");
    EXPECT_TRUE(fields.contains("id"));  // the number is content
    SyncItem item = sync_item(session);
    EXPECT_EQ(item.uid, kMapUidA);
    EXPECT_EQ(item.modified, 99u);
    EXPECT_EQ(item.fields, fields);

    Credential credential{"Work", "ann", kMapUidA, 5};
    EXPECT_EQ(keys_of(credential_fingerprint(credential)), (std::vector<std::string>{"name", "username"}));
    ButtonBar bar{"b1", "Tools", {{"Ls", "sendline", "ls"}}, kMapUidA, 7};
    EXPECT_EQ(keys_of(button_bar_fingerprint(bar)), (std::vector<std::string>{"buttons", "id", "name"}));
    EXPECT_EQ(sync_item(bar).modified, 7u);
}

TEST(SyncMaps, SyncMapsAreOrderedByUidAndTakeEveryItem) {
    // Four records make three keys, because the two under "b" share one entry.
    std::vector<Credential> credentials = {{"late", "", "b", 1}, {"first", "", "a", 2}, {"later", "", "b", 3},
                                           {"odd", "", "", 4}};
    auto map = sync_item_map(credentials);
    std::vector<std::string> uids;
    for (const auto& [uid, item] : map) uids.push_back(uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"", "a", "b"}));  // malformed uids are keys like any other
    EXPECT_EQ(map.at("b").modified, 3u);                        // the later record wins
    EXPECT_EQ(map.at("b").fields.find("name")->as_string(), "later");

    // The kind is not part of the key: the session and button_bar tombstones for "x" fall
    // together, leaving deleted at 3. The empty uid is kept here, unlike in tombstone_entries.
    std::vector<Tombstone> tombstones = {{"x", "session", 1}, {"", "credential", 2}, {"x", "button_bar", 3}};
    auto dead = tombstone_map(tombstones);
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead.at("x").deleted, 3u);
    EXPECT_TRUE(sync_item_map(std::span<const SessionProfile>{}).empty());
}

}  // namespace
}  // namespace kv
