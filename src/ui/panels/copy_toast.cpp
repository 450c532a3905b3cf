#include "ui/panels/copy_toast.hpp"

#include <imgui.h>

#include "app/status.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"
#include "ui/widgets.hpp"

namespace kv {

void draw_copy_toast(AppState& app, FrameWindow& window) {
    const std::optional<ToastShown> toast = take_visible_toast(app);
    if (!toast) return;
    window.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(toast->left));
    const ThemePalette p = current_palette();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y - points(60)), ImGuiCond_Always, ImVec2(0.5F, 1.0F));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(p.window));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui_vec4(p.accent));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, points(2));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, points(6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(points(16), points(10)));
    if (ImGui::Begin("copy-toast", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav))
        copy_toast_label(toast->text, p.text);
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

}  // namespace kv
