// Where a window is and what state the window system reports for it.
#pragma once

#include <optional>

#include <imgui.h>

namespace kv {

// Rectangles are left, top, right, bottom in points.
struct WindowGeometry {
    std::optional<ImVec4> outer;
    std::optional<ImVec4> inner;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    float pixels_per_point = 1;
};

}  // namespace kv
