/*
 * Appends notes to the list registered on the same thread; without a list, or for an empty area,
 * they are dropped.
 */
#include "gui/scrolled_area.hpp"

namespace kv {

namespace {

thread_local std::vector<NotedScroll>* g_collected = nullptr;

}  // namespace

void note_scrolled_area(ImVec2 min, ImVec2 max, float dy) {
    if (g_collected && max.x > min.x && max.y > min.y) g_collected->push_back({min, max, dy});
}

void collect_scrolled_areas(std::vector<NotedScroll>* into) { g_collected = into; }

}  // namespace kv
