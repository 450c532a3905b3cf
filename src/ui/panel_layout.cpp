#include "ui/panel_layout.hpp"

#include <algorithm>

#include "gui/scale.hpp"
#include "gui/style.hpp"

namespace kv {

float points(float value) { return value * ui_pixels_per_point(); }

bool PanelLayout::begin(const PanelLook& look, PanelResize resize) {
    side_ = look.side;
    resize_ = resize;
    const float size = points(resize.size ? std::clamp(*resize.size, resize.min, resize.max) : look.size);
    ImVec2 pos = min_, extent(max_.x - min_.x, max_.y - min_.y);
    switch (look.side) {
        case PanelSide::Top:
            extent.y = std::min(size, extent.y);
            min_.y += extent.y;
            break;
        case PanelSide::Bottom:
            extent.y = std::min(size, extent.y);
            pos.y = max_.y - extent.y;
            max_.y -= extent.y;
            break;
        case PanelSide::Left:
            extent.x = std::min(size, extent.x);
            min_.x += extent.x;
            break;
        case PanelSide::Rest: min_ = max_; break;
    }
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(std::max(extent.x, 1.0F), std::max(extent.y, 1.0F)));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(look.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui_vec4(current_palette().separator));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, look.outline ? points(1) : 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(points(look.margin_x), points(look.margin_y)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    const bool open = ImGui::Begin(look.id, nullptr,
                                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                       ImGuiWindowFlags_NoFocusOnAppearing |
                                       (look.filled ? 0 : ImGuiWindowFlags_NoBackground));
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
    return open;
}

void PanelLayout::end() {
    if (resize_.size && (side_ == PanelSide::Bottom || side_ == PanelSide::Left)) {
        // A grip along the edge that faces the central area.
        const ImVec2 wmin = ImGui::GetWindowPos(), wsize = ImGui::GetWindowSize();
        const float grip = points(4);
        const bool vertical = side_ == PanelSide::Bottom;
        const ImVec2 at = vertical ? ImVec2(wmin.x, wmin.y) : ImVec2(wmin.x + wsize.x - grip, wmin.y);
        const ImVec2 extent = vertical ? ImVec2(wsize.x, grip) : ImVec2(grip, wsize.y);
        ImGui::SetCursorScreenPos(at);
        ImGui::PushClipRect(at, ImVec2(at.x + extent.x, at.y + extent.y), false);
        ImGui::InvisibleButton("##resize", extent);
        ImGui::PopClipRect();
        if (ImGui::IsItemHovered() || ImGui::IsItemActive())
            ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive()) {
            const float delta = (vertical ? -ImGui::GetIO().MouseDelta.y : ImGui::GetIO().MouseDelta.x) /
                                std::max(points(1), 0.01F);
            *resize_.size = std::clamp(*resize_.size + delta, resize_.min, resize_.max);
        }
    }
    ImGui::End();
    resize_ = {};
}

}  // namespace kv
