// The frame's half of every terminal tab: poll it, take what only the
// application can carry out (clipboard writes, toast and status texts, close
// requests) and carry them out in a fixed order.
#pragma once

#include <functional>

#include "app/app_state.hpp"

namespace kv {

// repaint asks for a frame of the window being drawn.
void handle_session_events(AppState& app, const std::function<void()>& repaint);

}  // namespace kv
