#include "ui/dialogs/dialog_pieces.hpp"

#include <cmath>

#include <imgui.h>

#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "ui/panel_layout.hpp"

namespace kv {

namespace {

constexpr float kGroupPadding = 8;  // points inside the frame
constexpr float kGroupRadius = 6;

}  // namespace

FramedGroup::FramedGroup() {
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    const float pad = points(kGroupPadding);
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + pad, ImGui::GetCursorPosY() + pad));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x - pad);
}

FramedGroup::~FramedGroup() {
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float pad = points(kGroupPadding);
    const ImVec2 inner_min = ImGui::GetItemRectMin();
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    const ImVec2 min(inner_min.x - pad, inner_min.y - pad);
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const ImVec2 max(std::max(right, inner_max.x + pad), inner_max.y + pad);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->ChannelsSetCurrent(0);
    const ThemePalette palette = current_palette();
    list->AddRectFilled(min, max, to_imgui_colour(palette.inactive), points(kGroupRadius));
    list->AddRect(min, max, to_imgui_colour(palette.separator), points(kGroupRadius));
    list->ChannelsMerge();
    // The frame's bottom padding belongs to the layout too.
    ImGui::Dummy(ImVec2(0, pad - ImGui::GetStyle().ItemSpacing.y));
}

void spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float radius = size * 0.38F;
    const ImVec2 centre(at.x + size / 2, at.y + size / 2);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0F;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PathArcTo(centre, radius, start, start + 4.2F, 16);
    list->PathStroke(to_imgui_colour(current_palette().accent), 0, std::max(1.5F, size * 0.12F));
}

}  // namespace kv
