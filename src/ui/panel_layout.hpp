// The main window is laid out from panels: each takes its side of what the
// panels before it left, and the central area gets the rest.
#pragma once

#include <imgui.h>

#include "gui/palette.hpp"

namespace kv {

enum class PanelSide { Top, Bottom, Left, Rest };

struct PanelLook {
    const char* id = "";
    PanelSide side = PanelSide::Top;
    float size = 0;  // points: height for top and bottom panels, width for left ones
    float margin_x = 0, margin_y = 0;  // points, each side
    Rgba fill;
    bool outline = false;  // 1 point in the theme's border colour
    bool filled = true;    // false: the window's picture already has the fill colour there
};

// Limits of a panel the user may resize, in points.
struct PanelResize {
    float* size = nullptr;
    float min = 0;
    float max = 1e9F;
};

class PanelLayout {
public:
    // The whole window, in the toolkit's units.
    PanelLayout(ImVec2 min, ImVec2 max) : min_(min), max_(max) {}
    // Opens the panel's window; always pair with end().
    bool begin(const PanelLook& look, PanelResize resize = {});
    void end();
    // What is left for the central area.
    ImVec2 rest_min() const { return min_; }
    ImVec2 rest_max() const { return max_; }

private:
    ImVec2 min_, max_;
    PanelSide side_ = PanelSide::Top;
    PanelResize resize_;
};

float points(float value);

}  // namespace kv
