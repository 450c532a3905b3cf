// What the directory window shows and what its buttons, its login prompt and
// its remove confirmation do, without a window.
#include <gtest/gtest.h>

#include "bbs/directory_view.hpp"
#include "core/unicode.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::TempFolder;

// Directory state loaded from a fresh temporary folder, with an environment that records requests
// instead of carrying them out. env points at settings and its tab callback captures this, so the
// object has to stay where it was built: a copy would go on filling the first one.
struct ViewDirectory {
    TempFolder tmp;
    BbsDirectory dir;
    Settings settings;
    std::vector<SessionProfile> opened;
    BbsOpenEnv env;

    ViewDirectory() {
        load_bbs_directory_from(dir, tmp.path());
        env.settings = &settings;
        // The number handed back is the count after the push, so the first tab gets 1 and the
        // second 2.
        env.open_profile_tab = [this](SessionProfile p) -> std::expected<std::uint64_t, std::string> {
            opened.push_back(std::move(p));
            return opened.size();
        };
        // Reports success without writing, so a saved session is looked for in settings, not on
        // disk.
        env.save_settings = [](const Settings&) -> std::expected<void, std::string> { return {}; };
    }
    // The source argument replaces whatever e.source held. The default "manual" marks an entry as
    // the user's own, and another name makes it one that came from a list.
    std::string add(Entry e, std::string source = "manual") {
        e.id = new_bbs_id(e.name);
        e.source = std::move(source);
        dir.entries.push_back(e);
        return e.id;
    }
    // Points into dir.entries and is null for an unknown id. Look the entry up again after each
    // action, because a removal or an insertion can move the entries.
    const Entry* find(const std::string& id) const { return find_bbs_entry(dir, id); }
};

