#include <optional>

#include "app/bars.hpp"
#include "gui/icon_widgets.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

namespace {

Icon icon_named(std::string_view name) {
    for (std::size_t i = 0; i < kIconNames.size(); ++i)
        if (kIconNames[i] == name) return static_cast<Icon>(i);
    return Icon::X;
}

void draw_connection_light(const AppState& app) {
    const ConnectionLight light = connection_light(app);
    const float text_width = bar_text_width(light.text, 12);
    const float dot_width = points(9);
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine(right - text_width - dot_width);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = points(28);
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + dot_width / 2, at.y + height / 2), points(3.5F),
                                                ImGui::GetColorU32(bar_colour(light.colour)));
    ImGui::Dummy(ImVec2(dot_width, height));
    ImGui::SameLine(0, 0);
    const float text_height = ImGui::GetTextLineHeight();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (height - text_height) / 2);
    bar_text(light.text, 12, light.colour);
}

}  // namespace

std::optional<std::string> draw_toolbar(const AppState& app) {
    std::optional<std::string> clicked;
    int group = 0;
    for (const ToolbarButton& b : toolbar_buttons(app)) {
        if (group != 0) {
            if (b.group != group)
                bar_separator(28);
            else
                ImGui::SameLine();
        }
        group = b.group;
        const IconButtonResponse r = toolbar_button(icon_named(b.icon), b.tooltip, b.enabled, b.selected);
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%.*s", static_cast<int>(b.tooltip.size()), b.tooltip.data());
        // The later click in drawing order wins.
        if (r.clicked && b.enabled) clicked = std::string(b.command);
    }
    draw_connection_light(app);
    return clicked;
}

void draw_toolbar_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_toolbar) return;
    const ThemePalette p = current_palette();
    std::optional<std::string> command;
    if (layout.begin({"toolbar", PanelSide::Top, 38, 8, 4, p.panel, false})) command = draw_toolbar(app);
    layout.end();
    if (command) run_toolbar_command(app, *command);
}

}  // namespace kv
