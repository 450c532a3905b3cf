// The commands on the active tab without a window: closing and switching
// tabs, the Command Window line and its history (also against real shells),
// find, saving, logging, breaks, scripts, the settings export and the file
// dialog that asks where.
#include "app/tab_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app/actions.hpp"
#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "config/record_readers.hpp"
#include "emulator/screen.hpp"
#include "support/env_guard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

using test::FakeDesktop;

// Opens count connected tabs named a, b, c and so on over fake links, and keeps the far ends so a
// test can read what a tab sent. It also swaps the file dialog for a recorder that captures this,
// so the fixture has to stay where it was built.
struct TabsFixture : test::AppFixture {
    std::vector<test::FakeLink> links;
    std::vector<FileDialogRequest> dialogs;
    // What the recorder hands back. Left unset it counts as a cancelled dialog; a test sets it
    // before the command that asks, because the dialog may already be running when that command
    // returns.
    FileDialogAnswer dialog_answer;

    explicit TabsFixture(std::size_t count = 3) {
        for (std::size_t i = 0; i < count; ++i) {
            // The name is one letter counted from 'a': with count 3, i = 2 gives "c".
            open_tab(std::string(1, static_cast<char>('a' + i)));
            auto [handle, link] = test::fake_connection();
            // The newest connection attempt belongs to the tab just opened, hence size() - 1. The
            // tab takes the event in through poll_tab, so the poll has to follow the send.
            sender_of(connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
            poll_tab(app.tabs.back().tab);
            // Pushed in opening order, so links[i] is the far end of the tab opened as number i.
            // Closing a tab does not remove its link.
            links.push_back(std::move(link));
        }
        app.env.file_dialog = [this](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
            dialogs.push_back(r);
            return dialog_answer;
        };
    }
    TerminalTab& tab(std::size_t i) { return app.tabs[i].tab; }
    // Has one entry per link in opening order. A tab that got nothing still has its place as an
    // empty string, which lets the tests compare the whole list.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& l : links) out.push_back(l.take());
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const TabEntry& e : app.tabs) out.push_back(e.tab.profile.name);
        return out;
    }
    // Waits for the dialog's answer and carries it out.
    void answer_dialogs() {
        // Answers are carried out on the test's own thread, so this keeps applying them until none
        // is pending. A failed ASSERT leaves this helper but not the calling test, which is why
        // callers check the dialog count again before they index it.
        ASSERT_TRUE(test::wait_until([&] {
            apply_file_dialog_answers(app);
            return app.file_dialogs.pending.empty();
        }));
    }
};

TEST(TabCommands, ClosingATabKeepsTheRightOneActive) {
    struct Case {
        std::size_t active;
        std::size_t closed;
        std::vector<std::string> left;
        std::string active_after;
    };
    const Case cases[] = {
        {2, 2, {"a", "b"}, "b"},       // the last, active: the one before
        {2, 0, {"b", "c"}, "c"},       // before the active one: the same tab
        {1, 1, {"a", "c"}, "c"},       // the active one: the tab moving into its place
        {0, 2, {"a", "b"}, "a"},       // after the active one
        {0, 0, {"b", "c"}, "b"},
        {1, 7, {"a", "b", "c"}, "b"},  // no such tab
    };
    for (const Case& c : cases) {
        TabsFixture f;
        f.app.active_tab = c.active;
        // Closing index 0 while index 2 is active moves "c" from 2 to 1, so the active index has
        // to drop with it. An index past the end, 7 of 3, must change nothing.
        close_tab(f.app, c.closed);
        EXPECT_EQ(f.names(), c.left) << c.active << " " << c.closed;
        // Compared by name, since the same index can mean another tab once one is gone.
        EXPECT_EQ(f.app.tabs[f.app.active_tab].tab.profile.name, c.active_after) << c.active << " " << c.closed;
    }
    // With the last tab gone the active index is 0 but no tab stands behind it; code that uses
    // active_tab must check that tabs is not empty.
    TabsFixture one(1);
    close_tab(one.app, 0);
    EXPECT_EQ(one.app.active_tab, 0U);
    EXPECT_TRUE(one.app.tabs.empty());
}

