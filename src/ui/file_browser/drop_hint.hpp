// The faint note at the right end of a file browser's status row saying that
// files dropped on the window are uploaded.
#pragma once

namespace kv {

inline constexpr const char* kDropHint = "Drop files here to upload";

// Draws the note in the current row, right-aligned, at 12 points in the
// theme's weak text colour.
void draw_drop_hint();
// How wide the note is drawn.
float drop_hint_width();

}  // namespace kv
