// How many physical pixels one point of the GUI covers. The window host sets
// it from the screen's content scale before it builds the fonts; fonts, the
// theme's sizes and the icon painter read it.
#pragma once

namespace kv {

float ui_pixels_per_point();
// Values that are not finite or not above 0 count as 1.
void set_ui_pixels_per_point(float pixels_per_point);

}  // namespace kv
