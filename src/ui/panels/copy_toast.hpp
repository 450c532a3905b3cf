// The copy toast: a floating label at the bottom centre of the window for
// five seconds after something was copied.
#pragma once

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"

namespace kv {

void draw_copy_toast(AppState& app, FrameWindow& window);

}  // namespace kv
