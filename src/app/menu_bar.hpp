// The main menu bar as data: its nine menus, each entry with its label, its
// shortcut text, whether it can be chosen now (by the state of the program,
// and only when the window or engine it opens is part of the program: an
// entry whose service is empty is greyed), its check mark and the
// command it runs. Everything is worked out afresh from the application
// object each frame; the window draws a menu's entries only while it is open
// and runs the command of the entry chosen. The keys named in the shortcut
// texts are handled by the shortcut dispatcher; the bar itself acts on none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "config/themes.hpp"

namespace kv {

inline constexpr std::array<std::string_view, 9> kMenuTitles = {"File",   "Edit",  "View",   "Options", "Transfer",
                                                                "Script", "Tools", "Window", "Help"};
inline constexpr std::size_t kTransferMenu = 4;

// What the bar works out once per frame, before any menu is drawn.
struct MenuFacts {
    bool active_tab = false;      // the active index names a tab
    bool logging = false;         // the active tab writes a session log
    bool fn_keys_to_host = false;  // the active tab's session sends function keys to the host
};
MenuFacts menu_facts(const AppState& app);

enum class MenuEntryKind : std::uint8_t { Command, Check, Separator, ThemeSubmenu };

struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::Command;
    std::string label;
    std::string shortcut;  // empty: none
    bool enabled = true;
    bool checked = false;  // check items
    // Command entries: the command; check items: flips the flag.
    std::function<void(AppState&)> run;
};

struct Menu {
    std::string_view title;
    std::vector<MenuEntry> entries;
};

// The entries of the menu with that title's index (0 File … 8 Help).
Menu build_menu(const AppState& app, const MenuFacts& facts, std::size_t index);
// All nine, in order.
std::vector<Menu> build_menu_bar(const AppState& app);

// The text of a menu button: the label alone without a shortcut, else the
// label padded with spaces to 27 characters followed by the shortcut.
std::string menu_item_text(std::string_view label, std::string_view shortcut);
// The text of a function-key row (its key with Ctrl and Shift as the row has
// them); empty while function keys go to the host.
std::string function_key_text(std::uint8_t command, bool fn_keys_to_host);
// A fixed chord, then " / " and the command's function key unless function
// keys go to the host.
std::string shortcut_text_with_function_key(std::string_view chord, std::uint8_t command, bool fn_keys_to_host);

// View > Theme: writes the chosen theme and its dark flag and saves the
// settings; the frame applies the theme at the start of the next frame.
void choose_theme_from_menu(AppState& app, ThemeChoice theme);

// Whether a file transfer runs in the tab (a transfer driver, or files queued
// for a Zmodem upload that wait for the host's receiver).
bool transfer_runs(const TerminalTab& tab);

}  // namespace kv
