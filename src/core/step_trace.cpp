#include "core/step_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

namespace {

struct Step {
    const char* name;
    std::int64_t ns;
};

// Written out once this many wait, whatever the loop is doing.
constexpr std::size_t kMostWaiting = 4096;

struct Noted {
    std::mutex mutex;
    std::vector<Step> steps;
    // Held while lines are written, so that flushes from two threads keep
    // the steps in the order they were noted.
    std::mutex writing;
};

Noted& noted() {
    // Never destroyed: threads may note steps while the program exits.
    static Noted* const n = [] {
        auto* made = new Noted;
        made->steps.reserve(kMostWaiting);
        std::atexit(flush_steps);
        return made;
    }();
    return *n;
}

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

bool step_tracing() {
    static const bool on = std::getenv("KELVARAN_TRACE_STEPS") != nullptr;
    return on;
}

void trace_step(const char* name) {
    if (!step_tracing()) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
    Noted& n = noted();
    bool full = false;
    {
        std::lock_guard lock(n.mutex);
        n.steps.push_back({name, ns});
        full = n.steps.size() >= kMostWaiting;
    }
    if (full) flush_steps();
}

void flush_steps() {
    if (!step_tracing()) return;
    Noted& n = noted();
    std::lock_guard writing(n.writing);
    std::vector<Step> taken;
    taken.reserve(kMostWaiting);
    {
        std::lock_guard lock(n.mutex);
        if (n.steps.empty()) return;
        taken.swap(n.steps);
    }
    std::string text;
    text.reserve(taken.size() * 40);
    char line[96];
    for (const Step& s : taken) {
        const int len = std::snprintf(line, sizeof line, "kelvaran-step %s %lld\n", s.name, static_cast<long long>(s.ns));
        if (len > 0) text.append(line, static_cast<std::size_t>(std::min<int>(len, sizeof line - 1)));
    }
    write_all(text);
}

}  // namespace kv
