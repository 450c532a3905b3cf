// The session manager's frame with 10,000 saved sessions against the same
// frame with 10: the main window drawn on the headless harness, the median
// of many frames each. Prints manager_10k_frame_us and manager_10_frame_us.
//
// Then 200,000 sessions and 20 keys typed into the filter field (a word that
// narrows the list, taken back key by key, then another): the CPU time of
// each key's frames, manager_200k_filter_key_ms (the mean) and
// manager_200k_filter_key_max_ms, and manager_200k_filter_rss_growth_mb, how
// much the resident memory grew over the 20 keys. manager_200k_idle_frame_ms
// and manager_10_idle_frame_ms: the mean CPU time of a frame in which
// nothing happens, over 3 s of frames at 60 a second, with 200,000 sessions
// and with 10.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "gui/headless.hpp"
#include "platform/process.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"

namespace {

using namespace kv;

Settings many_sessions(std::size_t sessions) {
    Settings settings = default_settings();
    settings.sessions.clear();
    settings.sessions.reserve(sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
        SessionProfile p;
        p.id = i + 1;
        // Most texts longer than a string holds without an allocation.
        p.name = "host-" + std::to_string(i) + " (north hall)";
        p.protocol = Protocol::Ssh2;
        p.hostname = "h" + std::to_string(i) + ".racks.example.invalid";
        p.folder = "Customers/Site " + std::to_string(i % 20) + "/Rack " + std::to_string(i % 7);
        if (i % 5 == 0) p.description = "Rack server " + std::to_string(i) + " in the north hall";
        settings.sessions.push_back(std::move(p));
    }
    return settings;
}

struct Window {
    AppState app;
    UiState ui;
    kv::test::NullFrameWindow frame_window;
    std::unique_ptr<HeadlessUi> harness;

    explicit Window(std::size_t sessions) : app(new_app_state(many_sessions(sessions), AppEnvironment{})) {
        auto made = HeadlessUi::create([this] { update_frame(app, ui, frame_window); }, 1120, 760);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            std::exit(1);
        }
        harness = std::move(*made);
        for (int i = 0; i < 20; ++i) harness->frame();
    }
};

double median_frame_us(std::size_t sessions) {
    Window w(sessions);
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        w.harness->frame();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The mean CPU time of frames in which nothing changes, as the window draws
// them while the pointer moves or a cursor blinks: 3 s at 60 a second.
double idle_frame_ms(Window& w) {
    const int frames = 180;
    const double start = cpu_ms();
    for (int i = 0; i < frames; ++i) {
        w.harness->frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return (cpu_ms() - start) / frames;
}

void filter_figures() {
    Window w(200000);
    if (!w.harness->click("sessions/##filter")) {
        std::fputs("the filter field was not found\n", stderr);
        std::exit(1);
    }
    w.harness->settle();
    // A word narrowing the list, taken back to nothing, then another.
    std::vector<std::string> keys;
    for (char c : std::string("host-19")) keys.emplace_back(1, c);
    for (int i = 0; i < 7; ++i) keys.emplace_back();  // Backspace
    for (char c : std::string("site 1")) keys.emplace_back(1, c);
    const double rss_before = resident_mb();
    double total = 0, largest = 0;
    for (const std::string& key : keys) {
        const double start = cpu_ms();
        if (key.empty())
            w.harness->press_key(Key::Backspace);
        else
            w.harness->type_text(key);
        w.harness->settle();
        const double used = cpu_ms() - start;
        total += used;
        largest = std::max(largest, used);
    }
    const double rss_growth = resident_mb() - rss_before;
    if (w.app.session_filter != "site 1") {
        std::fprintf(stderr, "the filter reads \"%s\"\n", w.app.session_filter.c_str());
        std::exit(1);
    }
    std::printf("manager_200k_filter_key_ms=%.2f\n", total / static_cast<double>(keys.size()));
    std::printf("manager_200k_filter_key_max_ms=%.2f\n", largest);
    std::printf("manager_200k_filter_rss_growth_mb=%.1f\n", rss_growth);
    std::printf("manager_200k_idle_frame_ms=%.3f\n", idle_frame_ms(w));
}

}  // namespace

int main() {
    // As the program does first thing.
    if (!std::getenv("KV_NO_KEEP")) keep_large_allocations_mapped();
    const double many = median_frame_us(10000);
    const double few = median_frame_us(10);
    std::printf("manager_10k_frame_us=%.0f\nmanager_10_frame_us=%.0f\n", many, few);
    filter_figures();
    Window few_sessions(10);
    std::printf("manager_10_idle_frame_ms=%.3f\n", idle_frame_ms(few_sessions));
    return 0;
}
