#include "ui/placed_window.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <optional>

#include "ui/panel_layout.hpp"

namespace kv {

namespace {

// Where the top of the window goes in this frame, or none while it is to be
// centred: in its first two frames on the screen (the toolkit measures its
// content in the first). The top it took when it was placed is kept: a
// window that had to move up for the screen's bottom edge goes back there
// once it is low enough again, so a height that changes for a frame or two
// does not move it for good. A screen of another size moves the kept top as
// far as the screen's centre moved: centred again, a window grown since it
// opened would jump by half of what it grew.
std::optional<float> kept_top(const char* name, const ImGuiViewport& viewport) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window) return std::nullopt;
    ImGuiStorage& memory = window->StateStorage;
    const ImGuiID frames_key = ImHashStr("kept-place-frames"), screen_key = ImHashStr("kept-place-screen");
    const ImGuiID top_key = ImHashStr("kept-place-top"), centre_key = ImHashStr("kept-place-centre");
    const int screen = static_cast<int>(ImHashData(&viewport.WorkSize, sizeof viewport.WorkSize));
    const float centre = viewport.WorkPos.y + viewport.WorkSize.y / 2;
    const int before = window->WasActive ? memory.GetInt(frames_key, 0) : -1;
    const bool resized = memory.GetInt(screen_key, 0) != screen;
    // Still being measured when the screen changed: centred from the start.
    const int frames = before < 0 || (resized && before < 2) ? 0 : before + 1;
    memory.SetInt(frames_key, std::min(frames, 2));
    memory.SetInt(screen_key, screen);
    const float centre_before = memory.GetFloat(centre_key, centre);
    memory.SetFloat(centre_key, centre);
    if (frames < 2) return std::nullopt;
    // The place it was centred at, taken in the first frame that keeps it.
    if (frames == 2) memory.SetFloat(top_key, window->Pos.y);
    if (resized) memory.SetFloat(top_key, memory.GetFloat(top_key, window->Pos.y) + (centre - centre_before));
    // The height it takes now: a fixed height, or the content the last
    // frame laid out.
    const float height = (window->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0
                             ? window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y +
                                   window->WindowPadding.y * 2 + window->TitleBarHeight()
                             : window->Size.y;
    const float bottom = viewport.WorkPos.y + viewport.WorkSize.y;
    return std::max(viewport.WorkPos.y, std::min(memory.GetFloat(top_key, window->Pos.y), bottom - height));
}

}  // namespace

bool begin_placed_window(const char* name, const PlacedWindowLook& look, bool* open) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 centre = viewport->GetCenter();
    if (const std::optional<float> top = kept_top(name, *viewport))
        ImGui::SetNextWindowPos(ImVec2(centre.x, *top), ImGuiCond_Always, ImVec2(0.5F, 0));
    else
        ImGui::SetNextWindowPos(ImVec2(centre.x, centre.y - points(look.lift) - look.room / 2), ImGuiCond_Always,
                                ImVec2(0.5F, 0.5F));
    // A width given and a height of 0: the width stays, the height follows the content.
    ImGui::SetNextWindowSize(ImVec2(points(look.width), points(look.height)), ImGuiCond_Always);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings;
    if (look.height <= 0) flags |= ImGuiWindowFlags_AlwaysAutoResize;
    return ImGui::Begin(name, look.close_box ? open : nullptr, flags);
}

}  // namespace kv
