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
//   (the medians of each round's ratios, with the least and the most as
//   NAME_min and NAME_max);
//   flood_seconds, flood_gui_cpu_percent (the GUI thread with the software
//   rasteriser's threads over the flood's wall time),
//   flood_process_cpu_percent, flood_frames_per_s (frames shown, from the
//   program's step trace), flood_cpu_seconds, alacritty_flood_seconds,
//   alacritty_flood_cpu_seconds, flood_to_alacritty_ratio,
//   flood_cpu_to_alacritty_ratio for the mixed text.
// Each flood of the program also tells, from /proc, what its threads did:
// PREFIX_reads and PREFIX_bytes_per_read (the reader thread's read calls),
// PREFIX_gui_wakes_per_s and PREFIX_background_wakes_per_s (how often the GUI
// thread and the background thread, which takes the output into the
// terminal, went to sleep and were woken), PREFIX being flood_seq,
// flood_seq_unbatched, flood and flood_unbatched; KV_FLOOD_TRACE=1 has the
// program write its step trace in the seq floods too, for
// flood_seq_frames_per_s.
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
// KV_FLOOD_UNBATCHED=0 leaves those out. Each flood is also read by a bare
// reader (flood_bare_reader: each write read at once, into nothing), the
// floor: bare_flood_seq_seconds, flood_seq_to_bare_ratio and the same for
// the mixed text (KV_FLOOD_NO_BARE=1 leaves it out). KV_FLOOD_BARE_PAUSE_US=N
// also has a bare reader that sleeps N us before each read (a writer whose
// reader is not waiting on the terminal is slower by itself), right after the
// bare one: paused_bare_flood_seq_seconds, its CPU,
// paused_bare_flood_seq_to_bare_ratio and flood_seq_to_paused_bare_ratio.
// KV_FLOOD_BASE_PROGRAM=PATH floods another build beside this one in each
// round: base_flood_seq_seconds, flood_seq_to_base_ratio and the like.
#include "bench_support.hpp"
#include "config/settings.hpp"
#include "store/settings_store.hpp"
// Last: it brings X11.
#include "ui/x_program.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::bench::Child;
using kv::bench::now_ns;
using kv::bench::ScreenProbe;

constexpr std::size_t kFloodBytes = 64u << 20;

// KV_FLOOD_TRACE=1: the program writes its step trace in the seq floods too,
// for their frame counts.
const bool trace_seq = std::getenv("KV_FLOOD_TRACE") != nullptr;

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

// What the threads of a process have done so far, summed by thread name:
// read calls and the bytes they read, how often the threads waited (each
// voluntary switch is a wait that something ended: a wake-up) and their CPU.
struct ThreadCounts {
    std::uint64_t reads = 0, bytes = 0, wakes = 0;
    double cpu = 0;
};

std::uint64_t proc_field(const std::string& path, std::string_view key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

std::map<std::string, ThreadCounts> thread_counts(pid_t pid) {
    std::map<std::string, ThreadCounts> counts;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return counts;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        // The GUI thread is the process's first.
        const std::string name = tid == std::to_string(pid) ? "gui" : thread_name(pid, tid);
        const std::string task = tasks + "/" + tid;
        ThreadCounts& c = counts[name];
        c.reads += proc_field(task + "/io", "syscr");
        c.bytes += proc_field(task + "/io", "rchar");
        c.wakes += proc_field(task + "/status", "voluntary_ctxt_switches");
        c.cpu += thread_cpu_seconds(pid, tid);
    }
    ::closedir(dir);
    return counts;
}

enum class Flood { Seq, Mixed };

