// The toolkit id that names a tab's own system window.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace kv {

// Derived with the toolkit's id hashing from the text "kelvaran-detached-tab"
// and the tab id: one tab id always names the same window.
ImGuiID detached_tab_viewport_id(std::uint64_t tab_id);

}  // namespace kv
