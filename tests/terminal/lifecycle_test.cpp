/*
 * Follows a terminal tab through opening, connecting, losing the connection, reconnecting, logging
 * and resetting, then does the same for a remote desktop tab. TabFixture opens the tab with a fake
 * connector and a fake clock, so no network is used and no test waits in real time. Events go into
 * the tab's channel and take effect when the tab is polled; timed steps need the clock moved
 * forward and then a poll. Each connection attempt is recorded in connector.attempts, so its size
 * tells whether a reconnect has started.
 */
#include <gtest/gtest.h>

#include <utility>

#include "support.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(TabOpen, ScreenSizeScrollbackAndCharsetComeFromTheProfile) {
    SessionProfile p = raw_profile();
    p.scrollback = 5'000'000;
    p.line_wrap = false;
    // A size of 0 by 0 is raised to the smallest screen of 2 rows and 10 columns, while the
    // connect request below keeps the 0 it was given. The scrollback of 5,000,000 is cut to
    // 1,000,000 in the same way.
    TabFixture f(p, 0, 0);
    EXPECT_EQ(f.t().screen.primary_grid.row_count, 2);
    EXPECT_EQ(f.t().screen.primary_grid.col_count, 10);
    EXPECT_EQ(f.t().screen.primary_grid.scrollback_limit, 1'000'000U);
    EXPECT_FALSE(f.t().screen.autowrap);
    EXPECT_EQ(f.t().status_text, "Connecting to box.example:2323");
    EXPECT_EQ(f.t().title, "box");
    ASSERT_EQ(f.connector.attempts->size(), 1U);
    EXPECT_EQ(f.connector.attempts->front().request.columns, 0);

    struct Case {
        const char* encoding;
        CharsetKind kind;
    };
    // Names match in either case, and an unknown name falls back to UTF-8 instead of failing. Both
    // directions have to agree, or typed text would be encoded differently from what is shown.
    for (Case c : {Case{"utf-8", CharsetKind::Utf8}, Case{"IBM437", CharsetKind::Cp437},
                   Case{"iso-8859-1", CharsetKind::Latin1}, Case{"koi8-r", CharsetKind::Named},
                   Case{"no-such-set", CharsetKind::Utf8}}) {
        p.encoding = c.encoding;
        TabFixture g(p);
        EXPECT_EQ(g.t().decoder.charset.kind, c.kind) << c.encoding;
        EXPECT_EQ(g.t().outgoing_charset.kind, c.kind) << c.encoding;
    }
}

TEST(TabOpen, TargetTexts) {
    SessionProfile p = raw_profile();
    EXPECT_EQ(connection_target_text(p), "box.example:2323");
    // The host and port are still set in the profile, so the protocol alone decides which text is
    // built.
    p.protocol = Protocol::LocalShell;
    EXPECT_EQ(connection_target_text(p), "local shell");
    p.protocol = Protocol::Serial;
    p.device = "/dev/ttyUSB0";
    EXPECT_EQ(connection_target_text(p), "/dev/ttyUSB0");
}

