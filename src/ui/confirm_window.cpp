#include "ui/confirm_window.hpp"

#include <imgui.h>

#include "app/confirm.hpp"
#include "ui/panel_layout.hpp"
#include "ui/placed_window.hpp"
#include "ui/text_room.hpp"

namespace kv {

bool begin_question_window(const char* name) {
    // Kept in front: brought forward every frame while it waits.
    ImGui::SetNextWindowFocus();
    return begin_placed_window(name, PlacedWindowLook{.width = 420, .close_box = false});
}

void draw_confirmation(AppState& app) {
    if (!app.pending_confirm) return;
    const ConfirmText text = confirm_text(app, *app.pending_confirm);

    std::optional<ConfirmAnswer> answer;
    // The title is the window's name, so its buttons are found by it.
    if (begin_question_window(text.title.c_str())) {
        {
            // The message (with its list of names, as long as they are)
            // scrolls when it is taller than the screen allows; the answers
            // stay in sight below it.
            const float wrap = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
            ScreenFittingArea message("confirm-message", 3 * ImGui::GetTextLineHeightWithSpacing(),
                                      ImGui::CalcTextSize(text.message.c_str(), nullptr, false, wrap).y);
            ImGui::PushTextWrapPos(0);
            ImGui::TextUnformatted(text.message.c_str());
            ImGui::PopTextWrapPos();
        }
        ImGui::Dummy(ImVec2(0, points(12)));
        ImGui::Separator();
        if (ImGui::Button("Cancel")) answer = ConfirmAnswer::Cancel;
        // The answers that go on sit at the right, the action last.
        const ImGuiStyle& style = ImGui::GetStyle();
        const auto button_width = [&](const std::string& label) {
            return ImGui::CalcTextSize(label.c_str()).x + style.FramePadding.x * 2;
        };
        float right = button_width(text.action);
        for (const std::string* label : {&text.alternative, &text.other_action})
            if (!label->empty()) right += style.ItemSpacing.x + button_width(*label);
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - right);
        const auto other = [&](const std::string& label, ConfirmAnswer meaning) {
            if (label.empty()) return;
            if (ImGui::Button(label.c_str())) answer = meaning;
            ImGui::SameLine();
        };
        other(text.alternative, ConfirmAnswer::Alternative);
        other(text.other_action, ConfirmAnswer::OtherAction);
        if (ImGui::Button(text.action.c_str())) answer = ConfirmAnswer::Action;
    }
    ImGui::End();
    if (!answer && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) answer = ConfirmAnswer::Cancel;
    if (answer) answer_confirmation(app, *answer);
}

}  // namespace kv
