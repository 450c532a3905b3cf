#include "app/menu_bar.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/confirm.hpp"
#include "app/connect.hpp"
#include "app/menu_commands.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "app/tab_windows.hpp"
#include "config/key_mapping.hpp"
#include "core/unicode.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv {

namespace {

// The function-key rows the menus name.
constexpr std::uint8_t kFnKeyboardShortcuts = 0, kFnSessionOptions = 1, kFnFindNext = 2, kFnFindPrevious = 3,
                       kFnQuickConnect = 4, kFnReconnect = 5, kFnNextPane = 6, kFnSftp = 7, kFnUpload = 8,
                       kFnLog = 9, kFnFullScreen = 10, kFnRunScript = 11, kFnCancelScript = 12,
                       kFnRunLastScript = 13;

constexpr std::size_t kLabelWidth = 27;

using Command = std::function<void(AppState&)>;

MenuEntry item(std::string label, std::string shortcut, Command run, bool enabled = true) {
    MenuEntry e;
    e.label = std::move(label);
    e.shortcut = std::move(shortcut);
    e.enabled = enabled;
    e.run = std::move(run);
    return e;
}

MenuEntry separator() {
    MenuEntry e;
    e.kind = MenuEntryKind::Separator;
    return e;
}

MenuEntry check(std::string label, bool checked, Command flip) {
    MenuEntry e;
    e.kind = MenuEntryKind::Check;
    e.label = std::move(label);
    e.checked = checked;
    e.run = std::move(flip);
    return e;
}

const TerminalTab* active_of(const AppState& app) {
    return app.active_tab < app.tabs.size() ? &app.tabs[app.active_tab].tab : nullptr;
}

TerminalTab* active_of(AppState& app) { return app.active(); }

std::string ellipsis(std::string_view label) { return std::string(label) + "\xE2\x80\xA6"; }

// Entries whose window or engine is not part of the program (its service is
// empty, or the dialog host does not draw that dialog) are greyed: nothing
// the user can choose does nothing.
bool dialog(const AppState& app, DialogKind kind) {
    const auto& available = app.env.services.dialog_available;
    return available && available(kind);
}
template <typename F>
bool built(const F& service) {
    return static_cast<bool>(service);
}
bool new_session_built(const AppState& app) {
    const AppServices& s = app.env.services;
    // Without the wizard (a program built without windows), New Session
    // opens Session Options even when the wizard is chosen.
    return built(s.open_session_options) || (app.settings.use_wizard && built(s.open_new_session_wizard));
}

// Commands shared by two menus.
void session_options(AppState& app) { open_options_for_tab(app); }
void global_options(AppState& app) { app.open_dialog = DialogKind::GlobalOptions; }
void keyboard_shortcuts(AppState& app) { app.open_dialog = DialogKind::KeyboardShortcuts; }

Menu file_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[0], {}};
    auto& e = m.entries;
    e.push_back(item(ellipsis("New Session"), "Ctrl+Shift+N", [](AppState& a) { new_session(a); },
                     new_session_built(app)));
    e.push_back(item(ellipsis("Quick Connect"),
                     shortcut_text_with_function_key("Ctrl+Shift+Q", kFnQuickConnect, f.fn_keys_to_host),
                     [](AppState& a) { reset_quick_connect(a); }, dialog(app, DialogKind::QuickConnect)));
    e.push_back(item("Open Local Shell", "Ctrl+Shift+T", [](AppState& a) { open_local_shell(a); }));
    e.push_back(separator());
    e.push_back(item("Save Session", "Ctrl+Shift+S", [](AppState& a) { save_active_session(a); }));
    e.push_back(item(ellipsis("Save Session As"), "", [](AppState& a) { open_save_session_as(a); },
                     dialog(app, DialogKind::SaveSessionAs)));
    e.push_back(separator());
    e.push_back(item(f.logging ? "Stop Logging" : ellipsis("Log Session"), function_key_text(kFnLog, f.fn_keys_to_host),
                     [](AppState& a) { toggle_session_log(a); }));
    e.push_back(separator());
    e.push_back(item("Reconnect", shortcut_text_with_function_key("Ctrl+Shift+R", kFnReconnect, f.fn_keys_to_host),
                     [](AppState& a) { reconnect_active_tab(a); }));
    e.push_back(item("Disconnect", "Ctrl+Shift+D", [](AppState& a) { disconnect_active_tab(a); }));
    e.push_back(separator());
    e.push_back(item("Exit", "Alt+F4", [](AppState& a) { a.quit_requested = true; }));
    return m;
}

