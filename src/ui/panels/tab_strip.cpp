#include <imgui.h>

#include <imgui_internal.h>

#include "core/unicode.hpp"
#include "gui/style.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/context_menus.hpp"

namespace kv {

std::string tab_caption(const TerminalTab& tab) {
    std::string caption = tab.title;
    if (count_code_points(caption) >= 32) {
        std::size_t pos = 0;
        for (int i = 0; i < 30; ++i) (void)next_code_point(caption, pos);
        caption = caption.substr(0, pos) + "\xE2\x80\xA6";
    }
    if (tab.state == TabState::Closed) caption += " (closed)";
    return caption;
}

TabStripOutput draw_tab_strip_panel(AppState& app, PanelLayout& layout) {
    TabStripOutput out;
    if (!app.settings.show_tabs) return out;
    const ThemePalette p = current_palette();
    if (layout.begin({"tabs", PanelSide::Top, 28, 5, 3, p.panel, false})) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 tab_size(points(200), points(23));
        for (std::size_t i = 0; i < app.tabs.size(); ++i) {
            const TabEntry& entry = app.tabs[i];
            ImGui::PushID(std::to_string(entry.id).c_str());
            if (i > 0) ImGui::SameLine(0, points(2));
            const ImVec2 min = ImGui::GetCursorScreenPos();
            const ImVec2 max(min.x + tab_size.x, min.y + tab_size.y);
            const ImVec2 close_centre(max.x - points(12), min.y + tab_size.y / 2);
            const ImVec2 close_min(close_centre.x - points(8), close_centre.y - points(8));
            const ImVec2 close_max(close_centre.x + points(8), close_centre.y + points(8));

            ImGui::InvisibleButton("tab", tab_size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
            ImGui::OpenPopupOnItemClick("tab-menu", ImGuiPopupFlags_MouseButtonRight);
            const bool hovered = ImGui::IsItemHovered();
            const bool over_close = hovered && ImGui::IsMouseHoveringRect(close_min, close_max);
            if (ImGui::IsItemClicked(ImGuiMouseButton_Middle)) out.close = i;
            else if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
                if (over_close) out.close = i;
                else out.activate = i;
            }
            if (over_close) ImGui::SetTooltip("Close tab");
            if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
                out.dragged = i;
                out.drag_position = ImGui::GetIO().MousePos;
            }
            if (ImGui::IsItemDeactivated() && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) out.dropped = i;

            const bool active = i == app.active_tab;
            const Rgba fill = active ? p.window : (hovered ? p.hover : p.panel_alt);
            draw->AddRectFilled(min, max, to_imgui_colour(fill), points(3));
            draw->AddRect(min, max, to_imgui_colour(active ? p.accent_border : p.border), points(3), 0, points(1));
            if (over_close) draw->AddRectFilled(close_min, close_max, to_imgui_colour(p.hover), points(3));
            const ImU32 cross = to_imgui_colour(over_close ? p.text : p.text_faint);
            const float a = points(4);
            draw->AddLine(ImVec2(close_centre.x - a, close_centre.y - a), ImVec2(close_centre.x + a, close_centre.y + a),
                          cross, points(1.5F));
            draw->AddLine(ImVec2(close_centre.x - a, close_centre.y + a), ImVec2(close_centre.x + a, close_centre.y - a),
                          cross, points(1.5F));

            const std::string caption = tab_caption(entry.tab);
            const ImVec2 text_size = ImGui::CalcTextSize(caption.c_str());
            const float left = min.x + points(8), right = close_min.x - points(4);
            const ImVec2 at(std::max(left, left + (right - left - text_size.x) / 2), min.y + (tab_size.y - text_size.y) / 2);
            draw->PushClipRect(ImVec2(left, min.y), ImVec2(right, max.y), true);
            draw->AddText(at, to_imgui_colour(p.text), caption.c_str());
            draw->PopClipRect();
            if (ImGui::BeginPopup("tab-menu")) {
                tab_context_menu(i, out.move_to_window, out.close);
                ImGui::EndPopup();
            }
            ImGui::PopID();
        }
        if (!app.tabs.empty()) ImGui::SameLine(0, points(6));
        if (ImGui::Button("+##new-tab")) out.new_session = true;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("New session");
        if (app.tabs.empty()) {
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(p.text_weak));
            ImGui::TextUnformatted("No sessions");
            ImGui::PopStyleColor();
        }
    }
    layout.end();
    return out;
}

}  // namespace kv
