#include "platform/filetime.hpp"

namespace kv {

LocalDateTime filetime_to_date(std::uint32_t low, std::uint32_t high) {
    constexpr std::uint64_t kTicksPerSecond = 10'000'000;
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600ULL;
    std::uint64_t ticks = (static_cast<std::uint64_t>(high) << 32) | low;
    std::uint64_t seconds = ticks / kTicksPerSecond;
    std::int64_t unix_seconds =
        seconds < kSecondsFrom1601To1970 ? 0 : static_cast<std::int64_t>(seconds - kSecondsFrom1601To1970);
    return local_date_time(unix_seconds);
}

}  // namespace kv