TEST(TabCommands, SwitchingTabsSkipsTabsInWindowsOfTheirOwn) {
    struct Case {
        const char* name;
        std::size_t active;
        bool forward;
        std::vector<std::string> own_window;
        std::string after;
    };
    // The search steps past detached tabs and wraps at both ends: from a going forward with b
    // detached, index 1 is passed over and c at index 2 is chosen. When no other tab qualifies it
    // must stop where it began instead of circling, even if the active tab is detached itself.
    const Case cases[] = {
        {"next", 0, true, {}, "b"},
        {"next wraps", 2, true, {}, "a"},
        {"previous wraps", 0, false, {}, "c"},
        {"next over a detached tab", 0, true, {"b"}, "c"},
        {"previous over a detached tab", 2, false, {"b"}, "a"},
        {"only the active one left", 0, true, {"b", "c"}, "a"},
        {"active is detached too", 0, true, {"a", "b", "c"}, "a"},
    };
    for (const Case& c : cases) {
        TabsFixture f;
        f.app.active_tab = c.active;
        // The service is asked by tab id while the cases list names, so the id is looked up among
        // the tabs first. An id that no tab has counts as not detached.
        f.app.env.services.tab_in_own_window = [&](const AppState& app, std::uint64_t id) {
            for (const TabEntry& e : app.tabs)
                if (e.id == id) return std::ranges::find(c.own_window, e.tab.profile.name) != c.own_window.end();
            return false;
        };
        switch_tab(f.app, c.forward);
        EXPECT_EQ(f.app.tabs[f.app.active_tab].tab.profile.name, c.after) << c.name;
    }
    // Without tabs there is nothing to wrap around; the index must stay 0 and no tab may be read.
    test::AppFixture none;
    switch_tab(none.app, true);
    EXPECT_EQ(none.app.active_tab, 0U);
}

TEST(CommandWindow, SendsToTheActiveTabOrToEveryOpenTab) {
    struct Case {
        const char* name;
        std::string line;
        bool to_all;
        std::vector<std::string> sent;  // to a, b (active), c (closed)
        std::vector<std::string> history;
    };
    // The line goes out with one carriage return in place of its trailing line feeds. An empty
    // line sends nothing, not even a bare return, and leaves no history entry.
    const Case cases[] = {
        {"active tab", "uptime", false, {"", "uptime\r", ""}, {"uptime"}},
        {"every open tab", "uptime", true, {"uptime\r", "uptime\r", ""}, {"uptime"}},
        // Trailing line feeds go; the history keeps the line as typed.
        {"two line feeds", "ls\n\n", false, {"", "ls\r", ""}, {"ls\n\n"}},
        {"empty", "", true, {"", "", ""}, {}},
    };
    for (const Case& c : cases) {
        TabsFixture f;
        f.app.active_tab = 1;
        // Tab c is disconnected but still in the list, so sending to all has to pass over it
        // without an error.
        disconnect_tab(f.tab(2));
        f.app.command_text = c.line;
        f.app.command_to_all = c.to_all;
        send_command_line(f.app);
        EXPECT_EQ(f.sent(), c.sent) << c.name;
        EXPECT_EQ(f.app.command_history, c.history) << c.name;
        // The input field is emptied after sending, and is empty as well when there was nothing to
        // send.
        EXPECT_EQ(f.app.command_text, "") << c.name;
    }
}

TEST(CommandWindow, ARemoteDesktopRefusesOnlyLinesForItself) {
    TabsFixture f(2);
    f.app.active_tab = 1;
    // The fake connection underneath stays connected, so the refusal comes from the remote desktop
    // alone and not from a missing link.
    f.tab(1).remote_desktop = std::make_unique<FakeDesktop>();
    f.app.command_text = "id";
    send_command_line(f.app);
    EXPECT_EQ(visible_status(f.app), "The Command Window is not available for RDP and VNC sessions.");
    // A refused line stays in the field and out of the history, so the user can send it elsewhere
    // without typing it again.
    EXPECT_EQ(f.app.command_text, "id");
    EXPECT_TRUE(f.app.command_history.empty());
    // The refused "id" is still in the field and is sent now. With all tabs as the target the
    // active remote desktop is skipped, not refused, and tab a gets the line.
    f.app.command_to_all = true;
    send_command_line(f.app);
    EXPECT_EQ(f.sent(), (std::vector<std::string>{"id\r", ""}));
}

TEST(CommandWindow, TheArrowKeysWalkTheHistory) {
    TabsFixture f(1);
    for (const char* line : {"one", "two", "three"}) {
        f.app.command_text = line;
        send_command_line(f.app);
    }
    // The unsent draft is not kept: the first step up replaces it, and walking down past the
    // newest line gives an empty field.
    f.app.command_text = "draft";
    struct Step {
        int direction;
        std::string text;
    };
    // Both ends hold. The fourth step up stays on "one", and a second step down past "three" stays
    // on the empty line, so a single step up from there reaches "three" again.
    const Step steps[] = {{-1, "three"}, {-1, "two"}, {-1, "one"}, {-1, "one"}, {+1, "two"},
                          {+1, "three"}, {+1, ""},    {+1, ""},    {-1, "three"}};
    for (const Step& s : steps) {
        walk_command_history(f.app, s.direction);
        EXPECT_EQ(f.app.command_text, s.text);
    }
    // Sending starts the walk again at the newest line.
    send_command_line(f.app);
    // The walk left "three" in the field, so that is what was just sent. One step up finds this
    // newest entry.
    walk_command_history(f.app, -1);
    EXPECT_EQ(f.app.command_text, "three");
    // Three lines plus "three" sent again make four: a line equal to the one before it is stored a
    // second time.
    EXPECT_EQ(f.app.command_history.size(), 4U);
}

