#include "gui/theme_menu.hpp"

#include <string>

#include <imgui.h>

namespace kv {

std::optional<ThemeChoice> theme_menu_rows(ThemeChoice in_force, const std::function<void(ThemeChoice)>& on_choice) {
    std::optional<ThemeChoice> chosen;
    for (const ThemeRow& row : kThemeTable) {
        const std::string label(row.display_name);
        // A selectable row inside a menu closes the menu when clicked.
        if (ImGui::Selectable(label.c_str(), row.choice == in_force)) {
            chosen = row.choice;
            if (on_choice) on_choice(row.choice);
        }
    }
    return chosen;
}

}  // namespace kv
