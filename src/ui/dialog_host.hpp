// The dialog host: the one place where the dialog windows are drawn and what
// they return is applied. Once a frame, late in a window's update (after the
// panels and the terminal panes, before the copy toast), in this order:
// 1. the one open dialog named by `open_dialog`, with its result;
// 2. the key-pair generation window (just before Session Options when that
//    is the open dialog);
// 3. a key capture is ended unless the Key Mappings page is showing;
// 4. the pending confirmation, with the answer.
// Dialogs show in the window they were opened from: a tab window runs the
// host while it owns them, the main window otherwise.
#pragma once

#include "app/app_state.hpp"

namespace kv {

void show_dialogs(AppState& app);

// Whether show_dialogs draws a window of that kind. A request for another
// kind is dropped, and the commands that open it are greyed: a dialog that
// is built answers true here.
bool dialog_window_built(DialogKind kind);

}  // namespace kv
