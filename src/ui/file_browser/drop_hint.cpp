#include "ui/file_browser/drop_hint.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/font_atlas.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// Between these the note's own font and size are in force.
void begin_note_font(ImFont* font) {
    if (font) ImGui::PushFont(font);
    const float base = ImGui::GetFontSize();
    ImGui::SetWindowFontScale(base > 0 ? points(12) / base : 1);
}

void end_note_font(ImFont* font) {
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

}  // namespace

float drop_hint_width() {
    ImFont* font = text_font(TextStyle::Body);
    begin_note_font(font);
    const float width = ImGui::CalcTextSize(kDropHint).x;
    end_note_font(font);
    return width;
}

void draw_drop_hint() {
    const float row_height = ImGui::GetTextLineHeight();
    ImFont* font = text_font(TextStyle::Body);
    begin_note_font(font);
    // The rest of the row, laid out from its right end, the note centred on
    // the row's height.
    const ImVec2 size = ImGui::CalcTextSize(kDropHint);
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - size.x, ImGui::GetCursorPosX()));
    if (const float drop = (row_height - size.y) * 0.5F; drop > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + drop);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current_palette().text_weak));
    ImGui::TextUnformatted(kDropHint);
    ImGui::PopStyleColor();
    end_note_font(font);
}

}  // namespace kv
