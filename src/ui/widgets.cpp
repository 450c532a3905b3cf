/*
 * Draws small pieces for other windows: text at a given size, the baud-rate list, a row of the
 * options page list, the foot of the session panel and the notice without tabs. The baud-rate
 * functions write the choice through their reference and report a change; baud_rate_dropdown only
 * wraps baud_rate_choices in a combo box. options_page_row puts options_page_label into a group
 * and pads it to the least width.
 */
#include "ui/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "gui/icon_widgets.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/bars.hpp"
#include "ui/tab_window.hpp"

namespace kv {

namespace {

// Text at a size in points and a colour; never a format.
void sized_text(std::string_view text, float size_points, Rgba colour) {
    ImFont* font = text_font(TextStyle::Body);
    const float base = font ? font->FontSize : ImGui::GetFontSize();
    if (font) ImGui::PushFont(font);
    // The scale is the wanted size over the font's own: points(size_points) of 24 with a font of
    // 18 gives 1.33. A base of 0 would divide by zero, so the scale is then 1.
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    // The scale belongs to the window and would otherwise enlarge or shrink whatever is drawn in
    // it next.
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

}  // namespace

bool baud_rate_choices(std::uint32_t& baud) {
    bool changed = false;
    for (std::uint32_t rate : kCommonBaudRates) {
        const std::string text = std::to_string(rate);
        // A click on the rate already selected is no change.
        if (ImGui::Selectable(text.c_str(), baud == rate) && baud != rate) {
            baud = rate;
            changed = true;
        }
    }
    return changed;
}

bool baud_rate_dropdown(std::uint32_t& baud) {
    bool changed = false;
    ImGui::SetNextItemWidth(points(80));
    if (ImGui::BeginCombo("##baud-common", "Common")) {
        changed = baud_rate_choices(baud);
        ImGui::EndCombo();
    }
    return changed;
}

void options_page_row(bool indented, Icon icon, bool current, std::string_view label) {
    // An indented row is narrower by the indent, so rows shifted by that much end at the same
    // right edge.
    const float min_width = points(indented ? kOptionsPageRowWidth - kOptionsPageIndent : kOptionsPageRowWidth);
    // One group, so that the row is one item to whoever draws it.
    ImGui::BeginGroup();
    const float start = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    options_page_label(icon, current, label);
    ImGui::SameLine(0, 0);
    // Fills the row up to the least width: a label ending 100 units after the start, with a
    // minimum of 150, gets 50 more. A longer one gets 0, never a negative width.
    ImGui::Dummy(ImVec2(std::max(0.0F, start + min_width - ImGui::GetCursorPosX()), 0));
    ImGui::EndGroup();
}

void options_page_label(Icon icon, bool current, std::string_view label) {
    const ThemePalette p = current_palette();
    const float line = ImGui::GetTextLineHeight();
    const float icon_size = points(16);
    // The icon centred on the label's line, which lies lower by the line's
    // text offset when the row is aligned to framed widgets.
    const float y = ImGui::GetCursorPosY();
    const float text_top = y + ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset;
    // With a line of 13 and an icon of 16 this is -1.5: the icon begins above the text and
    // overhangs it equally below.
    ImGui::SetCursorPosY(text_top + (line - icon_size) / 2);
    icon_button_small(icon, !current);
    ImGui::SameLine();
    // Undoes the icon's shift, which SameLine would otherwise carry over to the label.
    ImGui::SetCursorPosY(y);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(current ? p.accent : p.text));
    ImGui::TextUnformatted(label.data(), label.data() + label.size());
    ImGui::PopStyleColor();
}

void copy_toast_label(std::string_view text, Rgba colour) { sized_text(text, 16, colour); }

bool detached_status_label(std::string_view text) { return bar_message_at_right(text, 11.5F, BarColour::Dimmed, 8); }

void session_panel_foot(AppState& app) {
    ImGui::Separator();
    ImGui::AlignTextToFramePadding();
    session_panel_buttons(app);
    // The toolkit already puts its item spacing before this item, so only the rest is added: of 6,
    // a spacing of 4 leaves 2, and a spacing of 8 leaves 0.
    ImGui::Dummy(ImVec2(0, std::max(0.0F, points(6) - ImGui::GetStyle().ItemSpacing.y)));
}

void no_tab_notice_column(AppState& app) {
    ImGui::BeginGroup();
    draw_no_session_notice(app);
    ImGui::EndGroup();
}

}  // namespace kv
