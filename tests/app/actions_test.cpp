// Named actions and the keyboard shortcuts of a window, on an application
// object without a window: what each action name and each shortcut does, and
// when a shortcut is left to the widget that has the keyboard.
#include "app/actions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/status.hpp"
#include "app/support.hpp"
#include "app/tab_commands.hpp"
#include "emulator/screen.hpp"
#include "platform/process.hpp"
#include "support/memory_clipboard.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

using HeldClipboard = test::MemoryClipboard;

using test::FakeDesktop;

// Two connected tabs on fake connections; the second is active.
struct ActionFixture : test::AppFixture {
    // Entry i is the far end of the connection the constructor gave to tab i. Closing a tab moves
    // the later ones forward in app.tabs but leaves this list as it is, so after a close the two
    // indexes no longer match.
    std::vector<test::FakeLink> links;
    std::shared_ptr<HeldClipboard> clipboard = std::make_shared<HeldClipboard>();
    std::vector<std::string> seams;  // the later-built windows asked for

    // Builds the state the cases start from: both tabs connected, and each service replaced by one
    // that writes a label to seams. The lambdas keep a pointer to this fixture, so it must stay
    // where it was built and must not be copied or moved.
    ActionFixture() {
        app.env.clipboard = clipboard;
        // The paste cases look for the text on the connection right after the command, so no
        // question to the user may come in between.
        app.settings.confirm_multiline_paste = false;
        for (const char* name : {"first", "second"}) {
            open_tab(name);
            auto [handle, link] = test::fake_connection();
            // open_tab has just started an attempt, so the last index belongs to this tab. The
            // event hands over the connection handle, while the matching link stays with the test.
            sender_of(connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
            // The sent event only waits in the tab's queue; polling the tab is what makes it take
            // the connection. Without this step the cases would start with tabs that are not yet
            // connected.
            poll_tab(app.tabs.back().tab);
            links.push_back(std::move(link));
        }
        AppServices& s = app.env.services;
        s.open_new_session_wizard = [this](AppState&) { seams.push_back("wizard"); };
        s.open_session_options = [this](AppState&, std::optional<SessionProfile> p) {
            seams.push_back("options " + (p ? p->name : std::string("new")));
        };
        s.open_file_browser = [this](AppState&, SessionProfile p, std::optional<std::string>) {
            seams.push_back("browser " + p.name);
        };
        // The orientation goes into the label as a number, so the split cases can tell the two
        // directions apart: 0 for left/right, 1 for top/bottom.
        s.split_active_pane = [this](AppState&, int o) { seams.push_back("split " + std::to_string(o)); };
        // Two panes are reported whatever the tabs look like, so the F6 case has another pane to
        // go to.
        s.pane_count = [](const AppState&) { return std::size_t{2}; };
        s.focus_next_pane = [this](AppState&) { seams.push_back("next pane"); };
        s.start_script = [this](AppState&, std::string script, std::vector<std::string>) {
            seams.push_back("script " + script);
        };
        // Gives the fixture's flag for whichever tab id is asked about. It is false unless a test
        // sets it, and the Shift+F12 case relies on that to get its "No script is running"
        // message.
        s.script_running = [this](const AppState&, std::uint64_t) { return script_running; };
        s.cancel_script = [this](AppState&, std::uint64_t id) { seams.push_back("cancel " + std::to_string(id)); };
        // Notes the request and answers at once without a path, which the commands take as a
        // cancelled chooser. The log action therefore ends with "Log location not selected" and no
        // log file is written.
        app.env.file_dialog = [this](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
            dialogs.push_back(r);
            return FileDialogAnswer{};
        };
    }
    // The dialogs' worker threads use this fixture: let each finish first.
    ~ActionFixture() {
        // This body runs before any member is destroyed, so a worker can still write to the
        // dialogs list while it is waited for. The answer itself is of no interest, and the time
        // limit keeps a stuck worker from hanging the run forever.
        for (PendingFileDialog& dialog : app.file_dialogs.pending)
            (void)dialog.answer.recv_timeout(std::chrono::seconds(10));
    }
    // Looks the tab up by its present position on each call, so after tab 0 is closed tab(0) is
    // the former second tab.
    TerminalTab& tab(std::size_t i) { return app.tabs[i].tab; }
    // Taking the bytes also empties the link: a second call returns only what was written since
    // the first one.
    std::string sent(std::size_t i) { return links[i].take(); }

    bool script_running = false;
    std::vector<FileDialogRequest> dialogs;
};

// Each case gets a fixture of its own, because many actions change state that the next case would
// see, such as a closed connection, an open dialog or another active tab.
TEST(NamedActions, EachNameDoesWhatItSays) {
    struct Case {
        const char* name;
        const char* value;
        // It is compared in every case, so an empty string is a real expectation: the action must
        // write nothing to the host.
        std::string to_active;  // written to the active tab
        // May be empty when the bytes sent say enough; the loop tests for that before it calls.
        std::function<void(ActionFixture&)> check;
    };
    // The values hold escapes as a user types them: "ls -l\\r" is a backslash and an r here, and
    // reaches the host as one carriage return. The sendline action adds that return itself, so an
    // empty value sends just "\r", while a closing \c holds it back and "exit\\c" sends only
    // "exit". A lone \xFF is no valid UTF-8 and goes out as the replacement character, the three
    // bytes EF BF BD.
    const Case cases[] = {
        {"send", "ls -l\\r", "ls -l\r", {}},
        {"send", "\\x1b[A", "\x1b[A", {}},
        {"sendline", "exit", "exit\r", {}},
        {"sendline", "exit\\c", "exit", {}},
        {"sendline", "", "\r", {}},
        // An escaped byte above 7F reaches the host only inside a valid UTF-8
        // sequence, as the session's character set has it.
        {"send", "\\xC3\\xA9", "\xC3\xA9", {}},
        {"send", "\\xFF", "\xEF\xBF\xBD", {}},
        {"disconnect", "", "",
         [](ActionFixture& f) {
             // Tab 1 is the active one. The check on tab 0 shows that the action stays with the
             // active tab and does not close every connection.
             EXPECT_EQ(f.tab(1).state, TabState::Closed);
             // The tab also keeps that the user ended the session, which the Closed state alone
             // would not tell.
             EXPECT_TRUE(f.tab(1).user_disconnected);
             EXPECT_EQ(f.tab(0).state, TabState::Connected);
         }},
        {"reconnect", "", "",
         [](ActionFixture& f) {
             // The connection was dropped and a new attempt started.
             EXPECT_EQ(f.connector.attempts->size(), 3U);
             EXPECT_EQ(f.tab(1).state, TabState::Connecting);
         }},
        {"copy", "", "",
         [](ActionFixture& f) { EXPECT_EQ(visible_status(f.app), "Nothing is selected. Drag over the text first"); }},
        {"paste", "", "from clipboard", {}},
        {"clear", "", "",
         [](ActionFixture& f) { EXPECT_EQ(test::visible_text(f.tab(1).screen), ""); }},
        {"log", "", "",
         [](ActionFixture& f) {
             // The answer comes from a worker thread and takes effect only when
             // apply_file_dialog_answers collects it, so the test does that in a loop. An empty
             // pending list would also be true if no chooser had ever been asked for, hence the
             // second half of the condition.
             ASSERT_TRUE(test::wait_until([&] {
                 apply_file_dialog_answers(f.app);
                 return f.app.file_dialogs.pending.empty() && !f.dialogs.empty();
             }));
             // The proposed name is made from the active tab's name, "second", with .log added.
             EXPECT_EQ(f.dialogs.back().file_name, "second.log");
             EXPECT_EQ(visible_status(f.app), "Log location not selected");
         }},
        {"break", "", "",
         [](ActionFixture& f) { EXPECT_NE(visible_status(f.app).find("Break"), std::string_view::npos); }},
        {"find", "", "", [](ActionFixture& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::Find); }},
        {"next-tab", "", "", [](ActionFixture& f) { EXPECT_EQ(f.app.active_tab, 0U); }},
        {"previous-tab", "", "", [](ActionFixture& f) { EXPECT_EQ(f.app.active_tab, 0U); }},
        // Names are exact: nothing happens.
        {"Send", "x", "",
         [](ActionFixture& f) {
             // An action name that is not known is ignored without a message: the tab stays the
             // same and the status line stays empty.
             EXPECT_EQ(f.app.active_tab, 1U);
             EXPECT_EQ(visible_status(f.app), "");
         }},
        {"next_tab", "", "", [](ActionFixture& f) { EXPECT_EQ(f.app.active_tab, 1U); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        ActionFixture f;
        f.app.active_tab = 1;
        f.clipboard->text = "from clipboard";
        // Puts text on the screen first, so that the clear case has something to remove and cannot
        // pass on a screen that was empty anyway.
        process_received_data(f.tab(1), test::bytes_of("old output"));
        run_action(f.app, c.name, c.value);
        // Both links are read before the case's own check runs. The inactive tab must get nothing
        // in any of the cases.
        EXPECT_EQ(f.sent(1), c.to_active) << c.name << " " << c.value;
        EXPECT_EQ(f.sent(0), "") << c.name;
        if (c.check) c.check(f);
    }
}

TEST(NamedActions, TheLabelsAndNamesMatchTheSavedVocabulary) {
    // The loop below uses one index for both lists, so their lengths must agree before it starts.
    // The order has to match too, which means that a new action goes to the same place in each
    // list.
    ASSERT_EQ(kNamedActions.size(), kKeyActionNames.size());
    for (std::size_t i = 0; i < kNamedActions.size(); ++i) EXPECT_EQ(kNamedActions[i].name, kKeyActionNames[i]);
    EXPECT_EQ(named_action_label("send"), "Send text (escapes: \\r \\n \\t \\e \\xHH)");
    EXPECT_EQ(named_action_label("previous-tab"), "Previous tab");
    // The lookup is exact about upper and lower case, and an unknown name gives an empty label and
    // no error.
    EXPECT_EQ(named_action_label("Copy"), "");
}

TEST(NamedActions, WithoutATabNothingIsSentAndNothingBreaks) {
    test::AppFixture f;
    // Goes through the whole action list, so an action added later is tried here too. Each one has
    // to cope by itself with there being no active tab; the value "x" gives the sending actions
    // something they could send.
    for (const NamedAction& a : kNamedActions) run_action(f.app, a.name, "x");
    EXPECT_TRUE(f.app.tabs.empty());
}

// ---- shortcuts ---------------------------------------------------------------

ShortcutPress press(Key key, bool ctrl = false, bool shift = false, bool alt = false) {
    // Only the key and three modifiers are filled in. The taken mark is left at its default;
    // dispatch_shortcuts sets it, and the tests read it back from the input.
    ShortcutPress p;
    p.key = key;
    p.mods.ctrl = ctrl;
    p.mods.shift = shift;
    p.mods.alt = alt;
    return p;
}
ShortcutPress ctrl_shift(Key key) { return press(key, true, true); }

// One press goes through dispatch_shortcuts on a fresh fixture with the second tab active. Two
// things are checked for each case: what the shortcut did, and whether the press was marked as
// taken.
TEST(Shortcuts, EachBoundShortcutAndFunctionKey) {
    struct Case {
        const char* name;
        ShortcutPress key;
        std::function<void(ActionFixture&)> check;
    };
    // The constructor makes two connection attempts, so a count of 3 means that a reconnect
    // happened and 2 that it did not. Next and previous tab both end at tab 0, because from the
    // last of two tabs the next one wraps round to the first. The F9 case adds pending choosers to
    // recorded ones, since the worker thread may not have noted its request yet.
    const Case cases[] = {
        {"quick", ctrl_shift(Key::Q), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect); }},
        {"local", ctrl_shift(Key::T),
         [](auto& f) {
             // Stops the case here if no tab was added, since the next line reads the third one.
             ASSERT_EQ(f.app.tabs.size(), 3U);
             EXPECT_EQ(f.app.tabs[2].tab.profile.protocol, Protocol::LocalShell);
         }},
        {"new (wizard)", ctrl_shift(Key::N), [](auto& f) { EXPECT_EQ(f.seams, std::vector<std::string>{"wizard"}); }},
        {"find", ctrl_shift(Key::F), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::Find); }},
        {"save (unsaved tab)", ctrl_shift(Key::S),
         [](auto& f) {
             // The tab's profile is not among the saved sessions, so there is nothing to
             // overwrite: saving asks for a name first and proposes the tab's own.
             EXPECT_EQ(f.app.open_dialog, DialogKind::SaveSessionAs);
             EXPECT_EQ(f.app.save_as_name, "second");
         }},
        {"palette", ctrl_shift(Key::P), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::CommandPalette); }},
        {"close", ctrl_shift(Key::W),
         [](auto& f) {
             // The active second tab goes and the first stays. The size is asserted first so that
             // the name is read from a tab that is there.
             ASSERT_EQ(f.app.tabs.size(), 1U);
             EXPECT_EQ(f.app.tabs[0].tab.profile.name, "first");
         }},
        {"disconnect", ctrl_shift(Key::D), [](auto& f) { EXPECT_EQ(f.tab(1).state, TabState::Closed); }},
        {"reconnect", ctrl_shift(Key::R), [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 3U); }},
        {"previous tab", ctrl_shift(Key::Tab), [](auto& f) { EXPECT_EQ(f.app.active_tab, 0U); }},
        {"next tab", press(Key::Tab, true), [](auto& f) { EXPECT_EQ(f.app.active_tab, 0U); }},
        {"split left/right", ctrl_shift(Key::E), [](auto& f) { EXPECT_EQ(f.seams, std::vector<std::string>{"split 0"}); }},
        {"split top/bottom", ctrl_shift(Key::O), [](auto& f) { EXPECT_EQ(f.seams, std::vector<std::string>{"split 1"}); }},
        {"F1", press(Key::F1), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::KeyboardShortcuts); }},
        {"F2", press(Key::F2), [](auto& f) { EXPECT_EQ(f.seams, std::vector<std::string>{"options second"}); }},
        {"F3 with no find text", press(Key::F3), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::Find); }},
        {"F4", press(Key::F4), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect); }},
        {"F5", press(Key::F5), [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 3U); }},
        {"F6", press(Key::F6), [](auto& f) { EXPECT_EQ(f.seams, std::vector<std::string>{"next pane"}); }},
        {"F7 on a raw tab", press(Key::F7),
         [](auto& f) {
             // The fixture's tabs are not SSH sessions, so F7 explains what to do and opens no
             // browser. The press still counts as taken.
             EXPECT_EQ(visible_status(f.app),
                       "Choose an SSH session first: right-click it in the Session Manager and choose SFTP Browser…");
         }},
        {"F8", press(Key::F8),
         [](auto& f) {
             // The request is noted on the worker thread, so its title and mode can be read only
             // after the answer has come back.
             ASSERT_TRUE(test::wait_until([&] {
                 apply_file_dialog_answers(f.app);
                 return !f.dialogs.empty() && f.app.file_dialogs.pending.empty();
             }));
             EXPECT_EQ(f.dialogs[0].title, "Zmodem upload");
             EXPECT_EQ(f.dialogs[0].mode, FileDialogRequest::Mode::OpenMany);
         }},
        {"F9", press(Key::F9), [](auto& f) { EXPECT_EQ(f.app.file_dialogs.pending.size() + f.dialogs.size() > 0, true); }},
        {"F11", press(Key::F11), [](auto& f) { EXPECT_TRUE(f.app.fullscreen_toggle_requested); }},
        {"F12", press(Key::F12), [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::RunScript); }},
        {"Shift+F12, no script running", press(Key::F12, false, true),
         [](auto& f) { EXPECT_EQ(visible_status(f.app), "No script is running in this tab"); }},
        {"Ctrl+F12 without a last script", press(Key::F12, true),
         [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::RunScript); }},
        {"F10 is nothing", press(Key::F10), [](auto& f) { EXPECT_EQ(f.app.open_dialog, std::nullopt); }},
        {"Alt+F5 is nothing", press(Key::F5, false, false, true),
         [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 2U); }},
        {"Ctrl+Shift+Q with Alt is nothing", press(Key::Q, true, true, true),
         [](auto& f) { EXPECT_EQ(f.app.open_dialog, std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFixture f;
        f.app.active_tab = 1;
        // Gives the local shell case a fixed shell, so that it does not depend on the settings or
        // the account the tests run under.
        f.app.settings.default_session.shell = "/bin/sh";
        ShortcutInput input;
        input.presses = {c.key};
        dispatch_shortcuts(f.app, input);
        c.check(f);
        // The case's name decides what is expected: with "nothing" in it the press must be left
        // alone, without it the press must be taken. Renaming a case can therefore change what it
        // tests.
        const bool nothing = std::string_view(c.name).find("nothing") != std::string_view::npos;
        EXPECT_EQ(input.presses[0].taken, !nothing) << c.name;
        // Only the local shell case ends with three tabs. Its session is ended here, while the
        // whole fixture is still alive.
        if (f.app.tabs.size() == 3) disconnect_tab(f.app.tabs[2].tab);
    }
}

// The same press can belong to the shortcuts, to a widget or to the host. Each case sets up one
// such owner and checks both the taken mark and that an untaken press had no effect.
TEST(Shortcuts, WhoGetsTheKeysWhenSomethingElseHasThem) {
    struct Case {
        const char* name;
        // Receives the input as well as the application, because keyboard focus and key capture
        // are told to the dispatcher through the input. It may be empty when the plain fixture is
        // what the case needs.
        std::function<void(ActionFixture&, ShortcutInput&)> setup;
        ShortcutPress key;
        // False means that the press stays in the input for whoever comes after the shortcuts: the
        // text field, the dialog or the terminal.
        bool taken;
        std::function<void(ActionFixture&)> check;
    };
    // Many cases come in pairs that differ in one condition, such as F9 and F11 under the same
    // dialog, so a failure points at the rule that broke. In the mapping case the one flag set to
    // true stands for Shift; the press is then left untaken and Find does not open.
    const Case cases[] = {
        // A text field with the focus keeps Ctrl+Shift+C and V for itself...
        {"copy in a text field", [](auto&, auto& in) { in.no_widget_focused = false; }, ctrl_shift(Key::C), false,
         [](auto& f) { EXPECT_EQ(visible_status(f.app), ""); }},
        {"paste in a text field", [](auto&, auto& in) { in.no_widget_focused = false; }, ctrl_shift(Key::V), false,
         [](auto& f) { EXPECT_EQ(f.sent(1), ""); }},
        // ...but the Ctrl+Shift commands and function keys still work.
        {"quick connect from a text field", [](auto&, auto& in) { in.no_widget_focused = false; },
         ctrl_shift(Key::Q), true, [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect); }},
        {"copy with the terminal focused", {}, ctrl_shift(Key::C), true,
         [](auto& f) { EXPECT_EQ(visible_status(f.app), "Nothing is selected. Drag over the text first"); }},
        {"paste with the terminal focused", {}, ctrl_shift(Key::V), true,
         [](auto& f) { EXPECT_EQ(f.sent(1), "clip"); }},
        // A dialog (not Find) blocks the function keys but F11 ...
        {"F9 under Save As", [](auto& f, auto&) { f.app.open_dialog = DialogKind::SaveSessionAs; }, press(Key::F9),
         false, [](auto& f) { EXPECT_TRUE(f.dialogs.empty() && f.app.file_dialogs.pending.empty()); }},
        {"F11 under Save As", [](auto& f, auto&) { f.app.open_dialog = DialogKind::SaveSessionAs; }, press(Key::F11),
         true, [](auto& f) { EXPECT_TRUE(f.app.fullscreen_toggle_requested); }},
        // ... and not the Ctrl+Shift shortcuts.
        {"Ctrl+Shift+W under Save As", [](auto& f, auto&) { f.app.open_dialog = DialogKind::SaveSessionAs; },
         ctrl_shift(Key::W), true, [](auto& f) { EXPECT_EQ(f.app.tabs.size(), 1U); }},
        {"copy under a dialog", [](auto& f, auto&) { f.app.open_dialog = DialogKind::SaveSessionAs; },
         ctrl_shift(Key::C), false, [](auto& f) { EXPECT_EQ(visible_status(f.app), ""); }},
        {"F3 with the Find window open",
         [](auto& f, auto&) {
             // Find is the one dialog that lets function keys through. The text "zz" is not on the
             // screen, so the message shows that a search really ran.
             f.app.open_dialog = DialogKind::Find;
             f.app.find_text = "zz";
         },
         press(Key::F3), true, [](auto& f) { EXPECT_EQ(visible_status(f.app), "No matching text found"); }},
        {"F5 under a pending confirmation",
         [](auto& f, auto&) { set_confirmation(f.app, ConfirmDialog{ConfirmDialog::RestoreDefaults{}}); },
         press(Key::F5), false, [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 2U); }},
        {"F5 while a script asks", [](auto& f, auto&) { f.app.script_host.script_dialogs = 1; }, press(Key::F5), false,
         [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 2U); }},
        // The session sends its function keys to the host, except F11.
        {"F5 with fn keys remote", [](auto& f, auto&) { f.tab(1).profile.fn_keys_remote = true; }, press(Key::F5),
         false, [](auto& f) { EXPECT_EQ(f.connector.attempts->size(), 2U); }},
        {"F11 with fn keys remote", [](auto& f, auto&) { f.tab(1).profile.fn_keys_remote = true; }, press(Key::F11),
         true, [](auto& f) { EXPECT_TRUE(f.app.fullscreen_toggle_requested); }},
        // A session mapping on Shift+F3 wins over Find Previous.
        {"Shift+F3 mapped",
         [](auto& f, auto&) { f.tab(1).key_mappings = {KeyMapping{"send", "x", false, true, false, Key::F3}}; },
         press(Key::F3, false, true), false, [](auto& f) { EXPECT_EQ(f.app.open_dialog, std::nullopt); }},
        {"Shift+F3 not mapped", {}, press(Key::F3, false, true), true,
         [](auto& f) { EXPECT_EQ(f.app.open_dialog, DialogKind::Find); }},
        // On a remote desktop only F11 is taken.
        {"Ctrl+Shift+W on a remote desktop",
         [](auto& f, auto&) { f.tab(1).remote_desktop = std::make_unique<FakeDesktop>(); }, ctrl_shift(Key::W), false,
         [](auto& f) { EXPECT_EQ(f.app.tabs.size(), 2U); }},
        {"F11 on a remote desktop",
         [](auto& f, auto&) { f.tab(1).remote_desktop = std::make_unique<FakeDesktop>(); }, press(Key::F11), true,
         [](auto& f) { EXPECT_TRUE(f.app.fullscreen_toggle_requested); }},
        // While a key-capture field records, nothing but dropped files.
        {"key capture",
         [](auto& f, auto& in) {
             // An open dialog alone would not stop Ctrl+Shift+W, as the Save As case shows; it is
             // the capture flag that keeps the tab open, so that the combination can be recorded.
             f.app.open_dialog = DialogKind::SessionOptions;
             in.key_capture_active = true;
         },
         ctrl_shift(Key::W), false, [](auto& f) { EXPECT_EQ(f.app.tabs.size(), 2U); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFixture f;
        f.app.active_tab = 1;
        f.clipboard->text = "clip";
        ShortcutInput input;
        input.presses = {c.key};
        // Runs after the common state is in place, so a case can override it, and before the
        // dispatch that has to see it.
        if (c.setup) c.setup(f, input);
        dispatch_shortcuts(f.app, input);
        EXPECT_EQ(input.presses[0].taken, c.taken) << c.name;
        c.check(f);
    }
}

