#include <imgui.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/tab_windows.hpp"
#include "core/unicode.hpp"
#include "gui/style.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/context_menus.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

constexpr float kTabWidth = 200, kTabHeight = 23, kTabGap = 2, kCaptionSize = 12.5F;

const char* kClosedSuffix = " (closed)";
constexpr float kMarkWidth = 14;  // points

// The place of a mark for tabs out of sight; true when it was clicked.
bool hidden_tabs_mark(const char* id, const ImRect& rect, const char* tooltip) {
    ImGui::SetCursorScreenPos(rect.Min);
    const bool clicked = ImGui::InvisibleButton(id, rect.GetSize());
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
    return clicked;
}

// The mark over the tab cut at the edge: the strip's fill and an arrow.
void paint_hidden_tabs_mark(ImDrawList* draw, const ImRect& rect, bool left) {
    const ThemePalette p = current_palette();
    draw->AddRectFilled(rect.Min, rect.Max, to_imgui_colour(p.panel));
    const float edge = left ? rect.Max.x : rect.Min.x;
    draw->AddLine(ImVec2(edge, rect.Min.y), ImVec2(edge, rect.Max.y), to_imgui_colour(p.border), points(1));
    const ImVec2 centre = rect.GetCenter();
    const float a = points(3), dir = left ? -1.0F : 1.0F;
    const ImU32 colour = to_imgui_colour(p.text);
    draw->AddLine(ImVec2(centre.x - dir * a / 2, centre.y - a), ImVec2(centre.x + dir * a / 2, centre.y), colour,
                  points(1.5F));
    draw->AddLine(ImVec2(centre.x + dir * a / 2, centre.y), ImVec2(centre.x - dir * a / 2, centre.y + a), colour,
                  points(1.5F));
}

// The first `n` code points of a text.
std::string first_code_points(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)next_code_point(text, pos);
    return text.substr(0, pos);
}

}  // namespace

std::string tab_caption(const TerminalTab& tab) {
    std::string caption = tab.title;
    if (count_code_points(caption) >= 32) caption = first_code_points(caption, 30) + "\xE2\x80\xA6";
    if (tab.state == TabState::Closed) caption += kClosedSuffix;
    return caption;
}

std::string fit_tab_caption(const TerminalTab& tab, float width, const std::function<float(std::string_view)>& measure) {
    std::string caption = tab_caption(tab);
    if (measure(caption) <= width) return caption;
    // Too wide: the title gives way, character by character, so that the
    // end of the caption (" (closed)") stays in sight.
    const std::string suffix = tab.state == TabState::Closed ? kClosedSuffix : "";
    return cut_to_width(tab.title, width - measure(suffix), measure) + suffix;
}

