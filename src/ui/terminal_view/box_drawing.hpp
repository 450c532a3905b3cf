// Box drawing (U+2500–U+257F) and block elements (U+2580–U+259F) as
// shapes of whole pixels that span the cell, instead of font glyphs: a
// line reaches the cell's edge at the same place in every cell of its
// weight, so frames join across cells and rows at every size.
#pragma once

#include <array>
#include <cstdint>

namespace kv {

constexpr bool is_box_drawing(char32_t c) { return c >= 0x2500 && c <= 0x259F; }

// A filled rectangle in pixels from the cell's top-left corner, x1 and y1
// excluded; alpha scales the colour's opacity (the shades).
struct BoxRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint8_t alpha = 255;
    friend bool operator==(const BoxRect&, const BoxRect&) = default;
};

// A stroke of the light thickness: a straight line (the diagonals) or a
// quarter circle (the rounded corners), in pixels, angles in radians with y
// pointing down.
struct BoxStroke {
    bool arc = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // a line's ends
    float cx = 0, cy = 0, radius = 0, from = 0, to = 0;  // an arc
};

struct BoxShape {
    std::array<BoxRect, 12> rects;
    int rect_count = 0;
    std::array<BoxStroke, 2> strokes;
    int stroke_count = 0;

    void add(BoxRect r) {
        if (rect_count < static_cast<int>(rects.size()) && r.x1 > r.x0 && r.y1 > r.y0) rects[rect_count++] = r;
    }
    void add(BoxStroke s) {
        if (stroke_count < static_cast<int>(strokes.size())) strokes[stroke_count++] = s;
    }
};

// The thickness of a light line in pixels for a text size in pixels; a
// heavy line is twice that plus one, a double line two light lines with a
// light line's gap between them.
int box_light_thickness(float text_pixels);

// The shape of a character of the two blocks for a cell of width by height
// pixels; empty for any other character.
BoxShape box_shape(char32_t c, int width, int height, int light);

}  // namespace kv
