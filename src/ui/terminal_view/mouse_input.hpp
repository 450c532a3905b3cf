// The pointer on the terminal: which cell lies under a position, the mouse
// reports a host receives when it tracks the mouse, and the wheel. No
// toolkit here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ui/terminal_view/view_events.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

// Where the grid lies on the window, in points.
struct GridGeometry {
    float left = 0, top = 0;
    float width = 0, height = 0;  // the widget's rectangle
    float cell_width = 1, cell_height = 1;
    std::uint16_t columns = 1, rows = 1;

    bool contains(float x, float y) const { return x >= left && y >= top && x < left + width && y < top + height; }
};

// The cell of a position (column, row), kept inside the grid.
std::pair<std::uint16_t, std::uint16_t> cell_at_point(const GridGeometry& geometry, float x, float y);

struct MouseScanContext {
    std::uint8_t mode = 0;      // the screen's mouse mode (1 X10 ... 4 any-event)
    std::uint8_t encoding = 0;  // 0 default, 1 UTF-8, 2 SGR
    bool hovered = false;       // the pointer is over the widget (not covered by another window)
    // Modifiers held now (for motion reports).
    ViewModifiers held;
};

// Walks the frame's pointer-button and pointer-move events while the host
// tracks the mouse, appending SendBytes actions.
void scan_mouse_events(std::span<const ViewEvent> events, const GridGeometry& geometry, TerminalView& view,
                       const MouseScanContext& context, TerminalActions& actions);

// One wheel step in points.
inline constexpr float kWheelStepPoints = 50;

// The frame's vertical wheel movement in points (positive: up); the
// horizontal movement when there is no vertical one and Shift is held.
float wheel_delta(std::span<const ViewEvent> events);

// Whole lines of a wheel movement, carrying the fraction in the view.
int wheel_lines(TerminalView& view, float delta_points, float cell_height);

// The wheel reports for n lines (positive: up) at a cell.
void wheel_reports(int lines, std::pair<std::uint16_t, std::uint16_t> cell, const MouseScanContext& context,
                   TerminalActions& actions);

}  // namespace kv