Menu edit_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[1], {}};
    auto& e = m.entries;
    e.push_back(item("Copy", "Ctrl+Shift+C", [](AppState& a) { copy_selection(a); }));
    e.push_back(item("Paste", "Ctrl+Shift+V", [](AppState& a) { paste_clipboard(a, std::nullopt); }));
    e.push_back(item("Select All", "", [](AppState& a) { select_all(a); }));
    e.push_back(separator());
    e.push_back(item(ellipsis("Find"), "Ctrl+Shift+F", [](AppState& a) { a.open_dialog = DialogKind::Find; },
                     dialog(app, DialogKind::Find)));
    e.push_back(item("Find Next", function_key_text(kFnFindNext, f.fn_keys_to_host),
                     [](AppState& a) { find_in_tab(a, true); }));
    e.push_back(item("Find Previous", function_key_text(kFnFindPrevious, f.fn_keys_to_host),
                     [](AppState& a) { find_in_tab(a, false); }));
    e.push_back(item("Clear Screen", "", [](AppState& a) { clear_screen_by_form_feed(a); }));
    e.push_back(item("Clear Scrollback", "", [](AppState& a) { clear_scrollback(a); }));
    return m;
}

Menu view_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[2], {}};
    auto& e = m.entries;
    const Settings& s = app.settings;
    e.push_back(check("Session Manager", s.show_manager, [](AppState& a) { a.settings.show_manager ^= true; }));
    e.push_back(check("Toolbar", s.show_toolbar, [](AppState& a) { a.settings.show_toolbar ^= true; }));
    e.push_back(check("Session Tabs", s.show_tabs, [](AppState& a) { a.settings.show_tabs ^= true; }));
    e.push_back(check("Command Window", s.show_command, [](AppState& a) { a.settings.show_command ^= true; }));
    e.push_back(check("Status Bar", s.show_status, [](AppState& a) { a.settings.show_status ^= true; }));
    e.push_back(separator());
    MenuEntry theme;
    theme.kind = MenuEntryKind::ThemeSubmenu;
    theme.label = "Theme";
    e.push_back(std::move(theme));
    e.push_back(separator());
    const bool can_split = can_split_panes(app);
    e.push_back(item("Split Left/Right", "Ctrl+Shift+E", [](AppState& a) { split_active_pane(a, 0); }, can_split));
    e.push_back(item("Split Top/Bottom", "Ctrl+Shift+O", [](AppState& a) { split_active_pane(a, 1); }, can_split));
    const bool panes = main_pane_count(app) >= 2;
    e.push_back(item("Next Pane", function_key_text(kFnNextPane, f.fn_keys_to_host),
                     [](AppState& a) { focus_next_pane(a); }, panes));
    e.push_back(item("Close Pane", "", [](AppState& a) { close_focused_pane(a); }, panes));
    e.push_back(item("Single Pane", "", [](AppState& a) { keep_single_pane(a); }, panes));
    e.push_back(separator());
    e.push_back(item(ellipsis("Command Palette"), "Ctrl+Shift+P",
                     [](AppState& a) { a.open_dialog = DialogKind::CommandPalette; },
                     dialog(app, DialogKind::CommandPalette)));
    e.push_back(item(ellipsis("Session Options"), function_key_text(kFnSessionOptions, f.fn_keys_to_host),
                     session_options, built(app.env.services.open_session_options)));
    e.push_back(item(ellipsis("Global Options"), "", global_options, dialog(app, DialogKind::GlobalOptions)));
    e.push_back(separator());
    // Full screen stays the program's key even while function keys go to the host.
    e.push_back(item("Full Screen", function_key_text(kFnFullScreen, false), [](AppState& a) { toggle_fullscreen(a); }));
    return m;
}

