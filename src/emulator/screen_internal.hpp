// Screen helpers shared by the emulator's own sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/screen.hpp"

namespace kv::detail {

// Prints a run of bytes 0x20..0x7E the quick way while nothing special applies
// (autowrap on, no insert mode, single-size rows without images, no character
// set mapping, no wide characters underneath); the result is the same as
// print_char for each byte. Returns how many bytes it took; the caller prints
// the next one through print_char and may call again.
std::size_t write_ascii_run(EmulatorScreen& screen, const std::uint8_t* bytes, std::size_t n);

}  // namespace kv::detail
