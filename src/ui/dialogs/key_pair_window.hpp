// The key-pair generation window's place in the dialog host: drawn once in
// every frame, beside whichever dialog is open (just before the Session
// Options window when that is the one). It decides itself whether anything
// shows.
#pragma once

#include "app/app_state.hpp"

namespace kv {

void show_generate_key_window(AppState& app);

}  // namespace kv