struct FloodRun {
    double seconds = -1;
    double cpu = 0;      // every thread
    double gui_cpu = 0;  // the GUI thread and the rasteriser's
    std::size_t frames = 0;  // from the step trace, when it was written
    // The reader's read calls and the bytes they took; the GUI thread's and
    // the background (emulator) thread's wake-ups.
    double reads = 0, bytes_per_read = 0, gui_wakes_per_s = 0, background_wakes_per_s = 0;
    // CPU seconds of the reader, the background thread and the GUI thread.
    double reader_cpu = 0, background_cpu = 0, gui_thread_cpu = 0;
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
    const auto counts_before = thread_counts(pid);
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
    run.gui_cpu = gui_after - gui_before;
    auto counts_after = thread_counts(pid);
    auto grown = [&](const char* name, std::uint64_t ThreadCounts::*field) {
        const auto before = counts_before.find(name);
        const std::uint64_t was = before == counts_before.end() ? 0 : before->second.*field;
        return double(counts_after[name].*field - was);
    };
    run.reads = grown("connection-read", &ThreadCounts::reads);
    run.bytes_per_read = run.reads > 0 ? grown("connection-read", &ThreadCounts::bytes) / run.reads : 0;
    run.gui_wakes_per_s = grown("gui", &ThreadCounts::wakes) / run.seconds;
    run.background_wakes_per_s = grown("background", &ThreadCounts::wakes) / run.seconds;
    auto cpu_grown = [&](const char* name) {
        const auto before = counts_before.find(name);
        return counts_after[name].cpu - (before == counts_before.end() ? 0 : before->second.cpu);
    };
    run.reader_cpu = cpu_grown("connection-read");
    run.background_cpu = cpu_grown("background");
    run.gui_thread_cpu = cpu_grown("gui");
    if (steps)
        for (const auto& [name, ns] : steps->steps_between(start_ns, end_ns)) run.frames += name == "shown";
    std::fprintf(stderr, "%s: %.2f s, %.2f s of CPU", who, run.seconds, run.cpu);
    if (run.reads > 0)
        std::fprintf(stderr,
                     ", %.0f reads of %.0f bytes, GUI woken %.0f/s, background %.0f/s; CPU of the reader %.2f s, "
                     "the background thread %.2f s, the GUI thread %.2f s",
                     run.reads, run.bytes_per_read, run.gui_wakes_per_s, run.background_wakes_per_s, run.reader_cpu,
                     run.background_cpu, run.gui_thread_cpu);
    if (steps) std::fprintf(stderr, ", %zu frames", run.frames);
    std::fputc('\n', stderr);
    fs::remove(go);
    fs::remove(done);
    return run;
}

FloodRun flood_kelvaran(::Display* display, const std::string& display_name, const fs::path& dir, Flood flood,
                        bool batches = true, const char* program = nullptr) {
    write_shell(dir, flood);
    fs::remove(dir / "size");
    // The step trace counts the mixed flood's frames; beside Alacritty's
    // seq the program writes none.
    const bool trace = flood == Flood::Mixed || trace_seq;
    std::vector<std::string> env = {"DISPLAY=" + display_name, "SHELL=" + (dir / "shell.sh").string(), "PS1=$ ",
                                    "ENV=", "KELVARAN_CONFIG=" + (dir / "cfg").string()};
    if (trace) env.push_back("KELVARAN_TRACE_STEPS=1");
    if (!batches) env.push_back("KELVARAN_NO_READ_BATCHES=1");
    const char* other = program ? program : std::getenv("KV_FLOOD_PROGRAM");
    Child kelvaran({other && *other ? std::string(other) : std::string(KELVARAN_BINARY_DIR) + "/kelvaran"}, env, trace);
    ScreenProbe screen(display);
    auto window = kv::bench::wait_for_window(display, screen, "kelvaran");
    if (!kelvaran.ok() || !window) {
        std::fputs("the program's window did not appear\n", stderr);
        return {};
    }
    kv::bench::open_local_shell(display, screen, *window);
    return time_flood(dir, kelvaran.pid(), trace ? &kelvaran : nullptr,
                      program ? "base program" : batches ? "program" : "program, unbatched");
}

// The same flood read by a bare reader (flood_bare_reader) on a terminal of
// the program's grid: the floor a terminal's time is held to.
// With `pause_us`, the reader sleeps that long before each read.
FloodRun flood_bare(const fs::path& dir, Flood flood, const std::string& grid, long pause_us = 0) {
    write_shell(dir, flood);
    int lines = 24, columns = 80;
    std::istringstream(grid) >> lines >> columns;
    std::vector<std::string> command{std::string(KELVARAN_BINARY_DIR) + "/flood_bare_reader", std::to_string(lines),
                                     std::to_string(columns), (dir / "shell.sh").string()};
    if (pause_us > 0) command.push_back(std::to_string(pause_us));
    Child reader(command, {"PS1=$ ", "ENV="}, false);
    if (!reader.ok()) {
        std::fputs("the bare reader did not start\n", stderr);
        return {};
    }
    return time_flood(dir, reader.pid(), nullptr, pause_us > 0 ? "paused bare reader" : "bare reader");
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

// The rounds' ratios of a to b: the median, the least and the most.
void print_ratio(const std::string& name, const std::vector<FloodRun>& a, const std::vector<FloodRun>& b,
                 double FloodRun::*field) {
    std::vector<double> v;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].ok() && b[i].ok() && b[i].*field > 0) v.push_back(a[i].*field / (b[i].*field));
    if (v.empty()) return;
    std::printf("%s=%.3f\n%s_min=%.3f\n%s_max=%.3f\n", name.c_str(), kv::bench::median(v), name.c_str(),
                *std::min_element(v.begin(), v.end()), name.c_str(), *std::max_element(v.begin(), v.end()));
}

