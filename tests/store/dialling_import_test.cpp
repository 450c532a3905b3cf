/*
 * Feeds dialling directory texts to import_dialling_directory and checks the two lists it returns:
 * the sessions made and the messages about what was skipped or left out. Each session starts as a
 * copy of the template profile, which the section's own values and a preset then overwrite. The
 * first test covers a whole directory from the test data, the second the texts at the edge of what
 * counts as a section.
 */
#include "store/dialling_import.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv {
namespace {

// Fills fields of two sorts: id, uid, folder and ice_colours have to reach the imported sessions,
// the rest must not. A string that is to be cleared needs a value here, or its check would pass
// without any clearing.
SessionProfile template_profile() {
    SessionProfile t;
    t.id = 77;
    t.uid = "0123456789abcdef0123456789abcdef";
    t.folder = "BBS";
    t.ice_colours = true;
    t.identity_file = "~/.ssh/id";
    t.expect_send = "login:\tme";
    t.agent_forward = true;
    t.x11 = true;
    return t;
}

TEST(DiallingImport, HandMadeDirectory) {
    auto text = test::read_file(std::string(KELVARAN_TEST_DATA) + "/dialling.ini");
    ASSERT_FALSE(text.empty());
    auto result = import_dialling_directory(text, template_profile());

    // A message does not always mean a lost entry: "Mail user" is named here and still appears
    // among the sessions, with an empty user name. The empty type leaves two spaces in its text,
    // since the name between them is blank.
    EXPECT_EQ(result.messages, (std::vector<std::string>{
                                   "Dialup: Modem connections are not supported; skipped.",
                                   "Spaced: no usable address; skipped.",
                                   "Dashed: no usable address; skipped.",
                                   "Mail user: the user name was not usable and was left out.",
                                   "Empty type:  connections are not supported; skipped.",
                               }));

    struct Expected {
        std::string name, host;
        Protocol protocol;
        std::uint16_t port;
        std::string user, password;
        bool bbs_keys;
    };
    // Listed in the order the sessions must come out. Both "Zero port" and "Word port" end up with
    // 22, the SSH default, and the BBS keys are on for every protocol here but SSH.
    const Expected expected[] = {
        {"Board", "bbs.example.org", Protocol::Telnet, 23, "", "", true},
        {"Secure", "ssh.example", Protocol::Ssh2, 2222, "sysop", "hunter2", false},
        {"Zero port", "z.example", Protocol::Ssh2, 22, "", "", false},
        {"Word port", "w.example", Protocol::Ssh2, 22, "", "", false},
        {"Reversed", "r.example", Protocol::Rlogin, 513, "y", "x", true},
        {"Mail user", "raw.example", Protocol::Raw, 2323, "", "", true},
    };
    // Has to stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(result.sessions.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& got = result.sessions[i];
        const auto& e = expected[i];
        EXPECT_EQ(got.profile.name, e.name);
        EXPECT_EQ(got.profile.hostname, e.host) << e.name;
        EXPECT_EQ(got.profile.protocol, e.protocol) << e.name;
        EXPECT_EQ(got.profile.port, e.port) << e.name;
        EXPECT_EQ(got.profile.username, e.user) << e.name;
        EXPECT_EQ(got.password, e.password) << e.name;
        EXPECT_EQ(got.profile.bbs_keys, e.bbs_keys) << e.name;
    }

    // The template with the BBS preset and the per-connection fields cleared.
    const SessionProfile& board = result.sessions[0].profile;
    // The import hands out no new identity: number and uid are the template's own.
    EXPECT_EQ(board.id, 77u);
    EXPECT_EQ(board.uid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(board.folder, "BBS");
    EXPECT_TRUE(board.ice_colours);
    EXPECT_EQ(board.encoding, "CP437");
    EXPECT_EQ(board.terminal_type, "ansi-bbs");
    EXPECT_EQ(board.rows, 25);
    EXPECT_TRUE(board.identity_file.empty());
    EXPECT_TRUE(board.expect_send.empty());
    EXPECT_FALSE(board.agent_forward);
    EXPECT_FALSE(board.x11);
}

TEST(DiallingImport, EmptyAndSectionlessTexts) {
    // The third text has keys but no section, and the fourth never closes its bracket, so its
    // address belongs to no section either. Both are passed over without a message.
    for (std::string_view text : {"", "\n\n", "Address=x\nPort=1", "[unclosed\nAddress=x"}) {
        auto result = import_dialling_directory(text, SessionProfile{});
        EXPECT_TRUE(result.sessions.empty()) << text;
        EXPECT_TRUE(result.messages.empty()) << text;
    }
    // Closed brackets with nothing between them do start a section, so this gives a session whose
    // name is empty.
    auto empty_name = import_dialling_directory("[]\nAddress=h", SessionProfile{});
    ASSERT_EQ(empty_name.sessions.size(), 1u);
    EXPECT_EQ(empty_name.sessions[0].profile.name, "");
}

}  // namespace
}  // namespace kv
