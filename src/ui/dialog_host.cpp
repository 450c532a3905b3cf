#include "ui/dialog_host.hpp"

#include "ui/confirm_window.hpp"

namespace kv {

void show_dialogs(AppState& app) {
    // No dialog window is part of the program yet. A request for one is
    // dropped here, so that nothing waits for a window that never shows
    // (an open dialog keeps the keyboard away from the terminals).
    app.open_dialog.reset();
    draw_confirmation(app);
}

}  // namespace kv
