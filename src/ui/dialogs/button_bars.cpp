// Button Bars: the bars the "button-bar" panel shows, edited in place. Bar
// names, labels and texts come from the settings (and the sync): they are
// drawn as text or field contents, never as labels of their own.
#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/actions.hpp"
#include "app/button_bar_editor.hpp"
#include "gui/text_field.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/panel_layout.hpp"
#include "ui/text_room.hpp"

namespace kv {

namespace {

struct RowRequests {
    std::optional<std::size_t> up;
    std::optional<std::size_t> remove;
    bool add = false;
    bool edited = false;
};

void bar_list(AppState& app) {
    const auto& bars = app.settings.button_bars;
    std::size_t& selected = app.button_bar_editor.selected;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        ImGui::PushID(std::to_string(i).c_str());
        if (ImGui::Selectable("##bar-row", selected == i)) selected = i;
        ImGui::SameLine(ImGui::GetStyle().FramePadding.x);
        (void)fitted_text(bars[i].name);
        ImGui::PopID();
    }
    space(6);
    if (ImGui::Button("New bar")) add_button_bar(app);
    if (!bars.empty()) {
        ImGui::SameLine();
        if (ImGui::Button("Delete bar")) delete_button_bar(app);
    }
}

bool action_choice(std::size_t row, std::string& action) {
    bool changed = false;
    const std::string id = "##bar-action" + std::to_string(row);
    ImGui::SetNextItemWidth(points(100));
    // The stored action is shown as it is, also when it is not one of the twelve.
    if (ImGui::BeginCombo(id.c_str(), action.c_str())) {
        // The twelve actions a button can run, their labels as tooltips.
        for (const NamedAction& choice : kNamedActions) {
            const std::string name(choice.name);
            if (ImGui::Selectable(name.c_str(), action == name)) {
                if (action != name) changed = true;
                action = name;
            }
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(choice.label).c_str());
        }
        ImGui::EndCombo();
    }
    return changed;
}

void button_rows(ButtonBar& bar, RowRequests& r) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(points(4), points(3)));
    if (ImGui::BeginTable("bar-buttons", 4, ImGuiTableFlags_SizingFixedFit)) {
        // The row's buttons keep their room; the text field gives way when
        // the column is narrower than it.
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, points(90));
        ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthFixed, points(100));
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("buttons", ImGuiTableColumnFlags_WidthFixed,
                                button_width("Up") + spacing + button_width("Remove"));
        ImGui::TableNextRow();
        for (const char* header : {"Label", "Action", "Text to send", ""}) {
            ImGui::TableNextColumn();
            column_heading(header);
        }
        for (std::size_t i = 0; i < bar.buttons.size(); ++i) {
            BarButton& button = bar.buttons[i];
            ImGui::PushID(std::to_string(i).c_str());
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            r.edited |= form_field("##label", button.label, 90);
            ImGui::TableNextColumn();
            r.edited |= action_choice(i, button.action);
            ImGui::TableNextColumn();
            TextFieldOptions value;
            value.size.x = std::min(points(170), ImGui::GetContentRegionAvail().x);
            r.edited |= text_field("##value", button.value, value);
            ImGui::TableNextColumn();
            if (i > 0) {
                if (ImGui::Button("Up")) r.up = i;
                ImGui::SameLine();
            } else {
                // Every row's Remove in one column.
                ImGui::SetCursorPosX(ImGui::GetCursorPosX() + button_width("Up") + spacing);
            }
            if (ImGui::Button("Remove")) r.remove = i;
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void bar_details(ButtonBar& bar, RowRequests& r) {
    form_label("Bar name:", 70);
    r.edited |= form_field("##bar-name", bar.name, 250);
    space(6);
    button_rows(bar, r);
    if (ImGui::Button("Add button")) r.add = true;
    weak_note("send sends the text as is; sendline adds Enter. Escapes: \\r \\n \\t \\e \\xHH.");
}

void button_bars_body(AppState& app) {
    body_text(
        "Buttons send text or run an action in the active tab. Choose which bar a session shows on its Buttons page, "
        "or for all sessions in Global Options.");
    space(8);
    RowRequests r;
    if (ImGui::BeginTable("bar-editor", 2, ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("bars", ImGuiTableColumnFlags_WidthFixed, points(170));
        ImGui::TableSetupColumn("details", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        bar_list(app);
        ImGui::TableNextColumn();
        auto& bars = app.settings.button_bars;
        const std::size_t selected = app.button_bar_editor.selected;
        if (selected < bars.size())
            bar_details(bars[selected], r);
        else
            weak_text("Create a bar to add buttons.");
        ImGui::EndTable();
    }
    // Row requests only noted while the grid was drawn, applied now.
    if (r.edited) note_bar_edit(app);
    if (r.up) move_bar_button_up(app, *r.up);
    if (r.remove) remove_bar_button(app, *r.remove);
    if (r.add) add_bar_button(app);
}

}  // namespace

void show_button_bars(AppState& app, DialogFrame& frame) {
    if (frame.begin()) button_bars_body(app);
    frame.end();
    if (frame.close_clicked())
        close_button_bar_editor(app);
    else
        save_bar_edits_when_due(app);
}

}  // namespace kv
