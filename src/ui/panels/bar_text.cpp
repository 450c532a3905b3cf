#include "ui/panels/bar_text.hpp"

#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/text_room.hpp"

namespace kv {

ImVec4 bar_colour(BarColour colour) {
    const ThemePalette p = current_palette();
    switch (colour) {
        case BarColour::Normal: return to_imgui_vec4(p.text);
        case BarColour::Dimmed: return to_imgui_vec4(p.text_weak);
        case BarColour::Warning: return to_imgui_vec4(p.warning);
        case BarColour::Success: return to_imgui_vec4(p.success);
        case BarColour::Error: return to_imgui_vec4(p.error);
        case BarColour::Accent: return to_imgui_vec4(p.accent);
    }
    return to_imgui_vec4(p.text);
}

namespace {

struct SizedFont {
    ImFont* font;
    float scale;
};

SizedFont sized(float size_points, TextStyle style) {
    ImFont* font = text_font(style);
    const float base = font ? font->FontSize : ImGui::GetFontSize();
    return {font, base > 0 ? points(size_points) / base : 1};
}

}  // namespace

void bar_text(std::string_view text, float size_points, BarColour colour, TextStyle style) {
    const SizedFont f = sized(size_points, style);
    if (f.font) ImGui::PushFont(f.font);
    ImGui::SetWindowFontScale(f.scale);
    ImGui::PushStyleColor(ImGuiCol_Text, bar_colour(colour));
    note_ui_text(text);  // a status message may name a session or a file
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    if (f.font) ImGui::PopFont();
}

float bar_text_width(std::string_view text, float size_points, TextStyle style) {
    const SizedFont f = sized(size_points, style);
    if (f.font) ImGui::PushFont(f.font);
    ImGui::SetWindowFontScale(f.scale);
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    ImGui::SetWindowFontScale(1);
    if (f.font) ImGui::PopFont();
    return width;
}

bool bar_message_at_right(std::string_view text, float size_points, BarColour colour, float gap) {
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine();
    const float left = ImGui::GetCursorPosX() + points(gap);
    const auto measure = [size_points](std::string_view t) { return bar_text_width(t, size_points); };
    const std::string shown = cut_to_width(text, std::max(0.0F, right - left), measure);
    ImGui::SameLine(std::max(right - measure(shown), left));
    bar_text(shown, size_points, colour);
    const bool cut = shown != text;
    if (cut) whole_text_tooltip(text);
    return cut;
}

void bar_separator(float height_points, float gap) {
    ImGui::SameLine(0, points(gap));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = points(height_points);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + 2), ImVec2(at.x, at.y + height - 2),
                                        to_imgui_colour(current_palette().separator));
    ImGui::Dummy(ImVec2(1, height));
    ImGui::SameLine(0, points(gap));
}

}  // namespace kv