TEST(TabOpen, FailuresOfTheProgramOrTheLogAddNoTab) {
    TempDir dir;
    SessionProfile p = raw_profile();
    p.protocol = Protocol::LocalShell;
    p.working_directory = (dir.path / "missing").string();
    // A missing folder is found before a tab exists, so the caller gets an error and has nothing
    // to clean up.
    auto opened = open_session_tab(p, {}, 80, 24, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Working directory does not exist: " + p.working_directory);

    SessionProfile q = raw_profile();
    q.log_on_connect = true;
    FakeConnector connector;
    TabEnvironment env;
    env.start_connect = connector.start();
    opened = open_session_tab(q, {}, 80, 24, env);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Choose a log file or disable automatic logging.");
    // The log is opened before the connection is started. With the order reversed, a failed log
    // would leave an attempt running without a tab.
    EXPECT_TRUE(connector.attempts->empty());
}

TEST(TabEvents, ConnectedResetsStepsSendsInitialCrAndMarksTheStream) {
    SessionProfile p = raw_profile();
    p.initial_cr = true;
    // A tab character separates the text to wait for from the answer, and a line end closes the
    // step.
    p.expect_send = "login:\tadmin\n";
    p.logon_script = "  \t";
    TabFixture f(p);
    f.receive("ignored before connect");  // no connection yet: Data still reaches the screen
    f.connect();
    TerminalTab& t = f.t();
    EXPECT_EQ(t.state, TabState::Connected);
    EXPECT_EQ(t.status_text, "Connected");
    EXPECT_TRUE(t.logged_in);
    EXPECT_FALSE(t.logon_script_due);  // blank after trimming
    // "ignored before connect" has 22 characters, so the new stream begins behind them and text
    // from before does not count as its output.
    EXPECT_EQ(t.stream_start, 22U);
    // Only the carriage return goes out at once. The step waits for "login:", and its answer is
    // then sent with a carriage return of its own.
    EXPECT_EQ(f.link.take(), "\r");
    ASSERT_EQ(t.expect_steps.size(), 1U);
    f.receive("login:");
    EXPECT_EQ(f.link.take(), "admin\r");

    // A second Connected replaces the handle and starts the steps again.
    f.connect();
    // The step from before had been used up, so 0 shows a real restart of the list; the initial
    // carriage return is sent again too.
    EXPECT_EQ(t.next_step, 0U);
    EXPECT_EQ(f.link.take(), "\r");
}

TEST(TabEvents, BuiltinSshShowsLoggingInUntilEstablished) {
    SessionProfile p = raw_profile();
    p.protocol = Protocol::Ssh2;
    p.port = 22;
    p.logon_script = "hello.lua";
    TabFixture f(p);
    f.connect();
    EXPECT_EQ(f.t().status_text, "Logging in");
    // For SSH an open connection is not yet a login, so commands that depend on the login have to
    // wait for Established.
    EXPECT_FALSE(f.t().logged_in);
    EXPECT_TRUE(f.t().logon_script_due);
    f.sender().send(ConnectionEvent::Established{});
    EXPECT_TRUE(poll_tab(f.t()));
    EXPECT_EQ(f.t().status_text, "Connected");
    EXPECT_TRUE(f.t().logged_in);
}

// The reconnect state machine, driven by the fake clock.
TEST(TabReconnect, BackOffDoublesFromTheSettingAndStopsAtFiveMinutes) {
    SessionProfile p = raw_profile();
    p.auto_reconnect = true;
    p.reconnect_seconds = 5;
    TabFixture f(p);
    f.connect();
    // The connection has to last a while before its loss is retried; one that closes straight away
    // is treated differently.
    f.advance(60s);
    f.close();
    TerminalTab& t = f.t();
    EXPECT_EQ(t.state, TabState::Closed);
    EXPECT_EQ(t.status_text, "Disconnected; reconnecting in 5 s");
    EXPECT_TRUE(t.notices.empty());

    // One millisecond before the 5 s are over nothing may start; the next one completes them and
    // the attempt follows.
    f.advance(4999ms);
    poll_tab(t);
    EXPECT_EQ(f.connector.attempts->size(), 1U);
    f.advance(1ms);
    poll_tab(t);
    ASSERT_EQ(f.connector.attempts->size(), 2U);
    EXPECT_EQ(t.state, TabState::Connecting);
    EXPECT_EQ(t.status_text, "Connecting to box.example:2323");

    std::vector<std::uint64_t> delays;
    // The wait of 5 s was already used, so the first failure doubles it to 10. After 160 the
    // doubled 320 is over the limit and becomes 300, where it stays. Each round moves the clock by
    // exactly that wait, so the poll starts the attempt that the next round fails.
    for (int i = 0; i < 9; ++i) {
        f.fail("Cannot connect to box.example:2323: Connection refused");
        ASSERT_TRUE(t.reconnect_at);
        delays.push_back(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*t.reconnect_at - t.now()).count()));
        f.advance(std::chrono::seconds(delays.back()));
        poll_tab(t);
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 20, 40, 80, 160, 300, 300, 300, 300}));
    EXPECT_EQ(t.status_text, "Connecting to box.example:2323");
    f.fail("refused");
    EXPECT_EQ(t.status_text, "refused; reconnecting in 300 s");

    // A connection that lasts again starts over from the setting.
    f.advance(300s);
    poll_tab(t);
    f.connect();
    EXPECT_FALSE(t.reconnect_at);
    // A connection of 20 s counts as a lasting one, so the wait falls from 300 s back to the 5 s
    // of the setting.
    f.advance(20s);
    f.close();
    EXPECT_EQ(t.status_text, "Disconnected; reconnecting in 5 s");
}

TEST(TabReconnect, ZeroSecondsCountsAsOne) {
    SessionProfile p = raw_profile();
    p.auto_reconnect = true;
    // Without the lower bound a wait of 0 would start the next attempt with no pause at all.
    p.reconnect_seconds = 0;
    TabFixture f(p);
    f.connect();
    f.advance(10s);
    f.close();
    EXPECT_EQ(f.t().status_text, "Disconnected; reconnecting in 1 s");
}