// The reader's reads and the threads' wake-ups of a kind of flood, and its
// frames where the program wrote its step trace.
void print_counts(const std::string& prefix, const std::vector<FloodRun>& runs, bool traced) {
    std::printf("%s_reads=%.0f\n", prefix.c_str(), median_of(runs, &FloodRun::reads));
    std::printf("%s_bytes_per_read=%.0f\n", prefix.c_str(), median_of(runs, &FloodRun::bytes_per_read));
    std::printf("%s_gui_wakes_per_s=%.0f\n", prefix.c_str(), median_of(runs, &FloodRun::gui_wakes_per_s));
    std::printf("%s_background_wakes_per_s=%.0f\n", prefix.c_str(),
                median_of(runs, &FloodRun::background_wakes_per_s));
    if (!traced) return;
    std::vector<double> fps;
    for (const FloodRun& r : runs)
        if (r.ok()) fps.push_back(double(r.frames) / r.seconds);
    if (!fps.empty()) std::printf("%s_frames_per_s=%.1f\n", prefix.c_str(), kv::bench::median(fps));
}

// Alacritty's floods of a kind, beside the program's.
void print_alacritty(const std::string& prefix, const std::vector<FloodRun>& ours,
                     const std::vector<FloodRun>& theirs) {
    std::printf("alacritty_%s_seconds=%.2f\n", prefix.c_str(), median_of(theirs, &FloodRun::seconds));
    std::printf("alacritty_%s_cpu_seconds=%.2f\n", prefix.c_str(), median_of(theirs, &FloodRun::cpu));
    print_ratio(prefix + "_to_alacritty_ratio", ours, theirs, &FloodRun::seconds);
    print_ratio(prefix + "_cpu_to_alacritty_ratio", ours, theirs, &FloodRun::cpu);
}

// A kind of flood with the reader's batches switched off, beside the batched one.
void print_unbatched(const std::string& prefix, const std::vector<FloodRun>& batched,
                     const std::vector<FloodRun>& unbatched, bool traced) {
    std::printf("%s_unbatched_seconds=%.2f\n", prefix.c_str(), median_of(unbatched, &FloodRun::seconds));
    std::printf("%s_unbatched_cpu_seconds=%.2f\n", prefix.c_str(), median_of(unbatched, &FloodRun::cpu));
    print_counts(prefix + "_unbatched", unbatched, traced);
    print_ratio(prefix + "_to_unbatched_ratio", batched, unbatched, &FloodRun::seconds);
    print_ratio(prefix + "_cpu_to_unbatched_ratio", batched, unbatched, &FloodRun::cpu);
}

// A kind of flood read by the bare reader, beside the program's.
void print_bare(const std::string& prefix, const std::vector<FloodRun>& batched,
                const std::vector<FloodRun>& unbatched, const std::vector<FloodRun>& bare) {
    std::printf("bare_%s_seconds=%.2f\n", prefix.c_str(), median_of(bare, &FloodRun::seconds));
    std::printf("bare_%s_cpu_seconds=%.2f\n", prefix.c_str(), median_of(bare, &FloodRun::cpu));
    print_ratio(prefix + "_to_bare_ratio", batched, bare, &FloodRun::seconds);
    if (!unbatched.empty()) print_ratio(prefix + "_unbatched_to_bare_ratio", unbatched, bare, &FloodRun::seconds);
}

// A kind of flood through another build (KV_FLOOD_BASE_PROGRAM), beside
// this one's and the others'.
void print_base(const std::string& prefix, const std::vector<FloodRun>& ours, const std::vector<FloodRun>& base,
                const std::vector<FloodRun>& bare, const std::vector<FloodRun>& alacritty) {
    std::printf("base_%s_seconds=%.2f\n", prefix.c_str(), median_of(base, &FloodRun::seconds));
    std::printf("base_%s_cpu_seconds=%.2f\n", prefix.c_str(), median_of(base, &FloodRun::cpu));
    print_counts("base_" + prefix, base, false);
    print_ratio(prefix + "_to_base_ratio", ours, base, &FloodRun::seconds);
    print_ratio(prefix + "_cpu_to_base_ratio", ours, base, &FloodRun::cpu);
    if (!bare.empty()) print_ratio("base_" + prefix + "_to_bare_ratio", base, bare, &FloodRun::seconds);
    if (!alacritty.empty()) {
        print_ratio("base_" + prefix + "_to_alacritty_ratio", base, alacritty, &FloodRun::seconds);
        print_ratio("base_" + prefix + "_cpu_to_alacritty_ratio", base, alacritty, &FloodRun::cpu);
    }
}

}  // namespace

