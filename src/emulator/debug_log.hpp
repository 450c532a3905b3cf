// Reports of sequences the emulator does not handle. Nothing is formatted or
// written unless a sink is installed; the program installs none.
#pragma once

#include <string_view>

namespace kv {

using EmulatorLogSink = void (*)(std::string_view message);

// Installs the sink (null removes it). Meant for start-up and for tests.
void set_emulator_log_sink(EmulatorLogSink sink);
bool emulator_log_enabled();
void emulator_log(std::string_view message);

}  // namespace kv