TEST(TabReconnect, ShortConnectionsAndFirstFailuresAreNotRetried) {
    SessionProfile p = raw_profile();
    p.auto_reconnect = true;
    {
        TabFixture f(p);
        f.connect();
        // 5 s still counts as closing straight away, while the 10 s of the test above are long
        // enough. Retrying such connections would hammer a server that accepts and then drops
        // them.
        f.advance(5s);
        f.close("Connection reset");
        EXPECT_EQ(f.t().status_text, "Connection reset; it closed straight away, so it was not reconnected");
        EXPECT_EQ(f.t().notices, std::vector<std::string>{f.t().status_text});
        EXPECT_FALSE(f.t().reconnect_at);
    }
    {
        TabFixture f(p);
        f.close("Gone");  // closed without ever connecting
        EXPECT_EQ(f.t().status_text, "Gone; it closed straight away, so it was not reconnected");
    }
    {
        TabFixture f(p);
        // The first attempt of a tab has no earlier success to go back to, so even an hour later
        // there is no second attempt.
        f.fail("Cannot find nowhere: Name or service not known");
        EXPECT_EQ(f.t().status_text, "Cannot find nowhere: Name or service not known");
        EXPECT_FALSE(f.t().reconnect_at);
        f.advance(1h);
        poll_tab(f.t());
        EXPECT_EQ(f.connector.attempts->size(), 1U);
    }
    {
        // With reconnecting switched off, an ordinary close asks for the tab to be closed.
        p.auto_reconnect = false;
        p.close_on_disconnect = true;
        TabFixture f(p);
        f.connect();
        f.advance(1h);
        f.close();
        EXPECT_EQ(f.t().status_text, "Disconnected");
        EXPECT_TRUE(f.t().close_requested);
    }
}

TEST(TabDisconnect, NeverReconnectsAndIgnoresLaterEvents) {
    SessionProfile p = raw_profile();
    p.auto_reconnect = true;
    p.close_on_disconnect = true;
    TabFixture f(p);
    f.connect();
    // Lines of a paste that still wait must not be sent to whatever connection comes next.
    f.t().paste_lines.push_back(Bytes{'x'});
    f.advance(1h);
    // The sender is taken now because disconnecting cuts the tab off from it, and the late event
    // below has to come from the old connection.
    EventSender old = f.sender();
    disconnect_tab(f.t());
    TerminalTab& t = f.t();
    EXPECT_EQ(t.status_text, "Disconnected");
    EXPECT_EQ(t.state, TabState::Closed);
    EXPECT_FALSE(t.connection);
    EXPECT_FALSE(t.reconnect_at);
    EXPECT_TRUE(t.close_requested);
    EXPECT_TRUE(t.paste_lines.empty());
    EXPECT_TRUE(t.notices.empty());

    // The reader's own Closed comes later and changes nothing.
    old.send(ConnectionEvent::Closed{"Disconnected"});
    poll_tab(t);
    EXPECT_EQ(t.status_text, "Disconnected");
    EXPECT_TRUE(t.notices.empty());

    // A second report after the close changes nothing either.
    report_connection_closed(t, "Broken pipe", true);
    EXPECT_EQ(t.status_text, "Disconnected");
}

TEST(TabDisconnect, AnAttemptStillConnectingIsAbandoned) {
    TabFixture f;
    EventSender attempt = f.sender();
    disconnect_tab(f.t());
    auto [handle, link] = fake_connection();
    // The receiving end is gone, so send returns false and the late connection never reaches the
    // tab.
    EXPECT_FALSE(attempt.send(ConnectionEvent::Connected{std::move(handle)}));
    poll_tab(f.t());
    EXPECT_EQ(f.t().state, TabState::Closed);
    EXPECT_FALSE(f.t().connection);

    // Reconnect starts a new attempt on a fresh channel.
    reconnect_tab(f.t());
    // One attempt from opening the tab and one from this command.
    EXPECT_EQ(f.connector.attempts->size(), 2U);
    EXPECT_FALSE(f.t().user_disconnected);
    f.connect();
    EXPECT_EQ(f.t().state, TabState::Connected);
}

