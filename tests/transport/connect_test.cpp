/*
 * Drives connection attempts from the request to their last event, and checks the command that
 * runs before connecting. A test fills in a ConnectRequest, hands it with the sending end of an
 * event channel to start_connect_thread, then drains the receiving end until the thread has ended.
 * A successful attempt reads as Connected, any number of Data events and Closed, while a failed
 * one is a single Failed event with its message. Sockets on the loopback address, a script named
 * ssh and fake connectors take the place of real servers. Several tests also take a resource
 * baseline first and check that everything has been given back.
 */
#include "transport/connect.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/env_guard.hpp"
#include "core/wake.hpp"
#include "support.hpp"
#include "transport/process_session.hpp"

namespace kv {
namespace {

using namespace test;

// Every event of one connection attempt, until the connect thread has ended.
std::vector<ConnectionEvent> all_events(EventReceiver& events) {
    std::vector<ConnectionEvent> out;
    while (auto event = next_event(events)) out.push_back(std::move(*event));
    return out;
}

// Joins the Data events and passes over the other kinds. A byte stream may arrive cut at any
// point, so tests compare this text and not the single events.
std::string data_text(const std::vector<ConnectionEvent>& events) {
    std::string text;
    for (const auto& e : events)
        if (const auto* data = std::get_if<ConnectionEvent::Data>(&e.value)) text += text_of(data->bytes);
    return text;
}

TEST(ConnectThread, RawTcpSessionEventsArriveInOrderAndEachWakesTheGui) {
    // Atomic because the hook may run on the connect thread while the test reads the count. The
    // hook shares ownership, so the counter stays valid for as long as the hook is kept.
    auto wakes = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(register_repaint_hook([wakes] { ++*wakes; }));
    // Taken before the inner block and compared after it, once the listener, the channel and the
    // events have been destroyed.
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        // The port starts as 0 and is filled in by this call, so it must run before the profile
        // takes the port.
        UniqueFd listener = loopback_socket(port, true);
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.protocol = Protocol::Raw;
        // The blanks around the name must be trimmed, or it would not resolve.
        request.profile.hostname = " localhost ";
        request.profile.port = port;
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx));
        // The connection is accepted in the capture, on the test's own thread and before the peer
        // thread starts, so the connect thread has to be running already. The lambda owns the
        // socket, which closes when the peer thread is done.
        std::thread peer([conn = accept_one(listener)] {
            // Sends 500 bytes in 50 pieces. MSG_NOSIGNAL turns a write to a closed connection into
            // an error instead of a SIGPIPE that would end the test program.
            for (int i = 0; i < 50; ++i) ::send(conn.get(), "0123456789", 10, MSG_NOSIGNAL);
        });
        peer.join();  // the peer has closed: the connection ends after its data

        auto events = all_events(rx);  // returns when the connect thread has ended
        // Three is the least possible here: Connected, one Data event with all the bytes, and
        // Closed.
        ASSERT_GE(events.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<ConnectionEvent::Connected>(events.front().value));
        ASSERT_TRUE(std::holds_alternative<ConnectionEvent::Closed>(events.back().value));
        EXPECT_EQ(std::get<ConnectionEvent::Closed>(events.back().value).text, "Disconnected");
        // Skips the first and the last event; everything between them must be Data, and none of it
        // empty.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            const auto* data = std::get_if<ConnectionEvent::Data>(&events[i].value);
            ASSERT_TRUE(data);
            EXPECT_FALSE(data->bytes.empty());
        }
        std::string expected;
        for (int i = 0; i < 50; ++i) expected += "0123456789";
        EXPECT_EQ(data_text(events), expected);
        // Waits because the last wake may be counted a little after its event was received. The
        // count must come to exactly one wake for each event.
        EXPECT_TRUE(wait_until([&] { return wakes->load() == events.size(); })) << wakes->load();
    }  // the handle inside the Connected event is dropped here
    EXPECT_TRUE(baseline.settled());
}

