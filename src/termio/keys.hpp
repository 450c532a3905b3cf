// What special keys send to the host on the terminal types that do not use the
// terminal widget's ordinary key encoding: VT100, VT220, SCO console, WYSE 50/60.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text.hpp"

namespace kv {

enum class SpecialKey : std::uint8_t {
    Up = 0,
    Down = 1,
    Left = 2,
    Right = 3,
    Home = 4,
    End = 5,
    PageUp = 6,
    PageDown = 7,
    Insert = 8,
    Delete = 9,
    Backspace = 10,
    Enter = 11,
    Tab = 12,
    Function = 13,
};

// The bytes a key sends for a terminal type (ASCII case ignored), or none when
// the type has no entry for the key and the ordinary encoding applies.
// function_number counts from 1 and is read only for SpecialKey::Function.
std::optional<Bytes> encode_key_for_terminal_type(std::string_view terminal_type, SpecialKey key,
                                                  int function_number = 0);

}  // namespace kv