// Presses that arrive together are not simply worked off in order. Shortcuts are tried in a fixed
// order of their own, and what is not used keeps its place in the list.
TEST(Shortcuts, OneBoundShortcutAFrameAndLaterKeysStayInOrder) {
    ActionFixture f;
    f.app.active_tab = 1;
    ShortcutInput input;
    // Ctrl+Tab first, then Ctrl+Shift+Q: Quick Connect is tested first and
    // Ctrl+Tab only when nothing else matched.
    input.presses = {press(Key::Tab, true), ctrl_shift(Key::Q), press(Key::A), press(Key::F4), press(Key::F5)};
    dispatch_shortcuts(f.app, input);
    // Ctrl+Shift+Q and F4 both open Quick Connect, so the dialog does not show which of them ran;
    // the taken marks below do. The active tab is still 1, which shows that Ctrl+Tab had no
    // effect.
    EXPECT_EQ(f.app.open_dialog, DialogKind::QuickConnect);
    EXPECT_EQ(f.app.active_tab, 1U);
    // In the order of the presses: Ctrl+Tab lost to the bound shortcut, Ctrl+Shift+Q ran, the
    // plain A is no shortcut, F4 ran, and F5 came second among the function keys.
    const std::vector<bool> taken = {false, true, false, true, false};
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(input.presses[i].taken, taken[i]) << i;
    // F4 ran (one function key a frame); F5 waits for the host.
    EXPECT_EQ(f.connector.attempts->size(), 2U);
}