// Two local shells: a line sent to all reaches both, a line for the active
// tab only that one; named actions type into the active shell.
TEST(CommandWindow, LinesReachRealShells) {
    test::AppFixture f;
    // Clears the fixture's fake connector, so that opening a shell starts a real process.
    f.app.env.tabs.start_connect = {};
    f.app.settings.default_session.shell = "/bin/bash";
    // Keeps the startup files of whoever runs the test from printing text or changing the shell's
    // behaviour.
    f.app.settings.default_session.shell_args = "--norc --noprofile";
    open_local_shell(f.app);
    open_local_shell(f.app);
    ASSERT_EQ(f.app.tabs.size(), 2U);
    // Shell output reaches a screen through poll_tab, so both tabs are polled before the condition
    // is looked at; a plain wait would see the screens stand still.
    auto poll_until = [&](const std::function<bool()>& done) {
        return test::wait_until([&] {
            for (TabEntry& e : f.app.tabs) poll_tab(e.tab);
            return done();
        });
    };
    // Newlines around both the screen text and the wanted line make this match whole lines,
    // including the first and the last. The echoed command, which has the prompt and "echo" in
    // front, therefore does not count.
    auto shows = [](const TerminalTab& tab, std::string_view line) {
        return ("\n" + test::visible_text(tab.screen) + "\n").find("\n" + std::string(line) + "\n") !=
               std::string::npos;
    };
    // A new shell is not connected at once, and the lines below are sent a single time, so both
    // tabs must be ready first.
    ASSERT_TRUE(poll_until([&] {
        return f.app.tabs[0].tab.state == TabState::Connected && f.app.tabs[1].tab.state == TabState::Connected;
    }));

    f.app.command_to_all = true;
    // The sum makes the result differ from the typed text: "all42" can appear only if the shell
    // ran the line, not from its echo.
    f.app.command_text = "echo all$((40+2))";
    send_command_line(f.app);
    EXPECT_TRUE(poll_until([&] { return shows(f.app.tabs[0].tab, "all42") && shows(f.app.tabs[1].tab, "all42"); }));

    f.app.command_to_all = false;
    f.app.active_tab = 0;
    f.app.command_text = "echo one$((5*5))";
    send_command_line(f.app);
    EXPECT_TRUE(poll_until([&] { return shows(f.app.tabs[0].tab, "one25"); }));

    // sendline adds the return by itself. send passes its text on as written, so the next call
    // carries a backslash and an r, which the action turns into a carriage return.
    run_action(f.app, "sendline", "echo act$((6*7))");
    run_action(f.app, "send", "echo esc$((1+1))\\r");
    EXPECT_TRUE(poll_until([&] { return shows(f.app.tabs[0].tab, "act42") && shows(f.app.tabs[0].tab, "esc2"); }));
    // The waits above polled the second tab too, so a stray line had a way to reach its screen
    // before this check.
    EXPECT_FALSE(shows(f.app.tabs[1].tab, "one25"));
    EXPECT_FALSE(shows(f.app.tabs[1].tab, "act42"));

    // Clearing works on the screen directly and needs no poll before the check.
    run_action(f.app, "clear", "");
    EXPECT_FALSE(shows(f.app.tabs[0].tab, "act42"));
    for (TabEntry& e : f.app.tabs) disconnect_tab(e.tab);
}

// A stand-in for the window's views: one selection, a canned search result.
class FakeViews : public TabViews {
public:
    std::optional<std::string> selection;
    std::optional<ViewMatch> match;
    std::optional<ViewMatch> next;  // what search finds
    // Where the last search was told to continue from; empty if there was no earlier match or no
    // search at all.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> searched_from;
    std::optional<std::uint64_t> scroll;
    int resets = 0;
    // The tab id is ignored here and in the methods below, so all tabs of a test would share one
    // selection, match and scroll offset.
    std::optional<std::string> selected_text(std::uint64_t, const EmulatorScreen&) override { return selection; }
    std::optional<ViewMatch> find_match(std::uint64_t) override { return match; }
    // Writes the field that find_match reads, so a second find continues from the first result,
    // and passing no value removes the match.
    void set_find_match(std::uint64_t, std::optional<ViewMatch> m) override { match = m; }
    void set_scroll_offset(std::uint64_t, std::uint64_t rows) override { scroll = rows; }
    void reset_view(std::uint64_t) override { ++resets; }
    // Neither looks at the screen nor compares the text: it notes the starting point and returns
    // the prepared result, so a match line need not hold the word.
    std::optional<ViewMatch> search(const EmulatorScreen&, std::string_view,
                                    std::optional<std::pair<std::uint64_t, std::uint64_t>> previous, bool) override {
        searched_from = previous;
        return next;
    }
    std::string all_text(const EmulatorScreen&) override { return "all"; }
};

