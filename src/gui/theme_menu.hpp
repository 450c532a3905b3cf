// The rows of the View > Theme menu.
#pragma once

#include <functional>
#include <optional>

#include "config/themes.hpp"

namespace kv {

// Draws one selectable row per theme in the theme table's order, the theme in
// force shown selected. A click on any row (the one in force included) calls
// on_choice with its theme and closes the menu; the caller then writes
// theme_settings_fields(choice) into the settings and saves them. The rows do
// not apply the theme. Returns the theme chosen this frame, if any.
std::optional<ThemeChoice> theme_menu_rows(ThemeChoice in_force, const std::function<void(ThemeChoice)>& on_choice);

}  // namespace kv
