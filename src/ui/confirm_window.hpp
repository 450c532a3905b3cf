// The confirmation window: asks the pending confirmation's question and
// applies the answer. Drawn by the dialog host after the dialog windows.
#pragma once

#include "app/app_state.hpp"

namespace kv {

// Draws the pending confirmation, if any: 420 points wide, centred when it
// opens, above every other window, no close box. "Cancel" or Escape answers
// no, the action button yes; without an answer it stays for the next frame.
void draw_confirmation(AppState& app);

// Begins a question window named `name` as the confirmation has it (420
// points wide, placed as every fixed window is, brought to the front every
// frame, no close box); the caller ends it with ImGui::End whatever this
// returns.
bool begin_question_window(const char* name);

}  // namespace kv
