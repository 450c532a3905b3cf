// Small drawing steps that windows outside the dialogs hand to the toolkit
// while they lay out a place of their own: none keeps state; each draws from
// what it is given and, where stated, writes one value back.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/app_state.hpp"
#include "gui/icons.hpp"

namespace kv {

// The common serial speeds, in the order the "Common" list shows them.
inline constexpr std::array<std::uint32_t, 9> kCommonBaudRates = {300,   1200,  2400,   9600,  19200,
                                                                   38400, 57600, 115200, 230400};

// The lines of the "Common" baud-rate list: the rate whose value is bound
// is selected; a click on another rate writes it. True when it changed.
bool baud_rate_choices(std::uint32_t& baud);
// The "Common" drop-down (toolkit id "baud-common", 80 points wide) beside
// the baud-rate field of the Serial page, with those lines. True when it
// changed the value.
bool baud_rate_dropdown(std::uint32_t& baud);

// The rows of the Session Options page list: label, indented, icon.
struct OptionsPageLook {
    std::string_view label;
    bool indented;
    Icon icon;
};
inline constexpr std::array<OptionsPageLook, 18> kOptionsPageLooks = {{
    {"Connection", false, Icon::Plug},
    {"SSH2", true, Icon::CircleDot},
    {"Forwarding", true, Icon::ArrowLeftRight},
    {"Local Shell", true, Icon::SquareTerminal},
    {"Serial", true, Icon::Plug},
    {"Telnet", true, Icon::Plug},
    {"RLogin", true, Icon::Plug},
    {"RDP / VNC", true, Icon::Plug},
    {"Logon", true, Icon::SlidersHorizontal},
    {"Terminal", false, Icon::SquareTerminal},
    {"Appearance", true, Icon::Settings},
    {"Input", true, Icon::ClipboardPaste},
    {"Behaviour", true, Icon::Settings},
    {"Highlighting", true, Icon::Search},
    {"Key Mappings", true, Icon::SlidersHorizontal},
    {"Logging", true, Icon::CircleDot},
    {"Buttons", true, Icon::Plus},
    {"File Transfer", false, Icon::ArrowLeftRight},
}};
// The width (points) a page-list row takes at least.
inline constexpr float kOptionsPageRowWidth = 150, kOptionsPageIndent = 14;

// One row of the page list: at least 150 points wide (136 indented), the
// icon and the label in a row. Selecting the page is the list's business.
void options_page_row(bool indented, Icon icon, bool current, std::string_view label);
// The 16-point icon (full strength for the current page, faint otherwise)
// and the label (the theme's accent colour for the current page, its text
// colour otherwise).
void options_page_label(Icon icon, bool current, std::string_view label);

// The copy toast's text, 16 points high, in the colour.
void copy_toast_label(std::string_view text, Rgba colour);
// The status message at the right end of a tab window's bar, 11.5 points
// high, in the theme's muted colour, cut to the room the bar leaves it
// (whole in a tooltip). True when it was cut.
bool detached_status_label(std::string_view text);

// The foot of the session manager below its tree, from the panel's bottom
// edge upwards: 6 points of space, the row of Connect, New…, Edit… and
// Delete, and a separator between them and the tree.
void session_panel_foot(AppState& app);
// The main window's notice when it shows no tab, in a column of its own.
void no_tab_notice_column(AppState& app);

}  // namespace kv
