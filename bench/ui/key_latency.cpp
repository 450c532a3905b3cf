// From a key press to the echoed character on the screen: Kelvaran with a
// local-shell tab and xterm side by side on one private Xvfb, each sent 50
// key presses through the X test extension and timed until the pixels of the
// cursor's row, across the whole window, change (XGetImage polling). Prints key_latency_ms and
// xterm_key_latency_ms (medians) and, for Kelvaran, the median time from the
// press to each step of its own path (the program's step trace).
#include "bench_support.hpp"
#include "config/settings.hpp"
#include "store/settings_store.hpp"
// Last: it brings X11.
#include "ui/x_program.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::bench::Area;
using kv::bench::Child;
using kv::bench::median;
using kv::bench::now_ns;
using kv::bench::ScreenProbe;
using kv::bench::wait_for_window;

constexpr int kPresses = 50;

// Where typing shows: the first run of pixel rows (from the top) that one
// typed character changed, across the whole width of the window: the whole
// cursor row, so a program that shows the echo in pieces is timed until the
// first of them shows. Other parts a key press changes further down (a
// status bar) are left out.
std::optional<Area> typing_band(ScreenProbe& screen, const Area& window) {
    const auto before = screen.settle(window, 600ms);
    screen.tap(XK_x);
    const auto after = screen.settle(window, 400ms, 10s);
    screen.tap(XK_BackSpace);
    const std::size_t row = static_cast<std::size_t>(window.width) * 4;
    auto changed = [&](int y, int x) {
        const std::size_t at = static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x) * 4;
        return std::memcmp(before.data() + at, after.data() + at, 4) != 0;
    };
    int top = -1, bottom = -1;
    for (int y = 0; y < window.height && (y + 1) * row <= after.size(); ++y) {
        bool any = false;
        for (int x = 0; x < window.width && !any; ++x) any = changed(y, x);
        if (!any) {
            if (top >= 0) break;
            continue;
        }
        if (top < 0) top = y;
        bottom = y;
    }
    (void)screen.settle(window, 400ms, 10s);
    if (top < 0) return std::nullopt;
    return Area{window.x, window.y + top, window.width, bottom - top + 1};
}

struct Round {
    double pixels_ms = -1;
    std::int64_t pressed = 0;
    int grabs = 0;
};

// Presses x, times it until the band changes, erases it again.
std::vector<Round> measure(ScreenProbe& screen, const Area& band) {
    std::vector<Round> rounds;
    std::mt19937 random(7);
    for (int i = 0; i < kPresses; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 40));
        const auto baseline = screen.grab(band);
        Round round;
        round.pressed = now_ns();
        screen.tap(XK_x);
        const std::int64_t limit = round.pressed + 3'000'000'000LL;
        while (now_ns() < limit) {
            ++round.grabs;
            if (screen.grab(band) != baseline) {
                round.pixels_ms = static_cast<double>(now_ns() - round.pressed) / 1e6;
                break;
            }
        }
        screen.tap(XK_BackSpace);
        const std::int64_t back_limit = now_ns() + 3'000'000'000LL;
        while (now_ns() < back_limit && screen.grab(band) != baseline) std::this_thread::sleep_for(1ms);
        if (round.pixels_ms >= 0) rounds.push_back(round);
    }
    return rounds;
}

}  // namespace