TEST(BbsDirectoryView, UntrustedTextIsShownVisiblyAndShortened) {
    struct Case {
        std::string text;
        bool line_breaks;
        std::string shown;
    };
    // A control character becomes a visible escape, so ESC turns into the four characters \x1b.
    // With line_breaks set, a tab stays and both CR LF and a lone CR become one newline. A byte
    // that is not valid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"%s%n%x", false, "%s%n%x"},
        {"Board\x1b[31m\x07", false, "Board\\x1b[31m\\x07"},
        {"a\tb\nc\x7f", false, "a\\x09b\\x0ac\\x7f"},
        {"a\tb\r\nc\rd", true, "a\tb\nc\nd"},
        {"next\xC2\x85line", false, "next\\x85line"},  // a C1 control
        {"bad \xff utf-8", false, "bad \xEF\xBF\xBD utf-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible_text(c.text, c.line_breaks), c.shown) << c.text;
    const std::string shown = visible_text(std::string(5000, 'N'));
    // Of 5000 characters 400 are kept, and one ellipsis (three bytes in UTF-8) marks the cut.
    EXPECT_EQ(shown, std::string(400, 'N') + "\xE2\x80\xA6");
    // A title keeps no "##", where the toolkit would cut it.
    EXPECT_EQ(title_text("a##b###c").find("##"), std::string::npos);
    // The limit is in code points, not bytes, so an ellipsis counts as one.
    EXPECT_LE(count_code_points(title_text(std::string(5000, 'x'))), 81u);
}

TEST(BbsDirectoryView, RowCellsAndDescription) {
    Entry e;
    e.name = "Board";
    e.protocol = "SSH2";
    e.host = "bbs.example";
    e.port = 22;
    e.description = "Doors\nand files";
    EntryRowCells cells = entry_row_cells(e);
    EXPECT_EQ(cells.address, "bbs.example");
    EXPECT_EQ(cells.port, "22");
    EXPECT_EQ(cells.type, "SSH2");
    EXPECT_EQ(cells.last_connected, "");

    // An override lies over the listed values and leaves e.protocol and e.port as they were. The
    // host is not overridden here, so the address cell keeps it and adds the note.
    e.override_.protocol = "Telnet";
    e.override_.port = 23;
    cells = entry_row_cells(e);
    EXPECT_EQ(cells.address, "bbs.example  (your choice: Telnet)");
    EXPECT_EQ(cells.port, "23");
    EXPECT_EQ(cells.type, "Telnet");

    // A new address in the list outweighs the user's choice in the table.
    e.newer = Address{"Telnet", "new.example", 2323};
    EXPECT_EQ(entry_row_cells(e).address, "bbs.example  (new address in list)");
    EXPECT_EQ(entry_description_text(e),
              "Doors\nand files\nThe list now gives new.example port 2323 (Telnet). Press Use new address to switch.");

    e.lastConnected = "2024-03-09T07:05:00.000Z";
    EXPECT_EQ(entry_row_cells(e).last_connected, parse_utc_time(e.lastConnected));
    // The stored form has 24 characters; the cell has 16, enough for a date and a time to the
    // minute.
    EXPECT_EQ(entry_row_cells(e).last_connected.size(), 16u);
}

TEST(BbsDirectoryView, ButtonsFollowTheSelectedEntry) {
    Entry own{.name = "own", .source = "manual"};
    Entry builtin = builtin_bbs_entry();
    Entry listed{.name = "listed", .source = "A List"};
    // used and moved each differ from listed in one field, so a changed button can be traced to
    // that field: lastConnected enables Remove, and newer shows the button that accepts the new
    // address.
    Entry used = listed;
    used.lastConnected = "2024-01-01T00:00:00.000Z";
    Entry moved = listed;
    moved.newer = Address{"Telnet", "x", 23};
    struct Case {
        const Entry* entry;
        std::uint32_t pending;
        DirectoryButtons expected;
    };
    const std::string edit = "Edit\xE2\x80\xA6", copy = "Copy and edit\xE2\x80\xA6";
    // The expected values follow the field order of DirectoryButtons. A null entry turns off
    // everything that needs a selection, while the update button depends on the pending count
    // alone: 2 running downloads change its label and disable it.
    const Case cases[] = {
        {nullptr, 0, {false, edit, false, "Remove", false, false, "Update lists", true}},
        {nullptr, 2, {false, edit, false, "Remove", false, false, "Updating\xE2\x80\xA6", false}},
        {&own, 0, {true, edit, true, "Remove", true, false, "Update lists", true}},
        {&builtin, 0, {true, copy, true, "Remove from Recent", false, false, "Update lists", true}},
        {&listed, 0, {true, copy, true, "Remove from Recent", false, false, "Update lists", true}},
        {&used, 0, {true, copy, true, "Remove from Recent", true, false, "Update lists", true}},
        {&moved, 0, {true, copy, true, "Remove from Recent", false, true, "Update lists", true}},
    };
    for (const Case& c : cases) {
        const DirectoryButtons b = directory_buttons(c.entry, c.pending);
        const std::string what = c.entry ? c.entry->name : "none";
        EXPECT_EQ(b.connect_enabled, c.expected.connect_enabled) << what;
        EXPECT_EQ(b.edit_label, c.expected.edit_label) << what;
        EXPECT_EQ(b.edit_enabled, c.expected.edit_enabled) << what;
        EXPECT_EQ(b.remove_label, c.expected.remove_label) << what;
        EXPECT_EQ(b.remove_enabled, c.expected.remove_enabled) << what;
        EXPECT_EQ(b.show_accept, c.expected.show_accept) << what;
        EXPECT_EQ(b.update_label, c.expected.update_label) << what;
        EXPECT_EQ(b.update_enabled, c.expected.update_enabled) << what;
    }
}

TEST(BbsDirectoryView, LoginPromptChecksPortAndUserName) {
    struct Case {
        LoginAnswer answer;
        const char* port;
        const char* user;
        const char* error;  // empty: opened
        Protocol protocol;
        // Read only for answers that open a tab; the 0 in the failing rows is a filler.
        std::uint16_t opened_port;
    };
    const char* kPort = "Enter a Telnet port from 1 to 65535.";
    const char* kUser = "Type your user name on this BBS to connect with SSH.";
    // 0 and 65536 lie just outside the port range. Blanks around a port and a leading plus are
    // accepted, and a user name of blanks counts as missing. The last row shows that SSH ignores
    // the port text: "x" is no port, yet the entry's own 22 is used.
    const Case cases[] = {
        {LoginAnswer::Telnet, "0", "", kPort, Protocol::Telnet, 0},
        {LoginAnswer::Telnet, "65536", "", kPort, Protocol::Telnet, 0},
        {LoginAnswer::Telnet, "-23", "", kPort, Protocol::Telnet, 0},
        {LoginAnswer::Telnet, "23a", "", kPort, Protocol::Telnet, 0},
        {LoginAnswer::Telnet, "", "", kPort, Protocol::Telnet, 0},
        {LoginAnswer::Telnet, " 2323 ", "", "", Protocol::Telnet, 2323},
        {LoginAnswer::Telnet, "+2323", "", "", Protocol::Telnet, 2323},
        {LoginAnswer::Ssh, "23", "   ", kUser, Protocol::Ssh2, 0},
        {LoginAnswer::Ssh, "x", " sysop ", "", Protocol::Ssh2, 22},
    };
    for (const Case& c : cases) {
        // Each case needs its own directory, because an accepted answer is stored with the entry
        // and the next Connect would then skip the prompt.
        ViewDirectory v;
        const std::string id = v.add({.name = "Secure", .protocol = "SSH2", .host = "bbs.example", .port = 22});
        v.dir.selected = id;
        // An SSH2 entry without a user name opens the prompt instead of a tab.
        carry_out_directory_action(v.dir, v.env, DirectoryAction::Connect);
        ASSERT_TRUE(v.dir.login);
        v.dir.login->port_text = c.port;
        v.dir.login->user_text = c.user;
        answer_login_prompt(v.dir, v.env, c.answer);
        // A refused answer leaves the prompt open with its error and stores no override, so the
        // user can correct the text and answer again.
        if (*c.error) {
            ASSERT_TRUE(v.dir.login) << c.port;
            EXPECT_EQ(v.dir.login->error, c.error);
            EXPECT_TRUE(v.opened.empty());
            EXPECT_TRUE(v.find(id)->override_.empty());
            continue;
        }
        EXPECT_FALSE(v.dir.login);
        ASSERT_EQ(v.opened.size(), 1u) << c.port << c.user;
        EXPECT_EQ(v.opened[0].protocol, c.protocol);
        EXPECT_EQ(v.opened[0].port, c.opened_port);
        if (c.answer == LoginAnswer::Ssh) {
            EXPECT_EQ(v.opened[0].username, "sysop");
        }
        // Opening a tab also hides the directory window.
        EXPECT_FALSE(v.dir.visible);
        // The choice is kept, so the next Connect opens directly.
        carry_out_directory_action(v.dir, v.env, DirectoryAction::Connect);
        EXPECT_FALSE(v.dir.login);
        EXPECT_EQ(v.opened.size(), 2u);
    }
    ViewDirectory v;
    // The directory has no entry "gone", and Cancel must still close the prompt.
    v.dir.login = LoginPrompt{"gone", "23", "", "", false};
    answer_login_prompt(v.dir, v.env, LoginAnswer::Cancel);
    EXPECT_FALSE(v.dir.login);
}

TEST(BbsDirectoryView, SaveAndConnectOfAnSshEntryWithoutUserAskFirst) {
    ViewDirectory v;
    const std::string id = v.add({.name = "Secure", .protocol = "SSH2", .host = "bbs.example"});
    v.dir.selected = id;
    // A marker text: Connect leaves the status alone when it asks for a login, while Save replaces
    // it.
    v.dir.status = "before";
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Connect);
    EXPECT_TRUE(v.dir.login);
    EXPECT_EQ(v.dir.status, "before");
    // Closes the prompt left by Connect, so the one found below must come from Save.
    v.dir.login.reset();
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Save);
    ASSERT_TRUE(v.dir.login);
    // This flag sends the answer to settings.sessions instead of to a new tab.
    EXPECT_TRUE(v.dir.login->save_as_session);
    EXPECT_EQ(v.dir.status, "Choose how to log in.");
    v.dir.login->user_text = "me";
    answer_login_prompt(v.dir, v.env, LoginAnswer::Ssh);
    EXPECT_EQ(v.dir.status, "Saved as session Secure.");
    ASSERT_EQ(v.settings.sessions.size(), 1u);
    EXPECT_EQ(v.settings.sessions[0].username, "me");
    EXPECT_TRUE(v.opened.empty());
    EXPECT_TRUE(v.find(id)->lastConnected.empty());  // saving is not a connection
}

