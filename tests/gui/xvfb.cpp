/*
 * Spawns a child Xvfb, learns the display number it chose through a pipe, and exports that number
 * as DISPLAY, so that windows opened later in this process land on it. The constructor does this
 * in order and returns early with error_ set when a step fails; the destructor stops the child by
 * the process id the constructor kept. Apart from that, a constant at the end loads a graphics
 * driver during static initialisation and pins it in the process.
 */
#include "gui/xvfb.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/paths.hpp"

extern char** environ;

namespace kv::test {

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra) {
    const auto program = find_program("Xvfb");
    if (!program) {
        error_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The server writes the display number it chose to descriptor 3.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added. The read end goes first because it may itself be
    // descriptor 3, and closing it after the dup2 would close the pipe just placed there.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {program->string(), "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                     "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that dies early gives end of file below instead
    // of a wait until the limit.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = "Xvfb could not be started";
        return;
    }
    std::string number;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    // pid_ stays set here, so ok() is false through the empty display_ while the destructor still
    // stops the child.
    if (number.empty()) {
        error_ = "Xvfb did not report its display";
        return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child, which also means the server has exited when the destructor returns.
        waitpid(pid_, &status, 0);
    }
}

}  // namespace kv::test

namespace {

// Mesa's software driver holds a few allocations in its globals for the life
// of the process but is unloaded when the display closes, after which the
// leak checker sees them as leaked. Keeping it loaded keeps them reachable.
[[maybe_unused]] const bool g_driver_kept = [] {
    // The result is ignored: where the driver is not at this path, nothing is kept.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    return true;
}();

}  // namespace
