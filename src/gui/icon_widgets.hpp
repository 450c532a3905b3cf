// Painting icons and the icon widgets: fixed-size icons beside labels and
// headings, and the toolbar's icon button with its per-theme look. Sizes are
// in points.
#pragma once

#include <string_view>

#include <imgui.h>

#include "gui/icons.hpp"

namespace kv {

// Paints the icon into a rectangle (the toolkit's units) with the picture for
// the current theme and pixel density; disabled icons are drawn at one third
// of their opacity. A picture that fails to load paints nothing.
void paint_icon(ImDrawList* draw_list, Icon icon, ImVec2 min, ImVec2 max, bool disabled);
// The same into the current window.
void paint_icon(Icon icon, ImVec2 min, ImVec2 max, bool disabled);

// Reserves 26 x 26 points (not clickable) and paints the icon there.
void icon_image(Icon icon);
// Reserves 16 x 16 points (not clickable) and paints the icon there.
void icon_button_small(Icon icon, bool disabled);
// Reserves size x size points (not clickable) and paints the icon there.
void icon_button_row(Icon icon, float size, bool disabled);

struct IconButtonResponse {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
    bool focused = false;
    bool has_space = false;  // false when the size was unusable
    std::string_view label;  // the button's description (not painted)
    bool enabled = true;
    bool selected = false;
};

struct IconButtonDescription {
    std::string_view label;  // also the button's id within the window's id stack
    float width = kToolbarButtonWidth;
    float height = kToolbarButtonHeight;
    ToolbarLook look;
    bool selected = false;
};

// The icon button: reserves its size, senses clicks and keyboard focus and
// paints its state's look, the 16-point icon centred, and a focus ring while
// it has the keyboard focus. A size that is not finite, not positive or above
// 4096 points takes no space and senses nothing.
IconButtonResponse menu_icon_button(const IconButtonDescription& description, Icon icon, bool enabled);

// A toolbar button in the current theme's look, in an area that is disabled
// when enabled is false; it shows as selected only when enabled.
IconButtonResponse toolbar_button(Icon icon, std::string_view label, bool enabled, bool selected = false);

}  // namespace kv