TEST(TabCommands, FindScrollsAMatchToTheMiddleOfTheView) {
    struct Case {
        const char* name;
        std::uint64_t match_line;  // buffer line found
        std::optional<std::uint64_t> scroll;
        std::string status;
    };
    // 24 rows and 100 lines of scrollback: the bottom screen starts at line 100.
    const Case cases[] = {
        {"in the last screen", 110, 0, "Found “needle” on terminal line 111"},
        {"in the scrollback", 50, 62, "Found “needle” on terminal line 51"},
        {"near the top", 3, 100, "Found “needle” on terminal line 4"},
    };
    for (const Case& c : cases) {
        TabsFixture f(1);
        auto views = std::make_shared<FakeViews>();
        f.app.env.views = views;
        std::string lines;
        // Each line ends in a line feed, so the cursor rests on a 124th, empty line; 124 less the
        // 24 on screen leaves the 100 lines of scrollback.
        for (int i = 0; i < 123; ++i) lines += "line " + std::to_string(i) + "\r\n";
        process_received_data(f.tab(0), test::bytes_of(lines));
        f.app.find_text = "needle";
        // The earlier match. Its first two values, 7 and 2, are the position the search has to
        // continue from.
        views->match = ViewMatch{7, 2, 6};
        views->next = ViewMatch{c.match_line, 4, 6};
        find_in_tab(f.app, true);
        EXPECT_EQ(views->searched_from, (std::pair<std::uint64_t, std::uint64_t>{7, 2})) << c.name;
        EXPECT_EQ(views->match, (ViewMatch{c.match_line, 4, 6})) << c.name;
        EXPECT_EQ(views->scroll, c.scroll) << c.name;
        EXPECT_EQ(visible_status(f.app), c.status) << c.name;
        // The outcome carries the tab's id, so a result can be told apart from one that belongs to
        // another tab.
        EXPECT_EQ(f.app.find_outcome, (AppState::FindOutcome{f.app.tabs[0].id, true}));
    }
    TabsFixture f(1);
    auto views = std::make_shared<FakeViews>();
    f.app.env.views = views;
    find_in_tab(f.app, true);  // no find text: the Find window
    EXPECT_EQ(f.app.open_dialog, DialogKind::Find);
    f.app.find_text = "x";
    // Nothing is prepared as the next result, so this search fails, and the old match must go with
    // it: a highlight left behind would contradict the message.
    views->match = ViewMatch{5, 0, 1};
    find_in_tab(f.app, false);
    EXPECT_EQ(visible_status(f.app), "No matching text found");
    EXPECT_FALSE(views->match);
}

TEST(TabCommands, CopyClearAndSelectAllUseTheViews) {
    TabsFixture f(1);
    auto views = std::make_shared<FakeViews>();
    f.app.env.views = views;
    // A clipboard in memory that does not fail, so the test leaves the user's real one alone.
    struct Clip : SystemClipboard {
        std::string held;
        std::expected<void, ClipboardFailure> set_text(const std::string& t) override {
            held = t;
            return {};
        }
        std::expected<std::string, ClipboardFailure> get_text() override { return held; }
    };
    auto clip = std::make_shared<Clip>();
    f.app.env.clipboard = clip;
    views->selection = "picked";
    copy_selection(f.app);
    EXPECT_EQ(clip->held, "picked");
    EXPECT_EQ(visible_status(f.app), "Copied 6 characters");
    views->selection.reset();
    // This sequence turns on mouse reporting, as a full-screen program would. Dragging then goes
    // to the program instead of selecting, which is why the message adds the hint about Shift.
    process_received_data(f.tab(0), test::bytes_of("\x1b[?1000h"));
    copy_selection(f.app);
    EXPECT_EQ(visible_status(f.app), "Nothing is selected. This program has the mouse: hold Shift while you drag");
    select_all(f.app);
    // Select All also copies: the clipboard changes without a separate copy command.
    EXPECT_EQ(clip->held, "all");
    process_received_data(f.tab(0), test::bytes_of("text"));
    clear_scrollback(f.app);
    // The view is reset along with the text, since a scroll offset or selection would refer to
    // lines that no longer exist.
    EXPECT_EQ(views->resets, 1);
    // Clear Scrollback empties the visible screen as well as the history above it.
    EXPECT_EQ(test::visible_text(f.tab(0).screen), "");
}

