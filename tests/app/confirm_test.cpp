// The pending confirmation without a window: its texts, that a new one
// replaces the old, and what each answer does (deleting exactly the listed
// sessions and saving, pasting into the recorded tab).
#include "app/confirm.hpp"

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app/support.hpp"
#include "emulator/screen.hpp"

namespace kv {
namespace {

// Counts from 1, so the last name carries the length of the list: numbered(3) gives s1, s2, s3.
std::vector<std::string> numbered(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back("s" + std::to_string(i));
    return out;
}

TEST(Confirm, SummariseListKeepsTenLines) {
    struct Case {
        std::size_t count;
        std::string expected;
    };
    // Ten names still fit without a closing line. From eleven on, the first ten stay and the rest
    // is counted: 25 names leave 25 - 10 = 15 more.
    const Case cases[] = {
        {0, ""},
        {1, "s1"},
        {10, "s1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10"},
        {11, "s1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10\n… and 1 more"},
        {25, "s1\ns2\ns3\ns4\ns5\ns6\ns7\ns8\ns9\ns10\n… and 15 more"},
    };
    for (const Case& c : cases) EXPECT_EQ(summarise_list(numbered(c.count)), c.expected) << c.count;
}

TEST(Confirm, PasteMessageCountsAndPreviewsLines) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string head = " lines? Each line may run as a command.\n\n";
    const Case cases[] = {
        {"a\nb", "Paste 2" + head + "a\nb"},
        {"1\n2\n3\n4\n5\n6", "Paste 6" + head + "1\n2\n3\n4\n5\n6"},
        {"1\n2\n3\n4\n5\n6\n7", "Paste 7" + head + "1\n2\n3\n4\n5\n6\n…"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "Paste 9" + head + "1\n2\n3\n4\n5\n6\n…"},
        // Trailing line feeds neither count nor show; empty lines inside do.
        {"a\n\nb\n\n\n", "Paste 3" + head + "a\n\nb"},
    };
    test::AppFixture f;
    for (const Case& c : cases) {
        // No tab is opened in this test: title, action and message come out the same way whatever
        // tab id the dialog records.
        const ConfirmText t = confirm_text(f.app, ConfirmDialog{ConfirmDialog::PasteLines{c.text, 1}});
        EXPECT_EQ(t.title, "Paste Several Lines");
        EXPECT_EQ(t.action, "Paste");
        EXPECT_EQ(t.message, c.message) << c.text;
    }
}

// Four saved sessions named after their ids. The ids are out of numeric order on purpose, so a
// comparison with the expected list also notices when the remaining sessions are reordered.
struct DeleteFixture : test::AppFixture {
    DeleteFixture() {
        // The tests below rely on positions, such as index 2 for id 9, so nothing may stand before
        // the four added here.
        app.settings.sessions.clear();
        for (std::uint64_t id : {5, 3, 9, 7}) {
            SessionProfile p = test::raw_profile();
            p.id = id;
            p.name = "n" + std::to_string(id);
            app.settings.sessions.push_back(p);
        }
    }
    // Takes the settings as a parameter so that the same check serves the running program's
    // settings and the copy handed to the save function.
    std::vector<std::uint64_t> ids(const Settings& s) const {
        std::vector<std::uint64_t> out;
        for (const SessionProfile& p : s.sessions) out.push_back(p.id);
        return out;
    }
};

TEST(Confirm, DeleteSessionsTextNamesTheSavedOnesInListOrder) {
    DeleteFixture f;
    // 42 is no saved session: it is not counted or named.
    const ConfirmText t = confirm_text(f.app, ConfirmDialog{ConfirmDialog::DeleteSessions{{3, 7, 42}}});
    EXPECT_EQ(t, (ConfirmText{"Delete Sessions", "Delete 2 saved session(s)?\n\nn3\nn7\n\nThis cannot be undone.",
                              "Delete"}));
}

// Each case starts from a new fixture, selects sessions 3 and 9, asks, and answers once. The
// answer must use up the pending confirmation whether it is yes or no.
TEST(Confirm, AnswersToDeleteSessions) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> listed;
        bool yes;
        std::vector<std::uint64_t> left;
        std::vector<std::uint64_t> selected_left;
        const char* status;
    };
    const Case cases[] = {
        {"no keeps everything", {3}, false, {5, 3, 9, 7}, {3, 9}, ""},
        {"one", {3}, true, {5, 9, 7}, {9}, "Deleted 1 session(s)"},
        {"several", {3, 5, 9}, true, {7}, {}, "Deleted 3 session(s)"},
        {"an id already gone", {7, 42}, true, {5, 3, 9}, {3, 9}, "Deleted 2 session(s)"},
    };
    for (const Case& c : cases) {
        DeleteFixture f;
        // A deleted session must leave the selection too, or the selection would hold an id
        // without a session. Deleting 3 leaves {9}, while deleting 7 leaves {3, 9} as it was.
        f.app.selected_sessions = {3, 9};
        set_confirmation(f.app, ConfirmDialog{ConfirmDialog::DeleteSessions{c.listed}});
        answer_confirmation(f.app, c.yes);
        EXPECT_FALSE(f.app.pending_confirm) << c.name;
        EXPECT_EQ(f.ids(f.app.settings), c.left) << c.name;
        EXPECT_EQ(f.app.selected_sessions, c.selected_left) << c.name;
        EXPECT_EQ(visible_status(f.app), c.status) << c.name;
        if (c.yes) {
            // One save for the whole answer, however many sessions it deletes, and the saved copy
            // already lacks them. ASSERT stops here on an empty list, because back() on it would
            // be undefined.
            ASSERT_EQ(f.saved->size(), 1U) << c.name;
            EXPECT_EQ(f.ids(f.saved->back()), c.left) << c.name;
        } else {
            EXPECT_TRUE(f.saved->empty()) << c.name;
        }
    }
}

