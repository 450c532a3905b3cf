// The main menu bar: the nine menus of the model drawn in the toolkit's menu
// bar. A menu's entries are built only while it is open; a chosen entry runs
// its command at once and the toolkit closes the menu.
#include <imgui.h>

#include "app/menu_bar.hpp"
#include "gui/style.hpp"
#include "gui/theme_menu.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

namespace {

constexpr float kResetWidth = 1120, kResetHeight = 760;

}  // namespace

std::function<void(AppState&)> draw_menu_entries(AppState& app, const Menu& menu) {
    std::function<void(AppState&)> chosen;
    for (const MenuEntry& entry : menu.entries) {
        switch (entry.kind) {
            case MenuEntryKind::Separator: ImGui::Separator(); break;
            case MenuEntryKind::ThemeSubmenu:
                if (ImGui::BeginMenu(entry.label.c_str())) {
                    (void)theme_menu_rows(theme_in_force(app.settings),
                                          [&app](ThemeChoice chosen) { choose_theme_from_menu(app, chosen); });
                    ImGui::EndMenu();
                }
                break;
            case MenuEntryKind::Check:
                if (ImGui::MenuItem(entry.label.c_str(), nullptr, entry.checked) && entry.run) chosen = entry.run;
                break;
            case MenuEntryKind::Command:
                // The shortcut stands in the toolkit's own column at the right
                // of the labels, which lines the shortcuts of a menu up.
                if (ImGui::MenuItem(entry.label.c_str(), entry.shortcut.empty() ? nullptr : entry.shortcut.c_str(),
                                    false, entry.enabled) &&
                    entry.run)
                    chosen = entry.run;
                break;
        }
    }
    return chosen;
}

void draw_menu_bar(AppState& app) {
    const MenuFacts facts = menu_facts(app);
    ImGui::PushStyleColor(ImGuiCol_MenuBarBg, ImVec4(0, 0, 0, 0));
    // The row's own spacing of 1 point sets where the bar starts; the titles
    // and the open menus keep the toolkit's spacing (a title's room around
    // its text and the gap before a shortcut come from it).
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(points(1), ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
    const bool shown = ImGui::BeginChild("menu-row", ImVec2(0, 0), false, flags);
    ImGui::PopStyleVar(2);
    if (shown && ImGui::BeginMenuBar()) {
        for (std::size_t i = 0; i < kMenuTitles.size(); ++i) {
            const std::string title(kMenuTitles[i]);
            if (ImGui::BeginMenu(title.c_str())) {
                if (const auto chosen = draw_menu_entries(app, build_menu(app, facts, i))) chosen(app);
                ImGui::EndMenu();
            }
        }
        ImGui::EndMenuBar();
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void draw_menu_bar_panel(AppState& app, PanelLayout& layout, FrameWindow& window) {
    const ThemePalette p = current_palette();
    if (layout.begin({kMenuBarPanel, PanelSide::Top, 26, 5, 0, p.panel, false})) draw_menu_bar(app);
    layout.end();
    if (app.reset_window_size_requested) {
        app.reset_window_size_requested = false;
        window.set_inner_size(kResetWidth, kResetHeight);
    }
}

}  // namespace kv
