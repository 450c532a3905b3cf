// The application object: status message, toast and Activity log on a fake
// clock; tabs and their ids; session events; the exit slot; the screenshot
// scene.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <fstream>

#include "app/app_start.hpp"
#include "app/session_events.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "core/secret.hpp"
#include "store/password_store.hpp"
#include "transport/support.hpp"
#include "app/tab_commands.hpp"
#include "emulator/screen.hpp"
#include "transfer/zmodem.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::FakeDesktop;

// On the fake clock "first" is set at 0 s and "second" at 4 s. A message lasts 6 s, so at 9 s the
// second still shows although the first's time is over, and at exactly 10 s it is gone.
TEST(Status, MessagesLastTheirTimeAndTheLatestWins) {
    AppFixture f;
    AppState& app = f.app;
    EXPECT_EQ(visible_status(app), "");
    set_status(app, "first");
    f.clock.advance(4s);
    set_status(app, "second");
    f.clock.advance(5s);
    EXPECT_EQ(visible_status(app), "second");  // 6 s from its own call
    f.clock.advance(1s);
    EXPECT_EQ(visible_status(app), "");

    show_copy_toast(app, "Copied 3 characters");
    // A toast lasts 5 s, so one millisecond is left here, and take_visible_toast reports that
    // remainder along with the text.
    f.clock.advance(4999ms);
    auto toast = take_visible_toast(app);
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->text, "Copied 3 characters");
    EXPECT_EQ(toast->left, 1ms);
    f.clock.advance(1ms);
    EXPECT_FALSE(take_visible_toast(app));
    EXPECT_FALSE(app.toast_text);  // cleared without being drawn
    // The toast's text was also set as the status message, which lasts a second longer: at 5 s the
    // toast is gone and the message still shows, and at 6 s both are over.
    EXPECT_EQ(visible_status(app), "Copied 3 characters");
    f.clock.advance(1s);
    EXPECT_EQ(visible_status(app), "");
}

TEST(Status, ActivityLogKeepsTheLast2000AndErrorsOpenThePanel) {
    ActivityLog log;
    log_activity(log, false, "quiet");
    EXPECT_FALSE(log.activity_show);
    for (int i = 2; i <= 2001; ++i) log_activity(log, false, "line " + std::to_string(i));
    ASSERT_EQ(log.activity_lines.size(), 2000U);
    EXPECT_EQ(log.activity_lines.front().text, "line 2");
    EXPECT_EQ(log.activity_lines.back().text, "line 2001");
    EXPECT_FALSE(log.activity_show);
    log_activity(log, true, "boom");
    EXPECT_TRUE(log.activity_show);
    EXPECT_EQ(log.activity_lines.front().text, "line 3");
    // The panel's text is a joined copy of the entries and changes only when it is rebuilt here.
    // Line breaks stand between entries, with none after the last.
    refresh_activity_text(log);
    EXPECT_TRUE(log.activity_text.starts_with("line 3\nline 4\n"));
    EXPECT_TRUE(log.activity_text.ends_with("line 2001\nboom"));
    EXPECT_FALSE(log.activity_scroll);

    // Both requests arrive in one call and both must be carried out: clearing the entries does not
    // keep the panel open, and closing it does not keep the entries.
    apply_activity_requests(log, {.close = true, .clear = true});
    EXPECT_TRUE(log.activity_lines.empty());
    EXPECT_FALSE(log.activity_show);
    refresh_activity_text(log);
    EXPECT_EQ(log.activity_text, "");
}

TEST(Tabs, IdsGrowAndClosingKeepsTheActiveTab) {
    AppFixture f;
    for (const char* name : {"a", "b", "c", "d"}) f.open_tab(name);
    EXPECT_EQ(f.app.tabs[0].id, 1U);
    EXPECT_EQ(f.app.tabs[3].id, 4U);
    // Closing tab 0 moves c from place 2 to place 1, so active_tab has to go down by one to stay
    // on the same session. Left at 2, it would point at d.
    f.app.active_tab = 2;  // c
    close_tab(f.app, 0);
    EXPECT_EQ(f.app.tabs[f.app.active_tab].tab.profile.name, "c");
    close_tab(f.app, f.app.active_tab);  // the active one: the tab that moves into its place
    EXPECT_EQ(f.app.tabs[f.app.active_tab].tab.profile.name, "d");
    f.open_tab("e");
    EXPECT_EQ(f.app.tabs.back().id, 5U);  // ids are never reused
}

