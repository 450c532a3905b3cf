#include <algorithm>

#include "app/tab_commands.hpp"
#include "gui/style.hpp"
#include "gui/text_field.hpp"
#include "ui/panels/bar_text.hpp"
#include "ui/panels/bars.hpp"

namespace kv {

namespace {

struct FieldData {
    std::string* text;
    AppState* app;
};

// Walks the history with the arrow keys.
int command_field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<FieldData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackHistory) {
        const int step = data->EventKey == ImGuiKey_UpArrow ? -1 : data->EventKey == ImGuiKey_DownArrow ? 1 : 0;
        if (std::optional<std::string> line =
                command_history_step(field->app->command_history, field->app->command_history_pos, step)) {
            data->DeleteChars(0, data->BufTextLen);
            data->InsertChars(0, line->data(), line->data() + line->size());
        }
    }
    return 0;
}

}  // namespace

void draw_command_header(std::string& command_text, const std::vector<std::string>& command_history,
                         bool& command_to_all) {
    const float line = ImGui::GetFrameHeight();
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + (line - ImGui::GetTextLineHeight()) / 2);
    bar_text("Command Window", 12.5F, BarColour::Normal, TextStyle::Heading);
    bar_separator(16, 8);
    ImGui::SetCursorPosY(y);
    ImGui::Checkbox("Send to all tabs", &command_to_all);
    ImGui::SameLine();
    if (ImGui::Button("Clear")) command_text.clear();
    ImGui::SameLine();
    if (ImGui::Button("History") && !command_history.empty()) command_text = command_history.back();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Previous command");
}

void draw_command_line(AppState& app, float field_width) {
    const char* hint = app.command_to_all ? "Enter a command to send to every open tab"
                                          : "Enter a command to send to the active tab";
    const float font = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, std::max(0.0F, (points(43) - font) / 2)));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imgui_vec4(current_palette().text_faint));
    ImGui::SetNextItemWidth(field_width);
    FieldData data{&app.command_text, &app};
    TextFieldOptions field;
    field.hint = hint;
    field.flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory;
    field.callback = command_field_callback;
    field.user_data = &data;
    const bool entered = text_field("##command", app.command_text, field);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    if (entered) {
        send_command_line(app);
        ImGui::SetKeyboardFocusHere(-1);  // keep typing the next line
    }
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0F, (points(43) - points(30)) / 2));
    if (ImGui::Button("Send", ImVec2(points(65), points(30)))) send_command_line(app);
}

void draw_command_window_panel(AppState& app, PanelLayout& layout) {
    if (!app.settings.show_command) return;
    const ThemePalette p = current_palette();
    if (layout.begin({"command-window", PanelSide::Bottom, 88, 6, 6, p.panel_alt, true})) {
        draw_command_header(app.command_text, app.command_history, app.command_to_all);
        draw_command_line(app, std::max(points(40), ImGui::GetContentRegionAvail().x - points(75)));
    }
    layout.end();
}

}  // namespace kv
