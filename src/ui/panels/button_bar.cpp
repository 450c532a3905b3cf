#include <optional>
#include <utility>

#include "app/actions.hpp"
#include "app/bars.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

std::optional<std::pair<std::string, std::string>> draw_button_bar(const ButtonBar& bar) {
    std::optional<std::pair<std::string, std::string>> clicked;
    const float line = ImGui::GetFrameHeight();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0F, (points(24) - line) / 2));
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + (line - ImGui::GetTextLineHeight()) / 2);
    bar_text(bar.name, 12, BarColour::Dimmed, TextStyle::Heading);
    bar_separator(20, 6);
    ImGui::SetCursorPosY(y);
    for (std::size_t i = 0; i < bar.buttons.size(); ++i) {
        const BarButton& button = bar.buttons[i];
        if (i > 0) ImGui::SameLine();
        // Labels come from the settings: shown as text, never used as ids.
        ImGui::PushID(("b" + std::to_string(i)).c_str());
        const std::string caption = bar_button_caption(button);
        const ImVec2 padding = ImGui::GetStyle().FramePadding;
        const ImVec2 text = ImGui::CalcTextSize(caption.data(), caption.data() + caption.size());
        const ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::Button("##button", ImVec2(text.x + padding.x * 2, line)))
            clicked = std::pair{button.action, button.value};
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + padding.x, at.y + (line - text.y) / 2),
                                            ImGui::GetColorU32(ImGuiCol_Text), caption.data(),
                                            caption.data() + caption.size());
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", bar_button_tooltip(button).c_str());
        ImGui::PopID();
    }
    return clicked;
}

void draw_button_bar_panel(AppState& app, PanelLayout& layout) {
    const ButtonBar* bar = active_button_bar(app);
    if (!bar) return;
    const ThemePalette p = current_palette();
    std::optional<std::pair<std::string, std::string>> clicked;
    if (layout.begin({"button-bar", PanelSide::Bottom, 32, 8, 4, p.panel, true})) clicked = draw_button_bar(*bar);
    layout.end();
    if (clicked) run_action(app, clicked->first, clicked->second);
}

}  // namespace kv