int main() {
    kv::bench::BenchDisplay screen_display("2000x1000x24");
    if (!screen_display.ok()) return 1;
    ::Display* display = screen_display.get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        std::fputs("the X server has no XTEST extension\n", stderr);
        return 1;
    }
    char pattern[] = "/tmp/kv-latency-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    // A steady cursor, so only typing changes the pixels.
    kv::Settings settings = kv::default_settings();
    settings.default_session.cursor_blink = false;
    if (auto saved = kv::save_settings_in(dir / "cfg", settings); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    const std::vector<std::string> env = {"DISPLAY=" + screen_display.name(), "SHELL=/bin/sh", "PS1=$ ", "ENV=",
                                          "KELVARAN_CONFIG=" + (dir / "cfg").string(), "KELVARAN_TRACE_STEPS=1"};
    ScreenProbe screen(display);

    // KV_LATENCY_PROGRAM times another build in Kelvaran's place.
    const char* other = std::getenv("KV_LATENCY_PROGRAM");
    Child kelvaran({other && *other ? std::string(other) : std::string(KELVARAN_BINARY_DIR) + "/kelvaran"}, env, true);
    Child xterm({"xterm", "-geometry", "80x24+1200+0", "-e", "/bin/sh"}, env, false);
    if (!kelvaran.ok() || !xterm.ok()) {
        std::fputs("could not start the programs\n", stderr);
        return 1;
    }
    auto kv_window = wait_for_window(display, screen, "kelvaran");
    auto xterm_window = wait_for_window(display, screen, "XTerm");
    if (!kv_window || !xterm_window) {
        std::fputs("a window did not appear\n", stderr);
        return 1;
    }

    // Kelvaran: open a local shell with its shortcut and wait for the prompt.
    kv::bench::open_local_shell(display, screen, *kv_window);
    const auto kv_band = typing_band(screen, kv_window->second);
    std::vector<Round> kv_rounds;
    if (kv_band) kv_rounds = measure(screen, *kv_band);

    screen.focus(xterm_window->first, xterm_window->second);
    const auto xterm_band = typing_band(screen, xterm_window->second);
    std::vector<Round> xterm_rounds;
    if (xterm_band) xterm_rounds = measure(screen, *xterm_band);

    if (kv_rounds.empty() || xterm_rounds.empty()) {
        std::fprintf(stderr, "no echo was seen (kelvaran %zu, xterm %zu rounds)\n", kv_rounds.size(),
                     xterm_rounds.size());
        return 1;
    }
    std::vector<double> kv_ms, xterm_ms;
    for (const Round& r : kv_rounds) kv_ms.push_back(r.pixels_ms);
    for (const Round& r : xterm_rounds) xterm_ms.push_back(r.pixels_ms);
    std::printf("key_latency_ms=%.2f\n", median(kv_ms));
    std::printf("xterm_key_latency_ms=%.2f\n", median(xterm_ms));

    // Kelvaran's own steps, each the first after the one before it.
    const char* steps[] = {"key", "written", "read", "ingest", "shown_early", "rendered", "shown"};
    std::vector<std::vector<double>> at(std::size(steps));
    for (const Round& r : kv_rounds) {
        std::int64_t from = r.pressed;
        for (std::size_t s = 0; s < std::size(steps); ++s) {
            const auto t = kelvaran.step_after(steps[s], from);
            if (!t) break;
            at[s].push_back(static_cast<double>(*t - r.pressed) / 1e6);
            from = *t;
        }
    }
    for (std::size_t s = 0; s < std::size(steps); ++s)
        std::printf("key_step_%s_ms=%.2f\n", steps[s], median(at[s]));
    if (std::getenv("KV_LATENCY_DUMP"))
        std::fprintf(stderr, "bands: kelvaran %d,%d %dx%d xterm %d,%d %dx%d\n", kv_band->x, kv_band->y, kv_band->width,
                     kv_band->height, xterm_band->x, xterm_band->y, xterm_band->width, xterm_band->height);
    if (std::getenv("KV_LATENCY_DUMP"))
        for (const Round& r : kv_rounds) {
            std::fprintf(stderr, "round pixels %.2f grabs %d:", r.pixels_ms, r.grabs);
            for (const auto& [n, ns] : kelvaran.steps_between(r.pressed, r.pressed + std::int64_t(r.pixels_ms * 1e6) + 5'000'000))
                std::fprintf(stderr, " %s@%.2f", n.c_str(), double(ns - r.pressed) / 1e6);
            std::fputc('\n', stderr);
        }

    fs::remove_all(dir);
    return 0;
}