TEST(TabCommands, SavingBreaksAndRemoteDesktopRefusals) {
    TabsFixture f(2);
    SessionProfile saved = f.tab(0).profile;
    saved.id = 4;
    f.app.settings.sessions = {saved};
    // The id ties the tab to the stored session: saving finds entry 4 and overwrites it with the
    // tab's profile, including the host name changed below in the tab alone.
    f.tab(0).profile.id = 4;
    f.tab(0).profile.hostname = "changed.example";
    f.app.active_tab = 0;
    save_active_session(f.app);
    EXPECT_EQ(visible_status(f.app), "Session saved");
    EXPECT_EQ(f.app.settings.sessions[0].hostname, "changed.example");
    ASSERT_EQ(f.saved->size(), 1U);

    f.app.active_tab = 1;  // a Quick Connect tab: id 0
    save_active_session(f.app);
    EXPECT_EQ(f.app.open_dialog, DialogKind::SaveSessionAs);
    EXPECT_EQ(f.app.save_as_name, "b");

    disconnect_tab(f.tab(1));
    send_break(f.app);
    EXPECT_EQ(visible_status(f.app), "The session is not connected.");
    f.app.active_tab = 0;
    send_break(f.app);  // a raw TCP connection has no break
    // The wording of the failure is left open; what matters is that it neither claims success nor
    // stays silent.
    EXPECT_NE(visible_status(f.app), "Break sent");
    EXPECT_FALSE(visible_status(f.app).empty());

    // Tab 0 is still connected and active, so each refusal below is due to the remote desktop and
    // comes before the other checks of the command.
    f.tab(0).remote_desktop = std::make_unique<FakeDesktop>();
    struct Refusal {
        std::function<void(AppState&)> command;
        std::string status;
    };
    const Refusal refusals[] = {
        {[](AppState& a) { send_break(a); }, "Send Break is not available for RDP and VNC sessions."},
        {[](AppState& a) { toggle_session_log(a); }, "Logging is not available for RDP and VNC sessions."},
        {[](AppState& a) { clear_scrollback(a); }, "Clear Scrollback is not available for RDP and VNC sessions."},
        {[](AppState& a) { a.find_text = "x"; find_in_tab(a, true); }, "Find is not available for RDP and VNC sessions."},
        {[](AppState& a) { start_upload(a, kUploadZmodem); }, "File transfer is not available for RDP and VNC sessions."},
        {[](AppState& a) { select_all(a); }, "Select All is not available for RDP and VNC sessions."},
        {[](AppState& a) { copy_selection(a); },
         "Copy text in the remote desktop; the clipboard is shared with it when Clipboard is on."},
    };
    // The commands share one application, and each status differs from the one before it, so a
    // command that said nothing would fail on its predecessor's text.
    for (const Refusal& r : refusals) {
        r.command(f.app);
        EXPECT_EQ(visible_status(f.app), r.status);
    }
    // Logging and uploads refuse before they ask for a file.
    EXPECT_TRUE(f.dialogs.empty());
}

TEST(TabCommands, SessionLogStartsStopsAndAsksWhereWhenItMust) {
    test::TempDir dir;
    TabsFixture f(1);
    // A log path in the session: no dialog.
    f.tab(0).profile.log_path = (dir.path / "s.log").string();
    toggle_session_log(f.app);
    EXPECT_TRUE(f.tab(0).session_log.has_value());
    EXPECT_TRUE(visible_status(f.app).starts_with("Logging to ")) << visible_status(f.app);
    toggle_session_log(f.app);
    EXPECT_FALSE(f.tab(0).session_log.has_value());
    EXPECT_EQ(visible_status(f.app), "Session logging stopped");

    // None: the dialog proposes the tab's title; its answer comes later.
    f.tab(0).profile.log_path = "  ";
    // The slash and the colon cannot stay in a proposed file name; each becomes an underscore and
    // the blank is kept, giving "web_01_ prod.log".
    f.tab(0).title = "web/01: prod";
    f.dialog_answer = std::vector<std::string>{(dir.path / "chosen.log").string()};
    toggle_session_log(f.app);
    // Asking does not start the log: until the answer is applied the tab has none.
    EXPECT_FALSE(f.tab(0).session_log.has_value());
    f.answer_dialogs();
    ASSERT_EQ(f.dialogs.size(), 1U);
    EXPECT_EQ(f.dialogs[0].file_name, "web_01_ prod.log");
    EXPECT_EQ(f.dialogs[0].mode, FileDialogRequest::Mode::Save);
    EXPECT_TRUE(f.tab(0).session_log.has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path / "chosen.log"));
}

