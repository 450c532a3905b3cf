#include "app/bars.hpp"

#include <cstdio>

#include "app/connect.hpp"
#include "app/tab_commands.hpp"
#include "emulator/grid.hpp"
#include "emulator/screen.hpp"

namespace kv {

namespace {

// The facts of the active tab the toolbar reads once.
struct TabFacts {
    bool present = false;
    bool open = false;  // state not closed
    bool terminal = false;  // no remote desktop
    bool logging = false;
};

TabFacts tab_facts(const AppState& app) {
    TabFacts f;
    if (app.active_tab >= app.tabs.size()) return f;
    const TerminalTab& tab = app.tabs[app.active_tab].tab;
    f.present = true;
    f.open = tab.state != TabState::Closed;
    f.terminal = !tab.remote_desktop;
    f.logging = tab.session_log.has_value();
    return f;
}

std::string padded(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%03u", value);
    return buffer;
}

}  // namespace

std::vector<ToolbarButton> toolbar_buttons(const AppState& app) {
    const TabFacts t = tab_facts(app);
    const bool terminal = t.present && t.terminal;
    return {
        {"file-plus", "New session", "new", 1, true, false},
        {"plug", "Quick Connect", "quick", 1, true, false},
        {"unplug", "Disconnect", "disconnect", 1, t.present && t.open, false},
        {"panel-left", "Show or hide Session Manager", "manager", 2, true, app.settings.show_manager},
        {"square-terminal", "New local shell", "local", 2, true, false},
        {"notebook-tabs", "BBS Directory", "bbsdir", 2, true, false},
        {"copy", "Copy selection", "copy", 3, terminal, false},
        {"clipboard-paste", "Paste clipboard text", "paste", 3, t.present && t.open, false},
        {"search", "Search terminal history", "find", 3, terminal, false},
        {"circle-dot", "Start or stop session logging", "log", 3, terminal, t.present && t.logging},
        {"eraser", "Clear screen and scrollback", "clear", 3, terminal, false},
        {"settings", "Session Options", "options", 4, true, false},
        {"sliders-horizontal", "Command palette", "palette", 4, true, false},
        {"arrow-left-right", "Open SFTP tab", "sftp", 4, true, false},
    };
}

ConnectionLight connection_light(const AppState& app) {
    if (app.active_tab >= app.tabs.size()) return {"Not connected", BarColour::Dimmed};
    const TerminalTab& tab = app.tabs[app.active_tab].tab;
    switch (tab.state) {
        case TabState::Closed: return {"Not connected", BarColour::Dimmed};
        case TabState::Connecting: return {"Connecting", BarColour::Warning};
        case TabState::Connected: break;
    }
    return tab.logged_in ? ConnectionLight{"Connected", BarColour::Success}
                         : ConnectionLight{"Logging in", BarColour::Warning};
}

void run_toolbar_command(AppState& app, std::string_view command) {
    if (command == "new") new_session(app);
    else if (command == "quick") reset_quick_connect(app);
    else if (command == "disconnect") disconnect_active_tab(app);
    else if (command == "manager") app.settings.show_manager = !app.settings.show_manager;
    else if (command == "local") open_local_shell(app);
    else if (command == "bbsdir") {
        if (app.env.services.open_bbs_directory) app.env.services.open_bbs_directory(app);
    } else if (command == "copy") copy_selection(app);
    else if (command == "paste") paste_clipboard(app, std::nullopt);
    else if (command == "find") open_find_window(app);
    else if (command == "log") toggle_session_log(app);
    else if (command == "clear") clear_scrollback(app);
    else if (command == "options") open_options_for_tab(app);
    else if (command == "palette") app.open_dialog = DialogKind::CommandPalette;
    else if (command == "sftp") open_sftp_tab(app);
}

std::vector<StatusItem> status_bar_items(const AppState& app) {
    if (app.active_tab >= app.tabs.size()) return {{"Ready"}};
    const TerminalTab& tab = app.tabs[app.active_tab].tab;
    const SessionProfile& p = tab.profile;
    std::vector<StatusItem> items;
    items.push_back({std::string(protocol_display_name(p.protocol)) + "  "});
    if (tab.remote_desktop) {
        // The picture size lives with the remote-desktop session; the bar
        // names the server it shows.
        if (p.protocol == Protocol::Rdp && p.rdp_external)
            items.push_back({"System RDP program"});
        else
            items.push_back({p.hostname + ":" + std::to_string(p.port)});
        items.push_back({p.rdp_clipboard ? "Clipboard on" : "Clipboard off"});
        items.push_back({tab.status_text});
        return items;
    }
    const Grid& grid = active_grid(tab.screen);
    const unsigned column = std::min<unsigned>(grid.cursor.col, grid.col_count > 0 ? grid.col_count - 1 : 0);
    items.push_back({"Ln " + std::to_string(grid.cursor.row + 1) + ", Col " + std::to_string(column + 1)});
    items.push_back({padded(grid.row_count) + " Rows, " + padded(grid.col_count) + " Cols"});
    items.push_back({p.terminal_type + "  " + p.encoding});
    items.push_back({tab.status_text});
    if (tab.session_log) items.push_back({"Logging", BarColour::Error, tab.session_log->path.string()});
    if (!tab.paste_lines.empty() || tab.paste_line_left() > 0) items.push_back({"Pasting", BarColour::Accent});
    return items;
}

const ButtonBar* active_button_bar(const AppState& app) {
    if (app.active_tab >= app.tabs.size()) return nullptr;
    const std::string& wanted_in_session = app.tabs[app.active_tab].tab.profile.button_bar;
    if (wanted_in_session == "none") return nullptr;
    const std::string& wanted = wanted_in_session.empty() ? app.settings.global_button_bar : wanted_in_session;
    for (const ButtonBar& bar : app.settings.button_bars)
        if (bar.id == wanted) return bar.buttons.empty() ? nullptr : &bar;
    return nullptr;
}

std::string bar_button_caption(const BarButton& button) { return button.label.empty() ? button.value : button.label; }

std::string bar_button_tooltip(const BarButton& button) { return button.action + " " + button.value; }

}  // namespace kv
