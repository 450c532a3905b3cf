// A program under test on a private X server, driven and looked at from
// outside: started with extra environment (its step trace read from its
// standard error), its window found, keys sent through the X test
// extension, pixels read back. The key latency and flood benches use it.
// The program's own headers come before this one: X11's macros (None, Bool,
// Status) would break them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/xvfb_server.hpp"
#include "bench_support.hpp"

// Measures a graphical program from outside, using one clock for the step lines it prints and the
// input sent to it. BenchDisplay supplies the server and connection, Child starts a program and
// collects its steps on a reader thread, and ScreenProbe finds the window, sends input and reads
// pixels over that connection. A caller checks ok() first, then waits for the window, and passes
// the window and its area on to the focus, settle and shell helpers. The step list is the state
// shared between threads, so it is touched only under Child's mutex.
extern char** environ;

namespace kv::bench {

using namespace std::chrono_literals;

inline std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
    // 2'000'000'005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Takes a copy because it sorts. With an even count the upper of the two middle values is
// returned: {4, 1, 3, 2} gives index 2, which is 3. The -1 for an empty list stands apart only if
// the samples cannot be negative.
inline double median(std::vector<double> v) {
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
        // The extra variables replace inherited ones of the same name (a
        // program finds the first of two).
        std::vector<std::string> env;
        // The "=" stays in the name, so "PATH=" does not match "PATHS=". An entry without "="
        // gives an empty name, as npos + 1 wraps to 0.
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(env_extra.begin(), env_extra.end(),
                             [&](const std::string& extra) { return name_of(extra) == name_of(entry); }))
                env.push_back(entry);
        }
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        // These pointers lead into the strings of env, so env must not grow or go away before the
        // spawn.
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
        // The call returns an error number instead of setting errno. On failure pid_ is put back
        // to -1, which ok() and the destructor rely on.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (!read_stderr) return;
        ::close(fds[1]);
        // The descriptor is captured by value because fds ends with the constructor. The thread
        // also starts when the spawn failed: with the write end closed above, it reads end of file
        // and finishes.
        reader_ = std::thread([this, fd = fds[0]] {
            std::string line;
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                // Zero is end of file and a negative value an error; an unfinished last line is
                // dropped either way.
                if (got <= 0) break;
                for (ssize_t i = 0; i < got; ++i) {
                    // The line is kept across reads, so "ab" followed by "c\n" is parsed once, as
                    // "abc".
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
        // The check matters, since kill with -1 would signal every process the caller may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // Joined after the child has been ended: the reader stops at end of file, which comes once
        // no process holds the write end. The thread uses mutex_ and steps_, so it must finish
        // before they are destroyed.
        if (reader_.joinable()) reader_.join();
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The first step of this name at or after `from`.
    std::optional<std::int64_t> step_after(const char* name, std::int64_t from) {
        std::lock_guard lock(mutex_);
        // Searched in order of arrival. An empty result only means that no such step has been read
        // yet, so a caller may ask again.
        for (const auto& [n, ns] : steps_)
            if (ns >= from && n == name) return ns;
        return std::nullopt;
    }

    // Both ends count, and the result is a copy that can be used while the reader goes on adding
    // steps.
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

// Borrows the connection: whoever opened it closes it, after the last use of the probe.
class ScreenProbe {
public:
    explicit ScreenProbe(::Display* display) : display_(display) {}

    // A top-level window whose class hint names `wanted`.
    ::Window find(const char* wanted) {
        ::Window root_return = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        // Lists only direct children of the root, so a window placed inside another one is not
        // found.
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(display_, children[i], &hint)) {
                if ((hint.res_class && std::strcmp(hint.res_class, wanted) == 0) ||
                    (hint.res_name && std::strcmp(hint.res_name, wanted) == 0)) {
                    // An unmapped window is passed over: it shows nothing yet, and giving it the
                    // input focus would be an X error.
                    XWindowAttributes attributes{};
                    if (XGetWindowAttributes(display_, children[i], &attributes) &&
                        attributes.map_state == IsViewable)
                        found = children[i];
                }
                // Xlib allocates both strings for each window asked about, so they are freed on
                // every pass, match or not.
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
        // The position in the attributes is relative to the parent, so the window's own corner (0,
        // 0) is translated to root coordinates, which grab and focus use.
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }

    std::vector<std::uint8_t> grab(const Area& area) {
        // Read from the root, so the result is what is visible there, including anything that
        // covers the window. The area must lie within the root.
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y,
                                  static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                                  ZPixmap);
        std::vector<std::uint8_t> pixels;
        if (!image) return pixels;
        // Counts four bytes a pixel, so the screen needs a 32-bit pixel layout. Rows are copied
        // one by one to leave out padding: at width 100, 400 bytes are taken from each, whatever
        // bytes_per_line is.
        const std::size_t row = static_cast<std::size_t>(area.width) * 4;
        pixels.resize(row * static_cast<std::size_t>(area.height));
        for (int y = 0; y < area.height; ++y)
            std::memcpy(pixels.data() + row * static_cast<std::size_t>(y),
                        image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line),
                        row);
        XDestroyImage(image);
        return pixels;
    }

    // Only queues the event; tap or a later flush sends it. The keycode carries no modifiers, so
    // those have to be pressed as keys of their own.
    void key(KeySym symbol, bool press) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), press ? True : False, CurrentTime);
    }
    void tap(KeySym symbol) {
        key(symbol, true);
        key(symbol, false);
        XFlush(display_);
    }

    void focus(::Window window, const Area& area) {
        // Puts the pointer in the middle of the area: {10, 20, 800, 600} gives (410, 320).
        XTestFakeMotionEvent(display_, DefaultScreen(display_), area.x + area.width / 2, area.y + area.height / 2,
                             CurrentTime);
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XRaiseWindow(display_, window);
        // Waits until the server has handled the requests, so keys sent next find the focus
        // already set.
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
                // Each change starts the quiet time again, while the end stays fixed. At the limit
                // the latest picture is returned just as if it had settled.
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

inline std::optional<std::pair<::Window, Area>> wait_for_window(::Display* display, ScreenProbe& screen, const char* name) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        // The area is read once, when the window is found; later moves or resizes are not
        // followed.
        if (::Window w = screen.find(name)) return std::pair{w, screen.area_of(w)};
        std::this_thread::sleep_for(100ms);
        XSync(display, False);
    }
    return std::nullopt;
}


