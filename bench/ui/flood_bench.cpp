// Floods a terminal with output, the real program and Alacritty in turns,
// each on the same private Xvfb and the cores the bench was started on: a
// local shell runs `seq 1 3000000`, and `cat` of a 64 MB file of mixed text
// (plain and coloured lines, UTF-8, long lines that wrap; KV_FLOOD_MB=N for N
// MB), once the bench says go. Each flood lasts from go until the terminal
// has drawn the last of it and falls idle. Printed, as medians of
// KV_FLOOD_ROUNDS rounds (5):
//   flood_seq_seconds, flood_seq_cpu_seconds (every thread of the program),
//   alacritty_flood_seq_seconds, alacritty_flood_seq_cpu_seconds, and the
//   ratios flood_seq_to_alacritty_ratio, flood_seq_cpu_to_alacritty_ratio
//   (the medians of each round's ratios);
//   flood_seconds, flood_gui_cpu_percent (the GUI thread with the software
//   rasteriser's threads over the flood's wall time),
//   flood_process_cpu_percent, flood_frames_per_s (frames shown, from the
//   program's step trace), flood_cpu_seconds, alacritty_flood_seconds,
//   alacritty_flood_cpu_seconds, flood_to_alacritty_ratio for the mixed text.
// Alacritty gets the program's grid (its columns and lines, as the
// program's shell reports them), the same font (DejaVu Sans Mono, 10.5 pt at
// 96 dpi: the program's 14 pixels), a steady cursor and the program's 500
// lines of scrollback; each sets the rasteriser's threads as it does by
// itself (the program: none). KV_FLOOD_PROGRAM=PATH floods another build's
// program in Kelvaran's place; KV_FLOOD_NO_ALACRITTY=1 leaves Alacritty out;
// KV_FLOOD_SEQ_ONLY=1 floods only with seq (for a profiler). Each flood is
// also run with the program's read batches switched off
// (KELVARAN_NO_READ_BATCHES=1): flood_seq_unbatched_seconds,
// flood_seq_unbatched_cpu_seconds, flood_unbatched_seconds,
// flood_unbatched_cpu_seconds and the medians of the rounds' ratios of the
// two, flood_seq_to_unbatched_ratio, flood_seq_cpu_to_unbatched_ratio,
// flood_to_unbatched_ratio, flood_cpu_to_unbatched_ratio;
// KV_FLOOD_UNBATCHED=0 leaves those out.
#include "bench_support.hpp"
#include "config/settings.hpp"
#include "store/settings_store.hpp"
// Last: it brings X11.
#include "ui/x_program.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::bench::Child;
using kv::bench::now_ns;
using kv::bench::ScreenProbe;

constexpr std::size_t kFloodBytes = 64u << 20;

