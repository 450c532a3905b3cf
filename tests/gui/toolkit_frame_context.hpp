#pragma once

#include <imgui.h>

#include <cstdint>

namespace kv::test {

// A toolkit context of its own for a 320 x 160 frame, made current, with its
// font atlas built as alpha texels under texture id 1.
struct ToolkitFrameContext {
    ImGuiContext* context = nullptr;
    unsigned char* atlas = nullptr;
    int atlas_width = 0;
    int atlas_height = 0;
};

inline ToolkitFrameContext make_toolkit_frame_context() {
    ToolkitFrameContext made;
    made.context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(320, 160);
    io.DeltaTime = 1.0F / 60.0F;
    io.Fonts->GetTexDataAsAlpha8(&made.atlas, &made.atlas_width, &made.atlas_height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    return made;
}

}  // namespace kv::test