TEST(BbsDirectoryView, RemoveAsksForOwnEntriesAndForgetsUseOfListedOnes) {
    ViewDirectory v;
    const std::string own = v.add({.name = "Own", .host = "own.invalid"});
    const std::string used = v.add({.name = "Used", .host = "used.invalid", .lastConnected = "2024-01-01T00:00:00.000Z",
                                    .connections = 3},
                                   "A List");
    v.dir.selected = own;
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Remove);
    // Nothing is deleted yet: the id waits here until the confirmation is answered.
    EXPECT_EQ(v.dir.pending_remove, own);
    answer_remove_confirmation(v.dir, false);
    EXPECT_FALSE(v.dir.pending_remove);
    EXPECT_TRUE(v.find(own));
    // The selection outlives a "no", and the second Remove below depends on it.
    EXPECT_EQ(v.dir.selected, own);
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Remove);
    answer_remove_confirmation(v.dir, true);
    EXPECT_FALSE(v.find(own));
    // The selection is cleared with the entry, so it does not name one that no longer exists.
    EXPECT_FALSE(v.dir.selected);

    v.dir.selected = used;
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Remove);
    // A listed entry needs no confirmation, because it stays in the directory and loses only its
    // record of use: here the date and the count of 3.
    EXPECT_FALSE(v.dir.pending_remove);
    ASSERT_TRUE(v.find(used));
    EXPECT_TRUE(v.find(used)->lastConnected.empty());
    EXPECT_EQ(v.find(used)->connections, 0u);

    v.dir.selected = std::string(kBuiltinEntryId);
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Remove);
    // The built-in entry stays in the directory after Remove as well.
    EXPECT_TRUE(v.find(std::string(kBuiltinEntryId)));

    // An action on an entry that is gone does nothing.
    v.dir.selected = "gone";
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Connect);
    carry_out_directory_action(v.dir, v.env, DirectoryAction::Edit);
    EXPECT_TRUE(v.opened.empty());
    EXPECT_FALSE(v.dir.editor);
}

}  // namespace
}  // namespace kv
