// Small drawing pieces the file browser and Copy Key windows share: text in
// the theme's colours and sizes, buttons that may be greyed, and the Enter
// test of single-line fields.
#pragma once

#include <string_view>

#include <imgui.h>

#include "gui/palette.hpp"

namespace kv {

// Whether the single-line field drawn last was submitted: it lost the
// keyboard in this frame with Enter pressed (enter_pressed of the dialogs).
bool field_submitted();

// Untrusted or plain text, never a format string.
void text_in_colour(std::string_view text, Rgba colour);
void wrapped_text_in_colour(std::string_view text, Rgba colour);
// Text at a size in points, in the given style's font and colour.
void text_at_points(std::string_view text, float size_points, Rgba colour, bool monospace = false);
// A heading in the strong font.
void heading_text(std::string_view text, Rgba colour);
void monospace_text(std::string_view text);

// A button that is greyed (and does nothing) while not enabled; true when clicked.
bool button_if(const char* label, bool enabled);
// The hover text of the item drawn last.
void hover_text(const char* text);

}  // namespace kv
