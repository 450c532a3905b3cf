// The main window with ten local-shell tabs, left alone for 30 s after the
// shells have started, the active tab's cursor blinking: frames drawn a
// second and the process's CPU time over wall time; then 30 s more with a
// steady cursor. Prints idle_frames_per_s, idle_cpu_percent (blinking) and
// idle_steady_cpu_percent. KV_IDLE_SECONDS sets the length of each.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_start.hpp"
#include "app/entry.hpp"
#include "ui/frame.hpp"
#include "ui/gui_loop.hpp"
#include "xvfb_server.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    kv::bench::XvfbServer xvfb;
    if (!xvfb.ok()) {
        std::fputs("could not start Xvfb\n", stderr);
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    char pattern[] = "/tmp/kv-idle-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    ::setenv("KELVARAN_CONFIG", pattern, 1);

    std::optional<kv::RunningApp> running;
    kv::UiState ui;
    std::atomic<std::uint64_t> frames{0};
    std::function<void()> repaint;

    auto created = [&](const kv::GuiLoop& loop) {
        kv::mark_window_started();
        kv::LoadedSettings loaded{kv::default_settings(), std::nullopt};
        kv::AppState state = kv::build_app_state(std::move(loaded), kv::StartOptions{}, kv::AppEnvironment{});
        const char* tabs_env = std::getenv("KV_IDLE_TABS");
        const int tab_count = tabs_env ? std::atoi(tabs_env) : 10;
        for (int i = 0; i < tab_count; ++i) {
            kv::SessionProfile profile = state.settings.default_session;
            profile.protocol = kv::Protocol::LocalShell;
            profile.name = "Shell " + std::to_string(i + 1);
            profile.cursor_blink = true;
            if (auto tab = kv::open_session_tab(profile, kv::SessionLogin{}, 80, 24)) kv::add_tab(state, std::move(*tab));
        }
        loop.apply_theme(kv::ThemeChoice::Dark);
        repaint = loop.repaint_main;
        running.emplace(kv::start_app(std::move(state), loop.repaint_main));
    };
    auto frame = [&](kv::FrameWindow& window) {
        ++frames;
        auto app = running->app->lock();
        kv::update_frame(*app, ui, window);
    };

    double idle_fps = 0, idle_cpu = 0, steady_cpu = 0;
    const char* seconds_text = std::getenv("KV_IDLE_SECONDS");
    const auto length = std::chrono::seconds(seconds_text ? std::max(1, std::atoi(seconds_text)) : 30);
    std::thread measure([&] {
        std::this_thread::sleep_for(4s);  // the shells start and print their prompts
        auto idle = [&](double* fps) {
            const std::uint64_t f0 = frames;
            const double c0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(length);
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (fps) *fps = static_cast<double>(frames - f0) / wall;
            return (cpu_seconds() - c0) / wall * 100.0;
        };
        idle_cpu = idle(&idle_fps);
        {
            auto app = running->app->lock();
            for (kv::TabEntry& entry : app->tabs) entry.tab.profile.cursor_blink = false;
        }
        if (repaint) repaint();
        std::this_thread::sleep_for(1s);
        steady_cpu = idle(nullptr);
        running->app->lock()->quit_requested = true;
        if (repaint) repaint();
    });
    auto result = kv::run_gui_loop(kv::WindowPlan{}, created, frame);
    measure.join();
    running.reset();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("idle_frames_per_s=%.2f\n", idle_fps);
    std::printf("idle_cpu_percent=%.3f\n", idle_cpu);
    std::printf("idle_steady_cpu_percent=%.3f\n", steady_cpu);
    std::filesystem::remove_all(pattern);
    return 0;
}
