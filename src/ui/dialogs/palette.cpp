// The command palette: a filter field and the commands whose names hold it.
#include <imgui.h>

#include "app/palette.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/panels/bar_text.hpp"

namespace kv {

namespace {

// One row: the label at the left, the shortcut at the right end.
bool palette_row(const PaletteEntry& entry) {
    ImGui::PushID(entry.label.c_str());
    const ImVec2 at = ImGui::GetCursorPos();
    const bool clicked = ImGui::Selectable("##row", false, 0, ImVec2(points(440), 0));
    ImGui::SetCursorPos(at);
    note_ui_text(entry.label);  // "Connect to" a session by its name
    ImGui::TextUnformatted(entry.label.c_str());
    if (!entry.shortcut.empty()) {
        const float width = bar_text_width(entry.shortcut, 13);
        ImGui::SameLine(at.x + points(440) - width - ImGui::GetStyle().FramePadding.x);
        weak_text(entry.shortcut);
    }
    ImGui::PopID();
    return clicked;
}

// The rows shown for the filter; the chosen label when one was clicked.
std::optional<std::string> palette_list(const std::vector<PaletteEntry>& shown) {
    std::optional<std::string> chosen;
    const float row = ImGui::GetTextLineHeightWithSpacing();
    const float height = std::min(points(360), row * static_cast<float>(shown.size()) + ImGui::GetStyle().WindowPadding.y);
    if (ImGui::BeginChild("palette-list", ImVec2(0, std::max(height, row)), false)) {
        for (const PaletteEntry& entry : shown)
            if (palette_row(entry)) chosen = entry.label;
    }
    ImGui::EndChild();
    return chosen;
}

std::optional<std::string> palette_body(std::string& filter) {
    {
        FieldHeight height(28);
        keep_keyboard_focus_here();
        TextFieldOptions options;
        options.hint = "Type a command";
        options.size = ImVec2(points(450), 0);
        text_field("##palette-filter", filter, options);
    }
    space(8);
    const std::vector<PaletteEntry> shown = palette_matches(filter);
    std::optional<std::string> chosen = palette_list(shown);
    // Enter takes the first command shown, over a click in the same frame.
    if (enter_pressed()) chosen = shown.empty() ? std::nullopt : std::optional(shown.front().label);
    return chosen;
}

}  // namespace

void show_command_palette(AppState& app, DialogFrame& frame) {
    std::optional<std::string> chosen;
    if (frame.begin()) chosen = palette_body(app.palette_filter);
    frame.end();
    if (chosen) {
        run_palette_command(app, *chosen);
        return;
    }
    if (frame.close_clicked()) app.open_dialog.reset();
}

}  // namespace kv
