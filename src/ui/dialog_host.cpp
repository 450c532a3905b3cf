#include "ui/dialog_host.hpp"

#include <imgui_internal.h>

#include "app/tab_commands.hpp"
#include "app/tab_windows.hpp"
#include "gui/palette.hpp"
#include "ui/confirm_window.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/dialogs/key_pair_window.hpp"
#include "ui/key_capture.hpp"

namespace kv {

namespace {

// One dialog window: its kind, its frame and its show function. A new window
// is a file in ui/dialogs/ and one row here.
struct DialogEntry {
    DialogKind kind;
    DialogLook look;
    bool window_fill = false;  // filled with the theme's window colour
    void (*show)(AppState&, DialogFrame&);
};

const DialogEntry kDialogs[] = {
    {DialogKind::QuickConnect, {"Quick Connect", 454, 0, 18}, true, show_quick_connect},
    {DialogKind::Find, {"Find", 430}, false, show_find},
    {DialogKind::About, {"About Kelvaran", 460}, false, show_about},
    {DialogKind::KeyboardShortcuts, {"Keyboard Shortcuts", 660}, false, show_keyboard_shortcuts},
    {DialogKind::CommandPalette, {"Command Palette", 480, 0, 100}, false, show_command_palette},
    {DialogKind::SaveSessionAs, {"Save Session As", 430}, false, show_save_session_as},
    {DialogKind::Credentials, {"Credentials", 520}, false, show_credentials},
    {DialogKind::ImportBbsList, {"Import BBS List", 560}, false, show_import_bbs_list},
    {DialogKind::RunScript, {"Run Script", 520}, false, show_run_script},
    {DialogKind::SessionOptions, {"Session Options", 760, 560}, false, show_session_options},
    {DialogKind::NewSession, {"New Session", 520}, false, show_new_session_wizard},
    {DialogKind::GlobalOptions, {"Global Options", 550}, false, show_global_options},
    {DialogKind::ButtonBars, {"Button Bars", 640}, false, show_button_bars},
    {DialogKind::SshAgent, {"SSH Agent", 640}, false, show_ssh_agent},
};

const DialogEntry* entry_for(DialogKind kind) {
    for (const DialogEntry& entry : kDialogs)
        if (entry.kind == kind) return &entry;
    return nullptr;
}

// Whether the Session Options window shows its Key Mappings page, where a
// key capture may go on.
bool key_mappings_page_showing(const AppState& app) {
    return app.open_dialog == DialogKind::SessionOptions && app.session_options.page == 14;
}

// Draws the open dialog and applies its result; true when the key-pair
// window was drawn on the way (it goes just before Session Options).
bool show_open_dialog(AppState& app) {
    if (!app.open_dialog) return false;
    const DialogEntry* entry = entry_for(*app.open_dialog);
    if (!entry) {
        // A dialog without a window: the request is dropped, so nothing
        // waits for a window that never shows (an open dialog keeps the
        // keyboard from the terminals).
        app.open_dialog.reset();
        return false;
    }
    bool key_pair_drawn = false;
    if (entry->kind == DialogKind::SessionOptions) {
        show_generate_key_window(app);
        key_pair_drawn = true;
    }
    if (entry->kind == DialogKind::Find && refuse_for_remote_desktop(app, "Find")) {
        close_find_window(app);
        return key_pair_drawn;
    }
    DialogLook look = entry->look;
    if (entry->window_fill) look.fill = current_palette().window;
    DialogFrame frame(look);
    entry->show(app, frame);
    frame.end();  // in case the window returned early
    // A key-pair window that opened together with Session Options (drawn
    // after it, that window would take the front) goes in front of it.
    if (key_pair_drawn)
        if (ImGuiWindow* key_pair = ImGui::FindWindowByName(kKeyPairWindowTitle); key_pair && key_pair->Appearing)
            ImGui::FocusWindow(key_pair);
    return key_pair_drawn;
}

}  // namespace

bool dialog_window_built(DialogKind kind) { return entry_for(kind) != nullptr; }

void show_dialogs(AppState& app) {
    // Dialogs show in the window that owns them: a tab window that opened
    // them, else the main window.
    const bool mine = app.tab_window_context ? app.dialog_owner == app.tab_window_context : main_window_owns_dialogs(app);
    if (!mine) return;
    if (!show_open_dialog(app)) show_generate_key_window(app);
    if (key_capture_active() && !(app.open_dialog == DialogKind::SessionOptions && key_mappings_page_showing(app)))
        end_key_capture();
    draw_confirmation(app);
}

}  // namespace kv
