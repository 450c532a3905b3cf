// Tabs on a real local shell in a pseudo terminal.
#include <gtest/gtest.h>

#include <regex>

#include "core/shell_words.hpp"
#include "support.hpp"
#include "terminal/tab_transfer.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace test;

SessionProfile bash_profile(const std::string& args = "--norc --noprofile") {
    SessionProfile p = default_session_profile();
    p.name = "shell";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/bash";
    p.shell_args = args;
    return p;
}

// Polls the tab until the condition holds (or the patience runs out).
bool poll_until(TerminalTab& tab, const std::function<bool()>& condition) {
    return wait_until([&] {
        poll_tab(tab);
        return condition();
    });
}

bool screen_has_row(const TerminalTab& tab, const std::function<bool(const std::string&)>& match) {
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (match(row)) return true;
    }
    return false;
}

TEST(ShellTab, OutputAnswersAndNothingLeftBehind) {
    ResourceBaseline baseline;
    {
        auto opened = open_session_tab(bash_profile(), {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Connected; })) << tab.status_text;
        EXPECT_EQ(tab.status_text, "Connected");

        send_text(tab, "echo h''i\r");
        EXPECT_TRUE(poll_until(tab, [&] { return screen_has_row(tab, [](auto& r) { return r == "hi"; }); }))
            << visible_text(tab.screen);

        // The shell asks the terminal where its cursor is; the answer comes back as input.
        send_text(tab, "printf '\\033[6n'; read -rs -d R ans; echo \"pos=${ans#*[}.\"\r");
        std::regex answer(R"(pos=\d+;1\.)");
        EXPECT_TRUE(poll_until(tab, [&] {
            return screen_has_row(tab, [&](auto& r) { return std::regex_match(r, answer); });
        })) << visible_text(tab.screen);
        EXPECT_NE(transcript_text(tab.transcript).find("hi\r\n"), std::string::npos);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

// The answer a frame waits for (the echo of typed text) is read from the
// shell's terminal on the tab's own thread; output the reader thread takes
// meanwhile still comes in order, whichever of the two takes each piece; and
// a shell that ends while its tab waits ends the wait.
TEST(ShellTab, AnAnswerWaitedForIsTakenInOnTheTabsThreadInOrderWithTheRest) {
    ResourceBaseline baseline;
    {
        auto opened = open_session_tab(bash_profile(), {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Connected; })) << tab.status_text;
        ASSERT_TRUE(wait_until_stable([&] {
            poll_tab(tab);
            return transcript_text(tab.transcript).size();
        }));

        send_text(tab, "x");
        EXPECT_TRUE(take_in_reply(tab, std::chrono::seconds(10)));
        EXPECT_TRUE(screen_has_row(tab, [](auto& r) { return r.ends_with("$ x") || r.ends_with("# x"); }))
            << visible_text(tab.screen);
        send_text(tab, "\x7f");

        // Numbered lines, taken in as they come, by the tab's thread where
        // it finds them first and from the reader's events where not.
        send_text(tab, "seq 1 20000; echo done\r");
        ASSERT_TRUE(wait_until([&] {
            for (int i = 0; i < 100; ++i) take_in_reply(tab, std::chrono::milliseconds(2));
            return transcript_text(tab.transcript).find("\ndone") != std::string::npos;
        }));
        const std::string text = transcript_text(tab.transcript);
        std::size_t at = text.find("\r1\r\n");
        ASSERT_NE(at, std::string::npos) << testing::PrintToString(text.substr(0, 300));
        ++at;
        for (int n = 1; n <= 20000; ++n) {
            const std::string line = std::to_string(n) + "\r\n";
            ASSERT_EQ(text.compare(at, line.size(), line), 0) << "line " << n << ": " << text.substr(at, 40);
            at += line.size();
        }

        // The shell ends while the tab waits for an answer.
        send_text(tab, "exit\r");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until([&] {
            take_in_reply(tab, std::chrono::milliseconds(50));
            return tab.state == TabState::Closed;
        })) << tab.status_text;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ShellTab, ExitStatusInTheClosingText) {
    ResourceBaseline baseline;
    {
        auto opened = open_session_tab(bash_profile("--norc --noprofile -c 'exit 3'"), {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Closed; })) << tab.status_text;
        EXPECT_EQ(tab.status_text, "Disconnected (exit status 3)");
        EXPECT_EQ(tab.notices, std::vector<std::string>{"Disconnected (exit status 3)"});
        EXPECT_FALSE(tab.connection);
    }
    EXPECT_TRUE(baseline.settled());
    EXPECT_EQ(zombie_children(), 0);
}

TEST(ShellTab, LogonStepsAnswerReadPrompts) {
    SessionProfile p = bash_profile(
        "--norc --noprofile -c " +
        shell_quote("read -p 'Name: ' n; read -rsp 'Code: ' c; echo; echo \"hello $n/$c\"; read -p 'done? ' x"));
    p.expect_send = "Name: \tkelvaran\nCode: \t4\\x32\n";
    auto opened = open_session_tab(p, {}, 80, 24);
    ASSERT_TRUE(opened) << opened.error();
    TerminalTab& tab = *opened;
    EXPECT_TRUE(poll_until(tab, [&] {
        return screen_has_row(tab, [](auto& r) { return r == "hello kelvaran/42"; });
    })) << visible_text(tab.screen);
    EXPECT_EQ(tab.next_step, 2U);
    EXPECT_TRUE(screen_has_row(tab, [](auto& r) { return r == "Name: kelvaran"; }));
    disconnect_tab(tab);
    EXPECT_EQ(tab.status_text, "Disconnected");
}

