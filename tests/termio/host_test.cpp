// A real host program on a pseudo terminal asks its questions through the
// filter and checks the answers; the clipboard writes it makes arrive as the
// filter's clipboard texts.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "termio/incoming_filter.hpp"

namespace kv {
namespace {

// exit_code keeps -1 when no child could be started; otherwise it is the host's exit status, or
// 128 plus the signal that ended it.
struct HostRun {
    std::string verdict;
    std::vector<std::string> clipboard_writes;
    std::optional<std::string> offered_clipboard;
    int exit_code = -1;
};

HostRun run_query_host(const std::string& terminal_type, bool allow_osc52) {
    HostRun run;
    // The process id, terminal type and switch in the name keep runs from sharing a verdict file.
    auto dir = std::filesystem::temp_directory_path() /
               ("kv-host-" + std::to_string(getpid()) + "-" + terminal_type + (allow_osc52 ? "-on" : "-off"));
    std::filesystem::create_directories(dir);
    const std::string verdict_path = (dir / "verdict").string();
    const std::string script = std::string(KELVARAN_TEST_DATA) + "/query_host.py";

    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (pid == 0) {
        // execlp returns only when it fails; _exit then ends the child without running the exit
        // handlers copied from the test process.
        execlp("python3", "python3", script.c_str(), terminal_type.c_str(), verdict_path.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }

    FilterOptions options;
    options.terminal_type = terminal_type;
    options.allow_osc52 = allow_osc52;
    IncomingFilter filter = new_incoming_filter(options);
    EmulatorScreen screen = new_screen(24, 80, 1000);
    FilterOutput output;

    // Generous: the host may start slowly on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        // The one-second timeout brings the loop back to its deadline check even while the host is
        // silent.
        int ready = poll(&pfd, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // On Linux a read from the master fails with EIO once the other side is closed, so an
        // error ends the loop just as end of file does.
        if (n <= 0) break;  // the host closed its side
        // Only the replies are emptied for each chunk, as they are sent at once; the clipboard
        // texts stay in output until the run ends.
        output.replies.clear();
        filter_incoming_bytes(filter, std::span(buffer, static_cast<std::size_t>(n)), screen, output);
        std::size_t written = 0;
        // A write may take only part of the data, so the rest is sent from where it stopped.
        while (written < output.replies.size()) {
            ssize_t w = write(master, output.replies.data() + written, output.replies.size() - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            written += static_cast<std::size_t>(w);
        }
    }
    // The host has closed its side; give it time to exit.
    int status = 0;
    pid_t done = 0;
    const auto exit_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG gives 0 while the host still runs; poll without descriptors serves as a 20 ms sleep.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < exit_deadline)
        poll(nullptr, 0, 20);
    if (done == 0) {
        kill(pid, SIGKILL);
        // The blocking wait reaps the killed host and fills in status, which is decoded below.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the host did not finish";
    }
    // Closing the master earlier could hang up the terminal and end the host by SIGHUP before it
    // exits by itself.
    close(master);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // If the host wrote no verdict, the text stays empty and the comparison with PASS fails.
    std::ifstream in(verdict_path);
    std::stringstream text;
    text << in.rdbuf();
    run.verdict = text.str();
    run.clipboard_writes = output.clipboard_writes;
    run.offered_clipboard = output.offered_clipboard;
    std::filesystem::remove_all(dir);
    return run;
}

TEST(QueryHost, AnswersMatchAndClipboardWritesArrive) {
    for (std::string type : {"xterm-256color", "vt220", "ansi"}) {
        HostRun run = run_query_host(type, true);
        EXPECT_EQ(run.exit_code, 0) << type;
        EXPECT_EQ(run.verdict, "PASS") << type;
        EXPECT_EQ(run.clipboard_writes, (std::vector<std::string>{"hello", "world"})) << type;
        EXPECT_FALSE(run.offered_clipboard) << type;
    }
}

TEST(QueryHost, ClipboardWritesAreOfferedWhenSwitchedOff) {
    HostRun run = run_query_host("xterm-256color", false);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.verdict, "PASS");
    EXPECT_TRUE(run.clipboard_writes.empty());
    // The later offer replaces the earlier one.
    EXPECT_EQ(run.offered_clipboard, std::optional<std::string>("world"));
}

}  // namespace
}  // namespace kv