TabStripOutput draw_tab_strip_panel(AppState& app, PanelLayout& layout) {
    TabStripOutput out;
    if (!app.settings.show_tabs) return out;
    const ThemePalette p = current_palette();
    if (layout.begin({"tabs", PanelSide::Top, 28, 5, 3, p.panel, false})) {
        const ImVec2 strip_min = ImGui::GetWindowPos(), strip_size = ImGui::GetWindowSize();
        out.strip_rect = ImVec4(strip_min.x, strip_min.y, strip_min.x + strip_size.x, strip_min.y + strip_size.y);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const ImVec2 tab_size(points(kTabWidth), points(kTabHeight));
        const float step = tab_size.x + points(kTabGap);

        std::vector<std::size_t> shown;
        for (std::size_t i = 0; i < app.tabs.size(); ++i)
            // Tabs in windows of their own are not on the main window's strip.
            if (is_main_window_tab(app, app.tabs[i].id)) shown.push_back(i);

        // The tabs lie in a row that scrolls sideways when they do not fit;
        // the plus button stays in sight right of it.
        const ImGuiStyle& style = ImGui::GetStyle();
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        const float plus_width = ImGui::CalcTextSize("+").x + style.FramePadding.x * 2;
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        const float total = shown.empty() ? 0 : step * static_cast<float>(shown.size()) - points(kTabGap);
        const float area_width = std::clamp(right - origin.x - plus_width - points(6), 0.0F, total);
        const float max_scroll = std::max(0.0F, total - area_width);

        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID scroll_id = ImGui::GetID("tab-row-scroll"), seen_id = ImGui::GetID("tab-row-seen");
        float scroll = storage->GetFloat(scroll_id, 0);
        const ImRect area(origin, ImVec2(origin.x + area_width, origin.y + tab_size.y));
        if (ImGui::IsWindowHovered() && area.Contains(ImGui::GetIO().MousePos)) {
            const ImGuiIO& io = ImGui::GetIO();
            scroll -= (io.MouseWheel + io.MouseWheelH) * step;
        }
        // Whenever the active tab, the number of tabs or the room changes,
        // the active tab is brought into sight.
        std::optional<std::size_t> active_slot;
        for (std::size_t k = 0; k < shown.size(); ++k)
            if (shown[k] == app.active_tab) active_slot = k;
        const ImGuiID seen = ImHashData(&app.active_tab, sizeof app.active_tab,
                                        ImHashData(&area_width, sizeof area_width, static_cast<ImGuiID>(shown.size())));
        if (active_slot && storage->GetInt(seen_id, 0) != static_cast<int>(seen)) {
            const float left = step * static_cast<float>(*active_slot);
            scroll = std::clamp(scroll, left + tab_size.x - area_width, left);
        }
        storage->SetInt(seen_id, static_cast<int>(seen));
        scroll = std::clamp(scroll, 0.0F, max_scroll);
        // Tabs out of sight on either side are marked at that edge; a click
        // on a mark brings the next tab on that side into sight. The marks
        // take their clicks before the tabs below them.
        const float mark_width = points(kMarkWidth);
        const bool more_left = scroll > 0.5F, more_right = scroll < max_scroll - 0.5F;
        const ImRect left_mark(area.Min, ImVec2(area.Min.x + mark_width, area.Max.y));
        const ImRect right_mark(ImVec2(area.Max.x - mark_width, area.Min.y), area.Max);
        if (more_left && hidden_tabs_mark("##more-left", left_mark, "More tabs to the left"))
            scroll = std::max(0.0F, std::ceil(scroll / step - 1) * step);
        if (more_right && hidden_tabs_mark("##more-right", right_mark, "More tabs to the right"))
            scroll = std::min(max_scroll, (std::floor(scroll / step) + 1) * step);
        storage->SetFloat(scroll_id, scroll);

        ImGui::PushClipRect(area.Min, area.Max, true);
        ImFont* font = ImGui::GetFont();
        const float caption_size = points(kCaptionSize);
        const auto measure = [&](std::string_view text) {
            return font->CalcTextSizeA(caption_size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
        };
        for (std::size_t k = 0; k < shown.size(); ++k) {
            const std::size_t i = shown[k];
            const TabEntry& entry = app.tabs[i];
            ImGui::PushID(std::to_string(entry.id).c_str());
            const ImVec2 min(origin.x + step * static_cast<float>(k) - scroll, origin.y);
            const ImVec2 max(min.x + tab_size.x, min.y + tab_size.y);
            ImGui::SetCursorScreenPos(min);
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
                out.drag_origin = ImGui::GetIO().MouseClickedPos[ImGuiMouseButton_Left];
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

            const float left = min.x + points(8), right_edge = close_min.x - points(4);
            const std::string caption = fit_tab_caption(entry.tab, right_edge - left, measure);
            note_ui_text(caption);
            const float text_width = measure(caption);
            const ImVec2 at(std::max(left, left + (right_edge - left - text_width) / 2),
                            min.y + (tab_size.y - caption_size) / 2);
            draw->PushClipRect(ImVec2(left, min.y), ImVec2(right_edge, max.y), true);
            draw->AddText(font, caption_size, at, to_imgui_colour(p.text), caption.c_str());
            draw->PopClipRect();
            if (ImGui::BeginPopup("tab-menu")) {
                tab_context_menu(i, out.move_to_window, out.close);
                ImGui::EndPopup();
            }
            ImGui::PopID();
        }
        if (more_left) paint_hidden_tabs_mark(draw, left_mark, true);
        if (more_right) paint_hidden_tabs_mark(draw, right_mark, false);
        ImGui::PopClipRect();

        ImGui::SetCursorScreenPos(ImVec2(area.Max.x + (shown.empty() ? 0 : points(6)), origin.y));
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
