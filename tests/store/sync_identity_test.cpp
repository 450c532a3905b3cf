/*
 * Checks which uids count as valid, how settings get malformed or repeated uids replaced, and how
 * lists are cut down to entries with a usable uid. The tests share two constants that spell the
 * same hexadecimal digits in lower and upper case; uids compare case-sensitively, so both can
 * stand in one list without counting as a repeat.
 */
#include "store/sync_identity.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv {
namespace {

using test::lower_hex_uid;

const std::string kUidA = "0123456789abcdef0123456789abcdef";
const std::string kUidUpper = "0123456789ABCDEF0123456789ABCDEF";

TEST(SyncIdentity, ValidUids) {
    EXPECT_TRUE(is_valid_uid(kUidA));
    EXPECT_TRUE(is_valid_uid(kUidUpper));
    EXPECT_FALSE(is_valid_uid(kUidA.substr(1)));      // 31
    EXPECT_FALSE(is_valid_uid(kUidA + "0"));          // 33
    // Still 32 characters long, so only the non-hexadecimal digit can make it fail.
    EXPECT_FALSE(is_valid_uid("g" + kUidA.substr(1)));
    EXPECT_FALSE(is_valid_uid(""));
    auto a = new_item_uid(), b = new_item_uid();
    EXPECT_TRUE(lower_hex_uid(a));
    EXPECT_NE(a, b);
}

TEST(SyncIdentity, EnsureUniqueUidsRenewsOnlyBadOrRepeatedOnes) {
    Settings s;
    s.sessions.resize(4);
    s.sessions[0].uid = kUidA;
    s.sessions[0].modified = 5;
    s.sessions[1].uid = kUidA;  // repeated: renewed
    s.sessions[1].modified = 6;
    s.sessions[2].uid = "short";
    s.sessions[2].modified = 7;
    s.sessions[3].uid = kUidUpper;  // upper case is valid and kept
    s.sessions[3].modified = 8;
    s.credentials.resize(1);
    s.credentials[0].uid = kUidA;  // the same uid in another kind is fine
    s.credentials[0].modified = 9;
    // The bar's uid is left as constructed, and the repair is expected to fill in a new one.
    s.button_bars.resize(1);
    // Even a valid uid is expected to be cleared here: the default session ends up with none.
    s.default_session.uid = kUidA;

    ensure_unique_uids(s);
    EXPECT_EQ(s.sessions[0].uid, kUidA);
    EXPECT_EQ(s.sessions[0].modified, 5u);
    EXPECT_TRUE(lower_hex_uid(s.sessions[1].uid));
    EXPECT_NE(s.sessions[1].uid, kUidA);
    // A renewed uid takes its modified value back to 0 (here from 6), while records that keep
    // their uid keep their value too.
    EXPECT_EQ(s.sessions[1].modified, 0u);
    EXPECT_TRUE(lower_hex_uid(s.sessions[2].uid));
    EXPECT_EQ(s.sessions[2].modified, 0u);
    EXPECT_EQ(s.sessions[3].uid, kUidUpper);
    EXPECT_EQ(s.sessions[3].modified, 8u);
    EXPECT_EQ(s.credentials[0].uid, kUidA);
    EXPECT_EQ(s.credentials[0].modified, 9u);
    EXPECT_TRUE(lower_hex_uid(s.button_bars[0].uid));
    EXPECT_EQ(s.default_session.uid, "");

    // New uids differ from call to call, so renewing even one uid on this second pass would break
    // the equality.
    Settings again = s;
    ensure_unique_uids(again);
    EXPECT_EQ(again, s);  // nothing more to repair
}

TEST(SyncIdentity, EntryFilters) {
    std::vector<Credential> items(4);
    items[0].uid = kUidA;
    items[0].name = "first";
    items[1].uid = kUidA.substr(1);
    items[2].uid = kUidUpper;
    items[3].uid = "z" + kUidA.substr(1);
    auto entries = valid_uid_entries<Credential>(items);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, kUidA);
    EXPECT_EQ(entries[0].second.name, "first");
    EXPECT_EQ(entries[1].first, kUidUpper);

    // Tombstones pass a looser filter than records: "anything" is no 32-digit uid but stays, and
    // only the empty uid is dropped.
    std::vector<Tombstone> tombstones = {{"", "session", 1}, {"anything", "credential", 2}};
    auto kept = tombstone_entries(tombstones);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, "anything");
    EXPECT_EQ(kept[0].second.deleted, 2u);
}

}  // namespace
}  // namespace kv
