// Time stamps in the Windows FILETIME form that imported files carry.
#pragma once

#include <cstdint>

#include "core/text.hpp"

namespace kv {

// A Windows FILETIME (100 ns ticks since 1601, as two 32-bit halves) in local time.
LocalDateTime filetime_to_date(std::uint32_t low, std::uint32_t high);

}  // namespace kv
