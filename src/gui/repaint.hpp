// When a window draws its next frame. A window draws only when something asks:
// input, a repaint request (at once or after a delay) or a wake-up from
// another thread; an idle window draws nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/wake.hpp"

namespace kv {

using GuiClock = std::chrono::steady_clock;

// The repaint requests of one window, kept on the GUI thread. Requests made
// while a frame is drawn are for a later frame.
class RepaintScheduler {
public:
    void request_now() { deadline_ = GuiClock::time_point::min(); }
    // Keeps the earlier of this and any earlier request.
    void request_after(GuiClock::duration delay, GuiClock::time_point now);
    bool due(GuiClock::time_point now) const { return deadline_ && *deadline_ <= now; }
    // The earliest time a frame is wanted; none when nothing asked.
    std::optional<GuiClock::time_point> deadline() const { return deadline_; }
    // Called as a frame starts: the requests it answers are dropped.
    void frame_started(GuiClock::time_point now);
    // A frame wanted before `until` waits until then.
    void postpone(GuiClock::time_point until) {
        if (deadline_ && *deadline_ < until) deadline_ = until;
    }

private:
    std::optional<GuiClock::time_point> deadline_;
};

// How often a window draws frames that no input asked for (output coming in,
// a wake-up from another thread): at most once a refresh of the display, so
// a flood of output costs the display's rate of frames. A frame for input,
// and any frame soon after input (the echo of a key, what a command prints
// at once), comes at once.
class FramePacer {
public:
    static constexpr GuiClock::duration kAfterInput = std::chrono::milliseconds(100);

    // The display's refresh rate (60 Hz when it tells none).
    void set_refresh_rate(int hertz) {
        period_ = hertz > 0 ? std::chrono::duration_cast<GuiClock::duration>(std::chrono::seconds(1)) / hertz
                            : kDefaultPeriod;
        rate_known_ = true;
    }
    bool knows_refresh_rate() const { return rate_known_; }
    // A frame started; `input` when it took input events.
    void frame_started(GuiClock::time_point now, bool input) {
        last_frame_ = now;
        if (input) last_input_ = now;
    }
    // When a frame wanted now may start; `input_waiting` when input (or
    // damage from the window system) is there for it.
    GuiClock::time_point earliest(GuiClock::time_point now, bool input_waiting) const;

private:
    static constexpr GuiClock::duration kDefaultPeriod = std::chrono::microseconds(16'667);
    GuiClock::duration period_ = kDefaultPeriod;
    std::optional<GuiClock::time_point> last_frame_;
    std::optional<GuiClock::time_point> last_input_;
    bool rate_known_ = false;
};

// A repaint request that any thread may make. Requests that arrive while one
// is pending are folded into it, so the GUI loop is woken once and draws one
// frame for all of them. The loop takes a request at once but may keep its
// frame for later (frames that only output asks for keep to the display's
// rate); requests made meanwhile are recorded without waking the loop again,
// since that frame will take in what they ask for. A flood of output thus
// wakes the loop about once a frame instead of once a chunk read.
class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> wake_loop) : wake_(std::move(wake_loop)) {}
    RepaintSignal(const RepaintSignal&) = delete;
    RepaintSignal& operator=(const RepaintSignal&) = delete;

    // Any thread, any time.
    void request();
    // GUI thread: whether a request is pending; clears it.
    bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }
    // GUI thread, as a frame of the window starts: what was asked before is
    // the frame's, and the next request wakes the loop again.
    void frame_started() { woken_.take(); }
    // After this, requests are still recorded but wake nothing (the loop is gone).
    void disconnect();

private:
    std::atomic<bool> pending_{false};
    // A wake-up was sent and the frame it asked for has not started.
    PendingWake woken_;
    std::mutex mutex_;
    std::function<void()> wake_;
};

}  // namespace kv
