#include "app/palette.hpp"

#include "app/bbs_import.hpp"
#include "app/connect.hpp"
#include "app/credentials.hpp"
#include "app/menu_bar.hpp"
#include "app/menu_commands.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "app/tab_windows.hpp"
#include "config/key_mapping.hpp"
#include "terminal/tab_transfer.hpp"
#include "core/unicode.hpp"
#include "core/wake.hpp"

namespace kv {

namespace {

using Command = void (*)(AppState&);

struct PaletteCommand {
    std::string_view label;
    std::string_view shortcut;          // a fixed text, when the key is not a function key
    std::optional<std::uint8_t> fn_row;  // else the row of the function-key table
    Command run;
};

void dock_tabs(AppState& app) {
    // In a tab's own window: that tab; in the main window: every tab that
    // has a window of its own (or the status says there is none).
    if (app.tab_window_context) {
        if (DetachedWindow* window = detached_window(app, *app.tab_window_context)) window->dock_requested = true;
    } else {
        (void)dock_all_tabs(app);
    }
    wake_ui();  // the main window docks them in its next frame
}

// The palette greys nothing: a transfer it cannot start says why. Every
// transfer command acts on the tab of the window that had the focus.
template <void (*Start)(AppState&)>
void start_transfer(AppState& app) {
    run_on_transfer_tab(app, [](AppState& a) {
        const TerminalTab* tab = a.active();
        if (!tab) return set_status(a, "Open a session first");
        if (transfer_runs(*tab)) return set_status(a, "A file transfer is already running");
        Start(a);
    });
}

void upload_ymodem(AppState& app) { start_upload(app, kUploadYmodem); }
void upload_xmodem(AppState& app) { start_upload(app, kUploadXmodem); }
void upload_kermit(AppState& app) { start_upload(app, kUploadKermit); }
void download_ymodem(AppState& app) { start_download(app, TransferKind::YmodemDownload); }
void download_xmodem(AppState& app) { start_download(app, TransferKind::XmodemDownload); }
void download_kermit(AppState& app) { start_download(app, TransferKind::KermitDownload); }

void cancel_running_transfer(AppState& app) {
    run_on_transfer_tab(app, [](AppState& a) {
        TerminalTab* tab = a.active();
        if (!tab || !transfer_runs(*tab)) return set_status(a, "No file transfer is running");
        cancel_transfer(*tab);
    });
}

const PaletteCommand kCommands[] = {
    {"Quick Connect", "", 4, reset_quick_connect},
    {"New Session", "Ctrl+Shift+N", {}, new_session},
    {"New BBS Session", "", {}, [](AppState& a) { open_new_session_wizard_for(a, true, {}); }},
    {"Open Local Shell", "Ctrl+Shift+T", {}, open_local_shell},
    {"Reconnect", "", 5, reconnect_active_tab},
    {"Disconnect", "Ctrl+Shift+D", {}, disconnect_active_tab},
    {"Session Options", "", 1, open_options_for_tab},
    {"Global Options", "", {}, [](AppState& a) { a.open_dialog = DialogKind::GlobalOptions; }},
    {"Find", "Ctrl+Shift+F", {}, open_find_window},
    {"Find Next", "", 2, [](AppState& a) { find_in_tab(a, true); }},
    {"Find Previous", "", 3, [](AppState& a) { find_in_tab(a, false); }},
    {"Next Pane", "", 6, focus_next_pane},
    {"SFTP Browser", "", 7,
     [](AppState& a) { run_on_transfer_tab(a, [](AppState& t) { open_sftp_browser_for_tab(t); }); }},
    {"Copy Public Key to Server", "", {}, [](AppState& a) { open_copy_key_for_tab(a); }},
    {"Send File with Zmodem", "", 8, [](AppState& a) { run_on_transfer_tab(a, start_upload_checked); }},
    {"Upload with Ymodem", "", {}, start_transfer<upload_ymodem>},
    {"Upload with Xmodem", "", {}, start_transfer<upload_xmodem>},
    {"Upload with Kermit", "", {}, start_transfer<upload_kermit>},
    {"Download with Ymodem", "", {}, start_transfer<download_ymodem>},
    {"Download with Xmodem", "", {}, start_transfer<download_xmodem>},
    {"Download with Kermit", "", {}, start_transfer<download_kermit>},
    {"Cancel Transfer", "", {}, cancel_running_transfer},
    {"Start or Stop Logging", "", 9, toggle_session_log},
    {"Run Script", "", 11, open_run_script_dialog},
    {"Run Last Script Again", "", 13, run_last_script},
    {"Cancel Script", "", 12, cancel_script},
    {"BBS Directory", "", {}, open_bbs_directory},
    {"Import BBS List", "", {}, open_import_bbs_list},
    {"Credentials", "", {}, reset_dialog_form},
    {"Button Bars", "", {}, open_button_bars},
    {"Toggle Command Window", "", {}, [](AppState& a) { a.settings.show_command = !a.settings.show_command; }},
    {"Clear Scrollback", "", {}, clear_scrollback},
    {"Close Tab", "Ctrl+Shift+W", {},
     [](AppState& a) {
         if (a.active_tab < a.tabs.size()) close_tab(a, a.active_tab);
     }},
    {"Move Tab to New Window", "", {}, [](AppState& a) { menu_move_tab_to_window(a, a.active_tab); }},
    {"Dock Tab to Main Window", "", {}, dock_tabs},
    {"Full Screen", "", 10, toggle_fullscreen},
    {"Keyboard Shortcuts", "", 0, [](AppState& a) { a.open_dialog = DialogKind::KeyboardShortcuts; }},
};

std::string shortcut_of(const PaletteCommand& command) {
    if (!command.fn_row) return std::string(command.shortcut);
    const FunctionKeyShortcut& row = kFunctionKeyShortcuts[*command.fn_row];
    return format_shortcut(row.key, row.ctrl, row.shift, false);
}

}  // namespace

std::vector<PaletteEntry> palette_entries() {
    std::vector<PaletteEntry> entries;
    entries.reserve(std::size(kCommands));
    for (const PaletteCommand& command : kCommands) entries.push_back({std::string(command.label), shortcut_of(command)});
    return entries;
}

std::vector<PaletteEntry> palette_matches(std::string_view filter) {
    const std::string wanted = unicode_lower(filter);
    std::vector<PaletteEntry> shown;
    for (PaletteEntry& entry : palette_entries())
        if (wanted.empty() || unicode_lower(entry.label).find(wanted) != std::string::npos) shown.push_back(std::move(entry));
    return shown;
}

void run_palette_command(AppState& app, std::string_view label) {
    app.palette_filter.clear();
    app.open_dialog.reset();
    for (const PaletteCommand& command : kCommands)
        if (command.label == label) {
            command.run(app);
            return;
        }
}

}  // namespace kv
