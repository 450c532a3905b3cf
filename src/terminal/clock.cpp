/*
 * Supplies the real clocks, and falls back to the system wall clock when a tab has none of its
 * own.
 */
#include "terminal/clock.hpp"

#include "core/text.hpp"

namespace kv {

std::int64_t system_wall_seconds() { return static_cast<std::int64_t>(unix_time_now()); }

std::int64_t TabClock::wall_seconds() const { return wall ? wall() : system_wall_seconds(); }

TabClock system_tab_clock() { return TabClock{[] { return std::chrono::steady_clock::now(); }, system_wall_seconds}; }

}  // namespace kv
