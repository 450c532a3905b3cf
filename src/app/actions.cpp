#include "app/actions.hpp"

#include <algorithm>

#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/tab_commands.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

bool is_plain_path_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void send_value(AppState& app, std::string_view value, bool enter) {
    DecodedEscapes decoded = decode_escapes(value);
    if (enter && !decoded.no_final_enter) decoded.bytes.push_back(0x0D);
    TerminalTab* tab = app.active();
    if (!tab) return;
    const std::string text =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(decoded.bytes.data()), decoded.bytes.size()));
    if (is_ascii(text))
        send_to_connection(*tab, decoded.bytes);
    else
        send_text(*tab, text);
}

bool pressed_with(const ShortcutPress& p, bool ctrl, bool shift) {
    return !p.taken && p.mods.ctrl == ctrl && p.mods.shift == shift && !p.mods.alt && !p.mods.command;
}

bool mapping_binds(const std::vector<KeyMapping>& mappings, const ShortcutPress& p) {
    return std::ranges::any_of(mappings, [&p](const KeyMapping& m) {
        return m.key == p.key && m.ctrl == p.mods.ctrl && m.shift == p.mods.shift && m.alt == p.mods.alt;
    });
}

bool script_prompt_waiting(const AppState& app) { return app.script_host.script_dialogs > 0; }

bool keygen_open(const AppState& app) {
    return app.env.services.keygen_window_open && app.env.services.keygen_window_open(app);
}

void take_dropped_files(AppState& app, ShortcutInput& input) {
    if (input.dropped_paths.empty()) return;
    const TerminalTab* tab = app.active();
    if (tab && tab->remote_desktop) return;
    const bool main_window = !(app.env.services.in_tab_window && app.env.services.in_tab_window(app));
    if (main_window && app.env.services.file_browser_takes_drop &&
        app.env.services.file_browser_takes_drop(app, input.dropped_paths, input.pointer))
        return;
    if (TerminalTab* active = app.active()) paste_text(*active, dropped_paths_text(input.dropped_paths));
}

}  // namespace

std::string_view named_action_label(std::string_view name) {
    for (const NamedAction& a : kNamedActions)
        if (a.name == name) return a.label;
    return {};
}

void run_action(AppState& app, std::string_view name, std::string_view value) {
    if (name == "send") {
        send_value(app, value, false);
    } else if (name == "sendline") {
        send_value(app, value, true);
    } else if (name == "disconnect") {
        disconnect_active_tab(app);
    } else if (name == "reconnect") {
        reconnect_active_tab(app);
    } else if (name == "copy") {
        copy_selection(app);
    } else if (name == "paste") {
        paste_clipboard(app, std::nullopt);
    } else if (name == "clear") {
        clear_scrollback(app);
    } else if (name == "log") {
        toggle_session_log(app);
    } else if (name == "break") {
        send_break(app);
    } else if (name == "find") {
        open_find_window(app);
    } else if (name == "next-tab") {
        switch_tab(app, true);
    } else if (name == "previous-tab") {
        switch_tab(app, false);
    }
}

void run_bound_shortcut(AppState& app, std::string_view id) {
    if (id == "quick") reset_quick_connect(app);
    else if (id == "local") open_local_shell(app);
    else if (id == "new") new_session(app);
    else if (id == "find") open_find_window(app);
    else if (id == "save") save_active_session(app);
    else if (id == "palette") app.open_dialog = DialogKind::CommandPalette;
    else if (id == "close") close_tab(app, app.active_tab);
    else if (id == "disconnect") disconnect_active_tab(app);
    else if (id == "reconnect") reconnect_active_tab(app);
    else if (id == "previous-tab") switch_tab(app, false);
    else if (id == "split-lr") split_active_pane(app, 0);
    else if (id == "split-tb") split_active_pane(app, 1);
    else if (id == kNextTabShortcut) switch_tab(app, true);
}

