// The confirmation window: asks the pending confirmation's question and
// applies the answer. Drawn by the dialog host after the dialog windows.
#pragma once

#include "app/app_state.hpp"

namespace kv {

// Draws the pending confirmation, if any: 420 points wide, centred, above
// every other window, no close box. "Cancel" or Escape answers no, the action
// button yes; without an answer it stays for the next frame.
void draw_confirmation(AppState& app);

}  // namespace kv
