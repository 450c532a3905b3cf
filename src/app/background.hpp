// The "background" thread: keeps tabs flowing, answers quick script requests
// and runs the automatic settings sync while the window is idle or
// minimized. It wakes at least every 100 ms, sooner through wake_ui().
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "core/wake.hpp"

namespace kv {

inline constexpr auto kBackgroundTick = std::chrono::milliseconds(100);

// One tick under the lock (the view may be released around the sync). True
// when the main window must be repainted.
bool background_tick(Locked<AppState>& app);

// The thread's body: ends when the application object or the channel is gone.
void background_thread_main(WeakApp app, std::function<void()> repaint_main, WakeReceiver wake);

std::expected<std::thread, std::string> start_background_thread(WeakApp app, std::function<void()> repaint_main,
                                                                WakeReceiver wake);

}  // namespace kv
