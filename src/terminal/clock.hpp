// The time a terminal tab reads: a steady clock for its timers (reconnect
// back-off, paste pacing, idle string, bell) and the wall clock for its
// session log (file names, time stamps, daily rotation). Both are functions
// so tests can drive them by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kv {

using Instant = std::chrono::steady_clock::time_point;

// Seconds since 1970 (UTC).
using WallClock = std::function<std::int64_t()>;

struct TabClock {
    std::function<Instant()> steady;
    WallClock wall;

    Instant now() const { return steady ? steady() : std::chrono::steady_clock::now(); }
    std::int64_t wall_seconds() const;
};

// The real clocks.
TabClock system_tab_clock();
std::int64_t system_wall_seconds();

}  // namespace kv
