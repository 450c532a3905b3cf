// The main window's frame: every step in its fixed order.
#pragma once

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// Draws the main window once; the caller holds the application lock and has
// started the toolkit's frame.
void update_frame(AppState& app, UiState& ui, FrameWindow& window);

}  // namespace kv
