#include "transport/process_session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include "core/shell_words.hpp"

#include "support/env_guard.hpp"
#include "support.hpp"
#include "transport/connect.hpp"

namespace kv {
namespace {

using namespace test;

// A local shell session whose "shell" is /bin/sh running the given script.
ConnectRequest shell_request(const std::string& script, std::uint16_t columns = 80, std::uint16_t rows = 24) {
    ConnectRequest request;
    request.profile = default_session_profile();
    request.profile.protocol = Protocol::LocalShell;
    request.profile.shell = "/bin/sh";
    request.profile.shell_args = "-c " + shell_quote(script);
    request.columns = columns;
    request.rows = rows;
    return request;
}

// Takes the Connected event that must come first.
std::optional<ConnectionHandle> expect_connected(EventReceiver& events) {
    auto event = next_event(events);
    if (!is<ConnectionEvent::Connected>(event)) {
        if (is<ConnectionEvent::Failed>(event)) ADD_FAILURE() << std::get<ConnectionEvent::Failed>(event->value).text;
        else ADD_FAILURE() << "no Connected event";
        return std::nullopt;
    }
    return std::move(std::get<ConnectionEvent::Connected>(event->value).handle);
}

TEST(LocalShell, TerminalEnvironmentFolderSizeResizeAndExitStatus) {
    TempDir dir;
    EnvGuard env;
    env.set("COLUMNS", "7");  // must not reach the shell
    env.set("LINES", "3");
    ResourceBaseline baseline;
    {
        ConnectRequest request = shell_request(
            "printf 'T=%s C=%s L=%s\\n' \"$TERM\" \"${COLUMNS-unset}\" \"${LINES-unset}\"; pwd; stty size; "
            "printf fds=; ls -1 /proc/$$/fd | tr '\\n' ' '; echo; exec 3</dev/tty && echo has-tty; read x; stty size; exit 3",
            101, 33);
        request.profile.working_directory = dir.path.string();
        UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // not closed on exec: the child must close it
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle);

        std::string text = read_until(rx, contains("has-tty"));
        EXPECT_NE(text.find("T=xterm-256color C=unset L=unset"), std::string::npos) << text;
        EXPECT_NE(text.find(dir.path.string() + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("33 101\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("fds=0 1 2 \r\n"), std::string::npos) << text;  // nothing inherited but the terminal

        resize_connection(*handle, 120, 40);
        handle->writer.send(Bytes{'\n'});
        std::optional<ConnectionEvent> closed;
        text = read_until(rx, [](const std::string&) { return false; }, &closed);
        EXPECT_NE(text.find("40 120\r\n"), std::string::npos) << text;

        ASSERT_TRUE(is<ConnectionEvent::Closed>(closed));
        EXPECT_EQ(connection_closed_text(*handle, std::get<ConnectionEvent::Closed>(closed->value).text),
                  "Disconnected (exit status 3)");
        EXPECT_EQ(zombie_children(), 0);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(LocalShell, ClosingTextsFromExitCodes) {
    ResourceBaseline baseline;
    const std::pair<const char*, const char*> cases[] = {
        {"exit 0", "Disconnected"},
        {"exit 255", "Disconnected (exit status 255)"},
        {"kill -TERM $$", "Disconnected (exit status 143)"},  // killed by a signal: 128 + N
    };
    for (auto [script, expected] : cases) {
        auto [tx, rx] = make_event_channel();
        start_connect_thread(shell_request(script), std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle) << script;
        std::optional<ConnectionEvent> closed;
        read_until(rx, [](const std::string&) { return false; }, &closed);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(closed)) << script;
        EXPECT_EQ(connection_closed_text(*handle, "Disconnected"), expected) << script;
    }
    EXPECT_TRUE(baseline.settled());  // the next test counts from here
}

// Opens the session's terminal from outside, as a program the session
// started and left behind would hold it: the terminal then stays open.
UniqueFd hold_terminal(EventReceiver& events) {
    std::string text = read_until(events, contains("\n"));
    std::size_t at = text.find("/dev/pts/");
    if (at == std::string::npos) return {};
    std::string path = text.substr(at, text.find_first_of("\r\n", at) - at);
    return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

TEST(LocalShell, ClosingEndsTheSessionWhileTheTerminalIsHeldOpen) {
    ResourceBaseline baseline;
    {
        auto [tx, rx] = make_event_channel();
        // The program ignores the hang-up, so closing must kill it.
        start_connect_thread(shell_request("trap '' HUP; tty; exec sleep 600"), std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle);
        UniqueFd held = hold_terminal(rx);
        ASSERT_TRUE(held);

        std::shared_ptr<ChildProcess> child = handle->transport_as<ProcessTransport>()->child();
        close_connection(*handle);
        close_connection(*handle);
        // The program's end waits for the kill and the reaping.
        EXPECT_TRUE(wait_for_closed_programs());
        EXPECT_TRUE(child->has_exited());
        std::optional<ConnectionEvent> closed;
        read_until(rx, [](const std::string&) { return false; }, &closed);
        EXPECT_TRUE(is<ConnectionEvent::Closed>(closed));
        EXPECT_TRUE(wait_until([&] { return rx.disconnected(); }));  // reader and relay have ended
        EXPECT_TRUE(wait_until([&] { return child->has_exited(); }));
        EXPECT_EQ(child->exit_code(), 128 + SIGKILL);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(LocalShell, TheSessionEndsWithTheProgramWhileTheTerminalIsHeldOpen) {
    ResourceBaseline baseline;
    {
        auto [tx, rx] = make_event_channel();
        start_connect_thread(shell_request("tty; read x; echo last words; exit 4"), std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle);
        UniqueFd held = hold_terminal(rx);
        ASSERT_TRUE(held);
        handle->writer.send(Bytes{'\n'});
        std::optional<ConnectionEvent> closed;
        std::string text = read_until(rx, [](const std::string&) { return false; }, &closed);
        EXPECT_NE(text.find("last words"), std::string::npos);  // its last output is not lost
        ASSERT_TRUE(is<ConnectionEvent::Closed>(closed)) << text;
        EXPECT_EQ(connection_closed_text(*handle, "Disconnected"), "Disconnected (exit status 4)");
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(LocalShell, FlushesOfTheProgramsInputAreReportedAndTheOutputStaysWhole) {
    // The terminal's master side is read in packet mode: each read starts
    // with a status byte that is not data (output that starts with a NUL
    // keeps it), and the program's flush of its input is an event of its own.
    ResourceBaseline baseline;
    {
        auto [tx, rx] = make_event_channel();
        start_connect_thread(shell_request("printf '\\000\\001\\377a'; sleep 0.2; "
                                           "python3 -c 'import termios; termios.tcflush(0, termios.TCIFLUSH)'; "
                                           "printf '\\000end'"),
                             std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle);
        EXPECT_TRUE(handle->transport->reports_input_flushes());
        std::string text;
        int flushes = 0;
        bool closed = false;
        while (!closed) {
            auto event = next_event(rx);
            if (!event) break;
            if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value)) text += text_of(data->bytes);
            if (is<ConnectionEvent::InputFlushed>(event)) ++flushes;
            closed = is<ConnectionEvent::Closed>(event);
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(text, std::string("\0\1\377a\0end", 8));
        EXPECT_EQ(flushes, 1);
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(LocalShell, AFloodWithASlowConsumerIsHeldBackByTheByteBudget) {
    ResourceBaseline baseline;
    {
        const std::size_t budget = 128 * 1024;
        const std::size_t total = 32u << 20;
        auto offered = std::make_shared<std::atomic<std::size_t>>(0);
        auto [tx, rx] = counting_event_channel(budget, offered);
        auto command = build_process_command(shell_request("head -c " + std::to_string(total) + " /dev/zero").profile);
        ASSERT_TRUE(command);
        auto handle = open_process_connection(*command, 24, 80, tx);
        tx = EventSender();
        ASSERT_TRUE(handle) << handle.error();
        std::shared_ptr<ChildProcess> child = handle->transport_as<ProcessTransport>()->child();

        // Nobody reads: what reaches the receiver stops at the budget and
        // the program waits on the terminal instead of running to its end.
        ASSERT_TRUE(wait_until_stable([&] { return offered->load(); }));
        EXPECT_LE(offered->load(), budget + kReadChunk);
        EXPECT_FALSE(child->has_exited());

        std::size_t received = 0;
        std::optional<ConnectionEvent> closed;
        received = read_until(rx, [](const std::string&) { return false; }, &closed).size();
        EXPECT_EQ(received, total);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(closed));
        EXPECT_EQ(connection_exit_code(*handle), 0);
    }
    EXPECT_TRUE(baseline.settled());
}

// A program that writes a line at a time is read in batches, every line
// kept in order, and what it writes after a pause comes without waiting for
// more.
TEST(LocalShell, ALineAtATimeFloodComesInBatchesAndTheNextLineAtOnce) {
    ResourceBaseline baseline;
    {
        constexpr int kLines = 20000;
        auto [tx, rx] = make_event_channel();
        start_connect_thread(shell_request("i=0; while [ $i -lt " + std::to_string(kLines) +
                                           " ]; do echo \"line $i\"; i=$((i+1)); done; sleep 0.3; echo after the pause; "
                                           "read x"),
                             std::move(tx));
        auto handle = expect_connected(rx);
        ASSERT_TRUE(handle);
        std::string text;
        std::size_t chunks = 0;
        const std::string last = "line " + std::to_string(kLines - 1) + "\r\n";
        while (!text.ends_with(last) && text.size() < (1u << 20)) {
            auto event = next_event(rx);
            ASSERT_TRUE(event && is<ConnectionEvent::Data>(event)) << text.size();
            text += text_of(std::get<ConnectionEvent::Data>(event->value).bytes);
            ++chunks;
        }
        EXPECT_LT(chunks, static_cast<std::size_t>(kLines / 20));
        std::string lines;
        for (int n = 0; n < kLines; ++n) lines += "line " + std::to_string(n) + "\r\n";
        EXPECT_TRUE(text == lines) << text.size() << " bytes against " << lines.size();
        text = read_until(rx, contains("after the pause"));
        EXPECT_NE(text.find("after the pause"), std::string::npos);
        close_connection(*handle);
    }
    EXPECT_TRUE(baseline.settled());
}

}  // namespace
}  // namespace kv