// Keeps every write in a list besides the current text, because the test has to count the writes:
// the final text alone would look the same if all three had reached the clipboard.
class FakeClipboard : public SystemClipboard {
public:
    std::vector<std::string> sets;
    std::expected<void, ClipboardFailure> set_text(const std::string& text) override {
        sets.push_back(text);
        held = text;
        return {};
    }
    std::expected<std::string, ClipboardFailure> get_text() override { return held; }
    std::string held;
};

TEST(SessionEvents, OnlyTheLastClipboardWriteCountsAndClosedTabsGo) {
    AppFixture f;
    // Shared between the environment and the test, so the test can still read the list after the
    // application has used the clipboard.
    auto clipboard = std::make_shared<FakeClipboard>();
    f.app.env.clipboard = clipboard;
    for (const char* name : {"a", "b", "c", "d"}) f.open_tab(name);
    f.app.active_tab = 1;  // b

    // Tab a stands in front of the two tabs that close below, so it keeps its place and its queues
    // can be looked at afterwards.
    TerminalTab& a = f.app.tabs[0].tab;
    a.clipboard_writes = {"one", "two", "three"};
    a.notices = {"first notice", "second notice"};
    // Two neighbours close in the same pass. A loop that steps on after removing c would skip d,
    // which has moved into its place; the expected count of two tabs catches that.
    f.app.tabs[2].tab.close_requested = true;
    f.app.tabs[3].tab.close_requested = true;
    int repaints = 0;
    // Gives the active tab an event in the same pass, so closing tabs, clipboard writes and a
    // failed connection are all handled in one call.
    f.sender_of(1).send(ConnectionEvent::Failed{"no route"});
    handle_session_events(f.app, [&] { ++repaints; });

    EXPECT_EQ(clipboard->sets, (std::vector<std::string>{"three"}));
    EXPECT_EQ(f.app.toast_text, "The remote program copied 5 characters");
    EXPECT_EQ(visible_status(f.app), "The remote program copied 5 characters");  // the toast replaces the notices
    // Several things changed, yet the callback runs once for the whole call and not once per
    // change.
    EXPECT_EQ(repaints, 1);
    ASSERT_EQ(f.app.tabs.size(), 2U);
    EXPECT_EQ(f.app.tabs[f.app.active_tab].tab.profile.name, "b");
    // The queues are emptied as they are handled; otherwise the next frame would report the same
    // notices and copy the same text again.
    EXPECT_TRUE(a.notices.empty());
    EXPECT_TRUE(a.clipboard_writes.empty());

    // Without a toast the last notice stays as the status message.
    f.clock.advance(10s);
    // The clock has passed the end of both the toast and the earlier message. Of two notices in
    // one frame the later one stays, and the next call also shows that the repaint callback may be
    // empty.
    f.app.tabs[0].tab.notices = {"x", "y"};
    handle_session_events(f.app, {});
    EXPECT_EQ(visible_status(f.app), "y");
}