int main() {
    // A window that goes while it is looked at (a terminal of an earlier
    // flood closing) is no reason to end the bench and leave the others
    // running.
    ::XSetErrorHandler([](::Display*, ::XErrorEvent* error) {
        std::fprintf(stderr, "X error %d (request %d) ignored\n", error->error_code, error->request_code);
        return 0;
    });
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
    const bool with_bare = !std::getenv("KV_FLOOD_NO_BARE");
    const char* base_program = std::getenv("KV_FLOOD_BASE_PROGRAM");
    if (base_program && !*base_program) base_program = nullptr;
    const char* pause_text = std::getenv("KV_FLOOD_BARE_PAUSE_US");
    const long bare_pause_us = with_bare && pause_text ? std::atol(pause_text) : 0;
    std::vector<FloodRun> seq, alacritty_seq, mixed, alacritty_mixed, seq_unbatched, mixed_unbatched, bare_seq,
        bare_mixed, base_seq, base_mixed, paused_bare_seq;
    std::string grid;
    for (int round = 0; round < rounds; ++round) {
        // Batched before unbatched in even rounds, after in odd ones.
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
                if (base_program)
                    (flood == Flood::Seq ? base_seq : base_mixed)
                        .push_back(flood_kelvaran(display, screen_display.name(), dir, flood, true, base_program));
                if (grid.empty()) {
                    std::ifstream in(dir / "size");
                    std::getline(in, grid);
                }
            };
            auto peer = [&] {
                if (with_alacritty) theirs.push_back(flood_alacritty(display, screen_display.name(), dir, flood, grid));
            };
            auto floor = [&] {
                if (with_bare) (flood == Flood::Seq ? bare_seq : bare_mixed).push_back(flood_bare(dir, flood, grid));
                if (bare_pause_us > 0 && flood == Flood::Seq)
                    paused_bare_seq.push_back(flood_bare(dir, flood, grid, bare_pause_us));
            };
            // The program first in the first round (the others take its
            // grid), then each of the three takes its turn at going first.
            const std::function<void()> order[] = {program, peer, floor};
            for (int i = 0; i < 3; ++i) order[(round + i) % 3]();
        }
    }
    std::printf("flood_grid=%s\n", grid.c_str());
    std::printf("flood_seq_seconds=%.2f\n", median_of(seq, &FloodRun::seconds));
    std::printf("flood_seq_cpu_seconds=%.2f\n", median_of(seq, &FloodRun::cpu));
    print_counts("flood_seq", seq, trace_seq);
    if (with_alacritty) print_alacritty("flood_seq", seq, alacritty_seq);
    if (with_unbatched) print_unbatched("flood_seq", seq, seq_unbatched, trace_seq);
    if (with_bare) print_bare("flood_seq", seq, seq_unbatched, bare_seq);
    if (bare_pause_us > 0) {
        std::printf("paused_bare_flood_seq_seconds=%.2f\n", median_of(paused_bare_seq, &FloodRun::seconds));
        std::printf("paused_bare_flood_seq_cpu_seconds=%.2f\n", median_of(paused_bare_seq, &FloodRun::cpu));
        print_ratio("paused_bare_flood_seq_to_bare_ratio", paused_bare_seq, bare_seq, &FloodRun::seconds);
        print_ratio("flood_seq_to_paused_bare_ratio", seq, paused_bare_seq, &FloodRun::seconds);
    }
    if (base_program) print_base("flood_seq", seq, base_seq, bare_seq, alacritty_seq);
    if (!seq_only) {
        std::printf("flood_seconds=%.2f\n", median_of(mixed, &FloodRun::seconds));
        std::vector<FloodRun> per_second = mixed;
        for (FloodRun& r : per_second)
            if (r.ok()) {
                r.gui_cpu = 100 * r.gui_cpu / r.seconds;
                r.cpu = 100 * r.cpu / r.seconds;
            }
        std::printf("flood_gui_cpu_percent=%.1f\n", median_of(per_second, &FloodRun::gui_cpu));
        std::printf("flood_process_cpu_percent=%.1f\n", median_of(per_second, &FloodRun::cpu));
        std::printf("flood_cpu_seconds=%.2f\n", median_of(mixed, &FloodRun::cpu));
        print_counts("flood", mixed, true);
        if (with_alacritty) print_alacritty("flood", mixed, alacritty_mixed);
        if (with_unbatched) print_unbatched("flood", mixed, mixed_unbatched, true);
        if (with_bare) print_bare("flood", mixed, mixed_unbatched, bare_mixed);
        if (base_program) print_base("flood", mixed, base_mixed, bare_mixed, alacritty_mixed);
    }
    fs::remove_all(dir);
    return 0;
}
