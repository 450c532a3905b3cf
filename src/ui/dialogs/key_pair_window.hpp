// The key-pair generation window's place in the dialog host: drawn once in
// every frame, beside whichever dialog is open (just before the Session
// Options window when that is the one). It decides itself whether anything
// shows. The SSH page's "Generate SSH key pair…" asks for it through the
// toolkit context's memory, under the name "generate-ssh-key".
#pragma once

#include "app/app_state.hpp"

namespace kv {

inline constexpr const char* kGenerateKeyId = "generate-ssh-key";
// The window's title, also its name in the toolkit.
inline constexpr const char* kKeyPairWindowTitle = "Generate SSH Key Pair";

// Asks for the window: it opens in the next frame, for the session Session
// Options edits.
void request_key_pair_window();

void show_generate_key_window(AppState& app);

}  // namespace kv