// The host runs rz: the frame asks for the files to send (the active tab, or
// a background tab once it is shown), and the tab's status says that the
// chooser waits while it is open (another window can hide it); the chosen
// files are sent, and a cancelled dialog tells the host to stop waiting and
// gives the tab its status back.
TEST(SessionEvents, AHostWaitingForZmodemFilesGetsThemOrItsCancel) {
    const std::string zrinit = [] {
        const Bytes header = zmodem::hex_header(zmodem::ZRINIT, 0x23u << 24);
        // Ordinary text goes in front of the header, so the request has to be recognized in the
        // middle of normal terminal output and not only at the start of the data.
        return "rz waiting to receive." + std::string(header.begin(), header.end());
    }();
    test::TempDir files;
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before an upload can read it.
    std::ofstream(files.path / "up.txt") << "payload";
    struct Case {
        const char* what;
        bool chosen;
    };
    for (const Case c : {Case{"files chosen", true}, Case{"dialog cancelled", false}}) {
        SCOPED_TRACE(c.what);
        AppFixture f;
        std::vector<FileDialogRequest> asked;
        // Written by the test and read by the dialog's worker thread, hence atomic.
        std::atomic<bool> answered{false};
        f.app.env.file_dialog = [&](const FileDialogRequest& r) -> std::expected<FileDialogAnswer, std::string> {
            asked.push_back(r);
            (void)test::wait_until([&] { return answered.load(); });  // the user takes a while
            if (!c.chosen) return FileDialogAnswer{};
            return FileDialogAnswer{{(files.path / "up.txt").string()}};
        };
        std::vector<test::FakeLink> links;
        for (const char* name : {"shell", "other"}) {
            f.open_tab(name);
            auto [handle, link] = test::fake_connection();
            f.sender_of(f.connector.attempts->size() - 1).send(ConnectionEvent::Connected{std::move(handle)});
            links.push_back(std::move(link));
        }
        // The spaces around the folder are deliberate: the chooser must start in the trimmed path,
        // which the start_folder check below compares.
        f.app.tabs[0].tab.profile.upload_dir = " " + files.path.string() + " ";
        f.app.active_tab = 1;
        // Lets both tabs take their connections first, so the data that follows arrives on a
        // connected tab.
        handle_session_events(f.app, {});
        f.sender_of(0).send(ConnectionEvent::Data{Bytes(zrinit.begin(), zrinit.end())});

        // A background tab: its request waits until it is shown.
        handle_session_events(f.app, {});
        EXPECT_TRUE(f.app.file_dialogs.pending.empty());
        // The request stays marked on the tab while it is in the background. Opening the chooser
        // clears the mark, and that keeps later frames from opening a second one.
        EXPECT_TRUE(f.app.tabs[0].tab.zmodem_upload_requested);
        f.app.active_tab = 0;
        handle_session_events(f.app, {});
        ASSERT_EQ(f.app.file_dialogs.pending.size(), 1u);
        EXPECT_FALSE(f.app.tabs[0].tab.zmodem_upload_requested);
        const std::string before = "Connected";
        EXPECT_EQ(f.app.tabs[0].tab.status_text,
                  "The host waits for files: choose them in the file chooser (it may be behind this window)");
        EXPECT_EQ(f.app.tabs[1].tab.status_text, before);
        // Another frame and a collection without an answer must change neither the message nor the
        // number of choosers; asked is checked to hold exactly one request later.
        handle_session_events(f.app, {});
        apply_file_dialog_answers(f.app);
        EXPECT_EQ(f.app.tabs[0].tab.status_text,
                  "The host waits for files: choose them in the file chooser (it may be behind this window)");
        // Lets the worker return from the chooser. Until now it was held in its wait, which made
        // the state with the chooser open last long enough to be checked.
        answered = true;
        ASSERT_TRUE(test::wait_until([&] {
            apply_file_dialog_answers(f.app);
            return f.app.file_dialogs.pending.empty();
        }));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "The remote system is ready to receive files (Zmodem)");
        EXPECT_EQ(asked[0].mode, FileDialogRequest::Mode::OpenMany);
        EXPECT_EQ(asked[0].start_folder, files.path);
        const std::string sent = links[0].take();
        if (c.chosen) {
            // The upload started: the host is asked to drop unescaped
            // controls, and once it agrees, the file's offer goes to it.
            EXPECT_NE(f.app.tabs[0].tab.transfer, nullptr);
            const Bytes zsinit = zmodem::binary_header(zmodem::ZSINIT, 0x40u << 24, true, true);
            // Position 0 means that this header is the first thing written to the host since the
            // connection was made.
            EXPECT_EQ(sent.find(std::string(zsinit.begin(), zsinit.end())), 0u) << sent;
            const Bytes zack = zmodem::hex_header(zmodem::ZACK, 0);
            // Plays the host's agreement. The sender goes on only when it is answered, so the
            // file's offer is looked for after this reply has been handled.
            f.sender_of(0).send(ConnectionEvent::Data{zack});
            handle_session_events(f.app, {});
            const std::string offer = links[0].take();
            const Bytes zfile = zmodem::binary_header(zmodem::ZFILE, 1u << 24, true, true);
            EXPECT_EQ(offer.find(std::string(zfile.begin(), zfile.end())), 0u) << offer;
            EXPECT_NE(offer.find("up.txt"), std::string::npos);
            EXPECT_TRUE(f.app.tabs[0].tab.status_text.starts_with("Zmodem")) << f.app.tabs[0].tab.status_text;
        } else {
            EXPECT_EQ(f.app.tabs[0].tab.transfer, nullptr);
            // Cancelling sends eight CAN bytes and then eight backspaces, 16 bytes in all and
            // nothing else, so the waiting program on the host gives up.
            EXPECT_EQ(sent, std::string(8, '\x18') + std::string(8, '\x08'));
            EXPECT_EQ(f.app.tabs[0].tab.status_text, before);
        }
        EXPECT_EQ(links[1].take(), "");
    }
}

