// The program's name and version, and the user agent its downloads send.
#pragma once

#include <string>

namespace kv {

inline constexpr const char* kProductName = "Kelvaran";
inline constexpr const char* kVersion = "1.11.7";

// "Kelvaran-Terminal/1.11.7 (linux)": what the update check and the BBS list
// downloads name themselves as.
inline std::string user_agent() { return std::string("Kelvaran-Terminal/") + kVersion + " (linux)"; }

}  // namespace kv
