#include "ui/dialogs/dialog_frame.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/placed_window.hpp"

namespace kv {

bool DialogFrame::begin(const char* title) {
    const char* name = title ? title : look_.title;
    if (look_.fill) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(*look_.fill));
        pushed_fill_ = true;
    }
    begun_ = true;
    return begin_placed_window(name, PlacedWindowLook{look_.width, look_.height, look_.lift, true, room_}, &open_);
}

void DialogFrame::end() {
    if (!begun_) return;
    ImGui::End();
    if (pushed_fill_) ImGui::PopStyleColor();
    begun_ = pushed_fill_ = false;
}

bool enter_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void keep_keyboard_focus_here() {
    if (!ImGui::IsAnyItemActive() && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) ImGui::SetKeyboardFocusHere(0);
}

namespace {

// Wrapped at the window's right edge, or at the nearer edge of a part that
// wraps its text sooner (a framed group).
void wrapped(std::string_view text, float size, BarColour colour, TextStyle style = TextStyle::Body) {
    const float inner = ImGui::GetCurrentWindow()->DC.TextWrapPos;
    ImGui::PushTextWrapPos(inner > 0 ? inner : 0);
    bar_text(text, size, colour, style);
    ImGui::PopTextWrapPos();
}

}  // namespace

void body_text(std::string_view text) { wrapped(text, 13, BarColour::Normal); }
void error_text(std::string_view text) { wrapped(text, 13, BarColour::Error); }
void warning_note(std::string_view text) { wrapped(text, 12, BarColour::Warning); }
void success_text(std::string_view text) { wrapped(text, 13, BarColour::Success); }
void weak_text(std::string_view text) { wrapped(text, 13, BarColour::Dimmed); }
void weak_note(std::string_view text) { wrapped(text, 12, BarColour::Dimmed); }
void strong_text(std::string_view text) { wrapped(text, 13, BarColour::Normal, TextStyle::Heading); }
void column_heading(std::string_view text) { bar_text(text, 13, BarColour::Normal, TextStyle::Heading); }

void form_label(const char* text, float column) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::SameLine(ImGui::GetCursorStartPos().x + points(column));
}

bool form_field(const char* id, std::string& text, float width, const char* hint, int flags) {
    TextFieldOptions options;
    options.hint = hint;
    options.size = ImVec2(points(width), 0);
    options.flags = flags;
    return text_field(id, text, options);
}

FieldHeight::FieldHeight(float height) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float padding = std::max(0.0F, (points(height) - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, padding));
}

FieldHeight::~FieldHeight() { ImGui::PopStyleVar(); }

void space(float points_high) { ImGui::Dummy(ImVec2(0, points(points_high))); }

float button_width(const char* label, float min_width) {
    const float natural = ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
    return std::max(natural, min_width);
}

void align_right(float width) {
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
}

void same_line_right(float width) {
    ImGui::SameLine();
    align_right(width);
}

}  // namespace kv
