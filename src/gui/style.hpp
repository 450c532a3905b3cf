// Installing a theme into the toolkit: the style's colours, corner radii,
// strokes and spacing built from the theme's visuals.
#pragma once

#include <imgui.h>

#include "gui/palette.hpp"

namespace kv {

ImU32 to_imgui_colour(Rgba colour);
ImVec4 to_imgui_vec4(Rgba colour);

// Makes the theme current and installs the style built from its palette in
// the given context. Style settings the theme does not own carry over; the
// result does not depend on the theme installed before.
void apply_theme(ImGuiContext* context, ThemeChoice theme);

}  // namespace kv