TEST(TabCommands, UploadsAskForFilesOfTheirKind) {
    test::TempDir dir;
    struct Case {
        std::uint8_t kind;
        FileDialogRequest::Mode mode;
        const char* title;
    };
    // Xmodem sends a single file per transfer, so its dialog allows one choice; the other three
    // accept several.
    const Case cases[] = {
        {kUploadZmodem, FileDialogRequest::Mode::OpenMany, "Zmodem upload"},
        {kUploadXmodem, FileDialogRequest::Mode::Open, "Xmodem upload"},
        {kUploadYmodem, FileDialogRequest::Mode::OpenMany, "Ymodem upload"},
        {kUploadKermit, FileDialogRequest::Mode::OpenMany, "Kermit upload"},
    };
    for (const Case& c : cases) {
        TabsFixture f(1);
        // The blanks around the folder must be trimmed, or the dialog would be given a path that
        // does not exist.
        f.tab(0).profile.upload_dir = " " + dir.path.string() + " ";
        start_upload(f.app, c.kind);
        // The answer is left unset, so the dialog counts as cancelled and no transfer starts; the
        // test is about the request alone.
        f.answer_dialogs();
        ASSERT_EQ(f.dialogs.size(), 1U);
        EXPECT_EQ(f.dialogs[0].mode, c.mode);
        EXPECT_EQ(f.dialogs[0].title, c.title);
        EXPECT_EQ(f.dialogs[0].start_folder, dir.path);
    }
    TabsFixture f(1);
    f.tab(0).profile.upload_dir = (dir.path / "missing").string();
    // Files waiting in this list are enough to count as a running transfer. It has to be cleared
    // below before the connection check can be reached.
    f.tab(0).zmodem_upload_files = {"/x"};
    start_upload_checked(f.app);
    EXPECT_EQ(visible_status(f.app), "A file transfer is already running");
    f.tab(0).zmodem_upload_files.clear();
    disconnect_tab(f.tab(0));
    start_upload_checked(f.app);
    EXPECT_EQ(visible_status(f.app), "Connect first");
    // The check for a tab has to come first, because the other two read the active tab.
    test::AppFixture none;
    start_upload_checked(none.app);
    EXPECT_EQ(visible_status(none.app), "Open a session first");
}

TEST(TabCommands, ScriptsAndWindowsOfOtherParts) {
    TabsFixture f(1);
    std::vector<std::string> calls;
    // Brackets around each argument show where one ends: "[a] [b c]" proves that the quotes kept
    // "b c" together.
    f.app.env.services.start_script = [&](AppState&, std::string script, std::vector<std::string> args) {
        std::string line = "start " + script;
        for (const std::string& a : args) line += " [" + a + "]";
        calls.push_back(line);
    };
    f.app.env.services.open_copy_key = [&](AppState&, SessionProfile p, std::optional<std::string>) {
        calls.push_back("copy key " + p.hostname + ":" + std::to_string(p.port));
    };
    f.app.settings.last_script = " /s/run.lua ";
    f.app.settings.last_script_args = "a 'b c'";
    run_last_script(f.app);
    EXPECT_TRUE(f.app.activity().activity_show);
    // An unclosed quote cannot be split into arguments, so nothing is started and the Run Script
    // dialog opens for the user to correct it. The single entry in calls below confirms that.
    f.app.settings.last_script_args = "'open";
    run_last_script(f.app);
    EXPECT_EQ(f.app.open_dialog, DialogKind::RunScript);
    // The dialog gets the path as stored, blanks included; they were trimmed only for the start.
    EXPECT_EQ(f.app.run_script.script_path, " /s/run.lua ");
    EXPECT_EQ(calls, (std::vector<std::string>{"start /s/run.lua [a] [b c]"}));

    open_copy_key_for_tab(f.app);
    EXPECT_EQ(visible_status(f.app),
              "Choose an SSH session first: right-click it in the Session Manager and choose Copy Public Key to "
              "Server…");
    f.tab(0).profile.protocol = Protocol::Ssh2;
    // Port 0 means not set and becomes 22, the standard SSH port, in the recorded call.
    f.tab(0).profile.port = 0;
    open_copy_key_for_tab(f.app);
    EXPECT_EQ(calls.back(), "copy key box.example:22");
    // A host name of blanks counts as missing.
    f.tab(0).profile.hostname = " ";
    open_copy_key_for_tab(f.app);
    EXPECT_EQ(visible_status(f.app), "Set the session's host name first");

    test::AppFixture none;
    run_last_script(none.app);
    EXPECT_EQ(visible_status(none.app), "Open a session first; scripts run in the tab they start from");
    focus_next_pane(none.app);
    EXPECT_EQ(visible_status(none.app), "There is only one pane. Split it from the View menu.");
}