TEST(Shortcuts, DroppedFilesArePastedAsQuotedPaths) {
    // Every path is followed by a space, the last one too, so the user can go on typing the next
    // argument at once. Quotes appear only where a name needs them.
    EXPECT_EQ(dropped_paths_text({"/tmp/a.txt", "/x/y"}), "/tmp/a.txt /x/y ");
    EXPECT_EQ(dropped_paths_text({"/tmp/my file"}), "'/tmp/my file' ");
    // A single quote cannot stand inside single quotes. The text closes the quotes after it, adds
    // an escaped quote and opens them again for the s.
    EXPECT_EQ(dropped_paths_text({"/tmp/it's"}), "'/tmp/it'\\''s' ");

    // What bash makes of the pasted text is each name as it is: nothing in it
    // runs, expands or escapes.
    char folder[] = "/tmp/kv-dropped-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the folder is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    // Two of the names below contain a command that would create this file, so its absence
    // afterwards proves that the shell ran neither of them.
    const std::filesystem::path ran = std::filesystem::path(folder) / "ran";
    const std::vector<std::string> names = {
        "/tmp/$(touch " + ran.string() + ").txt", "/tmp/`touch " + ran.string() + "`", "/tmp/say \"hi\"", "/tmp/it's", "/tmp/a\\b",
        "/tmp/$HOME ~ * ?", "/tmp/é\tx", "/tmp/new\nline", "/tmp/!event"};
    // printf repeats its format for every argument and ends each with a zero byte. No file name
    // can contain that byte, so even the name with a line break comes back as one clearly bounded
    // entry.
    std::string script = "printf '%s\\0' ";
    for (const std::string& name : names) script += dropped_paths_text({name});
    auto run = run_program({"bash", "-c", script});
    ASSERT_TRUE(run) << run.error();
    std::string expected;
    // Adds the zero as a single character. As a string literal it would count as empty, and
    // nothing would be added.
    for (const std::string& name : names) expected += name + '\0';
    EXPECT_EQ(run->out, expected) << run->err;
    EXPECT_FALSE(std::filesystem::exists(ran));
    std::filesystem::remove_all(folder);

    struct Case {
        const char* name;
        bool browser_takes;
        bool remote_desktop;
        std::string pasted;
    };
    // A drop has one receiver. If the file browser takes it, or the active tab shows a remote
    // desktop, nothing is written to the tab's connection.
    const Case cases[] = {
        {"to the terminal", false, false, "/tmp/a.txt '/tmp/b c' "},
        {"to a file browser", true, false, ""},
        {"on a remote desktop", false, true, ""},
    };
    for (const Case& c : cases) {
        ActionFixture f;
        f.app.active_tab = 1;
        f.app.env.services.file_browser_takes_drop = [&c](AppState&, const std::vector<std::string>&,
                                                          std::optional<std::pair<float, float>>) {
            return c.browser_takes;
        };
        if (c.remote_desktop) f.tab(1).remote_desktop = std::make_unique<FakeDesktop>();
        ShortcutInput input;
        // One plain name and one with a space, so the expected text shows both the quoting and the
        // joining of several paths.
        input.dropped_paths = {"/tmp/a.txt", "/tmp/b c"};
        dispatch_shortcuts(f.app, input);
        EXPECT_EQ(f.sent(1), c.pasted) << c.name;
    }
}

}  // namespace
}  // namespace kv
