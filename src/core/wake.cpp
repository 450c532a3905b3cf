#include "core/wake.hpp"

#include <memory>

namespace kv {

namespace {

// Set once and never replaced, so readers need no lock after the acquire load.
std::atomic<const std::function<void()>*> g_repaint{nullptr};
std::atomic<const Sender<WakeMessage>*> g_wake{nullptr};
PendingWake g_background;

template <class T>
bool set_once(std::atomic<const T*>& slot, T value) {
    auto owned = std::make_unique<T>(std::move(value));
    const T* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) return false;
    owned.release();  // lives for the rest of the process
    return true;
}

}  // namespace

std::pair<Sender<WakeMessage>, WakeReceiver> wake_channel() {
    auto [sender, receiver] = bounded_channel<WakeMessage>(1);
    return {std::move(sender), WakeReceiver(std::move(receiver))};
}

bool register_repaint_hook(std::function<void()> hook) { return set_once(g_repaint, std::move(hook)); }

bool register_wake_sender(Sender<WakeMessage> sender) { return set_once(g_wake, std::move(sender)); }

void wake_ui() {
    if (const auto* hook = g_repaint.load(std::memory_order_acquire); hook && *hook) (*hook)();
    // A message the channel refuses is one already queued, which the
    // thread's next wake takes together with this ask.
    if (const auto* sender = g_wake.load(std::memory_order_acquire); sender && g_background.ask())
        sender->try_send(WakeMessage{});
}

void WakeReceiver::taken() { g_background.take(); }

}  // namespace kv