// A private Xvfb and a connection to it; ok() is false, with a line on
// standard error, when either could not be had.
class BenchDisplay {
public:
    explicit BenchDisplay(const std::string& screen) : xvfb_(screen) {
        if (!xvfb_.ok()) {
            std::fputs("could not start Xvfb\n", stderr);
            return;
        }
        display_ = XOpenDisplay(xvfb_.display().c_str());
        if (!display_) std::fputs("could not open the display\n", stderr);
    }
    ~BenchDisplay() {
        if (display_) XCloseDisplay(display_);
    }
    // A copy would close the same connection twice.
    BenchDisplay(const BenchDisplay&) = delete;
    BenchDisplay& operator=(const BenchDisplay&) = delete;
    bool ok() const { return display_ != nullptr; }
    ::Display* get() const { return display_; }
    const std::string& name() const { return xvfb_.display(); }

private:
    // The destructor closes the connection in its body, before this member is destroyed, so the
    // server outlives its client.
    XvfbServer xvfb_;
    ::Display* display_ = nullptr;
};

// Opens a local shell in the program's window with its shortcut
// (Ctrl+Shift+T) and waits for its picture to settle.
inline void open_local_shell(::Display* display, ScreenProbe& screen, const std::pair<::Window, Area>& window) {
    screen.focus(window.first, window.second);
    (void)screen.settle(window.second, 800ms);
    // Both modifiers are held while the key is tapped and released afterwards; left down, they
    // would change every later key.
    screen.key(XK_Control_L, true);
    screen.key(XK_Shift_L, true);
    screen.tap(XK_t);
    screen.key(XK_Shift_L, false);
    screen.key(XK_Control_L, false);
    // The flush in tap came before the two releases, so they are still queued here.
    XFlush(display);
    (void)screen.settle(window.second, 1500ms);
}

}  // namespace kv::bench
