// Counting what a program shows on an X display: a damage object on the root
// window, the times of its reports, and a process's CPU time. The remote
// desktop benches measure their viewers with these.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Last: Xlib's macros (Status, None, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace kv::bench {

using UpdateClock = std::chrono::steady_clock;

// The times at which a viewer showed a new picture, and the pixels it
// changed; the count starts when `counting` is set.
struct FrameLog {
    std::mutex mutex;
    bool counting = false;
    std::vector<UpdateClock::time_point> times;
    std::uint64_t pixels = 0;

    void start() {
        std::lock_guard lock(mutex);
        times.clear();
        pixels = 0;
        counting = true;
    }
    void add(std::uint64_t changed = 0) {
        const UpdateClock::time_point now = UpdateClock::now();
        std::lock_guard lock(mutex);
        if (!counting) return;
        times.push_back(now);
        pixels += changed;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    std::pair<std::size_t, std::uint64_t> stop() {
        std::lock_guard lock(mutex);
        counting = false;
        return {times.size(), pixels};
    }
    // The updates with those less than `same` after the one before merged.
    std::size_t merged(UpdateClock::duration same) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (std::size_t i = 0; i < times.size(); ++i)
            if (i == 0 || times[i] - times[i - 1] >= same) ++n;
        return n;
    }
};

// Counts the updates of everything drawn on a display: a damage object on the
// root window reports once when its damage turns non-empty, and is emptied
// at once each time, so every paint after the last report makes one more.
class DamageCounter {
public:
    explicit DamageCounter(const std::string& display) {
        display_ = XOpenDisplay(display.c_str());
        if (display_ == nullptr) return;
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &event_base_, &error_base)) return;
        damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportNonEmpty);
        XSync(display_, False);
    }
    ~DamageCounter() {
        if (display_ == nullptr) return;
        if (damage_ != 0) XDamageDestroy(display_, damage_);
        XCloseDisplay(display_);
    }
    DamageCounter(const DamageCounter&) = delete;
    DamageCounter& operator=(const DamageCounter&) = delete;
    bool ok() const { return damage_ != 0; }

    // Reads reports until the time, each one logged when `log` is given.
    void run_until(UpdateClock::time_point until, FrameLog* log) {
        const int fd = ConnectionNumber(display_);
        while (UpdateClock::now() < until) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != event_base_ + XDamageNotify) continue;
                XDamageSubtract(display_, damage_, None, None);
                XFlush(display_);
                if (log != nullptr) log->add();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - UpdateClock::now()).count();
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
        }
    }

private:
    Display* display_ = nullptr;
    Damage damage_ = 0;
    int event_base_ = 0;
};

// User and system CPU seconds of a process ("self" or a process id), all its
// threads together.
inline double cpu_seconds(const std::string& process) {
    std::ifstream in("/proc/" + process + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

inline double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

}  // namespace kv::bench