TEST(Confirm, AFailedSaveIsNotReportedAsDeleted) {
    DeleteFixture f;
    // Replaces the fixture's save function with one that fails, so the error text has to travel
    // through the answer into the status line.
    f.app.env.save_settings = [](const Settings&) -> std::expected<void, std::string> {
        return std::unexpected("Could not save the settings: disk full");
    };
    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::DeleteSessions{{3}}});
    answer_confirmation(f.app, true);
    // Looks for part of the sentence, so the test does not depend on the words around the reason.
    EXPECT_NE(visible_status(f.app).find("disk full"), std::string_view::npos) << visible_status(f.app);
}

TEST(Confirm, ANewConfirmationReplacesTheOldAndWaitsForAnAnswer) {
    DeleteFixture f;
    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::DeleteSessions{{3}}});
    // There is a single slot for a pending confirmation: the paste takes the place of the
    // deletion, and a later yes can no longer reach session 3.
    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::PasteLines{"a\nb", 99}});
    EXPECT_EQ(f.app.pending_confirm, (ConfirmDialog{ConfirmDialog::PasteLines{"a\nb", 99}}));
    // Yes to the paste (its tab is gone) deletes nothing.
    answer_confirmation(f.app, true);
    EXPECT_EQ(f.app.settings.sessions.size(), 4U);
    EXPECT_TRUE(f.saved->empty());
    // Answering with nothing pending does nothing.
    answer_confirmation(f.app, true);
    EXPECT_FALSE(f.app.pending_confirm);
}

TEST(Confirm, BbsSettingsAndRestoreDefaultsAnsweredYes) {
    DeleteFixture f;
    f.open_tab("n9");
    // Giving the tab the id of a saved session makes it that session's open tab, which the BBS
    // settings must reach as well.
    f.app.tabs[0].tab.profile.id = 9;
    // The order is 5, 3, 9, 7, so index 2 is session 9. The settings are applied to a copy first,
    // which gives the expected profile without repeating its fields here.
    SessionProfile bbs = f.app.settings.sessions[2];
    apply_bbs_settings(bbs);

    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::ApplyBbsSessions{{9, 42}}});
    // Session 42 is not saved, so the question counts one session and names only n9.
    EXPECT_EQ(confirm_text(f.app, *f.app.pending_confirm).message,
              "Apply the BBS settings (CP437, ANSI-BBS, VGA font, 80×25 scaled, BBS keys) to 1 session(s)?\n\nn9");
    answer_confirmation(f.app, true);
    EXPECT_EQ(f.app.settings.sessions[2], bbs);
    EXPECT_NE(f.app.settings.sessions[0], bbs);
    EXPECT_EQ(f.app.tabs[0].tab.profile, bbs);
    // The tab's notice joins the message rather than replacing it a frame later.
    EXPECT_EQ(visible_status(f.app),
              "BBS settings applied to 2 session(s). The new scrollback length applies from the next connection.");
    EXPECT_TRUE(f.app.tabs[0].tab.notices.empty());
    // The saved session and its open tab both changed, yet the settings are written once.
    ASSERT_EQ(f.saved->size(), 1U);
    EXPECT_EQ(f.saved->back().sessions[2], bbs);

    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::RestoreDefaults{}});
    // Set to the opposite of the default, so the restore is visible whichever value the default
    // has.
    f.app.settings.show_toolbar = !default_settings().show_toolbar;
    answer_confirmation(f.app, true);
    EXPECT_EQ(f.app.settings.show_toolbar, default_settings().show_toolbar);
    // Restoring the defaults resets options but keeps the saved sessions.
    EXPECT_EQ(f.app.settings.sessions.size(), 4U);
    EXPECT_EQ(visible_status(f.app), "Default settings restored");
    EXPECT_EQ(f.saved->size(), 2U);
}

