// The action names shared by key mappings, button bars and scripts.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace kv {

inline constexpr std::array<std::string_view, 12> kKeyActionNames = {
    "send", "sendline", "disconnect", "reconnect", "copy",     "paste",
    "clear", "log",     "break",      "find",      "next-tab", "previous-tab"};

// Exact, case-sensitive match of an action name.
constexpr bool is_key_action_name(std::string_view name) {
    return std::find(kKeyActionNames.begin(), kKeyActionNames.end(), name) != kKeyActionNames.end();
}

}  // namespace kv
