// What the toolbar, the status bar and the button bar show, read from the
// application object without a window, and what a toolbar command does. The
// panels in src/ui draw these and hand the user's click back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

struct ToolbarButton {
    std::string_view icon;     // the icon's name in the embedded set
    std::string_view tooltip;
    std::string_view command;  // the word handed to run_toolbar_command
    int group = 1;             // groups are set apart by a separator
    bool enabled = true;
    bool selected = false;
};

// The fourteen buttons, left to right, enabled and selected as the active
// tab allows.
std::vector<ToolbarButton> toolbar_buttons(const AppState& app);

// The theme colour a text of the bars is drawn in.
enum class BarColour : std::uint8_t { Normal, Dimmed, Warning, Success, Error, Accent };

struct ConnectionLight {
    std::string_view text;
    BarColour colour = BarColour::Dimmed;
    bool operator==(const ConnectionLight&) const = default;
};
// The light at the right end of the toolbar.
ConnectionLight connection_light(const AppState& app);

// Carries out a toolbar command; an unknown word does nothing.
void run_toolbar_command(AppState& app, std::string_view command);

struct StatusItem {
    std::string text;
    BarColour colour = BarColour::Normal;
    std::string tooltip;  // empty: none
    bool operator==(const StatusItem&) const = default;
};
// The left part of the status bar, left to right.
std::vector<StatusItem> status_bar_items(const AppState& app);

// The bar the active tab shows, or null: none wanted, none found, or no
// buttons in it.
const ButtonBar* active_button_bar(const AppState& app);
// A button's caption (its label, else its value) and tooltip ("action value").
std::string bar_button_caption(const BarButton& button);
std::string bar_button_tooltip(const BarButton& button);

}  // namespace kv