void run_function_key_command(AppState& app, std::uint8_t command) {
    switch (command) {
        case 0: app.open_dialog = DialogKind::KeyboardShortcuts; break;
        case 1: open_options_for_tab(app); break;
        case 2: find_in_tab(app, true); break;
        case 3: find_in_tab(app, false); break;
        case 4: reset_quick_connect(app); break;
        case 5: reconnect_active_tab(app); break;
        case 6: focus_next_pane(app); break;
        case 7: open_sftp_browser_for_tab(app); break;
        case 8: start_upload_checked(app); break;
        case 9: toggle_session_log(app); break;
        case 10: toggle_fullscreen(app); break;
        case 11: open_run_script_dialog(app); break;
        case 12: {
            const bool running = app.active() && app.env.services.script_running &&
                                 app.env.services.script_running(app, app.tabs[app.active_tab].id);
            if (running)
                cancel_script(app);
            else
                set_status(app, "No script is running in this tab");
            break;
        }
        case 13: run_last_script(app); break;
        default: break;
    }
}

std::pair<bool, bool> copy_paste_keys(ShortcutInput& input) {
    bool copy = false, paste = false;
    for (ShortcutPress& p : input.presses) {
        if (!pressed_with(p, true, true)) continue;
        if (p.key == Key::C && !copy) copy = p.taken = true;
        else if (p.key == Key::V && !paste) paste = p.taken = true;
    }
    return {copy, paste};
}

bool f11_pressed(ShortcutInput& input) {
    for (ShortcutPress& p : input.presses)
        if (p.key == Key::F11 && pressed_with(p, false, false)) return p.taken = true;
    return false;
}

std::optional<std::string_view> read_shortcut_bindings(ShortcutInput& input) {
    for (const BoundShortcut& b : kBoundShortcuts)
        for (ShortcutPress& p : input.presses)
            if (p.key == b.key && pressed_with(p, true, true)) {
                p.taken = true;
                return b.id;
            }
    for (ShortcutPress& p : input.presses)
        if (p.key == Key::Tab && pressed_with(p, true, false)) {
            p.taken = true;
            return kNextTabShortcut;
        }
    return std::nullopt;
}

std::optional<std::uint8_t> take_function_key(ShortcutInput& input, bool fn_keys_remote,
                                              const std::vector<KeyMapping>& mappings, bool blocked) {
    for (ShortcutPress& p : input.presses) {
        if (p.taken) continue;
        const std::optional<std::uint8_t> command =
            function_key_shortcut(p.key, p.mods, fn_keys_remote, mapping_binds(mappings, p));
        if (!command) continue;
        if (blocked && *command != 10) continue;
        p.taken = true;
        return command;
    }
    return std::nullopt;
}

std::string dropped_paths_text(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
        if (!path.empty() && std::ranges::all_of(path, is_plain_path_char)) {
            out += path;
        } else {
            // Single quotes keep every character as it is in a POSIX shell;
            // a single quote itself ends the quoting, stands escaped, and
            // the quoting starts again.
            out += '\'';
            for (char c : path) {
                if (c == '\'') out += "'\\''";
                else out += c;
            }
            out += '\'';
        }
        out += ' ';
    }
    return out;
}

void dispatch_shortcuts(AppState& app, ShortcutInput& input) {
    take_dropped_files(app, input);
    if (app.open_dialog == DialogKind::SessionOptions && input.key_capture_active) return;

    if (!app.open_dialog && !app.pending_confirm && !keygen_open(app)) {
        const TerminalTab* tab = app.active();
        if (tab && tab->remote_desktop && !script_prompt_waiting(app)) {
            // Every other key belongs to the remote desktop.
            if (f11_pressed(input)) toggle_fullscreen(app);
            return;
        }
        if (!script_prompt_waiting(app) && input.no_widget_focused) {
            const auto [copy, paste] = copy_paste_keys(input);
            if (copy) copy_selection(app);
            if (paste) paste_clipboard(app, std::nullopt);
        }
    }

    const std::optional<std::string_view> bound = read_shortcut_bindings(input);
    const bool blocked = (app.open_dialog && app.open_dialog != DialogKind::Find) || app.pending_confirm ||
                         keygen_open(app) || script_prompt_waiting(app);
    const TerminalTab* tab = app.active();
    static const std::vector<KeyMapping> kNoMappings;
    const std::optional<std::uint8_t> fn = take_function_key(
        input, tab ? tab->profile.fn_keys_remote : false, tab ? tab->key_mappings : kNoMappings, blocked);
    if (fn) run_function_key_command(app, *fn);
    if (bound) run_bound_shortcut(app, *bound);
}

}  // namespace kv