TEST(TabReconnect, ReconnectCommandDropsTheOldConnectionsEvents) {
    TabFixture f;
    f.connect();
    f.receive("first\r\n");
    EventSender old = f.sender();
    reconnect_tab(f.t());
    // The old channel is dropped, not drained: the z appears nowhere in the final screen text.
    EXPECT_FALSE(old.send(ConnectionEvent::Data{Bytes{'z'}}));
    EXPECT_FALSE(f.t().connection);
    EXPECT_EQ(f.t().state, TabState::Connecting);
    EXPECT_EQ(f.connector.attempts->size(), 2U);
    f.connect();
    f.receive("second");
    // Text from before stays on the screen, with one blank row between the two connections.
    EXPECT_EQ(f.screen_text(), "first\n\nsecond");
}

TEST(TabClose, DisconnectLineAndClearScreen) {
    TempDir dir;
    SessionProfile p = raw_profile();
    p.log_on_connect = true;
    p.log_path = (dir.path / "s.log").string();
    p.log_connect = "open %H";
    p.log_disconnect = "close %H";
    p.clear_on_disconnect = true;
    TabFixture f(p);
    f.connect();
    // The line is left unfinished, so the log has to end it before the disconnect line; otherwise
    // both would run together.
    f.receive("partial");
    f.close();
    // Clearing affects the screen alone and leaves the log as it was written.
    EXPECT_EQ(f.screen_text(), "");
    ASSERT_TRUE(f.t().session_log);  // a closed connection keeps the log open
    EXPECT_EQ(read_file(dir.path / "s.log"), "open box.example\npartial\nclose box.example\n");

    // Stopping a log after the close writes no second disconnect line.
    stop_session_log(f.t());
    EXPECT_EQ(read_file(dir.path / "s.log"), "open box.example\npartial\nclose box.example\n");
}

TEST(TabSettings, ApplyingAProfileKeepsTheReceivedText) {
    TabFixture f;
    f.connect();
    // The last byte is the first half of a two-byte UTF-8 character, so the decoder holds it back
    // and waits for the rest.
    f.receive("caf\xc3");
    SessionProfile p = f.t().profile;
    p.encoding = "windows-1252";
    p.name = "renamed";
    p.scrollback = 9000;
    p.line_wrap = false;
    apply_session_settings(f.t(), p);
    TerminalTab& t = f.t();
    EXPECT_EQ(t.title, "renamed");
    // The stored request changes too, since a later reconnect is made from it and would otherwise
    // bring the old settings back.
    EXPECT_EQ(t.connect_request.profile.name, "renamed");
    EXPECT_EQ(t.decoder.charset.kind, CharsetKind::Named);
    EXPECT_EQ(t.notices, std::vector<std::string>{"The new scrollback length applies from the next connection."});
    EXPECT_FALSE(t.screen.autowrap);
    EXPECT_EQ(t.state, TabState::Connected);
    // In windows-1252 this single byte is an e with an acute accent, which the transcript stores
    // as the two bytes c3 a9.
    f.receive("\xe9");
    EXPECT_EQ(transcript_text(t.transcript), "caf\xc3\xa9");  // the carry was dropped with the old decoder
}

TEST(TabLog, StartAndStopFromCommands) {
    TempDir dir;
    TabFixture f;
    f.t().profile.log_disconnect = "bye";
    // %H in the path becomes the host name. The log starts before the connection, so it catches
    // the text from the first byte on.
    auto started = start_session_log(f.t(), (dir.path / "%H.log").string());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "Logging to " + (dir.path / "box.example.log").string());
    f.connect();
    f.receive("hi\n");
    // With an empty path given and none in the profile there is nothing to open. The failure has
    // to come before the running log is given up.
    auto failed = start_session_log(f.t(), std::string_view());
    EXPECT_EQ(failed.error(), "Choose a log file or disable automatic logging.");
    ASSERT_TRUE(f.t().session_log);  // the old one stays
    stop_session_log(f.t());
    EXPECT_FALSE(f.t().session_log);
    // The received text ended with a line end, so no extra one is put before the disconnect line.
    EXPECT_EQ(read_file(dir.path / "box.example.log"), "hi\nbye\n");
}

TEST(TabReset, FreshScreenOfTheSameSize) {
    SessionProfile p = raw_profile();
    p.line_wrap = false;
    TabFixture f(p, 100, 30);
    f.connect();
    f.receive("text\a");
    poll_tab(f.t());
    reset_terminal(f.t());
    EXPECT_EQ(f.screen_text(), "");
    EXPECT_EQ(f.t().screen.primary_grid.col_count, 100);
    EXPECT_EQ(f.t().screen.primary_grid.row_count, 30);
    EXPECT_FALSE(f.t().screen.autowrap);
    f.receive("\a");
    // Two bells came in overall but the count is 1, as it starts again with the fresh screen. A
    // count carried over would make the new bell look like one already noticed.
    EXPECT_EQ(f.t().bell_seen, 1U);
}

