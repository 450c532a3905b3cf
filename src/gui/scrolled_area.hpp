// A view's note that the content of an area of its window moved since the
// last frame (a terminal's rows after its screen scrolled). The window then
// moves the pixels it kept of the area and draws only what is new there; the
// note decides no pixel, so a wrong one costs time, never a wrong picture.
#pragma once

#include <vector>

#include <imgui.h>

namespace kv {

struct NotedScroll {
    ImVec2 min, max;  // the area, in the window's coordinates
    float dy = 0;     // how far its content moved up (down when negative)
};

// Called while a frame is drawn, also when the content did not move (dy 0):
// an area noted in one frame and not in the next is drawn again whole.
void note_scrolled_area(ImVec2 min, ImVec2 max, float dy);

// For the window drawing a frame: where the frame's notes go (none outside
// a frame, and then notes are dropped).
void collect_scrolled_areas(std::vector<NotedScroll>* into);

}  // namespace kv
