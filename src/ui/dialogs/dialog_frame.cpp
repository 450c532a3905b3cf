#include "ui/dialogs/dialog_frame.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

// Where the top of a window that keeps its place goes in this frame, or
// none while it is to be centred: in its first two frames on the screen
// (the toolkit measures its content in the first), and after the screen
// changed its size.
std::optional<float> kept_top(const char* name, const ImGuiViewport& viewport) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window) return std::nullopt;
    ImGuiStorage& memory = window->StateStorage;
    const ImGuiID frames_key = ImHashStr("kept-place-frames"), screen_key = ImHashStr("kept-place-screen");
    const int screen = static_cast<int>(ImHashData(&viewport.WorkSize, sizeof viewport.WorkSize));
    const bool same = window->WasActive && memory.GetInt(screen_key, 0) == screen;
    const int frames = same ? memory.GetInt(frames_key, 0) + 1 : 0;
    memory.SetInt(frames_key, std::min(frames, 2));
    memory.SetInt(screen_key, screen);
    if (frames < 2) return std::nullopt;
    // The height it takes now: the content the last frame laid out.
    const float height = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + window->WindowPadding.y * 2 +
                         window->TitleBarHeight();
    const float bottom = viewport.WorkPos.y + viewport.WorkSize.y;
    return std::max(viewport.WorkPos.y, std::min(window->Pos.y, bottom - height));
}

}  // namespace

bool DialogFrame::begin(const char* title) {
    const char* name = title ? title : look_.title;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 centre = viewport->GetCenter();
    const std::optional<float> top = look_.keep_place ? kept_top(name, *viewport) : std::nullopt;
    if (top)
        ImGui::SetNextWindowPos(ImVec2(centre.x, *top), ImGuiCond_Always, ImVec2(0.5F, 0));
    else
        ImGui::SetNextWindowPos(ImVec2(centre.x, centre.y - points(look_.lift)), ImGuiCond_Always,
                                ImVec2(0.5F, 0.5F));
    // A width given and a height of 0: the width stays, the height follows the content.
    ImGui::SetNextWindowSize(ImVec2(points(look_.width), points(look_.height)), ImGuiCond_Always);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings;
    if (look_.height <= 0) flags |= ImGuiWindowFlags_AlwaysAutoResize;
    if (look_.fill) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(*look_.fill));
        pushed_fill_ = true;
    }
    begun_ = true;
    return ImGui::Begin(name, &open_, flags);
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

// Wrapped at the window's right edge.
void wrapped(std::string_view text, float size, BarColour colour, TextStyle style = TextStyle::Body) {
    ImGui::PushTextWrapPos(0);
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
