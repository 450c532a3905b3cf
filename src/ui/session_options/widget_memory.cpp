#include "ui/session_options/widget_memory.hpp"

#include <map>
#include <utility>

namespace kv {

namespace {

using Slot = std::pair<const ImGuiContext*, ImGuiID>;

std::map<Slot, std::any>& slots() {
    static std::map<Slot, std::any> memory;
    return memory;
}

}  // namespace

std::any& widget_memory(ImGuiID id) { return slots()[{ImGui::GetCurrentContext(), id}]; }

void forget_widget_memory(ImGuiID id) { slots().erase({ImGui::GetCurrentContext(), id}); }

}  // namespace kv