// A stand-in for the remote-desktop subsystem.
struct FakeDesktop : RemoteDesktopSession {
    // Shared pointers, because the tab gets a copy of this object: the copy uses the same queue
    // and call list, so the test can still feed events and read the calls.
    std::shared_ptr<std::vector<RemoteEvent>> queued = std::make_shared<std::vector<RemoteEvent>>();
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    void restart(const SessionProfile& p) override { calls->push_back("restart " + p.hostname); }
    void close() override { calls->push_back("close"); }
    // Takes the events and leaves the queue empty, so each one is delivered once.
    std::vector<RemoteEvent> take_events() override { return std::exchange(*queued, {}); }
    void type_text(std::string_view text) override { calls->push_back("type " + std::string(text)); }
};

TEST(RemoteDesktopTab, EventsTimersAndRefusals) {
    SessionProfile p = raw_profile();
    p.protocol = Protocol::Rdp;
    // Holds only while no services are registered, so this has to come before the registration
    // below.
    EXPECT_EQ(open_session_tab(p, {}, 80, 24, {}).error(), "Remote desktop sessions are not available.");

    FakeDesktop desktop;
    auto queued = desktop.queued;
    auto calls = desktop.calls;
    // The first function opens a session; the second tells whether a change of profile needs a new
    // connection, and here only the host name does. The first one refers to local variables, so it
    // must be unregistered before the test returns.
    register_remote_desktop_services(
        {[&](const SessionProfile&, const SessionLogin& login)
             -> std::expected<std::unique_ptr<RemoteDesktopSession>, std::string> {
             calls->push_back("open " + login.desktop_login.value_or(DesktopLogin{}).user);
             return std::make_unique<FakeDesktop>(desktop);
         },
         [](const SessionProfile& a, const SessionProfile& b) { return a.hostname != b.hostname; }});
    p.auto_reconnect = true;
    p.log_on_connect = true;  // not for remote desktops: no log is opened
    FakeClock clock;
    TabEnvironment env;
    env.clock = clock.clock();
    SessionLogin login;
    login.desktop_login = DesktopLogin{"ann", "secret", ""};
    auto opened = open_session_tab(p, login, 80, 24, env);
    ASSERT_TRUE(opened) << opened.error();
    TerminalTab& t = *opened;
    // An empty queue gives false: nothing changed and nothing has to be redrawn.
    EXPECT_FALSE(poll_tab(t));
    queued->push_back({RemoteEvent::Connected{}});
    queued->push_back({RemoteEvent::Clipboard{"copied"}});
    EXPECT_TRUE(poll_tab(t));
    EXPECT_EQ(t.status_text, "Connected");
    EXPECT_EQ(t.clipboard_writes, std::vector<std::string>{"copied"});
    // Pasted text reaches the session through type_text, while send_text has no byte stream to
    // write to and leaves no call.
    paste_text(t, "typed");
    send_text(t, "never sent");
    EXPECT_EQ(start_session_log(t).error(), "Logging is not available for RDP and VNC sessions.");

    clock.advance(1min);
    queued->push_back({RemoteEvent::Closed{"Server went away", true}});
    // Both events are taken in the same poll. The second finds the tab closed already, so it
    // neither changes the text nor lengthens the wait.
    queued->push_back({RemoteEvent::Closed{"Twice", true}});
    poll_tab(t);
    EXPECT_EQ(t.status_text, "Server went away; reconnecting in 5 s");
    clock.advance(5s);
    // A reconnect restarts the session that exists, so the list shows "restart" and no second
    // "open".
    poll_tab(t);
    SessionProfile changed = p;
    changed.hostname = "elsewhere";
    apply_session_settings(t, changed);
    EXPECT_EQ(t.notices, std::vector<std::string>{"The new settings apply from the next connection (Reconnect)."});
    disconnect_tab(t);
    // The order of the calls is checked along with their content. The restart names box.example,
    // since the new host name was applied only after it.
    EXPECT_EQ(*calls, (std::vector<std::string>{"open ann", "type typed", "restart box.example", "close"}));
    // The registration is global, so leaving it would let later tests call into variables that are
    // gone.
    register_remote_desktop_services({});
}

}  // namespace
}  // namespace kv
