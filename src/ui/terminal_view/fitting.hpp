// Fitting the character grid to a pane, by the session's resize mode, and
// handing a changed size to the screen and the connection. No toolkit here:
// the text width of the font comes in as a measuring function.
#pragma once

#include <cstdint>
#include <functional>

#include "config/enums.hpp"

namespace kv {

struct TerminalTab;

// The width one cell takes at a font size: the advance of "M" (measured over
// a line of 100 of them).
using CellWidthMeasure = std::function<float(float font_size)>;

struct FitRequest {
    float width = 0;   // free width of the pane, points
    float height = 0;  // free height
    ResizeMode mode = ResizeMode::SynchronizeGrid;
    std::uint16_t profile_rows = 24;
    std::uint16_t profile_columns = 80;
    float font_size = 14;
    bool vga_font = false;
    bool column_mode_132 = false;
};

struct FitResult {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    float cell_width = 0;
    float cell_height = 0;
    // The size text is drawn at: the fitted font size, or with the VGA font
    // the size of the text the bitmap font cannot draw.
    float text_size = 0;
    float vga_scale = 0;  // 0 without the VGA font
};

// The space the scrollbar keeps at the right of the pane.
inline constexpr float kScrollbarGutter = 14;

FitResult fit_grid(const FitRequest& request, const CellWidthMeasure& measure);

// Gives the tab's screen and connection the fitted size: the screen is
// resized when its active grid differs, the connection hears of a size that
// differs from the last one handed over (stored in the connect request, also
// without a connection), and the cell size in device pixels goes to the
// screen. Sizes below 10 columns or 2 rows are ignored.
void apply_grid_size(TerminalTab& tab, const FitResult& fit, float pixels_per_point);

// Keeps the view on the same text while output arrives (when scrolled back,
// or when the session does not follow output) and bounds the offset by the
// scrollback.
struct TerminalView;
void follow_output(TerminalView& view, const TerminalTab& tab);

}  // namespace kv