// Lines of a busy log with colours, UTF-8 and some long lines that wrap.
std::string mixed_text(std::size_t bytes) {
    static const char* const words[] = {"eth0", "sshd", "kernel", "cron", "systemd", "nginx", "postfix"};
    std::string out;
    out.reserve(bytes + 512);
    char line[512];
    for (unsigned n = 0; out.size() < bytes; ++n) {
        int len = 0;
        switch (n % 5) {
            case 0:
                len = std::snprintf(line, sizeof line, "May %2u %02u:%02u:%02u host %s[%u]: session opened\n",
                                    1 + n % 28, n / 3600 % 24, n / 60 % 60, n % 60, words[n % 7], n);
                break;
            case 1:
                len = std::snprintf(line, sizeof line,
                                    "\x1b[1;3%um%s\x1b[0m \x1b[38;5;%um#%u\x1b[0m status \x1b[42mOK\x1b[0m\n",
                                    1 + n % 7, words[n % 7], 16 + n % 200, n);
                break;
            case 2:
                len = std::snprintf(line, sizeof line, "Grüße aus Köln — 東京 %u ✓ café naïve ½ €\n", n);
                break;
            case 3: {
                std::string wide = "long line " + std::to_string(n) + ":";
                while (wide.size() < 260) wide += " lorem ipsum dolor sit amet";
                len = std::snprintf(line, sizeof line, "%s\n", wide.c_str());
                break;
            }
            default:
                len = std::snprintf(line, sizeof line, "\x1b[7m%-12s\x1b[0m %08x %08x %08x\n", words[n % 7],
                                    n * 2654435761u, n ^ 0x5bd1e995u, n * 40503u);
                break;
        }
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

// User and system CPU seconds of one thread of a process.
double thread_cpu_seconds(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::string thread_name(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// CPU seconds of the GUI thread (the process's first) with the rasteriser's
// threads, and of all threads.
std::pair<double, double> cpu_seconds(pid_t pid) {
    double gui = 0, all = 0;
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return {0, 0};
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        const double cpu = thread_cpu_seconds(pid, tid);
        all += cpu;
        if (tid == std::to_string(pid) || thread_name(pid, tid).starts_with("llvmpipe")) gui += cpu;
    }
    ::closedir(tasks);
    return {gui, all};
}

enum class Flood { Seq, Mixed };

struct FloodRun {
    double seconds = -1;
    double cpu = 0;      // every thread
    double gui_cpu = 0;  // the GUI thread and the rasteriser's
    std::size_t frames = 0;
    bool ok() const { return seconds > 0; }
};

// The shell script of a flood: waits for the word, reports the grid,
// floods, marks the end.
void write_shell(const fs::path& dir, Flood flood) {
    const fs::path go = dir / "go", done = dir / "done";
    const std::string command =
        flood == Flood::Seq ? std::string("seq 1 3000000") : "cat '" + (dir / "flood.txt").string() + "'";
    std::ofstream(dir / "shell.sh") << "#!/bin/sh\nwhile [ ! -e '" << go.string()
                                    << "' ]; do sleep 0.02; done\nstty size > '" << (dir / "size").string() << "'\n"
                                    << command << "\ntouch '" << done.string() << "'\nexec /bin/sh\n";
    fs::permissions(dir / "shell.sh", fs::perms::owner_all);
}

// Says go and times the flood of the process until it falls idle (its
// frames counted from `steps`, when given): the
// last 20 ms it was busy before 200 ms in which it took less than 1 ms a
// 20 ms (the shell is through once the terminal took in what it wrote).
FloodRun time_flood(const fs::path& dir, pid_t pid, Child* steps, const char* who) {
    FloodRun run;
    const fs::path go = dir / "go", done = dir / "done";
    const std::int64_t start_ns = now_ns();
    const auto [gui_before, all_before] = cpu_seconds(pid);
    std::ofstream(go) << "go";
    const auto limit = std::chrono::steady_clock::now() + 300s;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    if (!fs::exists(done)) {
        std::fputs("the flood did not end in time\n", stderr);
        return run;
    }
    std::int64_t end_ns = now_ns();
    auto [gui_after, all_after] = cpu_seconds(pid);
    for (std::int64_t quiet_since = now_ns(); now_ns() - quiet_since < 200'000'000;) {
        std::this_thread::sleep_for(20ms);
        const auto [gui, all] = cpu_seconds(pid);
        if (all - all_after > 0.001) {
            end_ns = quiet_since = now_ns();
            gui_after = gui;
            all_after = all;
        }
        if (std::chrono::steady_clock::now() > limit) break;
    }
    run.seconds = double(end_ns - start_ns) / 1e9;
    run.cpu = all_after - all_before;
    std::fprintf(stderr, "%s: %.2f s, %.2f s of CPU\n", who, run.seconds, run.cpu);
    run.gui_cpu = gui_after - gui_before;
    if (steps)
        for (const auto& [name, ns] : steps->steps_between(start_ns, end_ns)) run.frames += name == "shown";
    fs::remove(go);
    fs::remove(done);
    return run;
}

FloodRun flood_kelvaran(::Display* display, const std::string& display_name, const fs::path& dir, Flood flood,
                        bool batches = true) {
    write_shell(dir, flood);
    fs::remove(dir / "size");
    // The step trace counts the mixed flood's frames; beside Alacritty's
    // seq the program writes none.
    const bool trace = flood == Flood::Mixed;
    std::vector<std::string> env = {"DISPLAY=" + display_name, "SHELL=" + (dir / "shell.sh").string(), "PS1=$ ",
                                    "ENV=", "KELVARAN_CONFIG=" + (dir / "cfg").string()};
    if (trace) env.push_back("KELVARAN_TRACE_STEPS=1");
    if (!batches) env.push_back("KELVARAN_NO_READ_BATCHES=1");
    const char* other = std::getenv("KV_FLOOD_PROGRAM");
    Child kelvaran({other && *other ? std::string(other) : std::string(KELVARAN_BINARY_DIR) + "/kelvaran"}, env, trace);
    ScreenProbe screen(display);
    auto window = kv::bench::wait_for_window(display, screen, "kelvaran");
    if (!kelvaran.ok() || !window) {
        std::fputs("the program's window did not appear\n", stderr);
        return {};
    }
    kv::bench::open_local_shell(display, screen, *window);
    return time_flood(dir, kelvaran.pid(), trace ? &kelvaran : nullptr, batches ? "program" : "program, unbatched");
}

FloodRun flood_alacritty(::Display* display, const std::string& display_name, const fs::path& dir, Flood flood,
                         const std::string& grid) {
    write_shell(dir, flood);
    int lines = 24, columns = 80;
    std::istringstream(grid) >> lines >> columns;
    std::ofstream(dir / "alacritty.yml") << "font:\n  normal:\n    family: DejaVu Sans Mono\n  size: 10.5\n"
                                         << "window:\n  dimensions:\n    columns: " << columns << "\n    lines: " << lines
                                         << "\ncursor:\n  style:\n    blinking: Never\nscrolling:\n  history: 500\n";
    const std::vector<std::string> env = {"DISPLAY=" + display_name, "WINIT_X11_SCALE_FACTOR=1", "PS1=$ ", "ENV="};
    Child alacritty({"alacritty", "--config-file", (dir / "alacritty.yml").string(), "-e", (dir / "shell.sh").string()},
                    env, false);
    ScreenProbe screen(display);
    auto window = kv::bench::wait_for_window(display, screen, "Alacritty");
    if (!alacritty.ok() || !window) {
        std::fputs("Alacritty's window did not appear\n", stderr);
        return {};
    }
    (void)screen.settle(window->second, 800ms);
    return time_flood(dir, alacritty.pid(), nullptr, "alacritty");
}

double median_of(const std::vector<FloodRun>& runs, double FloodRun::*field) {
    std::vector<double> v;
    for (const FloodRun& r : runs)
        if (r.ok()) v.push_back(r.*field);
    return v.empty() ? -1 : kv::bench::median(v);
}

double median_ratio(const std::vector<FloodRun>& a, const std::vector<FloodRun>& b, double FloodRun::*field) {
    std::vector<double> v;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].ok() && b[i].ok() && b[i].*field > 0) v.push_back(a[i].*field / (b[i].*field));
    return v.empty() ? -1 : kv::bench::median(v);
}

}  // namespace