// Rows and columns from a profile (or a script, a sync, a host) are held to
// what a screen keeps; the Activity log says so once.
TEST(SessionEvents, ATerminalSizePastTheLimitIsCutAndNoted) {
    AppFixture f;
    SessionProfile profile = test::raw_profile();
    profile.name = "huge";
    // Both sizes are above the limit and differ from each other, so the message below also shows
    // that columns and rows are not mixed up: 1200 columns, 1500 rows.
    auto tab = open_session_tab(profile, SessionLogin{}, 1200, 1500, f.app.env.tabs);
    ASSERT_TRUE(tab);
    add_tab(f.app, std::move(*tab));
    const TerminalTab& t = f.app.tabs[0].tab;
    const Grid& grid = active_grid(t.screen);
    EXPECT_EQ(grid.col_count, kMaxScreenColumns);
    EXPECT_EQ(grid.row_count, kMaxScreenRows);
    // The size asked of the host is cut as well. If only the screen were cut, the host would lay
    // out its output for lines and columns that do not exist.
    EXPECT_EQ(t.connect_request.columns, kMaxScreenColumns);
    EXPECT_EQ(t.connect_request.rows, kMaxScreenRows);
    handle_session_events(f.app, {});
    ASSERT_EQ(f.app.activity().activity_lines.size(), 1u);
    EXPECT_EQ(f.app.activity().activity_lines[0].text,
              "huge: a terminal of 1200 columns and 1500 rows was asked for; it has 1000 columns and 1000 rows, "
              "since a terminal keeps at most 1000 of each.");
    // A second frame must not add the note again.
    handle_session_events(f.app, {});
    EXPECT_EQ(f.app.activity().activity_lines.size(), 1u);
    // The screen itself takes no more, whoever asks.
    EmulatorScreen screen = new_screen(65535, 65535, 100);
    EXPECT_EQ(active_grid(screen).row_count, kMaxScreenRows);
    EXPECT_EQ(active_grid(screen).col_count, kMaxScreenColumns);
    set_screen_size(screen, 24, 80);
    // Resizing is a different way in than creating a screen, so the limit is tried again from an
    // ordinary size.
    set_screen_size(screen, 5000, 3000);
    EXPECT_EQ(active_grid(screen).row_count, kMaxScreenRows);
    EXPECT_EQ(active_grid(screen).col_count, kMaxScreenColumns);
    // The lower bound is one row and one column; a grid without cells would leave the cursor no
    // place to stand.
    set_screen_size(screen, 0, 0);
    EXPECT_EQ(active_grid(screen).row_count, 1);
    EXPECT_EQ(active_grid(screen).col_count, 1);
    // No expectation follows: the step passes if wrapping and line feeds on a single cell come to
    // an end without a crash.
    feed_bytes(screen, "text on the smallest screen\r\n");
}

