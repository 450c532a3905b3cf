// From exec to the first picture on the screen, each program started as a
// user starts it (the installed kind of binary, its own HOME with the
// settings in ~/.config/kelvaran) and timed from outside through the X
// server (first_paint.hpp): Kelvaran with no saved settings against xterm,
// Kelvaran with 2,000 saved sessions in folders, and a program that only
// opens a GLFW window and clears it (timed by its own line, as its one
// colour shows no picture from outside). Five rounds, the order turned from
// round to round; each figure is printed as the median of the rounds with
// its spread (_min_ms, _max_ms), each ratio as the median of the rounds'
// ratios of two runs made side by side. start_step_NAME_ms: the median time
// from the spawn to each step of Kelvaran's own start with 2,000 sessions.
//
// Then the same start with 10,000 and with 200,000 saved sessions, five runs
// each, three seconds apart, the settings file's pages dropped from the page
// cache before every other run (as after a reboot, or once other files have
// pushed it out):
// start_10k_first_frame_ms and start_200k_first_frame_ms with their spread,
// the same for the warm and the cold runs alone, the steps at which the file
// was read, the window opened and the settings were ready, and the peak
// resident memory (KV_STARTUP_LARGE=0 leaves these out, KV_STARTUP_LARGE=only
// runs only these).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "config/settings.hpp"
#include "first_paint.hpp"
#include "store/settings_store.hpp"
#include "store/sync_identity.hpp"
#include "xvfb_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program's own start steps ("kelvaran-step NAME NANOSECONDS" lines on
// standard error), first time of each, in milliseconds from the spawn.
using Steps = std::map<std::string, double>;

// A settings.json of `count` saved sessions in folders three levels deep,
// as a user with a large library keeps them.
bool write_sessions(const fs::path& folder, int count) {
    kv::Settings settings = kv::default_settings();
    settings.sessions.clear();
    settings.sessions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        kv::SessionProfile p = settings.default_session;
        p.id = static_cast<std::uint64_t>(i + 1);
        p.name = "server-" + std::to_string(i);
        p.folder = "Sites/site " + std::to_string(i % 40) + "/rack " + std::to_string(i % 7);
        p.hostname = "host" + std::to_string(i) + ".example";
        p.username = "admin";
        settings.sessions.push_back(std::move(p));
    }
    settings.next_id = static_cast<std::uint64_t>(count) + 1;
    // Each with the uid the program gives a session it saves.
    kv::ensure_unique_uids(settings);
    if (auto saved = kv::save_settings_in(folder, settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return false;
    }
    return true;
}

// Drops the file's pages from the page cache (only this file's).
void drop_from_page_cache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Spread {
    double median = -1, min = -1, max = -1;
};

Spread spread(std::vector<double> v) {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void print_spread(const std::string& name, const std::vector<double>& values) {
    const Spread s = spread(values);
    std::printf("%s_ms=%.1f\n%s_min_ms=%.1f\n%s_max_ms=%.1f\n", name.c_str(), s.median, name.c_str(), s.min,
                name.c_str(), s.max);
}

// The environment of a user's start: this process's, less whatever points
// the program at other settings, with its own HOME and runtime folder.
std::vector<std::string> user_environment(const std::string& display, const fs::path& home,
                                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "HOME" || name == "KELVARAN_CONFIG" || name == "DROVAINE_CONFIG" ||
            name.starts_with("XDG_") || name == "KELVARAN_TRACE_STEPS" || name == "KELVARAN_REPORT_FIRST_FRAME")
            continue;
        env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

fs::path make_home(const fs::path& dir, const std::string& name) {
    const fs::path home = dir / name;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return home;
}

fs::path settings_folder(const fs::path& home) { return home / ".config" / "kelvaran"; }

struct KelvaranRun {
    double first_paint_ms = -1;
    double first_frame_line_ms = -1;  // the program's own "first frame drawn"
    double peak_rss_mib = -1;
    Steps steps;
};

KelvaranRun run_kelvaran(kv::bench::FirstPaint& watcher, const std::string& program, std::vector<std::string> env) {
    env.push_back("KELVARAN_TRACE_STEPS=1");
    env.push_back("KELVARAN_REPORT_FIRST_FRAME=1");
    KelvaranRun out;
    const Clock::time_point spawned = Clock::now();
    auto on_line = [&](const std::string& line, Clock::time_point at) {
        if (auto step = kv::bench::parse_step_line(line))
            out.steps.emplace(step->name, std::chrono::duration<double, std::milli>(
                                              Clock::time_point(std::chrono::nanoseconds(step->ns)) - spawned)
                                              .count());
        if (line.find("first frame drawn") != std::string::npos)
            out.first_frame_line_ms = std::chrono::duration<double, std::milli>(at - spawned).count();
    };
    const auto run = watcher.run({program}, env, on_line, "first frame drawn");
    out.first_paint_ms = run.first_paint_ms;
    out.peak_rss_mib = run.peak_rss_mib;
    return out;
}

// Milliseconds to the bare window's own "first frame drawn" line.
double run_bare(kv::bench::FirstPaint& watcher, const std::string& display) {
    double at = -1;
    const Clock::time_point spawned = Clock::now();
    watcher.run({std::string(KELVARAN_BINARY_DIR) + "/app_bare_window"}, {"DISPLAY=" + display},
                [&](const std::string& line, Clock::time_point when) {
                    if (line.find("first frame drawn") != std::string::npos)
                        at = std::chrono::duration<double, std::milli>(when - spawned).count();
                },
                "first frame drawn", std::chrono::seconds(20));
    return at;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0 && b[i] > 0) out.push_back(a[i] / b[i]);
    return out;
}

}  // namespace

