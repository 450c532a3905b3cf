#include <imgui.h>

#include <imgui_internal.h>

#include "app/tab_windows.hpp"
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
        const ImVec2 strip_min = ImGui::GetWindowPos(), strip_size = ImGui::GetWindowSize();
        out.strip_rect = ImVec4(strip_min.x, strip_min.y, strip_min.x + strip_size.x, strip_min.y + strip_size.y);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 tab_size(points(200), points(23));
        bool first = true;
        for (std::size_t i = 0; i < app.tabs.size(); ++i) {
            const TabEntry& entry = app.tabs[i];
            // Tabs in windows of their own are not on the main window's strip.
            if (!is_main_window_tab(app, entry.id)) continue;
            ImGui::PushID(std::to_string(entry.id).c_str());
            if (!first) ImGui::SameLine(0, points(2));
            first = false;
            const ImVec2 min = ImGui::GetCursorScreenPos();
            const ImVec2 max(min.x + tab_size.x, min.y + tab_size.y);
            out.tab_spans.emplace_back(i, min.x, max.x);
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
        if (!first) ImGui::SameLine(0, points(6));
        if (ImGui::Button("+##new-tab")) out.new_session = true;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("New session");
        if (const std::string placeholder = tab_strip_placeholder(app); !placeholder.empty()) {
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(p.text_weak));
            ImGui::TextUnformatted(placeholder.c_str());
            ImGui::PopStyleColor();
        }
    }
    layout.end();
    return out;
}

}  // namespace kv
