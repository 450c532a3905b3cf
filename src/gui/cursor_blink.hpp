// A blinking terminal cursor that its window can blink by itself. The view
// that draws the cursor notes which vertices of its draw list draw it; when
// the cursor's phase is the only thing that changes, the window shows the
// other phase by setting those vertices' alpha and redrawing only the
// cursor's cell over the last frame, without drawing a new frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <imgui.h>

namespace kv {

struct BlinkingCursor {
    ImDrawList* list = nullptr;
    int first_vertex = 0;  // [first_vertex, end_vertex) of the list's vertices
    int end_vertex = 0;
    ImVec2 min, max;  // what the vertices cover, in the list's coordinates
    std::vector<ImU32> colours;  // the vertices' colours in the shown phase
    bool visible = true;
    std::chrono::steady_clock::time_point next_change;
    std::chrono::steady_clock::duration period{};
};

// Whether the window drawing this frame blinks cursors by itself. When it
// does not (no such window, as in tests), a view draws each phase in a frame
// of its own and asks for a frame at the next change.
bool blinking_cursors_collected();
// Called while a frame is drawn, after the cursor's vertices were added in
// their shown colours: hides them when `visible` is false and keeps them for
// the window.
void note_blinking_cursor(ImDrawList* list, int first_vertex, bool visible, std::chrono::steady_clock::duration until_change,
                          std::chrono::steady_clock::duration period);

// Sets the cursor's vertices to the colours of its phase.
void apply_blink_phase(BlinkingCursor& cursor);

// For the window drawing a frame: where the frame's cursors are noted (none
// outside a frame).
void collect_blinking_cursors(std::vector<BlinkingCursor>* into);

}  // namespace kv
