// The colour swatch of the option pages: a button filled with the colour
// that opens a picker window (a colour field with sliders and a "Hex:" text
// row). The Highlighting and Appearance pages use it.
#pragma once

#include <string>

#include <imgui.h>

#include "config/session_profile.hpp"

namespace kv {

// Draws the swatch for `colour` under the caller's id; while its picker is
// open (a click on the swatch opens and closes it) the picker window titled
// `title` edits the colour. True when the colour changed in this frame.
bool colour_button(ImGuiID id, const char* title, Rgb& colour);

// "#rrggbb" in lower-case hexadecimal.
std::string colour_hex(Rgb colour);

}  // namespace kv
