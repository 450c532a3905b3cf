// Painting the rows, glyphs, images, cursor, bell and scrollbar of one
// terminal into the current window's draw list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <imgui.h>

#include "ui/terminal_view/view_state.hpp"

namespace kv {

struct TerminalTab;

struct PaintGeometry {
    ImVec2 min, max;     // the widget's rectangle (window coordinates)
    float cell_width = 1;   // window units
    float cell_height = 1;
    float text_size = 12;   // window units
    float pixels_per_point = 1;
    std::uint16_t rows = 0;
    std::uint16_t columns = 0;
    std::uint64_t top_line = 0;  // the buffer line of the first painted row
};

class MissingGlyphs;

struct PaintResources {
    ImFont* font = nullptr;
    std::optional<ImTextureID> vga_texture;
    // Where characters the font lacks are noted; none: not noted.
    MissingGlyphs* missing_glyphs = nullptr;
};

// The shortest wait after which the picture changes by itself (blinking,
// the bell), or none.
using RepaintDelay = std::optional<std::chrono::milliseconds>;

// How the rows are drawn: as one picture composed on the CPU of the shapes
// the toolkit would draw, or through the toolkit's draw lists. Each renderer
// gets the way that is fastest on it (row_drawing_for); the environment
// variable KELVARAN_TOOLKIT_ROWS overrides that ("0": the picture, "1": the
// toolkit; any other value leaves the choice to the renderer), and so do
// benches and tests with set_row_drawing (none: back to the renderer's way).
enum class RowDrawing : std::uint8_t { Picture, Toolkit };
std::optional<RowDrawing> row_drawing_override(const char* value);
void set_row_drawing(std::optional<RowDrawing> drawing);
// Puts back, when it ends, the way of drawing the rows that was in force when
// it began, whatever was set meanwhile: a test that chooses a way leaves the
// next test the choice it would have had alone.
class KeptRowDrawing {
public:
    KeptRowDrawing();
    ~KeptRowDrawing();
    KeptRowDrawing(const KeptRowDrawing&) = delete;
    KeptRowDrawing& operator=(const KeptRowDrawing&) = delete;

private:
    std::optional<RowDrawing> before_;
};
class TextureHost;
RowDrawing row_drawing_for(const TextureHost* host);
// The way of the texture host in force.
RowDrawing row_drawing();

// The first shown buffer line for a scroll offset.
std::uint64_t first_shown_line(const TerminalTab& tab, std::uint64_t scroll_offset, std::uint16_t rows);

RepaintDelay paint_screen(ImDrawList* draw_list, TerminalTab& tab, TerminalView& view, const PaintGeometry& geometry,
                          const PaintResources& resources);

}  // namespace kv
