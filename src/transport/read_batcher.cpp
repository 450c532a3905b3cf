#include "transport/read_batcher.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace kv {

namespace {

bool read_batches_enabled() {
    static const bool enabled = [] {
        const char* off = std::getenv("KELVARAN_NO_READ_BATCHES");
        return !(off && *off && std::string_view(off) != "0");
    }();
    return enabled;
}

}  // namespace

ReadBatcher::ReadBatcher()
    : ReadBatcher([] { return Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); },
                  read_batches_enabled()) {}

ReadBatcher::ReadBatcher(std::function<Clock::time_point()> now, std::function<void(Clock::duration)> pause,
                         bool enabled)
    : now_(std::move(now)), sleep_(std::move(pause)), enabled_(enabled) {}

void ReadBatcher::begin(Clock::duration waited, bool transfer_running) {
    begun_ = now_();
    transfer_ = transfer_running;
    streaming_ = enabled_ && !transfer_running && begun_ - last_sent_ < kStreamGap;
    if (waited >= kStreamGap) fast_ = false;
    quiet_ = waited >= kQuietGap;
    first_ = true;
    gathering_ = false;
    looked_again_ = false;
}

bool ReadBatcher::read_on(std::span<const std::uint8_t> got) {
    const bool first = std::exchange(first_, false);
    if (gathering_) gathered_ += got.size();
    if (got.size() >= kTrickle) {
        short_run_ = 0;
        if (gathering_ && gathered_ >= kFills) fast_ = true;
        // More may be right behind a long read.
        return true;
    }
    gathering_ = false;
    if (fast_ && ++short_run_ >= kShortRun) fast_ = false;
    if (transfer_) return !std::exchange(looked_again_, true);
    if (!streaming_ || fast_ || now_() - begun_ >= kBatchTime) return false;
    if (first && quiet_ && std::memchr(got.data(), '\n', got.size()) == nullptr) return false;
    sleep_(kBatchWait);
    gathering_ = true;
    gathered_ = 0;
    short_run_ = 0;
    return true;
}

}  // namespace kv