TEST(ConnectThread, FailuresReachTheTabAsOneFailedEvent) {
    // An empty folder as the whole search path makes the OpenSSH client impossible to find, which
    // the last case relies on.
    TempDir empty_path;
    std::uint16_t refused = 0;
    // Bound but not listening, so connecting to the port is refused. The socket stays open through
    // the test to keep other programs from taking the port.
    UniqueFd bound = loopback_socket(refused, false);
    struct Case {
        std::function<void(SessionProfile&)> change;
        std::string expected;
    };
    // The Vnc case with a pre-connect command gets that command's error and not the remote desktop
    // message, so the command runs before the protocol is looked at. "exit" is built into the
    // shell and needs no search path.
    const Case cases[] = {
        {[](SessionProfile& p) { p.protocol = Protocol::Vnc; }, "Remote desktop sessions do not use a terminal connection."},
        {[](SessionProfile& p) { p.protocol = Protocol::Rdp; }, "Remote desktop sessions do not use a terminal connection."},
        {[](SessionProfile& p) { p.protocol = Protocol::Ftp; }, "FTP sessions open in the file browser window."},
        {[](SessionProfile& p) { p.protocol = Protocol::Serial; p.device = "/nonexistent/ttyX"; },
         "Cannot open /nonexistent/ttyX: No such file or directory (os error 2)"},
        {[&](SessionProfile& p) { p.protocol = Protocol::Telnet; p.hostname = "127.0.0.1"; p.port = refused; },
         "Cannot connect to 127.0.0.1:" + std::to_string(refused) + ": Connection refused (os error 111)"},
        {[&](SessionProfile& p) { p.protocol = Protocol::Raw; p.hostname = "127.0.0.1"; p.port = refused; },
         "Cannot connect to 127.0.0.1:" + std::to_string(refused) + ": Connection refused (os error 111)"},
        {[](SessionProfile& p) { p.protocol = Protocol::Vnc; p.pre_connect = " exit 3 "; },
         "The pre-connect command failed (exit code: 3)."},
        {[](SessionProfile& p) { p.protocol = Protocol::LocalShell; p.shell_args = "'"; },
         "The shell arguments have an unmatched quote."},
        {[](SessionProfile& p) { p.protocol = Protocol::Ssh2; },
         "The built-in SSH engine is not available in this version; choose the OpenSSH client in the session's SSH "
         "settings."},
        // No OpenSSH client on the search path: only Failed, without the notice.
        {[](SessionProfile& p) { p.protocol = Protocol::Ssh2; p.agent_forward = true; },
         "Could not start the connection: No such file or directory (os error 2)"},
    };
    EnvGuard env;
    env.set("PATH", empty_path.path.string());
    // Taken after the bound socket is open and the environment is set, so neither counts as a
    // leftover.
    ResourceBaseline baseline;
    for (const auto& c : cases) {
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.hostname = "H";
        c.change(request.profile);
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx));
        auto events = all_events(rx);
        // Exactly one event also means that no Connected came before the failure.
        ASSERT_EQ(events.size(), 1u) << c.expected;
        ASSERT_TRUE(std::holds_alternative<ConnectionEvent::Failed>(events[0].value)) << c.expected;
        EXPECT_EQ(std::get<ConnectionEvent::Failed>(events[0].value).text, c.expected);
    }
    EXPECT_TRUE(baseline.settled());  // nothing but the connect threads ran, and they have ended
}

TEST(ConnectThread, OpenSshNoticeComesRightAfterConnected) {
    // A stand-in for the OpenSSH client that prints its arguments.
    TempDir bin;
    {
        // The inner block closes the script before it is run: the text must be flushed, and Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream script(bin.path / "ssh");
        script << "#!/bin/sh\nprintf 'args:'; printf ' %s' \"$@\"; printf '\\n'\n";
    }
    ::chmod((bin.path / "ssh").c_str(), 0755);
    EnvGuard env;
    // The folder with the script comes first, so its ssh is found before an installed one.
    env.set("PATH", bin.path.string() + ":/usr/bin:/bin");

    struct Case {
        std::function<void(SessionProfile&)> change;
        std::string expected;
    };
    // The script prints a plain "\n"; the pseudo-terminal turns it into "\r\n".
    const std::string plain = "args: -tt -p 22 -- admin@H\r\n";
    // The table gives a reason in all three cases. Agent forwarding is still named ahead of it in
    // the first, and in the third the profile asks for OpenSSH itself, so there is nothing to
    // explain and no notice.
    const Case cases[] = {
        {[](SessionProfile& p) { p.agent_forward = true; },
         "[Using the OpenSSH client for this session: agent forwarding.]\r\nargs: -tt -p 22 -A -- admin@H\r\n"},
        {[](SessionProfile&) {}, "[Using the OpenSSH client for this session: the OpenSSH option ControlPath.]\r\n" + plain},
        {[](SessionProfile& p) { p.ssh_engine = SshEngine::OpenSsh; }, plain},
    };
    auto table = std::make_shared<TransportTable>(default_transport_table());
    table->openssh_reason = [](const SessionProfile&) -> std::optional<std::string> {
        return "the OpenSSH option ControlPath";
    };
    for (const auto& c : cases) {
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.auth_order.clear();
        request.profile.keepalive_seconds = 0;
        request.profile.username = "admin";
        request.profile.hostname = "H";
        c.change(request.profile);
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx), table);
        auto events = all_events(rx);
        ASSERT_GE(events.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<ConnectionEvent::Connected>(events.front().value));
        EXPECT_TRUE(std::holds_alternative<ConnectionEvent::Closed>(events.back().value));
        // The notice and the output are compared as one text, which fixes the notice ahead of the
        // first program output.
        EXPECT_EQ(data_text(events), c.expected);
    }
}