// Two connected tabs with the second one active. links[i] is the far end of tabs[i], so a test can
// read what each tab sent and notice text that went to the wrong one.
struct PasteFixture : test::AppFixture {
    std::vector<test::FakeLink> links;
    PasteFixture() {
        for (const char* name : {"first", "second"}) {
            open_tab(name);
            auto [handle, link] = test::fake_connection();
            // The newest connection attempt belongs to the tab just opened. The event only waits
            // in the tab's queue until poll_tab takes it, so without the next line the tab would
            // not be connected yet.
            sender_of(connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
            poll_tab(app.tabs.back().tab);
            links.push_back(std::move(link));
        }
        app.active_tab = 1;
    }
};

TEST(Confirm, PasteAsksOnlyForSeveralLines) {
    struct Case {
        const char* name;
        std::string text;
        bool flag;
        bool bracketed;
        bool ignore_bracketed;
        bool asks;
    };
    // Trailing line feeds do not make a second line, so "ls -l\n\n" is sent at once. Two lines ask
    // when the setting is on and bracketed paste is not in effect; a profile that ignores
    // bracketed paste is asked even though the remote side turned it on.
    const Case cases[] = {
        {"one line", "ls -l", true, false, false, false},
        {"one line and its line feed", "ls -l\n\n", true, false, false, false},
        {"two lines", "ls\nrm -rf x", true, false, false, true},
        {"two lines, flag off", "ls\nrm -rf x", false, false, false, false},
        {"two lines, bracketed paste", "ls\nrm -rf x", true, true, false, false},
        {"two lines, bracketed but ignored", "ls\nrm -rf x", true, true, true, true},
    };
    for (const Case& c : cases) {
        PasteFixture f;
        f.app.settings.confirm_multiline_paste = c.flag;
        TerminalTab& tab = f.app.tabs[1].tab;
        tab.profile.ignore_bracketed = c.ignore_bracketed;
        // This escape sequence turns bracketed paste mode on. It goes in as received data because
        // the remote program is the one that sets the mode.
        if (c.bracketed) process_received_data(tab, test::bytes_of("\x1b[?2004h"));
        paste_clipboard(f.app, c.text);
        EXPECT_EQ(f.links[0].take(), "") << c.name;
        const std::string sent = f.links[1].take();
        if (c.asks) {
            EXPECT_EQ(sent, "") << c.name;
            // The confirmation keeps the tab's id, not its position, so it still finds the tab
            // after others are closed or another becomes active.
            EXPECT_EQ(f.app.pending_confirm, (ConfirmDialog{ConfirmDialog::PasteLines{c.text, f.app.tabs[1].id}}))
                << c.name;
        } else {
            EXPECT_FALSE(f.app.pending_confirm) << c.name;
            // Searches for a part, since line ends may be converted and bracketed paste wraps the
            // text in markers.
            EXPECT_NE(sent.find("ls"), std::string::npos) << c.name;
        }
    }
}

TEST(Confirm, ConfirmedPasteGoesToTheRecordedTab) {
    PasteFixture f;
    paste_clipboard(f.app, std::string("echo 1\necho 2"));
    ASSERT_TRUE(f.app.pending_confirm);
    // The user switched tabs before answering: the text still goes to the second.
    f.app.active_tab = 0;
    answer_confirmation(f.app, true);
    EXPECT_EQ(f.links[0].take(), "");
    const std::string sent = f.links[1].take();
    EXPECT_NE(sent.find("echo 1"), std::string::npos) << sent;
    EXPECT_NE(sent.find("echo 2"), std::string::npos) << sent;

    // No: nothing is sent. Yes after the tab closed: nothing is sent either.
    f.app.active_tab = 1;
    paste_clipboard(f.app, std::string("a\nb"));
    answer_confirmation(f.app, false);
    // Reading the link above emptied it, so anything found here would come from the refused paste.
    EXPECT_EQ(f.links[1].take(), "");
    paste_clipboard(f.app, std::string("a\nb"));
    // The recorded id now matches no tab. The text must be dropped and not fall to the tab that
    // remains, which the check on the first link shows.
    close_tab(f.app, 1);
    answer_confirmation(f.app, true);
    EXPECT_EQ(f.links[0].take(), "");
    EXPECT_FALSE(f.app.pending_confirm);
}

}  // namespace
}  // namespace kv
