// The update step of the main window's frame: the automatic daily check and
// the workers' results (app/updates.hpp), then the "Kelvaran Updates" window
// while there is something to show, with what the user asked for applied.
#pragma once

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"

namespace kv {

void update_check_step(AppState& app, FrameWindow& window);

// The window's body for a state: draws it and returns what was asked for.
// `notify` is the check box's working copy.
UpdateRequests draw_updates_window(const UpdateState& state, InstallKind kind, bool& notify);

}  // namespace kv
