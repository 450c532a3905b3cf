/*
 * Checks what connect_bbs_entry does with one board: ask how to log in, open a tab, or save a
 * session. The harness supplies callbacks that record opened profiles and status lines in place of
 * a real window, while the directory itself is loaded from and saved to a temporary folder. A
 * successful call returns a message and a failed one a sentence, and the tests compare these with
 * the state left in the directory and the settings.
 */
#include <gtest/gtest.h>

#include "bbs/open_entry.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::TempFolder;

struct Harness {
    TempFolder tmp;
    BbsDirectory dir;
    Settings settings;
    std::vector<SessionProfile> opened;
    std::vector<std::string> statuses;
    int settings_writes = 0;
    bool settings_fail = false;
    BbsOpenEnv env;

    // The callbacks below capture this, so a copied or moved Harness would still record into the
    // original object.
    Harness() {
        load_bbs_directory_from(dir, tmp.path());
        env.settings = &settings;
        env.open_profile_tab = [this](SessionProfile p) -> std::expected<std::uint64_t, std::string> {
            opened.push_back(std::move(p));
            // The count after the push serves as the tab number, so the first tab is 1.
            return opened.size();
        };
        env.save_settings = [this](const Settings&) -> std::expected<void, std::string> {
            ++settings_writes;
            if (settings_fail) return std::unexpected(std::string("Cannot write settings.json: disk full"));
            return {};
        };
        env.set_status = [this](const std::string& s) { statuses.push_back(s); };
    }
    std::string add(std::string name, std::string protocol, std::string user = {}) {
        Entry e;
        e.name = std::move(name);
        e.protocol = std::move(protocol);
        e.host = "bbs.example";
        e.username = std::move(user);
        return add_manual_bbs_entry(dir, e);
    }
};

TEST(BbsOpenEntry, SshWithoutUserAsksOnceThenRemembers) {
    Harness h;
    const std::string id = h.add("Secure", "SSH2");
    auto asked = connect_bbs_entry(h.dir, h.env, id, false, "", "");
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, "Choose how to log in.");
    ASSERT_TRUE(h.dir.login);
    // The port offered is 23 although the board is SSH2, and the Telnet answer further down opens
    // on it.
    EXPECT_EQ(h.dir.login->port_text, "23");
    EXPECT_TRUE(h.opened.empty());

    // Answers that fail record nothing.
    for (const char* via : {"ssh", "carrier pigeon"}) {
        // An unknown via is handled like "ssh", and a user name of blanks counts as none, so both
        // answers end in the same error.
        auto r = connect_bbs_entry(h.dir, h.env, id, false, via, "   ");
        ASSERT_FALSE(r) << via;
        EXPECT_EQ(r.error(), "SSH needs your user name on this BBS.");
    }
    EXPECT_TRUE(find_bbs_entry(h.dir, id)->override_.empty());

    auto telnet = connect_bbs_entry(h.dir, h.env, id, false, "TeLnEt", "");
    ASSERT_TRUE(telnet) << telnet.error();
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0].protocol, Protocol::Telnet);
    EXPECT_EQ(h.opened[0].port, 23);
    EXPECT_EQ(h.statuses.back(), "Opening Secure");
    const Entry* e = find_bbs_entry(h.dir, id);
    // The answer is stored as an override, which is why the next connect no longer asks.
    EXPECT_EQ(e->override_.protocol, std::optional<std::string>("Telnet"));
    EXPECT_EQ(e->connections, 1u);
    EXPECT_FALSE(e->lastConnected.empty());
    EXPECT_FALSE(h.dir.visible);
    // The choice and the connection are on disk.
    auto saved = bbs_file_data_from_text(test::read_text_file(h.tmp.path() / "bbs-directory.json"));
    ASSERT_TRUE(saved);
    // Stays false when the id is missing from the file, so a lost entry fails the test just as a
    // wrong one does.
    bool found = false;
    for (const auto& s : saved->entries)
        if (s.id == id) found = s.override_.protocol == "Telnet" && s.connections == 1;
    EXPECT_TRUE(found);

    // Next time it opens directly, whatever via says.
    auto again = connect_bbs_entry(h.dir, h.env, id, false, "nonsense", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(h.opened.size(), 2u);
}

TEST(BbsOpenEntry, SshWithUserNameAndLowerCaseLabel) {
    Harness h;
    const std::string id = h.add("Secure", "SSH2");
    // The blanks around the user name are trimmed before it reaches the profile.
    ASSERT_TRUE(connect_bbs_entry(h.dir, h.env, id, false, "ssh", "  sysop "));
    ASSERT_EQ(h.opened.size(), 1u);
    EXPECT_EQ(h.opened[0].protocol, Protocol::Ssh2);
    EXPECT_EQ(h.opened[0].username, "sysop");
    // "ssh2" in lower case is not asked about, but opens as SSH2.
    const std::string lower = h.add("Lower", "ssh2");
    ASSERT_TRUE(connect_bbs_entry(h.dir, h.env, lower, false, "", ""));
    EXPECT_EQ(h.opened.back().protocol, Protocol::Ssh2);
    EXPECT_FALSE(connect_bbs_entry(h.dir, h.env, "unknown", false, "", ""));
}

TEST(BbsOpenEntry, SaveAsSessionNamesAndFailures) {
    Harness h;
    const std::string id = h.add("Board", "Telnet");
    // Lower than the id 10 already taken below. New sessions must get ids above both, so the three
    // saves receive 11, 12 and 13 and next_id ends at 14.
    h.settings.next_id = 3;
    SessionProfile other;
    other.id = 10;
    other.name = "Board";
    // A session of the same name in another folder does not clash: the first save is still plain
    // "Board", and the suffixes start with the second save into "Sessions".
    other.folder = "Elsewhere";
    h.settings.sessions.push_back(other);
    const char* want[] = {"Saved as session Board.", "Saved as session Board (2).", "Saved as session Board (3)."};
    for (const char* w : want) {
        auto r = connect_bbs_entry(h.dir, h.env, id, true, "", "");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, w);
        EXPECT_EQ(h.dir.status, w);
    }
    ASSERT_EQ(h.settings.sessions.size(), 4u);
    EXPECT_EQ(h.settings.sessions[1].id, 11u);
    EXPECT_EQ(h.settings.sessions[3].id, 13u);
    EXPECT_EQ(h.settings.next_id, 14u);
    EXPECT_EQ(h.settings.sessions[3].folder, "Sessions");
    // Saving a session is not a connection, so the board must not count as used and no tab may
    // open.
    EXPECT_TRUE(find_bbs_entry(h.dir, id)->lastConnected.empty());
    EXPECT_TRUE(h.opened.empty());

    // A settings file that cannot be written is a failure, not "saved".
    h.settings_fail = true;
    auto failed = connect_bbs_entry(h.dir, h.env, id, true, "", "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Settings were not saved: Cannot write settings.json: disk full");
    // The error goes to the status line as well as to the caller.
    EXPECT_EQ(h.statuses.back(), failed.error());
    EXPECT_EQ(h.settings.sessions.size(), 5u);  // kept in memory for the next save
}

}  // namespace
}  // namespace kv
