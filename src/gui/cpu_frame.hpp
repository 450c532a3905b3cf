// A window's whole picture worked out on the CPU from the toolkit's draw
// lists: the first frame of the main window, shown while the GL is still
// being made (loading a GL driver takes longer than the rest of the start).
// Triangles are covered where a pixel's centre lies inside (top-left edges
// in), their vertices' colours and texture coordinates interpolated across
// them, textures sampled as the GL samples them (bilinear where smooth) and
// "source alpha over" blended, as the GL renderer draws the same lists; a
// terminal's picture is copied from its own pixels. The GL's later frames
// may differ from it by a step of rounding at the edges of shapes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <imgui.h>

namespace kv {

// The pixels of a texture as the CPU picture reads them.
struct CpuTextureView {
    enum class Layout : std::uint8_t {
        Rgba,       // R, G, B, A bytes
        BlueFirst,  // B, G, R, A bytes
        Alpha,      // one coverage byte: white of that alpha
    };
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    Layout layout = Layout::Rgba;
    bool smooth = true;
};

using CpuTextureLookup = std::function<std::optional<CpuTextureView>(ImTextureID)>;

// Draws the frame's lists into `pixels` (fb_width x fb_height, rows top to
// bottom, blue first as the window keeps them), which start as `clear`
// (0xAABBGGRR). A command with a texture the lookup does not know draws
// nothing.
void draw_frame_on_cpu(const ImDrawData* data, int fb_width, int fb_height, std::uint32_t clear,
                       const CpuTextureLookup& textures, std::vector<std::uint32_t>& pixels);

}  // namespace kv