Menu options_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[3], {}};
    auto& e = m.entries;
    e.push_back(item(ellipsis("Session Options"), function_key_text(kFnSessionOptions, f.fn_keys_to_host),
                     session_options, built(app.env.services.open_session_options)));
    e.push_back(item(ellipsis("Edit Default Session"), "", [](AppState& a) { edit_default_session(a); },
                     built(app.env.services.menus.edit_default_session)));
    e.push_back(item(ellipsis("Apply BBS Settings to This Session"), "",
                     [](AppState& a) { set_confirmation(a, ConfirmDialog{ConfirmDialog::ApplyBbsTab{}}); },
                     f.active_tab));
    e.push_back(separator());
    e.push_back(item(ellipsis("Global Options"), "", global_options, dialog(app, DialogKind::GlobalOptions)));
    return m;
}

// A Transfer entry's command, run on the tab of the window that had the
// focus (transfer_tab): a tab in a window of its own has no menu bar.
Command on_transfer_tab(void (*command)(AppState&)) {
    return [command](AppState& a) { run_on_transfer_tab(a, command); };
}

Menu transfer_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[4], {}};
    auto& e = m.entries;
    const std::optional<std::size_t> index = transfer_tab(app);
    const TerminalTab* tab = index ? &app.tabs[*index].tab : nullptr;
    const bool running = tab && transfer_runs(*tab);
    const bool uploads = tab && !running && !tab->remote_desktop;
    e.push_back(item(ellipsis("Upload with Zmodem"), function_key_text(kFnUpload, f.fn_keys_to_host),
                     on_transfer_tab([](AppState& a) { start_upload(a, kUploadZmodem); }), uploads));
    e.push_back(item(ellipsis("Upload with Ymodem"), "",
                     on_transfer_tab([](AppState& a) { start_upload(a, kUploadYmodem); }), uploads));
    e.push_back(item(ellipsis("Upload with Xmodem"), "",
                     on_transfer_tab([](AppState& a) { start_upload(a, kUploadXmodem); }), uploads));
    e.push_back(separator());
    e.push_back(item(ellipsis("Upload with Kermit"), "",
                     on_transfer_tab([](AppState& a) { start_upload(a, kUploadKermit); }), uploads));
    e.push_back(separator());
    e.push_back(item("Download with Ymodem", "",
                     on_transfer_tab([](AppState& a) { start_download(a, TransferKind::YmodemDownload); }), uploads));
    e.push_back(item(ellipsis("Download with Xmodem"), "",
                     on_transfer_tab([](AppState& a) { start_download(a, TransferKind::XmodemDownload); }), uploads));
    e.push_back(item("Download with Kermit", "",
                     on_transfer_tab([](AppState& a) { start_download(a, TransferKind::KermitDownload); }), uploads));
    e.push_back(item("Cancel Transfer", "", on_transfer_tab([](AppState& a) {
                         if (TerminalTab* t = active_of(a)) cancel_transfer(*t);
                     }),
                     running));
    e.push_back(separator());
    e.push_back(item(ellipsis("SFTP Browser"), function_key_text(kFnSftp, f.fn_keys_to_host),
                     on_transfer_tab([](AppState& a) { open_sftp_browser_for_tab(a); }),
                     built(app.env.services.open_file_browser)));
    e.push_back(item(ellipsis("Open SFTP Tab"), "", on_transfer_tab([](AppState& a) { open_sftp_tab(a); }),
                     dialog(app, DialogKind::QuickConnect)));
    e.push_back(item("Open Download Folder", "", on_transfer_tab([](AppState& a) { open_download_folder(a); })));
    return m;
}