TEST(SessionEvents, RememberedRemoteLoginsBecomeCredentials) {
    auto keeper = std::make_shared<MemorySecretKeeper>();
    // The keeper is set for the whole process, not for this fixture, so the test takes it out
    // again at its end.
    set_password_keeper(keeper);
    AppFixture f;
    SessionProfile office;
    office.id = 7;
    office.name = " Office ";
    office.protocol = Protocol::Rdp;
    f.app.settings.sessions.push_back(office);
    // Takes the name that the first remembered login would get, but for another user, so that
    // login has to find a different one.
    f.app.settings.credentials.push_back(Credential{"RDP Office", "someone-else", "", 0});
    f.open_tab();
    auto remember = [&](SessionProfile profile, DesktopLogin login) {
        // Puts the given profile back each time, so a credential name from an earlier call is not
        // carried over in the tab. The second login of ann is therefore matched through the stored
        // credentials.
        f.app.tabs[0].tab.profile = profile;
        auto desktop = std::make_unique<FakeDesktop>();
        desktop->remember = login;
        f.app.tabs[0].tab.remote_desktop = std::move(desktop);
        handle_session_events(f.app, {});
        // The store answers in a later frame; the status line says it waits.
        EXPECT_EQ(visible_status(f.app), kWaitingForPasswordStore);
        // Only after this have the store's answers been applied; the profile is read after it,
        // since the credential name is entered when the store has accepted the password.
        test::settle_password_jobs(f.app);
        return f.app.tabs[0].tab.profile;
    };

    // The name is taken by another user: the next number.
    SessionProfile tab = remember(office, {"ann", "pw1", "CORP"});
    // The spaces around " Office " are dropped, which gives "RDP Office". That belongs to
    // someone-else, so ann gets the name with (2).
    EXPECT_EQ(tab.rdp_credential, "RDP Office (2)");
    EXPECT_EQ(tab.rdp_domain, "CORP");
    // The profile has an id, so its saved session is updated along with the tab and will use the
    // credential next time.
    EXPECT_EQ(f.app.settings.sessions.back().rdp_credential, "RDP Office (2)");
    EXPECT_EQ(keeper->entries.at("Kelvaran/RDP Office (2)"), "pw1");
    EXPECT_EQ(visible_status(f.app), "Password remembered as credential \"RDP Office (2)\" (Tools > Credentials)");
    EXPECT_FALSE(f.saved->empty());
    // The same user again: the same credential, its password replaced.
    remember(office, {"ann", "pw2", ""});
    EXPECT_EQ(keeper->entries.at("Kelvaran/RDP Office (2)"), "pw2");
    // Still the seeded credential and the one with (2): a repeated login replaces the password and
    // adds no third entry.
    EXPECT_EQ(f.app.settings.credentials.size(), 2U);

    // A Quick Connect tab (id 0) keeps it to itself.
    SessionProfile quick;
    quick.protocol = Protocol::Vnc;
    // Without a session name the host name goes into the credential's name, giving "VNC
    // desk.example".
    quick.hostname = "desk.example";
    tab = remember(quick, {"", "vnc-pw", ""});
    EXPECT_EQ(tab.rdp_credential, "VNC desk.example");
    EXPECT_EQ(visible_status(f.app),
              "Password remembered as credential \"VNC desk.example\"; save the session to keep using it");

    // A password store that refuses leaves everything as it was.
    keeper->fail_with = "no keyring";
    // Counted after the earlier logins, so the comparison shows that the refused password left no
    // credential behind.
    const auto credentials = f.app.settings.credentials.size();
    remember(office, {"bob", "pw", ""});
    EXPECT_EQ(visible_status(f.app), "The password was not remembered: no keyring");
    EXPECT_EQ(f.app.settings.credentials.size(), credentials);
    set_password_keeper(nullptr);
}

TEST(ExitSlot, StampsSyncsWhenAskedThenSaves) {
    struct Case {
        bool enabled, requested, expect_requested;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        AppFixture f;
        std::vector<std::string> calls;
        f.app.settings.sync.enabled = c.enabled;
        f.app.sync_requested = c.requested;
        // Stands in for the sync service and is called on every exit. Its flag says whether a full
        // sync is wanted, which takes both the setting and a request: with sync switched off, a
        // request alone still gives "stamp".
        f.app.env.services.sync.on_exit = [&](AppState& app, bool requested) {
            calls.push_back(requested ? "sync" : "stamp");
            // Leaves a mark in the settings. Finding 77 in the saved copy proves that the save
            // came after this call, so changes made by a sync are not lost.
            app.settings.next_id = 77;
        };
        app_exit(f.app);
        EXPECT_EQ(calls, (std::vector<std::string>{c.expect_requested ? "sync" : "stamp"}));
        ASSERT_EQ(f.saved->size(), 1U);
        EXPECT_EQ(f.saved->back().next_id, 77U);  // saved after the sync
    }
}

