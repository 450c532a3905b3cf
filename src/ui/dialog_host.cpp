#include "ui/dialog_host.hpp"

namespace kv {

void show_dialogs(AppState& app) {
    // No dialog window is part of the program yet. A request for one is
    // dropped here, so that nothing waits for a window that never shows
    // (an open dialog keeps the keyboard away from the terminals).
    app.open_dialog.reset();
    app.pending_delete.reset();
}

}  // namespace kv
