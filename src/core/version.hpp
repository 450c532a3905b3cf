#pragma once

namespace kv {

inline constexpr const char* kProductName = "Kelvaran";
inline constexpr const char* kVersion = "1.11.7";

}  // namespace kv
