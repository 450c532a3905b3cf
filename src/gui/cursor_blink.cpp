/*
 * Records which vertices draw a blinking cursor, so that its phase can be switched by rewriting
 * their colours. A window sets the collecting vector, views add cursors to it while drawing, and
 * apply_blink_phase later works on those records through their list pointer.
 */
#include "gui/cursor_blink.hpp"

#include <algorithm>

namespace kv {

namespace {

// The vector belongs to the caller; null means no cursors are being collected on this thread.
thread_local std::vector<BlinkingCursor>* g_collected = nullptr;

}  // namespace

void apply_blink_phase(BlinkingCursor& cursor) {
    // A list that now holds fewer vertices than were noted is left alone.
    if (!cursor.list || cursor.end_vertex > cursor.list->VtxBuffer.Size) return;
    ImDrawVert* vertices = cursor.list->VtxBuffer.Data;
    for (int i = cursor.first_vertex; i < cursor.end_vertex; ++i) {
        const ImU32 shown = cursor.colours[static_cast<std::size_t>(i - cursor.first_vertex)];
        // Hiding clears the alpha alone; the saved colour brings it back.
        vertices[i].col = cursor.visible ? shown : (shown & ~IM_COL32_A_MASK);
    }
}

bool blinking_cursors_collected() { return g_collected != nullptr; }

void note_blinking_cursor(ImDrawList* list, int first_vertex, bool visible, std::chrono::steady_clock::duration until_change,
                          std::chrono::steady_clock::duration period) {
    // Without a collector the vertices keep their shown colours.
    if (!g_collected || !list || first_vertex < 0 || first_vertex >= list->VtxBuffer.Size) return;
    BlinkingCursor cursor;
    cursor.list = list;
    cursor.first_vertex = first_vertex;
    cursor.end_vertex = list->VtxBuffer.Size;
    cursor.colours.reserve(static_cast<std::size_t>(cursor.end_vertex - first_vertex));
    cursor.min = cursor.max = list->VtxBuffer.Data[first_vertex].pos;
    for (int i = first_vertex; i < cursor.end_vertex; ++i) {
        const ImDrawVert& v = list->VtxBuffer.Data[i];
        cursor.colours.push_back(v.col);
        cursor.min = ImVec2(std::min(cursor.min.x, v.pos.x), std::min(cursor.min.y, v.pos.y));
        cursor.max = ImVec2(std::max(cursor.max.x, v.pos.x), std::max(cursor.max.y, v.pos.y));
    }
    cursor.visible = visible;
    cursor.next_change = std::chrono::steady_clock::now() + until_change;
    cursor.period = period;
    // Only after the colours are saved, since this may clear the alpha in the list.
    apply_blink_phase(cursor);
    g_collected->push_back(std::move(cursor));
}

void collect_blinking_cursors(std::vector<BlinkingCursor>* into) { g_collected = into; }

}  // namespace kv
