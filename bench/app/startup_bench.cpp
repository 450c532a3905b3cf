// From exec to the first finished frame: Kelvaran with a settings.json of
// 2,000 sessions, against a program that only opens a GLFW window and clears
// it. Prints start_to_first_frame_ms and bare_window_first_frame_ms (the
// median of several runs each).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "store/settings_store.hpp"
#include "xvfb_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Milliseconds from spawning the program to its first line on standard
// error; the program is then stopped.
double time_to_first_line(const std::string& program, const std::vector<std::string>& env_extra) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return -1;
    }
    double ms = -1;
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.find("first frame drawn") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            break;
        }
        line.clear();
    }
    ::kill(pid, SIGTERM);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
    kv::bench::XvfbServer xvfb;
    if (!xvfb.ok()) {
        std::fputs("could not start Xvfb\n", stderr);
        return 1;
    }
    char pattern[] = "/tmp/kv-startup-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    kv::Settings settings = kv::default_settings();
    settings.sessions.clear();
    for (int i = 0; i < 2000; ++i) {
        kv::SessionProfile p = settings.default_session;
        p.id = static_cast<std::uint64_t>(i + 1);
        p.name = "server-" + std::to_string(i);
        p.folder = "group " + std::to_string(i % 40);
        p.hostname = "host" + std::to_string(i) + ".example";
        settings.sessions.push_back(p);
    }
    settings.next_id = 2001;
    if (auto saved = kv::save_settings_in(dir / "cfg", settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }

    const std::string display = "DISPLAY=" + xvfb.display();
    const std::vector<std::string> env = {display, "KELVARAN_CONFIG=" + (dir / "cfg").string(),
                                          "KELVARAN_REPORT_FIRST_FRAME=1"};
    const std::vector<std::string> empty_env = {display, "KELVARAN_CONFIG=" + (dir / "empty").string(),
                                                "KELVARAN_REPORT_FIRST_FRAME=1"};
    std::vector<double> app, bare, empty;
    for (int run = 0; run < 5; ++run) {
        bare.push_back(time_to_first_line(std::string(KELVARAN_BINARY_DIR) + "/app_bare_window", {display}));
        app.push_back(time_to_first_line(std::string(KELVARAN_BINARY_DIR) + "/kelvaran", env));
        empty.push_back(time_to_first_line(std::string(KELVARAN_BINARY_DIR) + "/kelvaran", empty_env));
    }
    std::printf("start_to_first_frame_ms=%.1f\n", median(app));
    std::printf("default_settings_first_frame_ms=%.1f\n", median(empty));
    std::printf("bare_window_first_frame_ms=%.1f\n", median(bare));
    fs::remove_all(dir);
    return 0;
}
