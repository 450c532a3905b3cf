#include "core/step_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kv {

bool step_tracing() {
    static const bool on = std::getenv("KELVARAN_TRACE_STEPS") != nullptr;
    return on;
}

void trace_step(const char* name) {
    if (!step_tracing()) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "kelvaran-step %s %lld\n", name,
                                static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    // One write per line, so lines from several threads never mix.
    if (n > 0 && ::write(2, line, static_cast<std::size_t>(n)) < 0) return;
}

}  // namespace kv
