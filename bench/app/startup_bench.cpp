// From exec to the first finished frame: Kelvaran with a settings.json of
// 2,000 sessions, against a program that only opens a GLFW window and clears
// it. Prints start_to_first_frame_ms and bare_window_first_frame_ms (the
// median of several runs each), start_to_bare_ratio (the median of the
// rounds' ratios of the two), and start_step_NAME_ms, the median time from
// the spawn to each step of Kelvaran's own start. Then the same start with
// 10,000 and with 200,000 saved sessions, five rounds each:
// start_10k_first_frame_ms, start_200k_first_frame_ms and the steps at which
// the window's GL context was made, the file was read and the settings were
// ready, start_10k_context_ms, start_10k_settings_file_ms,
// start_10k_settings_ms and the same for 200k (KV_STARTUP_LARGE=0 leaves
// these out, KV_STARTUP_LARGE=only runs only these).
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
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "config/settings.hpp"
#include "store/settings_store.hpp"
#include "xvfb_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program's own start steps ("kelvaran-step NAME NANOSECONDS" lines on
// standard error), first time of each, in milliseconds from the spawn.
using Steps = std::map<std::string, double>;

// Milliseconds from spawning the program to its "first frame drawn" line on
// standard error; the program is then stopped.
double time_to_first_line(const std::string& program, const std::vector<std::string>& env_extra,
                          Steps* steps = nullptr) {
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
        if (auto step = steps ? kv::bench::parse_step_line(line) : std::nullopt)
            steps->emplace(step->name, std::chrono::duration<double, std::milli>(
                                           std::chrono::steady_clock::time_point(std::chrono::nanoseconds(step->ns)) -
                                           start)
                                           .count());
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

// A settings.json of `count` saved sessions in the folder.
bool write_sessions(const fs::path& folder, int count) {
    kv::Settings settings = kv::default_settings();
    settings.sessions.clear();
    settings.sessions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        kv::SessionProfile p = settings.default_session;
        p.id = static_cast<std::uint64_t>(i + 1);
        p.name = "server-" + std::to_string(i);
        p.folder = "group " + std::to_string(i % 40);
        p.hostname = "host" + std::to_string(i) + ".example";
        settings.sessions.push_back(std::move(p));
    }
    settings.next_id = static_cast<std::uint64_t>(count) + 1;
    if (auto saved = kv::save_settings_in(folder, settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return false;
    }
    return true;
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

    if (!write_sessions(dir / "cfg", 2000)) return 1;

    const std::string display = "DISPLAY=" + xvfb.display();
    const std::vector<std::string> env = {display, "KELVARAN_CONFIG=" + (dir / "cfg").string(),
                                          "KELVARAN_REPORT_FIRST_FRAME=1", "KELVARAN_TRACE_STEPS=1"};
    const std::vector<std::string> empty_env = {display, "KELVARAN_CONFIG=" + (dir / "empty").string(),
                                                "KELVARAN_REPORT_FIRST_FRAME=1"};
    // Each program is started from a settled machine: a start that follows
    // another program's exit within milliseconds shares the machine with
    // that exit's clean-up (the X server's, the kernel's freeing of its
    // memory), and in a fixed order one program always took that place. So
    // the order turns from round to round, and each run is followed by a
    // pause. KV_STARTUP_BACK_TO_BACK=1 runs them the old way (fixed order, no
    // pause), for comparison; KV_STARTUP_PROGRAM names another build's
    // program to time in Kelvaran's place.
    const bool back_to_back = std::getenv("KV_STARTUP_BACK_TO_BACK") != nullptr;
    const std::string program = std::getenv("KV_STARTUP_PROGRAM") ? std::getenv("KV_STARTUP_PROGRAM")
                                                                  : std::string(KELVARAN_BINARY_DIR) + "/kelvaran";
    const char* large = std::getenv("KV_STARTUP_LARGE");
    const bool large_only = large && std::string(large) == "only";
    const int rounds = large_only ? 0 : back_to_back ? 5 : 9;
    std::vector<double> app, bare, empty;
    std::map<std::string, std::vector<double>> steps;
    for (int round = 0; round < rounds; ++round) {
        for (int slot = 0; slot < 3; ++slot) {
            switch (back_to_back ? slot : (slot + round) % 3) {
                case 0:
                    bare.push_back(time_to_first_line(std::string(KELVARAN_BINARY_DIR) + "/app_bare_window", {display}));
                    break;
                case 1: {
                    Steps seen;
                    app.push_back(time_to_first_line(program, env, &seen));
                    for (const auto& [name, at] : seen) steps[name].push_back(at);
                    break;
                }
                default:
                    empty.push_back(time_to_first_line(program, empty_env));
                    break;
            }
            if (!back_to_back) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    std::printf("start_to_first_frame_ms=%.1f\n", median(app));
    std::printf("default_settings_first_frame_ms=%.1f\n", median(empty));
    std::printf("bare_window_first_frame_ms=%.1f\n", median(bare));
    // The ratio of each round's two runs, whose machine was in the same state
    // more nearly than any two rounds': their median.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < app.size() && i < bare.size(); ++i)
        if (app[i] > 0 && bare[i] > 0) ratios.push_back(app[i] / bare[i]);
    std::printf("start_to_bare_ratio=%.2f\n", median(ratios));
    // Where the time to the first frame goes, in the order the steps come.
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, times] : steps) order.emplace_back(median(times), name);
    std::sort(order.begin(), order.end());
    for (const auto& [at, name] : order) std::printf("start_step_%s_ms=%.1f\n", name.c_str(), at);

    // Large libraries of saved sessions: the settings are read and the
    // session list built on a thread while the window starts, and the first
    // frame waits for them when they take longer.
    if (!large || std::string(large) != "0") {
        for (const auto& [count, label] : {std::pair{10000, "10k"}, std::pair{200000, "200k"}}) {
            const fs::path folder = dir / ("cfg-" + std::string(label));
            if (!write_sessions(folder, count)) return 1;
            const std::vector<std::string> large_env = {display, "KELVARAN_CONFIG=" + folder.string(),
                                                        "KELVARAN_REPORT_FIRST_FRAME=1", "KELVARAN_TRACE_STEPS=1"};
            std::vector<double> frames;
            std::map<std::string, std::vector<double>> large_steps;
            for (int round = 0; round < 5; ++round) {
                Steps seen;
                frames.push_back(time_to_first_line(program, large_env, &seen));
                for (const auto& [name, at] : seen) large_steps[name].push_back(at);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            std::printf("start_%s_first_frame_ms=%.1f\n", label, median(frames));
            // The window's context, the file read, the settings ready.
            for (const char* step : {"start_context", "start_settings_file", "start_settings"})
                std::printf("start_%s_%s_ms=%.1f\n", label, step + 6, median(large_steps[step]));
            fs::remove_all(folder);
        }
    }
    fs::remove_all(dir);
    return 0;
}
