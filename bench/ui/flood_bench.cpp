// A tab flooded with output: the real program on a private Xvfb with a local
// shell that runs `cat` of a 64 MB file of mixed text (plain and coloured
// lines, UTF-8, long lines that wrap) once the bench says go. Prints
// flood_seconds (from go until the program has drawn the last of it and
// falls idle; KV_FLOOD_MB=N floods N MB instead), flood_gui_cpu_percent (the
// CPU time of the GUI thread and of the software rasteriser's threads over
// the flood's wall time), flood_process_cpu_percent (every thread),
// and flood_frames_per_s (frames shown, from the program's step trace).
// KV_FLOOD_PROGRAM=PATH floods another build's program in Kelvaran's place.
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
    // The shell waits for the word, floods, and marks the end.
    const fs::path go = dir / "go", done = dir / "done";
    std::ofstream(dir / "shell.sh") << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.02; done\ncat '"
                                    << (dir / "flood.txt").string() << "'\ntouch '" << done.string()
                                    << "'\nexec /bin/sh\n";
    fs::permissions(dir / "shell.sh", fs::perms::owner_all);
    kv::Settings settings = kv::default_settings();
    settings.default_session.cursor_blink = false;
    if (auto saved = kv::save_settings_in(dir / "cfg", settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    const std::vector<std::string> env = {"DISPLAY=" + screen_display.name(), "SHELL=" + (dir / "shell.sh").string(),
                                          "PS1=$ ", "ENV=", "KELVARAN_CONFIG=" + (dir / "cfg").string(),
                                          "KELVARAN_TRACE_STEPS=1"};
    const char* other = std::getenv("KV_FLOOD_PROGRAM");
    Child kelvaran({other && *other ? std::string(other) : std::string(KELVARAN_BINARY_DIR) + "/kelvaran"}, env, true);
    ScreenProbe screen(display);
    auto window = kv::bench::wait_for_window(display, screen, "kelvaran");
    if (!kelvaran.ok() || !window) {
        std::fputs("the program's window did not appear\n", stderr);
        return 1;
    }
    kv::bench::open_local_shell(display, screen, *window);

    const std::int64_t start_ns = now_ns();
    const auto [gui_before, all_before] = cpu_seconds(kelvaran.pid());
    std::ofstream(go) << "go";
    const auto limit = std::chrono::steady_clock::now() + 300s;
    while (!fs::exists(done) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    if (!fs::exists(done)) {
        std::fputs("the flood did not end in time\n", stderr);
        return 1;
    }
    // The shell is through once the tab has taken in what it wrote (the
    // connection holds a few megabytes); the flood ends when the program
    // has drawn the last of it and falls idle: the last 20 ms it was busy
    // before 200 ms in which it took less than 1 ms a 20 ms.
    std::int64_t end_ns = now_ns();
    auto [gui_after, all_after] = cpu_seconds(kelvaran.pid());
    for (std::int64_t quiet_since = now_ns(); now_ns() - quiet_since < 200'000'000;) {
        std::this_thread::sleep_for(20ms);
        const auto [gui, all] = cpu_seconds(kelvaran.pid());
        if (all - all_after > 0.001) {
            end_ns = quiet_since = now_ns();
            gui_after = gui;
            all_after = all;
        }
        if (std::chrono::steady_clock::now() > limit) break;
    }
    const double seconds = double(end_ns - start_ns) / 1e9;
    std::size_t frames = 0;
    for (const auto& [name, ns] : kelvaran.steps_between(start_ns, end_ns)) frames += name == "shown";
    std::printf("flood_seconds=%.2f\n", seconds);
    std::printf("flood_gui_cpu_percent=%.1f\n", 100 * (gui_after - gui_before) / seconds);
    std::printf("flood_process_cpu_percent=%.1f\n", 100 * (all_after - all_before) / seconds);
    std::printf("flood_frames_per_s=%.1f\n", double(frames) / seconds);
    fs::remove_all(dir);
    return 0;
}
