// Pieces the benchmarks share: the text they stream, timing, and a throwaway
// sshd with a key the benchmark's client trusts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kv::bench {

// Numbered lines of a busy system log, 40 to 100 characters long, each ended
// by line_end, until the text holds at least `bytes` bytes.
inline std::string system_log_text(std::size_t bytes, const char* line_end) {
    static const char* const messages[] = {
        "eth0: link up, 1000 Mbps, full duplex",
        "session opened for user root by (uid=0)",
        "Started Daily apt download activities.",
        "audit: type=1400 apparmor=\"ALLOWED\" operation=\"open\"",
        "usb 1-1: new high-speed USB device",
        "CRON[4242]: (root) CMD (run-parts /etc/cron.hourly)",
    };
    std::string out;
    out.reserve(bytes + 256);
    char line[256];
    for (unsigned n = 0; out.size() < bytes; ++n) {
        int len = std::snprintf(line, sizeof line, "May %2u %02u:%02u:%02u host %s #%u%s", 1 + n % 28, n / 3600 % 24,
                                n / 60 % 60, n % 60, messages[n * 7 % 6], n, line_end);
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

// One "kelvaran-step NAME NANOSECONDS" line of a program run with
// KELVARAN_TRACE_STEPS (core/step_trace.hpp): the step and its
// CLOCK_MONOTONIC time.
struct TracedStep {
    std::string name;
    std::int64_t ns = 0;
};
inline std::optional<TracedStep> parse_step_line(const std::string& line) {
    char name[32];
    long long ns = 0;
    if (std::sscanf(line.c_str(), "kelvaran-step %31s %lld", name, &ns) != 2) return std::nullopt;
    return TracedStep{name, ns};
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Megabytes (MiB) per second for `bytes` moved since `start`.
inline double megabytes_per_second(std::size_t bytes, std::chrono::steady_clock::time_point start) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds_since(start);
}

// Megabytes per second from the first received byte to now; 0, with a line
// on stderr, when fewer than `expected` bytes arrived.
inline double received_megabytes_per_second(std::optional<std::chrono::steady_clock::time_point> first,
                                            std::size_t received, std::size_t expected) {
    if (!first || received < expected) {
        std::fprintf(stderr, "received only %zu bytes\n", received);
        return 0;
    }
    return megabytes_per_second(expected, *first);
}

}  // namespace kv::bench