int main() {
    kv::bench::BenchDisplay screen_display("1600x1000x24");
    if (!screen_display.ok()) return 1;
    ::Display* display = screen_display.get();
    char pattern[] = "/tmp/kv-flood-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    const char* size = std::getenv("KV_FLOOD_MB");
    std::ofstream(dir / "flood.txt", std::ios::binary)
        << mixed_text(size ? std::size_t(std::atoi(size)) << 20 : kFloodBytes);
    kv::Settings settings = kv::default_settings();
    settings.default_session.cursor_blink = false;
    if (auto saved = kv::save_settings_in(dir / "cfg", settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    const char* rounds_text = std::getenv("KV_FLOOD_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
    const bool with_alacritty = !std::getenv("KV_FLOOD_NO_ALACRITTY");
    const bool seq_only = std::getenv("KV_FLOOD_SEQ_ONLY") != nullptr;
    const char* unbatched_text = std::getenv("KV_FLOOD_UNBATCHED");
    const bool with_unbatched = !unbatched_text || std::string(unbatched_text) != "0";
    std::vector<FloodRun> seq, alacritty_seq, mixed, alacritty_mixed, seq_unbatched, mixed_unbatched;
    std::string grid;
    for (int round = 0; round < rounds; ++round) {
        // The program goes first in the first round (Alacritty takes its
        // grid), then they take turns.
        const bool program_first = round % 2 == 0;
        for (const Flood flood : {Flood::Seq, Flood::Mixed}) {
            if (seq_only && flood == Flood::Mixed) continue;
            auto& ours = flood == Flood::Seq ? seq : mixed;
            auto& theirs = flood == Flood::Seq ? alacritty_seq : alacritty_mixed;
            auto program = [&] {
                // With its reads batched and without, one after the other,
                // which first turning from round to round.
                auto unbatched = [&] {
                    if (with_unbatched)
                        (flood == Flood::Seq ? seq_unbatched : mixed_unbatched)
                            .push_back(flood_kelvaran(display, screen_display.name(), dir, flood, false));
                };
                if (!program_first) unbatched();
                ours.push_back(flood_kelvaran(display, screen_display.name(), dir, flood));
                if (program_first) unbatched();
                if (grid.empty()) {
                    std::ifstream in(dir / "size");
                    std::getline(in, grid);
                }
            };
            auto peer = [&] {
                if (with_alacritty) theirs.push_back(flood_alacritty(display, screen_display.name(), dir, flood, grid));
            };
            if (program_first) {
                program();
                peer();
            } else {
                peer();
                program();
            }
        }
    }
    std::printf("flood_grid=%s\n", grid.c_str());
    std::printf("flood_seq_seconds=%.2f\n", median_of(seq, &FloodRun::seconds));
    std::printf("flood_seq_cpu_seconds=%.2f\n", median_of(seq, &FloodRun::cpu));
    if (with_alacritty) {
        std::printf("alacritty_flood_seq_seconds=%.2f\n", median_of(alacritty_seq, &FloodRun::seconds));
        std::printf("alacritty_flood_seq_cpu_seconds=%.2f\n", median_of(alacritty_seq, &FloodRun::cpu));
        std::printf("flood_seq_to_alacritty_ratio=%.3f\n", median_ratio(seq, alacritty_seq, &FloodRun::seconds));
        std::printf("flood_seq_cpu_to_alacritty_ratio=%.3f\n", median_ratio(seq, alacritty_seq, &FloodRun::cpu));
    }
    if (with_unbatched) {
        std::printf("flood_seq_unbatched_seconds=%.2f\n", median_of(seq_unbatched, &FloodRun::seconds));
        std::printf("flood_seq_unbatched_cpu_seconds=%.2f\n", median_of(seq_unbatched, &FloodRun::cpu));
        std::printf("flood_seq_to_unbatched_ratio=%.3f\n", median_ratio(seq, seq_unbatched, &FloodRun::seconds));
        std::printf("flood_seq_cpu_to_unbatched_ratio=%.3f\n", median_ratio(seq, seq_unbatched, &FloodRun::cpu));
    }
    const double seconds = median_of(mixed, &FloodRun::seconds);
    std::printf("flood_seconds=%.2f\n", seconds);
    std::vector<FloodRun> per_second = mixed;
    for (FloodRun& r : per_second)
        if (r.ok()) {
            r.gui_cpu = 100 * r.gui_cpu / r.seconds;
            r.cpu = 100 * r.cpu / r.seconds;
        }
    std::vector<double> fps;
    for (const FloodRun& r : mixed)
        if (r.ok()) fps.push_back(double(r.frames) / r.seconds);
    std::printf("flood_gui_cpu_percent=%.1f\n", median_of(per_second, &FloodRun::gui_cpu));
    std::printf("flood_process_cpu_percent=%.1f\n", median_of(per_second, &FloodRun::cpu));
    std::printf("flood_frames_per_s=%.1f\n", fps.empty() ? -1.0 : kv::bench::median(fps));
    std::printf("flood_cpu_seconds=%.2f\n", median_of(mixed, &FloodRun::cpu));
    if (with_alacritty) {
        std::printf("alacritty_flood_seconds=%.2f\n", median_of(alacritty_mixed, &FloodRun::seconds));
        std::printf("alacritty_flood_cpu_seconds=%.2f\n", median_of(alacritty_mixed, &FloodRun::cpu));
        std::printf("flood_to_alacritty_ratio=%.3f\n", median_ratio(mixed, alacritty_mixed, &FloodRun::seconds));
    }
    if (with_unbatched && !seq_only) {
        std::printf("flood_unbatched_seconds=%.2f\n", median_of(mixed_unbatched, &FloodRun::seconds));
        std::printf("flood_unbatched_cpu_seconds=%.2f\n", median_of(mixed_unbatched, &FloodRun::cpu));
        std::printf("flood_to_unbatched_ratio=%.3f\n", median_ratio(mixed, mixed_unbatched, &FloodRun::seconds));
        std::printf("flood_cpu_to_unbatched_ratio=%.3f\n", median_ratio(mixed, mixed_unbatched, &FloodRun::cpu));
    }
    fs::remove_all(dir);
    return 0;
}
