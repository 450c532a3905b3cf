// Values the pages keep between frames that the toolkit's own per-widget
// storage (numbers and flags) cannot hold: texts being typed, the rows of a
// table. Kept per toolkit context (one per window) and id while the program
// runs; never saved. GUI thread only.
#pragma once

#include <any>

#include <imgui.h>

namespace kv {

// The value kept under the id in the current context; empty when none.
std::any& widget_memory(ImGuiID id);
void forget_widget_memory(ImGuiID id);

// The value of type T under the id, or null when none (or another type) is kept.
template <class T>
T* widget_memory_of(ImGuiID id) {
    return std::any_cast<T>(&widget_memory(id));
}

}  // namespace kv
