// The built-in RDP client, loaded from its module on first use: the program
// starts without FreeRDP and its libraries, and only an RDP session pays for
// loading them.
#pragma once

#include <expected>
#include <string>

#include "remote_desktop/rdp_client.hpp"

namespace kv {

// The module's file name; it sits beside the program, or in lib/kelvaran
// next to the program's folder (/usr/bin and /usr/lib/kelvaran).
inline constexpr const char* kRdpModuleName = "kelvaran-rdp.so";

// Loads the module once (any thread; later calls return the same answer):
// the engine, or the sentence why RDP sessions cannot run.
std::expected<const RdpEngine*, std::string> rdp_engine();

}  // namespace kv