TEST(SettingsExport, WritesAPrivateCopyWithoutRloginUserNames) {
    test::TempDir dir;
    // No tabs: the export works on the settings alone and must not need an open session.
    TabsFixture f(0);
    SessionProfile p = test::raw_profile();
    p.rlogin_client_user = "alice";
    f.app.settings.sessions = {p};
    f.app.settings.default_session.rlogin_client_user = "bob";
    const std::filesystem::path target = dir.path / "kelvaran-settings.json";
    f.dialog_answer = std::vector<std::string>{target.string()};
    export_settings(f.app);
    f.answer_dialogs();
    ASSERT_EQ(f.dialogs.size(), 1U);
    EXPECT_EQ(f.dialogs[0].file_name, "kelvaran-settings.json");
    EXPECT_EQ(f.dialogs[0].filters, (std::vector<std::pair<std::string, std::string>>{{"JSON", "json"}}));
    EXPECT_EQ(visible_status(f.app),
              "Settings exported to " + target.string() + " (RLogin client user names left out)");

    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Readable and writable by the owner only, since the export holds the user's connection
    // settings.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // Read back with the program's own reader, so the test also shows that the exported text can
    // be loaded again.
    auto read = settings_from_text(test::read_file(target));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->sessions.size(), 1U);
    EXPECT_EQ(read->sessions[0].rlogin_client_user, "");
    EXPECT_EQ(read->default_session.rlogin_client_user, "");
    // The names are removed from a copy. Removing them from the live settings would lose them at
    // the next save.
    EXPECT_EQ(f.app.settings.sessions[0].rlogin_client_user, "alice");
    EXPECT_EQ(f.app.settings.default_session.rlogin_client_user, "bob");

    // Cancelled: nothing; a folder that cannot be written: the failure.
    f.dialog_answer.reset();
    // Without this the success message from the first export would still stand, and the cancelled
    // one could not be seen to say nothing.
    f.app.status_text.clear();
    export_settings(f.app);
    f.answer_dialogs();
    EXPECT_EQ(visible_status(f.app), "");
    // Goes straight to writing without a dialog, so the status is there when the call returns.
    export_settings_to(f.app, dir.path / "no-such-folder" / "x.json");
    EXPECT_TRUE(visible_status(f.app).starts_with("Export failed: ")) << visible_status(f.app);
}

