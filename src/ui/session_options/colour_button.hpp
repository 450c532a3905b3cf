// Colours on the option pages: a swatch that opens a colour picker window,
// and a text of the colour beside it that can be typed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "config/session_profile.hpp"

namespace kv {

// "#1e90ff" (lower case) or "#1E90FF" (upper case).
std::string colour_hex(Rgb colour, bool upper_case = false);

// A button filled with the colour, at least 38 by 20 points; a click opens
// (or closes) a picker window titled `title`, kept under `id`, which edits
// the colour in place. True when the colour changed in this frame.
bool colour_button(ImGuiID id, const char* title, Rgb& colour);

// A one-line field showing the colour as "#RRGGBB" (or lower case), `width`
// points wide. While it has the keyboard, what is typed stays as typed; a
// text parse_colour takes sets the colour at once, any other keeps the
// colour. Answers the typed text when it does not parse (none otherwise).
std::optional<std::string> colour_text_field(const char* id, Rgb& colour, float width, bool upper_case);

}  // namespace kv
