// Keyboard Shortcuts: the program's help page for keys.
#include <imgui.h>

#include "config/key_mapping.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// Rows hold bare pointers to string literals, which live as long as the program, so the table can
// be constexpr and nothing needs freeing.
struct ShortcutRow {
    const char* keys;
    const char* description;
};

// Display text only: nothing in this table binds a key, so a shortcut changed elsewhere has to be
// changed here by hand. Rows appear in the order written.
constexpr ShortcutRow kApplicationShortcuts[] = {
    {"Ctrl+Shift+N", "New session"},
    {"Ctrl+Shift+Q", "Quick Connect"},
    {"Ctrl+Shift+T", "Open a local shell"},
    {"Ctrl+Shift+S", "Save session"},
    {"Ctrl+Shift+C / Ctrl+Insert", "Copy selection"},
    {"Ctrl+Shift+V / (Ctrl+)Shift+Insert", "Paste"},
    {"Ctrl+Shift+F", "Find"},
    {"Ctrl+Shift+P", "Command palette"},
    {"Ctrl+Shift+R", "Reconnect"},
    {"Ctrl+Shift+D", "Disconnect"},
    {"Ctrl+Shift+W", "Close tab"},
    {"Ctrl+Tab / Ctrl+Shift+Tab", "Next / previous tab"},
    {"Double / triple click", "Select word / line"},
    {"Right-click", "Copy, Paste, Select All"},
    {"Shift+drag", "Select in programs using the mouse"},
    {"Ctrl+right-click", "Right-click for the program"},
};

// The description comes as a view, which need not end in a null, so its end is passed explicitly.
// Unformatted text also draws a percent sign as it stands.
void grid_row(const char* keys, std::string_view description) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(keys);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(description.data(), description.data() + description.size());
}

// Cell padding applies on both sides of a cell, hence the halving: a spacing of 24 gives 12 points
// on each side, 24 between neighbouring columns. The caller calls EndTable only when this returns
// true.
bool begin_grid(const char* id, float column_spacing) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(column_spacing) / 2, points(5) / 2));
    const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
    ImGui::PopStyleVar();
    return open;
}

void shortcut_rows() {
    for (const ShortcutRow& row : kApplicationShortcuts) grid_row(row.keys, row.description);
}

// Built from the table of function key shortcuts, so a row added there shows up here without an
// edit. The two rows after the loop are fixed text.
void function_key_rows() {
    for (const FunctionKeyShortcut& row : kFunctionKeyShortcuts) {
        const std::string keys = format_shortcut(row.key, row.ctrl, row.shift, false);
        grid_row(keys.c_str(), row.label);
    }
    grid_row("F10", "Sent to the remote program");
    grid_row("Alt+F1 \xE2\x80\xA6 Alt+F12", "Send the plain function key");
}

void shortcut_tables() {
    if (ImGui::BeginChild("shortcut-tables", ImVec2(0, points(420)), false)) {
        if (begin_grid("shortcuts", 24)) {
            shortcut_rows();
            ImGui::EndTable();
        }
        ImGui::Separator();
        if (begin_grid("function-keys", 18)) {
            function_key_rows();
            ImGui::EndTable();
        }
    }
    // EndChild is owed even when BeginChild returned false, unlike EndTable, which is called only
    // for a table that opened.
    ImGui::EndChild();
}

void keyboard_help_body(bool fn_keys_remote) {
    body_text("Application shortcuts use Ctrl+Shift, so Ctrl keys reach the terminal.");
    space(8);
    shortcut_tables();
    space(8);
    if (fn_keys_remote)
        warning_note(
            "This session sends F1\xE2\x80\x93"
            "F10 and F12 to the remote program (Session Options, Input page); F11 is still full screen.");
    weak_note(
        "The Input page of Session Options can make Ctrl+C and Ctrl+V copy and paste, and can send the function "
        "keys to the remote program. The Key Mappings page adds your own keys; a mapping wins over the function "
        "keys above.");
}

}  // namespace

void show_keyboard_shortcuts(AppState& app, DialogFrame& frame) {
    // There may be no active tab; the warning about function keys is then left out.
    const TerminalTab* tab = app.active();
    const bool fn_keys_remote = tab && tab->profile.fn_keys_remote;
    if (frame.begin()) keyboard_help_body(fn_keys_remote);
    frame.end();
    if (frame.close_clicked()) app.open_dialog.reset();
}

}  // namespace kv