Menu script_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[5], {}};
    auto& e = m.entries;
    const TerminalTab* tab = active_of(app);
    const bool script_running = tab && app.env.services.script_running &&
                                app.env.services.script_running(app, app.tabs[app.active_tab].id);
    const bool recording = tab && tab->recorder.has_value();
    e.push_back(item(ellipsis("Run"), function_key_text(kFnRunScript, f.fn_keys_to_host),
                     [](AppState& a) { open_run_script_dialog(a); }, f.active_tab && dialog(app, DialogKind::RunScript)));
    e.push_back(item("Run Last Script Again", function_key_text(kFnRunLastScript, f.fn_keys_to_host),
                     [](AppState& a) { run_last_script(a); }, f.active_tab && !app.settings.last_script.empty()));
    e.push_back(item("Cancel", function_key_text(kFnCancelScript, f.fn_keys_to_host),
                     [](AppState& a) { cancel_script(a); }, script_running));
    e.push_back(separator());
    // A recording can only end where something saves it.
    e.push_back(item(recording ? ellipsis("Stop Recording") : "Start Recording", "",
                     [](AppState& a) { toggle_recording(a); },
                     f.active_tab && built(app.env.services.menus.recording_script_text)));
    e.push_back(separator());
    e.push_back(check("Activity", app.activity().activity_show,
                      [](AppState& a) { a.activity().activity_show ^= true; }));
    return m;
}

Menu tools_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[6], {}};
    auto& e = m.entries;
    const AppServices& s = app.env.services;
    e.push_back(item(ellipsis("BBS Directory"), "", [](AppState& a) { open_bbs_directory(a); },
                     built(s.open_bbs_directory)));
    e.push_back(item(ellipsis("New BBS Session"), "", [](AppState& a) { open_new_session_wizard_for(a, true, {}); },
                     built(s.menus.open_new_session_wizard_in)));
    e.push_back(item(ellipsis("Import BBS List"), "", [](AppState& a) { import_bbs_list(a); },
                     built(s.menus.import_bbs_list)));
    e.push_back(item(ellipsis("Apply BBS Settings to Selected Sessions"), "",
                     [](AppState& a) { apply_bbs_to_selected(a); }));
    e.push_back(separator());
    e.push_back(item(ellipsis("Credentials"), "", [](AppState& a) { open_credentials(a); },
                     built(s.menus.open_credentials)));
    e.push_back(item(ellipsis("SSH Agent"), "", [](AppState& a) { open_ssh_agent(a); }, built(s.menus.open_ssh_agent)));
    e.push_back(item(ellipsis("Copy Public Key to Server"), "", [](AppState& a) { open_copy_key_for_tab(a); },
                     built(s.open_copy_key)));
    e.push_back(item(ellipsis("Button Bars"), "", [](AppState& a) { open_button_bars(a); },
                     built(s.menus.open_button_bars)));
    e.push_back(separator());
    e.push_back(item("Send Break", "", [](AppState& a) { send_break(a); }));
    e.push_back(item(ellipsis("Keyboard Shortcuts"), function_key_text(kFnKeyboardShortcuts, f.fn_keys_to_host),
                     keyboard_shortcuts, dialog(app, DialogKind::KeyboardShortcuts)));
    e.push_back(item(ellipsis("Export Settings"), "", [](AppState& a) { export_settings(a); }));
    return m;
}