int main() {
    kv::bench::XvfbServer xvfb;
    if (!xvfb.ok()) {
        std::fputs("could not start Xvfb\n", stderr);
        return 1;
    }
    kv::bench::FirstPaint watcher(xvfb.display());
    if (!watcher.ok()) {
        std::fputs("could not watch the X server\n", stderr);
        return 1;
    }
    char pattern[] = "/tmp/kv-startup-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const std::string display = xvfb.display();
    const std::string program = std::getenv("KV_STARTUP_PROGRAM") ? std::getenv("KV_STARTUP_PROGRAM")
                                                                  : std::string(KELVARAN_BINARY_DIR) + "/kelvaran";
    const char* base_program = std::getenv("KV_STARTUP_BASE_PROGRAM");
    if (base_program && !*base_program) base_program = nullptr;
    const char* large = std::getenv("KV_STARTUP_LARGE");
    const bool large_only = large && std::string(large) == "only";
    const int rounds = large_only ? 0 : 5;

    const fs::path sessions_home = make_home(dir, "home-2k");
    if (!write_sessions(settings_folder(sessions_home), 2000)) return 1;
    const fs::path plain_home = make_home(dir, "home-plain");
    const std::vector<std::string> sessions_env = user_environment(display, sessions_home);
    const std::vector<std::string> plain_env = user_environment(display, plain_home);
    // A user's start finds the caches of earlier starts (the compiled
    // compose table, the GL's shaders): one start of each fills them.
    if (rounds > 0) {
        run_kelvaran(watcher, program, sessions_env);
        run_kelvaran(watcher, program, plain_env);
        watcher.run({"xterm"}, plain_env, {}, {}, std::chrono::seconds(10));
    }

    // Each program is started from a settled machine: a start that follows
    // another program's exit within milliseconds shares the machine with
    // that exit's clean-up, and in a fixed order one program always took
    // that place. So the order turns from round to round, and each run is
    // followed by a pause.
    std::vector<double> app, app_line, plain, xterm, bare;
    std::map<std::string, std::vector<double>> steps;
    for (int round = 0; round < rounds; ++round) {
        for (int slot = 0; slot < 4; ++slot) {
            switch ((slot + round) % 4) {
                case 0:
                    bare.push_back(run_bare(watcher, display));
                    break;
                case 1: {
                    KelvaranRun run = run_kelvaran(watcher, program, sessions_env);
                    app.push_back(run.first_paint_ms);
                    app_line.push_back(run.first_frame_line_ms);
                    for (const auto& [name, at] : run.steps) steps[name].push_back(at);
                    break;
                }
                case 2:
                    // A plain start reads no settings file.
                    fs::remove_all(settings_folder(plain_home));
                    plain.push_back(run_kelvaran(watcher, program, plain_env).first_paint_ms);
                    break;
                default:
                    xterm.push_back(watcher.run({"xterm"}, plain_env, {}, {}, std::chrono::seconds(10)).first_paint_ms);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    if (rounds > 0) {
        print_spread("start_to_first_frame", app);
        print_spread("start_first_frame_line", app_line);
        print_spread("default_settings_first_frame", plain);
        print_spread("xterm_first_frame", xterm);
        print_spread("bare_window_first_frame", bare);
        const Spread to_xterm = spread(ratios(plain, xterm));
        std::printf("default_settings_to_xterm_ratio=%.2f\ndefault_settings_to_xterm_max_ratio=%.2f\n",
                    to_xterm.median, to_xterm.max);
        std::printf("start_to_bare_ratio=%.2f\n", spread(ratios(app_line, bare)).median);
        // Where the time to the first frame goes, in the order the steps come.
        std::vector<std::pair<double, std::string>> order;
        for (const auto& [name, times] : steps) order.emplace_back(spread(times).median, name);
        std::sort(order.begin(), order.end());
        for (const auto& [at, name] : order) std::printf("start_step_%s_ms=%.1f\n", name.c_str(), at);
    }

    // Large libraries of saved sessions: the settings are read and the
    // session list built on a thread while the window starts, and the first
    // frame waits for them when they take longer.
    if (!large || std::string(large) != "0") {
        for (const auto& [count, label] : {std::pair{10000, "10k"}, std::pair{200000, "200k"}}) {
            // KV_STARTUP_HOMES=DIR keeps the large homes in DIR (for a
            // profiler), written once.
            const char* kept = std::getenv("KV_STARTUP_HOMES");
            const fs::path home = make_home(kept && *kept ? fs::path(kept) : dir, std::string("home-") + label);
            const bool written = kept && *kept && fs::exists(settings_folder(home) / "settings.json");
            if (!written && !write_sessions(settings_folder(home), count)) return 1;
            const fs::path file = settings_folder(home) / "settings.json";
            const std::vector<std::string> env = user_environment(display, home);
            std::vector<double> frames, warm, cold, rss, base_frames, base_warm, base_cold, base_rss;
            std::map<std::string, std::vector<double>> large_steps;
            for (int round = 0; round < 5; ++round) {
                const bool dropped = round % 2 == 0;
                // KV_STARTUP_BASE_PROGRAM: another build's start beside this
                // one's in each round, which goes first turning from round
                // to round.
                for (int turn = 0; turn < (base_program ? 2 : 1); ++turn) {
                    const bool base = base_program && (turn + round) % 2 == 1;
                    if (dropped) drop_from_page_cache(file);
                    KelvaranRun run = run_kelvaran(watcher, base ? base_program : program, env);
                    // Each run's own steps, for telling a slow run's step.
                    std::fprintf(stderr, "%s%s %s run %d: first picture %.0f ms, peak %.0f MiB;", base ? "base " : "",
                                 label, dropped ? "cold" : "warm", round + 1, run.first_paint_ms, run.peak_rss_mib);
                    std::vector<std::pair<double, std::string>> order;
                    for (const auto& [name, at] : run.steps) order.emplace_back(at, name);
                    std::sort(order.begin(), order.end());
                    for (const auto& [at, name] : order) std::fprintf(stderr, " %s %.0f", name.c_str(), at);
                    std::fputc('\n', stderr);
                    (base ? base_frames : frames).push_back(run.first_paint_ms);
                    (base ? (dropped ? base_cold : base_warm) : (dropped ? cold : warm)).push_back(run.first_paint_ms);
                    (base ? base_rss : rss).push_back(run.peak_rss_mib);
                    if (!base)
                        for (const auto& [name, at] : run.steps) large_steps[name].push_back(at);
                    // A start follows a while of other work, not another start:
                    // memory just given back is quicker to have again.
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                }
            }
            const std::string prefix = std::string("start_") + label;
            if (base_program) {
                print_spread("base_" + prefix + "_first_frame", base_frames);
                print_spread("base_" + prefix + "_warm_first_frame", base_warm);
                print_spread("base_" + prefix + "_cold_first_frame", base_cold);
                std::printf("base_%s_peak_rss_mib=%.0f\n", prefix.c_str(), spread(base_rss).max);
                const Spread to_base = spread(ratios(frames, base_frames));
                std::printf("%s_to_base_ratio=%.3f\n%s_to_base_min_ratio=%.3f\n%s_to_base_max_ratio=%.3f\n",
                            prefix.c_str(), to_base.median, prefix.c_str(), to_base.min, prefix.c_str(), to_base.max);
            }
            print_spread(prefix + "_first_frame", frames);
            print_spread(prefix + "_warm_first_frame", warm);
            print_spread(prefix + "_cold_first_frame", cold);
            // The file read, the window opened (at the size the file saved),
            // the settings ready; the GL is made after the first frame.
            for (const char* step : {"start_settings_file", "start_window", "start_settings"})
                std::printf("%s_%s_ms=%.1f\n", prefix.c_str(), step + 6, spread(large_steps[step]).median);
            std::printf("%s_peak_rss_mib=%.0f\n", prefix.c_str(), spread(rss).max);
            if (!kept || !*kept) fs::remove_all(home);
        }
    }
    fs::remove_all(dir);
    return 0;
}