TEST(ConnectThread, OpensWhatTheTableHandedInSays) {
    // Connectors that only say who was asked, and what they were asked with.
    auto asked = std::make_shared<std::vector<std::string>>();
    auto fake = [asked](std::string name) {
        return [asked, name](const ConnectRequest& request, const EventSender&)
                   -> std::expected<ConnectionHandle, std::string> {
            asked->push_back(name + " " + std::to_string(request.columns) + "x" + std::to_string(request.rows));
            // Refusing ends the attempt at once, and the text shows up in the Failed event, which
            // tells which connector was chosen.
            return std::unexpected(name + " refused");
        };
    };
    auto table = std::make_shared<TransportTable>();
    table->connectors[Protocol::Raw] = fake("raw");
    // The OpenSSH way is the ordinary connector for Ssh2, while the built-in engine has its own
    // slot. Setting both shows which one a profile leads to.
    table->connectors[Protocol::Ssh2] = fake("openssh");
    table->builtin_ssh = fake("engine");
    struct Case {
        std::function<void(SessionProfile&)> change;
        std::string failed;
    };
    const Case cases[] = {
        {[](SessionProfile& p) { p.protocol = Protocol::Raw; }, "raw refused"},
        {[](SessionProfile& p) { p.protocol = Protocol::Ssh2; }, "engine refused"},
        {[](SessionProfile& p) { p.protocol = Protocol::Ssh2; p.ssh_engine = SshEngine::OpenSsh; }, "openssh refused"},
        {[](SessionProfile& p) { p.protocol = Protocol::Ssh2; p.agent_forward = true; }, "openssh refused"},
        {[](SessionProfile& p) { p.protocol = Protocol::Telnet; }, "Telnet sessions are not available in this version."},
        {[](SessionProfile& p) { p.protocol = Protocol::Rlogin; }, "RLogin sessions are not available in this version."},
    };
    for (const auto& c : cases) {
        ConnectRequest request;
        request.profile = default_session_profile();
        // An unusual size, so the recorded "132x43" can only have come from this request.
        request.columns = 132;
        request.rows = 43;
        c.change(request.profile);
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx), table);
        auto events = all_events(rx);
        ASSERT_EQ(events.size(), 1u) << c.failed;
        ASSERT_TRUE(std::holds_alternative<ConnectionEvent::Failed>(events[0].value)) << c.failed;
        EXPECT_EQ(std::get<ConnectionEvent::Failed>(events[0].value).text, c.failed);
    }
    // Four entries for six cases: Telnet and Rlogin have no connector in this table and fail
    // without anyone being asked.
    EXPECT_EQ(*asked, (std::vector<std::string>{"raw 132x43", "engine 132x43", "openssh 132x43", "openssh 132x43"}));
}

TEST(PreConnect, RunsWithTheSessionEnvironmentAndWithinItsTimeLimit) {
    TempDir dir;
    SessionProfile p = default_session_profile();
    p.hostname = "db.example";
    p.port = 5432;
    // Reads one variable under each prefix, so the command must receive both sets. The file can be
    // read straight afterwards because the call returns only once the command has ended.
    p.pre_connect = "printf '%s:%s' \"$KELVARAN_HOST\" \"$DROVAINE_PORT\" > '" + (dir.path / "seen").string() + "'";
    ASSERT_TRUE(run_pre_connect(p));
    std::ifstream seen(dir.path / "seen");
    std::string text((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "db.example:5432");

    // A command of blanks counts as none, and that is a success.
    p.pre_connect = "   ";
    EXPECT_TRUE(run_pre_connect(p));

    // A command that outlives its limit is ended with what it started.
    p.pre_connect = "sleep 600 & echo $! > '" + (dir.path / "pid").string() + "'; wait";
    auto result = run_pre_connect(p, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The pre-connect command did not finish within 1 second.");
    // Zero stands for "nothing read" and is caught below, before the id is used.
    long pid = 0;
    std::ifstream(dir.path / "pid") >> pid;
    ASSERT_GT(pid, 0);
    // Polls, since a killed process may take a moment to disappear.
    EXPECT_TRUE(wait_until([&] { return !process_running(pid); }));
    // The shell must also have been waited for, or it would remain as a zombie child of the test.
    EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace kv