Menu window_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[7], {}};
    auto& e = m.entries;
    e.push_back(item("Reset Window Size", "", [](AppState& a) { a.reset_window_size_requested = true; }));
    e.push_back(item("Close Tab", "Ctrl+Shift+W", [](AppState& a) { close_tab(a, a.active_tab); }));
    e.push_back(separator());
    e.push_back(item("Move Tab to New Window", "", [](AppState& a) { menu_move_tab_to_window(a, a.active_tab); },
                     f.active_tab && built(app.env.services.menus.move_tab_to_window)));
    e.push_back(item("Dock All Tabs to Main Window", "", [](AppState& a) { menu_dock_all_tabs(a); },
                     tabs_in_own_windows(app) > 0));
    e.push_back(separator());
    e.push_back(item("Next Tab", "Ctrl+Tab", [](AppState& a) { switch_tab(a, true); }));
    e.push_back(item("Previous Tab", "Ctrl+Shift+Tab", [](AppState& a) { switch_tab(a, false); }));
    return m;
}

Menu help_menu(const AppState& app, const MenuFacts& f) {
    Menu m{kMenuTitles[8], {}};
    auto& e = m.entries;
    e.push_back(item("Keyboard Shortcuts", function_key_text(kFnKeyboardShortcuts, f.fn_keys_to_host),
                     keyboard_shortcuts, dialog(app, DialogKind::KeyboardShortcuts)));
    e.push_back(item(ellipsis("Check for Updates"), "", [](AppState& a) { check_for_updates(a); },
                     built(app.env.services.menus.check_for_updates)));
    e.push_back(separator());
    e.push_back(item("About Kelvaran", "", [](AppState& a) { a.open_dialog = DialogKind::About; },
                     dialog(app, DialogKind::About)));
    return m;
}

}  // namespace

MenuFacts menu_facts(const AppState& app) {
    MenuFacts f;
    const TerminalTab* tab = active_of(app);
    f.active_tab = tab != nullptr;
    f.logging = tab && tab->session_log.has_value();
    f.fn_keys_to_host = tab && tab->profile.fn_keys_remote;
    return f;
}

Menu build_menu(const AppState& app, const MenuFacts& facts, std::size_t index) {
    switch (index) {
        case 0: return file_menu(app, facts);
        case 1: return edit_menu(app, facts);
        case 2: return view_menu(app, facts);
        case 3: return options_menu(app, facts);
        case 4: return transfer_menu(app, facts);
        case 5: return script_menu(app, facts);
        case 6: return tools_menu(app, facts);
        case 7: return window_menu(app, facts);
        case 8: return help_menu(app, facts);
        default: return {};
    }
}

std::vector<Menu> build_menu_bar(const AppState& app) {
    const MenuFacts facts = menu_facts(app);
    std::vector<Menu> menus;
    for (std::size_t i = 0; i < kMenuTitles.size(); ++i) menus.push_back(build_menu(app, facts, i));
    return menus;
}

std::string menu_item_text(std::string_view label, std::string_view shortcut) {
    std::string text(label);
    if (shortcut.empty()) return text;
    const std::size_t length = count_code_points(label);
    if (length < kLabelWidth) text.append(kLabelWidth - length, ' ');
    text += shortcut;
    return text;
}

std::string function_key_text(std::uint8_t command, bool fn_keys_to_host) {
    if (fn_keys_to_host) return {};
    for (const FunctionKeyShortcut& row : kFunctionKeyShortcuts)
        if (row.command == command) return format_shortcut(row.key, row.ctrl, row.shift, false);
    return {};
}

std::string shortcut_text_with_function_key(std::string_view chord, std::uint8_t command, bool fn_keys_to_host) {
    std::string text(chord);
    if (!fn_keys_to_host) text += " / " + function_key_text(command, false);
    return text;
}

void choose_theme_from_menu(AppState& app, ThemeChoice theme) {
    choose_theme(app.settings, theme);
    (void)save_settings_now(app);  // a failure becomes the status message
}

bool transfer_runs(const TerminalTab& tab) {
    // A host waiting for an upload is no transfer yet: the uploads stay open to it.
    return tab.transfer != nullptr || !tab.zmodem_upload_files.empty();
}

}  // namespace kv
