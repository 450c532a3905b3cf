// From a key press to the echoed character on the screen: Kelvaran with a
// local-shell tab and xterm side by side on one private Xvfb, each sent 50
// key presses through the X test extension and timed until the pixels of the
// row under the cursor change (XGetImage polling). Prints key_latency_ms and
// xterm_key_latency_ms (medians) and, for Kelvaran, the median time from the
// press to each step of its own path (the program's step trace).
// The program's own headers come before X11's, whose macros (None, Bool,
// Status) would break them.
#include "app/xvfb_server.hpp"
#include "bench_support.hpp"
#include "config/settings.hpp"
#include "store/settings_store.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPresses = 50;

std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A child process with extra environment; standard error optionally read
// line by line on a thread of its own.
class Child {
public:
    Child(std::vector<std::string> argv, const std::vector<std::string>& env_extra, bool read_stderr) {
        int fds[2] = {-1, -1};
        if (read_stderr && ::pipe(fds) != 0) return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (read_stderr) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (!read_stderr) return;
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string line;
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t i = 0; i < got; ++i) {
                    if (buffer[i] != '\n') {
                        line += buffer[i];
                        continue;
                    }
                    if (auto step = kv::bench::parse_step_line(line)) {
                        std::lock_guard lock(mutex_);
                        steps_.push_back({std::move(step->name), step->ns});
                    }
                    line.clear();
                }
            }
            ::close(fd);
        });
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first step of this name at or after `from`.
    std::optional<std::int64_t> step_after(const char* name, std::int64_t from) {
        std::lock_guard lock(mutex_);
        for (const auto& [n, ns] : steps_)
            if (ns >= from && n == name) return ns;
        return std::nullopt;
    }

    std::vector<std::pair<std::string, std::int64_t>> steps_between(std::int64_t from, std::int64_t to) {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& step : steps_)
            if (step.second >= from && step.second <= to) out.push_back(step);
        return out;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::int64_t>> steps_;
};

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

class ScreenProbe {
public:
    explicit ScreenProbe(::Display* display) : display_(display) {}

    // A top-level window whose class hint names `wanted`.
    ::Window find(const char* wanted) {
        ::Window root_return = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint)) {
                if ((hint.res_class && std::strcmp(hint.res_class, wanted) == 0) ||
                    (hint.res_name && std::strcmp(hint.res_name, wanted) == 0)) {
                    XWindowAttributes attributes{};
                    if (XGetWindowAttributes(display_, children[i], &attributes) &&
                        attributes.map_state == IsViewable)
                        found = children[i];
                }
                if (hint.res_class) XFree(hint.res_class);
                if (hint.res_name) XFree(hint.res_name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    Area area_of(::Window window) {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window, &a);
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }

    std::vector<std::uint8_t> grab(const Area& area) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y,
                                  static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                                  ZPixmap);
        std::vector<std::uint8_t> pixels;
        if (!image) return pixels;
        const std::size_t row = static_cast<std::size_t>(area.width) * 4;
        pixels.resize(row * static_cast<std::size_t>(area.height));
        for (int y = 0; y < area.height; ++y)
            std::memcpy(pixels.data() + row * static_cast<std::size_t>(y),
                        image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line),
                        row);
        XDestroyImage(image);
        return pixels;
    }

    void key(KeySym symbol, bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), press ? True : False, CurrentTime);
    }
    void tap(KeySym symbol) {
        key(symbol, true);
        key(symbol, false);
        XFlush(display_);
    }

    void focus(::Window window, const Area& area) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), area.x + area.width / 2, area.y + area.height / 2,
                             CurrentTime);
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XRaiseWindow(display_, window);
        XSync(display_, False);
    }

    // Waits until the area has not changed for `quiet`.
    std::vector<std::uint8_t> settle(const Area& area, std::chrono::milliseconds quiet,
                                     std::chrono::seconds limit = 20s) {
        auto last = grab(area);
        auto since = std::chrono::steady_clock::now();
        const auto end = since + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            auto next = grab(area);
            if (next != last) {
                last = std::move(next);
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= quiet) {
                break;
            }
        }
        return last;
    }

private:
    ::Display* display_;
};

// Where typing shows: the first run of rows (from the top) that one typed
// character changed, cut to the columns that changed in them. Other parts a
// key press changes further down (a status bar) are left out, so each poll
// reads only a few hundred pixels for either program.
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
    int top = -1, bottom = -1, left = window.width, right = -1;
    for (int y = 0; y < window.height && (y + 1) * row <= after.size(); ++y) {
        int first = -1, last = -1;
        for (int x = 0; x < window.width; ++x)
            if (changed(y, x)) {
                if (first < 0) first = x;
                last = x;
            }
        if (first < 0) {
            if (top >= 0) break;
            continue;
        }
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    (void)screen.settle(window, 400ms, 10s);
    if (top < 0) return std::nullopt;
    return Area{window.x + left, window.y + top, right - left + 1, bottom - top + 1};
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

std::optional<std::pair<::Window, Area>> wait_for_window(::Display* display, ScreenProbe& screen, const char* name) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (::Window w = screen.find(name)) return std::pair{w, screen.area_of(w)};
        std::this_thread::sleep_for(100ms);
        XSync(display, False);
    }
    return std::nullopt;
}

}  // namespace

int main() {
    kv::bench::XvfbServer xvfb("2000x1000x24");
    if (!xvfb.ok()) {
        std::fputs("could not start Xvfb\n", stderr);
        return 1;
    }
    ::Display* display = XOpenDisplay(xvfb.display().c_str());
    if (!display) {
        std::fputs("could not open the display\n", stderr);
        return 1;
    }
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
    const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "SHELL=/bin/sh", "PS1=$ ", "ENV=",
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
    screen.focus(kv_window->first, kv_window->second);
    (void)screen.settle(kv_window->second, 800ms);
    screen.key(XK_Control_L, true);
    screen.key(XK_Shift_L, true);
    screen.tap(XK_t);
    screen.key(XK_Shift_L, false);
    screen.key(XK_Control_L, false);
    XFlush(display);
    (void)screen.settle(kv_window->second, 1500ms);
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
    const char* steps[] = {"key", "written", "read", "ingest", "rendered", "shown"};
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

    XCloseDisplay(display);
    fs::remove_all(dir);
    return 0;
}
