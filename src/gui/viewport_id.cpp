/*
 * Hashes a tab id into its window's id, seeded with a text hashed without its terminator.
 */
#include "gui/viewport_id.hpp"

#include <imgui_internal.h>

namespace kv {

ImGuiID detached_tab_viewport_id(std::uint64_t tab_id) {
    static constexpr char kSeedText[] = "kelvaran-detached-tab";
    const ImGuiID seed = ImHashStr(kSeedText, sizeof kSeedText - 1);
    return ImHashData(&tab_id, sizeof tab_id, seed);
}

}  // namespace kv
