#include "gui/repaint.hpp"

#include <algorithm>

namespace kv {

void RepaintScheduler::request_after(GuiClock::duration delay, GuiClock::time_point now) {
    const GuiClock::time_point when = delay <= GuiClock::duration::zero() ? now : now + delay;
    if (!deadline_ || when < *deadline_) deadline_ = when;
}

void RepaintScheduler::frame_started(GuiClock::time_point now) {
    if (deadline_ && *deadline_ <= now) deadline_.reset();
}

GuiClock::time_point FramePacer::earliest(GuiClock::time_point now, bool input_waiting) const {
    if (input_waiting || !last_frame_ || (last_input_ && now - *last_input_ < kAfterInput)) return now;
    return std::max(now, *last_frame_ + period_);
}

void RepaintSignal::request() {
    // Recorded before the wake-up is asked for: the loop that takes the
    // wake, or the frame that keeps it from being sent, sees the request.
    pending_.store(true, std::memory_order_release);
    if (!woken_.ask()) return;
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
}

void RepaintSignal::disconnect() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

}  // namespace kv
