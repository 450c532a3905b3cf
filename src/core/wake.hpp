// Waking the GUI from other threads. Two process-wide values, each set once
// (the first registration wins): a repaint hook that asks the GUI for a frame,
// and the sending end of the background thread's wake channel (capacity 1, so
// any number of wake-ups while one is pending cost one extra tick).
#pragma once

#include <functional>
#include <utility>

#include "core/channel.hpp"

namespace kv {

struct WakeMessage {};

// The channel the background thread waits on; capacity 1.
std::pair<Sender<WakeMessage>, Receiver<WakeMessage>> wake_channel();

// Returns false (and drops the value) when one was registered before.
bool register_repaint_hook(std::function<void()> hook);
bool register_wake_sender(Sender<WakeMessage> sender);

// Callable from any thread at any time: calls the repaint hook, then tries to
// send one wake message without waiting. Before registration it does nothing.
void wake_ui();

}  // namespace kv