// An Xmodem receiver that, like lrzsz's rx, flushes its input after each
// answer, but a moment later (as rx does when the system preempts it between
// the two): a block sent before the flush is lost, and three losses in a row
// end it.
constexpr const char* kLaggingReceiver = R"(# An Xmodem receiver that, like lrzsz's rx, flushes its input after each
# answer, but only a moment later (as rx does when it is preempted): a block
# sent before the flush is lost.
import os, sys, termios, time, tty, select
tty.setraw(0)
out = open(sys.argv[1], "wb")
lag = float(sys.argv[2])
def answer(b):
    os.write(1, b)
    time.sleep(lag)
    termios.tcflush(0, termios.TCIFLUSH)
def read_exact(n, timeout):
    data = b""
    end = time.time() + timeout
    while len(data) < n:
        left = end - time.time()
        if left <= 0 or not select.select([0], [], [], left)[0]:
            return None
        data += os.read(0, n - len(data))
    return data
def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        crc &= 0xFFFF
    return crc
answer(b"C")
expected, misses = 1, 0
while misses < 3:
    head = read_exact(1, 1.0)
    if head is None:
        misses += 1
        answer(b"C" if expected == 1 else b"\x15")
        continue
    if head == b"\x04":
        out.close()
        answer(b"\x06")
        sys.exit(0)
    if head not in (b"\x01", b"\x02"):
        continue
    size = 1024 if head == b"\x02" else 128
    rest = read_exact(size + 4, 1.0)
    if rest is None or rest[0] != expected & 0xFF or rest[1] != 255 - rest[0] or \
            crc16(rest[2:2 + size]) != int.from_bytes(rest[2 + size:], "big"):
        misses += 1
        answer(b"\x15")
        continue
    out.write(rest[2:2 + size])
    expected += 1
    answer(b"\x06")
sys.exit(1)
)";

TEST(ShellTab, XmodemUploadWaitsForTheReceiversFlush) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-lagrx-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "lag_rx.py") << kLaggingReceiver;
    std::string data(1200, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    data.back() = 'z';
    std::ofstream(dir / "up.bin", std::ios::binary) << data;
    {
        SessionProfile p = default_session_profile();
        p.protocol = Protocol::LocalShell;
        p.shell = "/bin/sh";
        p.shell_args = "-c " + shell_quote("sleep 0.2; cd " + shell_quote(dir.string()) +
                                           " && exec python3 lag_rx.py got.bin 0.03");
        p.modem_packet = 128;
        auto opened = open_session_tab(p, {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Connected; })) << tab.status_text;
        drive_transfer(tab, TransferKind::XmodemUpload, {dir / "up.bin"});
        ASSERT_TRUE(poll_until(tab, [&] { return !tab.notices.empty(); })) << tab.status_text;
        EXPECT_TRUE(tab.notices.front().starts_with("Xmodem: 1 file(s) in ")) << tab.notices.front();
        EXPECT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Closed; })) << tab.status_text;
        std::string got = read_file(dir / "got.bin");
        if (got.size() > data.size() && got.find_first_not_of('\x1a', data.size()) == std::string::npos)
            got.resize(data.size());
        EXPECT_EQ(got, data);
        disconnect_tab(tab);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;

// sz and rz run in a real local shell: the download starts by itself when sz
// begins, the upload when rz answers; the shell prompt comes back afterwards.
TEST(ShellTab, ZmodemBothWaysWithLrzsz) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-shellxfer-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(dir / "host");
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 3) & 0xFF);
    {
        std::ofstream(dir / "host" / "down.bin", std::ios::binary) << data;
        std::ofstream(dir / "up.bin", std::ios::binary) << data.substr(1000);
    }
    ResourceBaseline baseline;
    {
        SessionProfile p = bash_profile();
        p.download_dir = (dir / "downloads").string();
        auto opened = open_session_tab(p, {}, 80, 24);
        ASSERT_TRUE(opened) << opened.error();
        TerminalTab& tab = *opened;
        ASSERT_TRUE(poll_until(tab, [&] { return tab.state == TabState::Connected; })) << tab.status_text;
        send_text(tab, "cd " + shell_quote((dir / "host").string()) + " && sz -q down.bin; echo sz-done\r");
        ASSERT_TRUE(poll_until(tab, [&] { return !tab.notices.empty(); })) << tab.status_text;
        EXPECT_TRUE(tab.notices.back().starts_with("Zmodem: 1 file(s) in ")) << tab.notices.back();
        EXPECT_EQ(read_file(dir / "downloads" / "down.bin"), data);
        EXPECT_TRUE(poll_until(tab, [&] { return screen_has_row(tab, [](auto& r) { return r == "sz-done"; }); }))
            << visible_text(tab.screen);

        start_zmodem_upload(tab, {dir / "up.bin"});
        EXPECT_EQ(tab.status_text, "Zmodem upload waiting for the host to start receiving (run rz on a shell)");
        send_text(tab, "rz -q; echo rz-done\r");
        ASSERT_TRUE(poll_until(tab, [&] { return tab.notices.size() >= 2; })) << tab.status_text;
        EXPECT_EQ(tab.notices.back().substr(0, 21), "Zmodem: 1 file(s) in ") << tab.notices.back();
        // The receiver's start stays on the screen (it is shown before the upload starts), so the
        // echo overwrites the start of its row.
        EXPECT_TRUE(poll_until(tab, [&] { return screen_has_row(tab, [](auto& r) { return r.starts_with("rz-done"); }); }))
            << visible_text(tab.screen);
        EXPECT_EQ(read_file(dir / "host" / "up.bin"), data.substr(1000));
    }
    EXPECT_TRUE(baseline.settled());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kv
