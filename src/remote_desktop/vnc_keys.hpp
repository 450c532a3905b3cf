// Keys of the remote-desktop tab as X keysyms for a VNC server: set-1
// scancodes by a US keyboard's legends, typed characters by their code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "remote_desktop/remote_types.hpp"

namespace kv {

inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr std::uint32_t kKeysymShiftR = 0xFFE2;

std::optional<std::uint32_t> scancode_to_keysym(bool extended, std::uint8_t scancode, bool shifted);

// The keysym of a key or character input, given the keysyms held now
// (KeyDown is shifted while a Shift keysym is held; KeyUp releases the
// shifted keysym when that is the one held). None for other inputs.
std::optional<std::uint32_t> input_to_keysym(const RemoteInput& input, const std::vector<std::uint32_t>& held);

// The keysym of a typed character.
std::uint32_t char_to_keysym(std::uint32_t code_point);

}  // namespace kv
