// Small drawing helpers shared by the toolbar, the status bar, the button
// bar and the command window: text at a size in points and in a colour of
// the theme, and the thin separator between items.
#pragma once

#include <string_view>

#include <imgui.h>

#include "app/bars.hpp"
#include "gui/font_atlas.hpp"

namespace kv {

ImVec4 bar_colour(BarColour colour);
// The text (never a format) at the size, in the colour.
void bar_text(std::string_view text, float size_points, BarColour colour = BarColour::Normal,
              TextStyle style = TextStyle::Body);
// The width the text takes at the size.
float bar_text_width(std::string_view text, float size_points, TextStyle style = TextStyle::Body);
// A message at the right end of the current line, `gap` points at least
// right of what the line holds: cut with "…" to the room left (whole in a
// tooltip). True when it was cut.
bool bar_message_at_right(std::string_view text, float size_points, BarColour colour, float gap);
// A vertical line of the height (points), with `gap` points on each side.
void bar_separator(float height_points, float gap = 4);

}  // namespace kv
