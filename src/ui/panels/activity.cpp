#include "ui/panels/activity.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "core/unicode.hpp"
#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "ui/panels/context_menus.hpp"

namespace kv {

namespace {

Rgba error_colour() {
    switch (current_theme()) {
        case ThemeChoice::Light:
        case ThemeChoice::Sterling:
        case ThemeChoice::Titanium: return rgb(0xd23c3c);
        case ThemeChoice::HighContrast: return rgb(0xff6e6e);
        default: return rgb(0xf06060);
    }
}

void text_at_size(ImFont* font, float size_points, const char* text, bool weak) {
    if (font) ImGui::PushFont(font);
    const float base = ImGui::GetFontSize();
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current_palette().text_weak));
    ImGui::TextUnformatted(text);
    if (weak) ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

std::optional<std::string> selected_text(ImGuiID id) {
    ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (!state || !state->HasSelection()) return std::nullopt;
    int a = state->Stb.select_start, b = state->Stb.select_end;
    if (a > b) std::swap(a, b);
    a = std::clamp(a, 0, state->CurLenW);
    b = std::clamp(b, 0, state->CurLenW);
    std::string out;
    for (int i = a; i < b; ++i) append_utf8(out, static_cast<char32_t>(state->TextW[i]));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

ActivityRequests draw_activity_panel(ActivityLog& log) {
    ActivityRequests requests;
    text_at_size(text_font(TextStyle::Heading), 12.5F, "Activity", false);
    ImGui::SameLine();
    text_at_size(text_font(TextStyle::Body), 12.0F, "Script output and errors", true);

    // Small buttons from the right edge: Hide, then Clear, then Copy All.
    const ImGuiStyle& style = ImGui::GetStyle();
    auto width_of = [&](const char* label) {
        return ImGui::CalcTextSize(label).x + style.FramePadding.x * 2;
    };
    const float total = width_of("Copy All") + width_of("Clear") + width_of("Hide") + style.ItemSpacing.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - total, ImGui::GetCursorPosX()));
    if (ImGui::SmallButton("Copy All")) {
        refresh_activity_text(log);
        requests.copy = log.activity_text;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Clear")) requests.clear = true;
    ImGui::SameLine();
    if (ImGui::SmallButton("Hide")) requests.close = true;

    refresh_activity_text(log);

    ImFont* mono = text_font(TextStyle::Monospace);
    ImGui::BeginChild("activity-scroll", ImVec2(0, 0), false);
    if (mono) ImGui::PushFont(mono);
    const float line = ImGui::GetTextLineHeight();
    const std::size_t lines = std::max<std::size_t>(log.activity_lines.size(), 1);
    const float height = static_cast<float>(lines) * line + style.FramePadding.y * 2 + line;
    const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    TextFieldOptions field;
    field.multiline = true;
    field.size = ImVec2(-1, std::max(height, ImGui::GetContentRegionAvail().y));
    field.flags = ImGuiInputTextFlags_ReadOnly;
    field.own_menu = true;
    const ImGuiID id = ImGui::GetID("activity-text");
    (void)text_field("activity-text", log.activity_text, field);
    const bool menu_asked = ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    // Error lines in the theme's error colour, drawn over the field's own text.
    const ImVec2 origin(ImGui::GetItemRectMin().x + style.FramePadding.x, ImGui::GetItemRectMin().y + style.FramePadding.y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 red = to_imgui_colour(error_colour());
    std::size_t index = 0;
    for (const ActivityEntry& entry : log.activity_lines) {
        if (entry.is_error) {
            const ImVec2 at(origin.x, origin.y + static_cast<float>(index) * line);
            draw->AddText(at, red, entry.text.data(), entry.text.data() + entry.text.size());
        }
        ++index;
    }
    requests.selected = selected_text(id);
    if (menu_asked) ImGui::OpenPopup("activity-menu");
    if (ImGui::BeginPopup("activity-menu")) {
        activity_context_menu(requests.selected, log.activity_text, requests.copy);
        ImGui::EndPopup();
    }
    if (mono) ImGui::PopFont();
    if (at_end) ImGui::SetScrollHereY(1.0F);
    ImGui::EndChild();
    return requests;
}

void draw_activity(AppState& app, UiState& ui, PanelLayout& layout) {
    ActivityLog& log = app.activity();
    if (!log.activity_show) return;
    const ThemePalette p = current_palette();
    ActivityRequests requests;
    ImVec2 min, max;
    if (layout.begin({"activity", PanelSide::Bottom, 130, 6, 6, p.panel_alt, true}, {&ui.activity_height, 70}))
        requests = draw_activity_panel(log);
    min = ImGui::GetWindowPos();
    max = ImVec2(min.x + ImGui::GetWindowSize().x, min.y + ImGui::GetWindowSize().y);
    layout.end();

    ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right) ||
        ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
        const ImVec2 at = io.MousePos;
        log.activity_focused = at.x >= min.x && at.x <= max.x && at.y >= min.y && at.y <= max.y;
    }
    if (requests.selected && log.activity_focused && io.KeyCtrl && ImGui::IsKeyPressed(ImGuiKey_C, false))
        requests.copy = requests.selected;
    if (requests.copy) ImGui::SetClipboardText(requests.copy->c_str());
    apply_activity_requests(log, requests);
}

}  // namespace kv