TEST(FileDialog, ZenityArgumentsAndAnswers) {
    // The mode is left at its default, which is saving; hence the arguments for saving and for
    // confirming an overwrite.
    FileDialogRequest save;
    save.file_name = "kelvaran-settings.json";
    save.filters = {{"JSON", "json"}};
    // A request without a title still gets one: zenity would show its own name.
    EXPECT_EQ(zenity_arguments(save),
              (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                        "--title=Kelvaran", "--filename=kelvaran-settings.json",
                                        "--file-filter=JSON | *.json"}));
    FileDialogRequest open;
    open.mode = FileDialogRequest::Mode::OpenMany;
    open.title = "Zmodem upload";
    // The folder is passed with a slash at its end, "/srv/up/", so zenity opens it instead of
    // taking "up" as a file name in "/srv".
    open.start_folder = "/srv/up";
    // zenity normally joins several names with a vertical bar, which may occur in a file name; a
    // line feed is far less likely to.
    EXPECT_EQ(zenity_arguments(open),
              (std::vector<std::string>{"zenity", "--file-selection", "--multiple", "--separator=\n",
                                        "--title=Zmodem upload", "--filename=/srv/up/"}));

    struct Case {
        int code;
        std::string out, err;
        std::optional<FileDialogAnswer> answer;  // none: a failure
    };
    // Code 1 is a cancel, and so is code 0 without a name; neither is an error. Output is split at
    // line feeds without an empty last item, so "/a\n/b\n" gives two paths. Any other code, such
    // as 255, fails with the program's error text, its line feed removed.
    const Case cases[] = {
        {0, "/a/b c.txt\n", "", FileDialogAnswer{{"/a/b c.txt"}}},
        {0, "/a\n/b\n", "", FileDialogAnswer{{"/a", "/b"}}},
        {1, "", "", FileDialogAnswer{}},
        {0, "", "", FileDialogAnswer{}},
        {255, "", "cannot open display\n", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = zenity_answer(c.code, c.out, c.err);
        if (c.answer) {
            ASSERT_TRUE(got) << c.code;
            EXPECT_EQ(*got, *c.answer);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "The file dialog could not be shown: cannot open display");
        }
    }
    // A dialog that cannot be shown says so in the status line.
    TabsFixture f(0);
    f.app.env.file_dialog = [](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        return std::unexpected("The file dialog could not be shown: no display");
    };
    export_settings(f.app);
    f.answer_dialogs();
    // The dialog's own message is shown as it is, without "Export failed" in front, because no
    // export was tried.
    EXPECT_EQ(visible_status(f.app), "The file dialog could not be shown: no display");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Each file dialog a menu entry opens is titled with what it is for (zenity
// names an untitled one "zenity").
TEST(FileDialog, TheMenusDialogsHaveTheirTitles) {
    struct Case {
        std::size_t menu;
        std::string label;
        std::string title;
    };
    const Case cases[] = {
        {0, "Log Session\xE2\x80\xA6", "Log Session"},
        {6, "Export Settings\xE2\x80\xA6", "Export Settings"},
        {4, "Upload with Zmodem\xE2\x80\xA6", "Zmodem upload"},
        {4, "Upload with Xmodem\xE2\x80\xA6", "Xmodem upload"},
        {4, "Download with Xmodem\xE2\x80\xA6", "Save the Xmodem download as"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TabsFixture f(1);
        const Menu menu = build_menu(f.app, menu_facts(f.app), c.menu);
        const auto entry = std::ranges::find(menu.entries, c.label, &MenuEntry::label);
        ASSERT_NE(entry, menu.entries.end());
        ASSERT_TRUE(entry->enabled);
        entry->run(f.app);
        // The default answer cancels, so the entry's command ends after the dialog and no log,
        // export or transfer begins.
        f.answer_dialogs();
        ASSERT_EQ(f.dialogs.size(), 1U);
        EXPECT_EQ(f.dialogs[0].title, c.title);
        // Follows the title on to the command line, because a title lost there would still pass
        // the check on the request.
        const std::vector<std::string> args = zenity_arguments(f.dialogs[0]);
        EXPECT_NE(std::ranges::find(args, "--title=" + c.title), args.end());
    }
}

// Holding F8 (or F9) repeats the key many times a second: one dialog opens,
// the repeats only say that it is open.
TEST(FileDialog, OneAtATime) {
    TabsFixture f(1);
    // Counted on the thread that runs the dialog and read on this one, hence atomic.
    std::atomic<int> shown = 0;
    std::promise<void> answer;
    // A std::function needs a callable that can be copied, which a plain future would prevent; a
    // shared one can be captured by value.
    std::shared_future<void> answered = answer.get_future().share();
    f.app.env.file_dialog = [&shown, answered](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        ++shown;
        // Keeps the dialog open until the test answers. This works because the dialog runs off the
        // test's thread; called directly, it would block here for good.
        answered.wait();
        return FileDialogAnswer{};
    };
    // Two keys with 14 presses each make 28 requests, of which the first opens the dialog.
    for (Key key : {Key::F8, Key::F9})
        for (int repeat = 0; repeat < 14; ++repeat) {
            ShortcutInput input;
            input.presses.push_back({key, {}, false});
            dispatch_shortcuts(f.app, input);
            // The refused repeats are taken as well, so they do not travel on to the terminal as
            // key input.
            EXPECT_TRUE(input.presses[0].taken);
        }
    EXPECT_EQ(f.app.file_dialogs.pending.size(), 1u);
    EXPECT_EQ(visible_status(f.app), "A file dialog is open already; finish it first");
    // Has to come before answer_dialogs, which would otherwise wait for a dialog that cannot
    // finish.
    answer.set_value();
    f.answer_dialogs();
    EXPECT_EQ(shown.load(), 1);
    // Once it is answered the next one opens.
    f.app.env.file_dialog = [](const FileDialogRequest&) -> std::expected<FileDialogAnswer, std::string> {
        return FileDialogAnswer{};
    };
    start_upload(f.app, kUploadYmodem);
    EXPECT_EQ(f.app.file_dialogs.pending.size(), 1u);
    f.answer_dialogs();
}

// The program's end closes the dialog programs still on the screen.
TEST(FileDialog, NoneLeftOnTheScreenAfterExit) {
    test::TempDir bin;
    const std::filesystem::path pid_file = bin.path / "pid";
    // The script notes its process id and then uses exec, so sleep keeps that same id and ending
    // it leaves no child behind. It sleeps for 600 seconds so that it is still running when the
    // program exits.
    std::ofstream(bin.path / "zenity") << "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 600\n";
    std::filesystem::permissions(bin.path / "zenity", std::filesystem::perms::owner_all);
    test::EnvGuard env;
    // The folder goes in front, so this zenity is found before an installed one; the rest of the
    // path stays because the script needs sleep.
    env.set("PATH", bin.path.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    TabsFixture f(1);
    f.app.env.file_dialog = {};  // zenity itself
    export_settings(f.app);
    // The shell creates the file before it writes the number, so existing is not enough: an empty
    // file would make stoi throw.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file) && !test::read_file(pid_file).empty(); }));
    const pid_t pid = std::stoi(test::read_file(pid_file));
    // Signal 0 delivers nothing and only tests whether the process exists, which proves that there
    // is something for the exit to end.
    ASSERT_EQ(::kill(pid, 0), 0);
    // A process that has ended but was not reaped still answers signal 0, so the wait below
    // succeeds only when the exit both ends it and collects it.
    app_exit(f.app);
    // Ended and reaped by its worker: the process is gone.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_TRUE(f.app.file_dialogs.pending.empty());
}

}  // namespace
}  // namespace kv
