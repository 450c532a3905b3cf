// The records of tabs shown in windows of their own, and the tab strip's
// drag track, as the application object keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// One tab window. Sizes and positions in points unless said otherwise.
struct DetachedWindow {
    std::uint64_t tab_id = 0;
    float width = 820, height = 540;  // inner size it opens with
    bool position_given = false;
    float x = 0, y = 0;  // outer position to open at
    bool position_pending = false;
    float target_x = 0, target_y = 0;  // wanted outer position, physical pixels
    bool handle_dragging = false;
    float drag_x = 0, drag_y = 0;  // last pointer position in the window while the handle is dragged
    std::uint8_t position_attempts = 0;
    bool focus_on_open = true;
    bool dock_requested = false;
    bool placed = false;  // its opening place was chosen on the screens
};

// A rectangle in points: min x, min y, max x, max y.
struct PointRect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const PointRect&) const = default;
};

// Where a tab drag on the strip began and where the pointer is now, points.
struct TearOffDrag {
    float origin_x = 0, origin_y = 0, current_x = 0, current_y = 0;
    bool operator==(const TearOffDrag&) const = default;
};

// One tab's horizontal extent on the strip, points.
struct TabSpan {
    std::size_t index = 0;
    float left = 0, right = 0;
    bool operator==(const TabSpan&) const = default;
};

// A tab on the strip as last drawn: its id and horizontal extent, points.
struct StripTab {
    std::uint64_t tab_id = 0;
    float left = 0, right = 0;
};

// Where on the main window's strip a tab window's handle was dropped: the
// tab goes back to that place.
struct DockDrop {
    std::uint64_t tab_id = 0;
    float x = 0;  // points, in the main window
};

}  // namespace kv
