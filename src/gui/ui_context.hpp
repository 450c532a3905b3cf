// What every window's toolkit context shares, with or without a display: how
// a context is set up, how the window's input events reach it, and whether it
// needs another frame to settle.
#pragma once

#include <optional>
#include <span>

#include <imgui.h>

#include "gui/input.hpp"

namespace kv {

// A context that draws with the shared font atlas, keeps no ini file, knows
// the program's key numbers, accepts large draw lists (the renderer handles
// vertex offsets) and wears the current theme.
ImGuiContext* create_ui_context(ImFontAtlas* shared_atlas);
void destroy_ui_context(ImGuiContext* context);

// Hands a frame's events, in order, to the current context's input state.
void feed_events(ImGuiIO& io, std::span<const InputEvent> events);

// Whether the current context has a window that is still measuring itself or
// hidden for a frame, so another frame must follow to show it right.
bool ui_needs_another_frame();

// While a text field of the current context is being edited: the seconds
// until its cursor next blinks on or off; otherwise none.
std::optional<float> ui_seconds_until_cursor_blink();

}  // namespace kv
