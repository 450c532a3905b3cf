/*
 * Checks how the text of a downloaded board list is parsed and how the result is merged into a
 * directory that already holds entries. The first test calls parse_bbs_list alone. The others
 * build a directory by hand, pass it to merge_downloaded_list under the source label "L", and
 * check the entries left behind and, for most merges, the returned sentence. The merge edits the
 * directory in place, so a second merge in a test starts from what the first one left.
 */
#include <gtest/gtest.h>

#include "bbs/list_merge.hpp"
#include "bbs/list_parse.hpp"

namespace kv {
namespace {

// Each list text and the one board it gives (or none).
TEST(BbsListParse, SectionsTable) {
    struct Case {
        const char* text;
        std::optional<ListedBbs> want;
    };
    // A port that is zero, negative, above 65535 or followed by letters falls back to the
    // protocol's default, while "+2323" is accepted. A doubtful user name such as "a@b" is dropped
    // and the board kept, but a bad address loses the whole board. "RLogin Reversed" takes its
    // user name from the password key, so "guest" wins over "ignored".
    const Case cases[] = {
        {"[Plain]\naddress=bbs.example\n", ListedBbs{"Plain", "Telnet", "bbs.example", 23, "", ""}},
        {"[ Spaced ]\r\nAddress = a.example \r\nPort=+2323\r\nComment= hi there \r\n",
         ListedBbs{"Spaced", "Telnet", "a.example", 2323, "", "hi there"}},
        {"[S]\nConnectionType=SSH\naddress=s\nusername=bob\n", ListedBbs{"S", "SSH2", "s", 22, "bob", ""}},
        {"[S]\nconnectiontype=ssh (no auth)\naddress=s\n", ListedBbs{"S", "SSH2", "s", 22, "", ""}},
        {"[R]\nconnectiontype=RLogin Reversed\naddress=r\nusername=ignored\npassword=guest\n",
         ListedBbs{"R", "RLogin", "r", 513, "guest", ""}},
        {"[R]\nconnectiontype=rlogin\naddress=r\nusername=a@b\n", ListedBbs{"R", "RLogin", "r", 513, "", ""}},
        {"[R]\nconnectiontype=raw\naddress=r\nusername=-oProxyCommand=x\n", ListedBbs{"R", "Raw TCP", "r", 23, "", ""}},
        {"[P]\naddress=p\nport=0\n", ListedBbs{"P", "Telnet", "p", 23, "", ""}},
        {"[P]\naddress=p\nport=70000\n", ListedBbs{"P", "Telnet", "p", 23, "", ""}},
        {"[P]\naddress=p\nport=-23\n", ListedBbs{"P", "Telnet", "p", 23, "", ""}},
        {"[P]\naddress=p\nport=23x\n", ListedBbs{"P", "Telnet", "p", 23, "", ""}},
        {"[L]\naddress=first\naddress=second\n", ListedBbs{"L", "Telnet", "second", 23, "", ""}},
        {"[X]\naddress=inner space\n", std::nullopt},
        {"[X]\naddress=-oProxyCommand=evil\n", std::nullopt},
        {"[X]\naddress=\n", std::nullopt},
        {"[X]\n", std::nullopt},
        {"[X]\nconnectiontype=\naddress=x\n", std::nullopt},
        {"[X]\nconnectiontype=modem\naddress=x\n", std::nullopt},
        {"address=before.section\n", std::nullopt},
        {"# [X]\n; address=x\n", std::nullopt},
        {"[X\naddress=x\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_bbs_list(c.text);
        if (!c.want) {
            EXPECT_TRUE(got.empty()) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because the next line would index an empty vector if nothing
        // was parsed.
        ASSERT_EQ(got.size(), 1u) << c.text;
        EXPECT_EQ(got[0], *c.want) << c.text;
    }
}

// A non-empty used value fills lastConnected, which is what makes the merge treat the board as
// used.
Entry listed(std::string name, std::string host, std::string source, std::string used = {}) {
    Entry e;
    // The id is built before name is moved from. Being predictable, it lets a test tell an updated
    // entry from a newly made one.
    e.id = "id-" + name;
    e.name = std::move(name);
    e.protocol = "Telnet";
    e.host = std::move(host);
    e.port = 23;
    e.source = std::move(source);
    e.lastConnected = std::move(used);
    return e;
}

// The pointer aims into dir.entries and can go stale when a merge changes that vector, so look the
// name up again afterwards.
const Entry* by_name(const BbsDirectory& dir, std::string_view name) {
    for (const auto& e : dir.entries)
        if (e.name == name) return &e;
    return nullptr;
}

TEST(BbsListMerge, NewChangedRemovedAndElsewhere) {
    BbsDirectory dir;
    dir.entries = {listed("Stays", "stays.example", "L"), listed("Moves", "old.example", "L"),
                   listed("Dropped", "drop.example", "L"), listed("Other", "other.example", "manual")};
    const std::string text =
        "[Stays]\naddress=stays.example\n"
        "[moves]\naddress=new.example\n"
        "[Fresh]\naddress=fresh.example\nport=2323\n"
        "[FRESH]\naddress=second-of-name.example\n"  // the first of a name wins
        "[Dup]\naddress=OTHER.example\n"             // another entry has this address
        "[Twin]\naddress=fresh.example\nport=2323\n"  // duplicates an earlier new board
        "[Broken]\naddress=has space\n";
    // Stays, moves and Fresh make the 3. Broken is not parsed, the second FRESH is dropped, and
    // Dup and Twin are the 2 listed elsewhere, Dup matching other.example in spite of its
    // capitals.
    EXPECT_EQ(merge_downloaded_list(dir, "L", text),
              "L: 3 BBS systems (1 new, 1 changed, 1 removed), 2 already listed elsewhere.");
    ASSERT_EQ(dir.entries.size(), 4u);
    // Names match without regard to case. The entry takes the list's spelling and new host but
    // keeps its place and its id.
    EXPECT_EQ(dir.entries[1].name, "moves");
    EXPECT_EQ(dir.entries[1].host, "new.example");
    EXPECT_EQ(dir.entries[1].id, "id-Moves");
    EXPECT_EQ(dir.entries[2].name, "Other");
    EXPECT_EQ(dir.entries[3].name, "Fresh");
    EXPECT_EQ(dir.entries[3].source, "L");
    EXPECT_EQ(dir.entries[3].id.size(), 36u);
    // The same text again changes nothing.
    EXPECT_EQ(merge_downloaded_list(dir, "L", text),
              "L: 3 BBS systems (0 new, 0 changed, 0 removed), 2 already listed elsewhere.");
}

TEST(BbsListMerge, UsedAndOverriddenEntriesSurvive) {
    BbsDirectory dir;
    Entry changed = listed("Tuned", "tuned.example", "L");
    changed.override_.username = "me";
    dir.entries = {listed("Used", "used.example", "L", "2025-01-01T00:00:00.000Z"), changed,
                   listed("UsedGone", "gone.example", "L", "2025-01-01T00:00:00.000Z")};
    // Set beforehand so that the test can see the merge clear it once the list no longer has the
    // board.
    dir.entries[2].newer = Address{"Telnet", "x", 1};
    // The list moves "Used", drops "UsedGone" and "Tuned".
    EXPECT_EQ(merge_downloaded_list(dir, "L", "[Used]\naddress=moved.example\n"),
              "L: 3 BBS systems (0 new, 0 changed, 0 removed), 1 no longer listed but kept because you have used "
              "them, 1 no longer listed but kept because you changed them.");
    const Entry* used = by_name(dir, "Used");
    ASSERT_NE(used, nullptr);
    // A used board keeps its working address. The list's new one waits in newer, and the sentence
    // above counts it as 0 changed.
    EXPECT_EQ(used->host, "used.example");
    ASSERT_TRUE(used->newer);
    EXPECT_EQ(used->newer->host, "moved.example");
    ASSERT_NE(by_name(dir, "Tuned"), nullptr);
    EXPECT_EQ(by_name(dir, "Tuned")->override_.username, std::optional<std::string>("me"));
    EXPECT_FALSE(by_name(dir, "UsedGone")->newer);
    // Moving back clears the newer address.
    merge_downloaded_list(dir, "L", "[Used]\naddress=USED.example\n[Tuned]\naddress=t2.example\n");
    // "USED.example" differs from the stored host in case alone, so it counts as the same address.
    EXPECT_FALSE(by_name(dir, "Used")->newer);
    // Tuned was never connected to, so its host is replaced at once, while the user's own override
    // stays.
    EXPECT_EQ(by_name(dir, "Tuned")->host, "t2.example");
    EXPECT_EQ(by_name(dir, "Tuned")->override_.username, std::optional<std::string>("me"));
}

TEST(BbsListMerge, EmptyOrUselessDownloadKeepsTheList) {
    for (const char* text : {"", "# only a comment\n; another\n", "[X]\naddress=a b\n", "\xFF\xFE\x00garbage"}) {
        BbsDirectory dir;
        dir.entries = {listed("Keep", "k.example", "L")};
        // Without this rule a download with no boards in it would look like a list that had
        // dropped all of them.
        EXPECT_EQ(merge_downloaded_list(dir, "L", text), "L: no BBS entries found in the download; the old list was kept.");
        EXPECT_EQ(dir.entries.size(), 1u);
    }
    // Invalid UTF-8 in a name becomes U+FFFD rather than failing.
    BbsDirectory dir;
    merge_downloaded_list(dir, "L", "[Caf\xE9]\naddress=c.example\n");
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].name, "Caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kv
