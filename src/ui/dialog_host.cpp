#include "ui/dialog_host.hpp"

#include "app/tab_windows.hpp"
#include "ui/confirm_window.hpp"

namespace kv {

void show_dialogs(AppState& app) {
    // Dialogs show in the window that owns them: a tab window that opened
    // them, else the main window.
    const bool mine = app.tab_window_context ? app.dialog_owner == app.tab_window_context : main_window_owns_dialogs(app);
    if (!mine) return;
    // No dialog window is part of the program yet. A request for one is
    // dropped here, so that nothing waits for a window that never shows
    // (an open dialog keeps the keyboard away from the terminals).
    app.open_dialog.reset();
    draw_confirmation(app);
}

}  // namespace kv