TEST(StartScene, ScreenshotArgumentsChooseTheScene) {
    struct Case {
        std::vector<std::string> args;
        bool quick_at_startup;
        // This is the id of the demo tab's profile, not of the tab: the tab itself gets id 1 in
        // every screenshot case.
        std::uint64_t demo_id;  // 0: no screenshot run, no demo tab
        std::optional<DialogKind> dialog;
    };
    // A screenshot argument decides about the dialog by itself: --screenshot opens Quick Connect
    // although the setting is off, and --screenshot-plain opens nothing although it is on. Without
    // such an argument the setting decides. The name "My-BbS.png" picks the BBS demo, so the file
    // name is searched without regard to upper and lower case.
    const Case cases[] = {
        {{"kelvaran", "--screenshot", "out.png"}, false, 1, DialogKind::QuickConnect},
        {{"kelvaran", "--screenshot-plain", "out.png"}, true, 1, std::nullopt},
        {{"kelvaran", "--screenshot", "shots/My-BbS.png"}, false, 42, std::nullopt},
        {{"kelvaran", "--screenshot-options", "o.png"}, false, 1, DialogKind::SessionOptions},
        {{"kelvaran", "--screenshot-sftp", "o.png"}, false, 1, std::nullopt},
        {{"kelvaran", "--screenshot-keygen", "o.png"}, false, 1, std::nullopt},
        {{"kelvaran", "--screenshot-keys", "o.png"}, false, 1, DialogKind::SessionOptions},
        {{"kelvaran", "--screenshot", "o.png", "--screenshot-bbsdir"}, false, 1, std::nullopt},
        {{"kelvaran"}, true, 0, DialogKind::QuickConnect},
        {{"kelvaran"}, false, 0, std::nullopt},
    };
    // The BBS directory scene reads the directory from the configuration folder.
    test::TempFolder config;
    test::EnvGuard env;
    env.set("KELVARAN_CONFIG", config.path().string());
    for (const Case& c : cases) {
        AppFixture f;
        LoadedSettings loaded{default_settings(), std::nullopt};
        loaded.settings.quick_at_startup = c.quick_at_startup;
        StartOptions start;
        start.args = c.args;
        // In each screenshot case the image path is the third argument, right after the option.
        if (c.demo_id) start.screenshot = c.args[2];
        // The fake connector never connects: the scene waits at most 5 s on
        // the real clock, so connect it at once from another attempt list.
        f.app.env.tabs.start_connect = [](ConnectRequest, EventSender events) {
            auto [handle, link] = test::fake_connection();
            events.send(ConnectionEvent::Connected{std::move(handle)});
        };
        // Builds a second application object from the fixture's environment; the checks below look
        // at this one and not at f.app.
        AppState app = build_app_state(std::move(loaded), start, f.app.env);
        EXPECT_EQ(app.open_dialog, c.dialog) << c.args.back();
        const bool bbsdir = c.args.back() == "--screenshot-bbsdir";
        EXPECT_EQ(app.bbs_directory.visible, bbsdir) << c.args.back();
        if (bbsdir) {
            EXPECT_EQ(app.bbs_directory.selected, std::string(kBuiltinEntryId));
        }
        // The keys scene shows the key generator on top of the session options, so two arguments
        // lead to it, and only the keys scene opens the options at their second page.
        const bool keys = std::ranges::count(c.args, "--screenshot-keys") == 1;
        EXPECT_EQ(app.key_gen.has_value(), keys || std::ranges::count(c.args, "--screenshot-keygen") == 1)
            << c.args.back();
        if (app.open_dialog == DialogKind::SessionOptions) {
            EXPECT_EQ(app.session_options.page, keys ? 1U : 0U) << c.args.back();
        }
        if (c.demo_id) {
            ASSERT_EQ(app.tabs.size(), 1U) << c.args.back();
            EXPECT_EQ(app.tabs[0].id, 1U);
            EXPECT_EQ(app.tabs[0].tab.profile.id, c.demo_id);
            EXPECT_EQ(app.tabs[0].tab.profile.protocol, Protocol::LocalShell);
            EXPECT_EQ(app.tabs[0].tab.profile.name, c.demo_id == 42 ? "BBS" : "Local Shell");
        } else {
            EXPECT_TRUE(app.tabs.empty());
        }
    }
}

// The notice about unreadable settings stays for 30 s where an ordinary status message has 6 s.
// The check at 29 s and again at 30 s marks the exact end.
TEST(StartScene, SettingsMessageShowsForThirtySeconds) {
    AppFixture f;
    LoadedSettings loaded{default_settings(), std::string("Some sessions could not be read.")};
    loaded.settings.last_profile = 2;
    AppState app = build_app_state(std::move(loaded), StartOptions{}, f.app.env);
    // The profile used last is selected when the program starts, so the user finds it marked in
    // the session list.
    EXPECT_EQ(app.selected_sessions, (std::vector<std::uint64_t>{2}));
    f.clock.advance(29s);
    EXPECT_EQ(visible_status(app), "Some sessions could not be read.");
    f.clock.advance(1s);
    EXPECT_EQ(visible_status(app), "");
}

}  // namespace
}  // namespace kv
