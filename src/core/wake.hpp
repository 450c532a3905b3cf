// Waking the GUI from other threads. Two process-wide values, each set once
// (the first registration wins): a repaint hook that asks the GUI for a frame,
// and the sending end of the background thread's wake channel (capacity 1).
// A flood of output asks for a wake-up with every chunk read; each is sent
// once and not again until its receiver has taken it, so the asks cost an
// atomic exchange each and the receiver wakes once for all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "core/channel.hpp"

namespace kv {

// A wake-up that any thread may ask for, sent only by the ask that finds
// none pending. The receiver takes it before it looks at what there is to
// do, so whatever is asked for after that look sends it again.
class PendingWake {
public:
    // True for the ask that must send the wake-up; false while one is pending.
    bool ask() { return !pending_.exchange(true, std::memory_order_acq_rel); }
    // The receiver has woken: the next ask sends again. True when one was pending.
    bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }
    bool pending() const { return pending_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> pending_{false};
};

struct WakeMessage {};

// The background thread's end of its wake channel. Whatever it receives, or
// after a wait that timed out, it is awake: the wake-up pending is taken, and
// the next wake_ui() sends another.
class WakeReceiver {
public:
    WakeReceiver() = default;
    explicit WakeReceiver(Receiver<WakeMessage> inner) : inner_(std::move(inner)) {}

    template <class Rep, class Period>
    std::optional<WakeMessage> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        std::optional<WakeMessage> got = inner_.recv_timeout(timeout);
        taken();
        return got;
    }
    std::optional<WakeMessage> try_recv() {
        std::optional<WakeMessage> got = inner_.try_recv();
        if (got) taken();
        return got;
    }
    bool disconnected() const { return inner_.disconnected(); }
    void close() { inner_.close(); }

private:
    static void taken();
    Receiver<WakeMessage> inner_;
};

// The channel the background thread waits on; capacity 1.
std::pair<Sender<WakeMessage>, WakeReceiver> wake_channel();

// Returns false (and drops the value) when one was registered before.
bool register_repaint_hook(std::function<void()> hook);
bool register_wake_sender(Sender<WakeMessage> sender);

// Callable from any thread at any time: calls the repaint hook, then sends
// the background thread one wake message without waiting, unless one is
// pending that it has not taken. Before registration it does nothing.
void wake_ui();

}  // namespace kv
