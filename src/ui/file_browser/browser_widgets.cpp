/*
 * Draws text and small controls for the current ImGui window, with text passed by pointer and
 * length so that percent signs in it stay literal. The text helpers end in one shared routine,
 * which reports the text through note_ui_text before drawing it. Colours, fonts and wrapping are
 * pushed and popped within each call.
 */
#include "ui/file_browser/browser_widgets.hpp"

#include "gui/font_atlas.hpp"
#include "gui/style.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/dialogs/dialog_frame.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// The browser's texts carry file and folder names and servers' messages.
void unformatted(std::string_view text) {
    note_ui_text(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

}  // namespace

// Losing the keyboard is not enough, since a click elsewhere does that too. Call it straight after
// the field, before another item is drawn.
bool field_submitted() { return ImGui::IsItemDeactivated() && enter_pressed(); }

void text_in_colour(std::string_view text, Rgba colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colour));
    unformatted(text);
    ImGui::PopStyleColor();
}

void wrapped_text_in_colour(std::string_view text, Rgba colour) {
    ImGui::PushTextWrapPos(0);
    text_in_colour(text, colour);
    ImGui::PopTextWrapPos();
}

void text_at_points(std::string_view text, float size_points, Rgba colour, bool monospace) {
    ImFont* font = text_font(monospace ? TextStyle::Monospace : TextStyle::Body);
    if (font) ImGui::PushFont(font);
    const float base = ImGui::GetFontSize();
    // The scale is relative to the pushed font: a wanted 12 over a base of 16 gives 0.75.
    ImGui::SetWindowFontScale(base > 0 ? points(size_points) / base : 1);
    text_in_colour(text, colour);
    ImGui::SetWindowFontScale(1);
    if (font) ImGui::PopFont();
}

void heading_text(std::string_view text, Rgba colour) {
    ImFont* font = text_font(TextStyle::Heading);
    if (font) ImGui::PushFont(font);
    text_in_colour(text, colour);
    if (font) ImGui::PopFont();
}

void monospace_text(std::string_view text) {
    ImFont* font = text_font(TextStyle::Monospace);
    if (font) ImGui::PushFont(font);
    unformatted(text);
    if (font) ImGui::PopFont();
}

bool button_if(const char* label, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label);
    ImGui::EndDisabled();
    return clicked && enabled;
}

void hover_text(const char* text) {
    // Greyed items count as hovered too, so a disabled button can still show its text.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

}  // namespace kv
