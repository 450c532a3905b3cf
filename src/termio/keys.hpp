// What special keys send to the host on the terminal types that do not use the
// terminal widget's ordinary key encoding: VT100, VT220, SCO console, WYSE 50/60.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/key.hpp"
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

// A key of the program's vocabulary as the terminal-type table knows it.
struct TerminalKey {
    SpecialKey key = SpecialKey::Up;
    int function_number = 0;  // 1 for F1 ... 35 for F35; 0 unless key is Function

    bool operator==(const TerminalKey&) const = default;
};

// The table's key for a key: the arrows, Home, End, PageUp, PageDown, Insert,
// Delete, Backspace, Enter (the keypad's Enter too), Tab and F1..F35; none for
// any other key, which the ordinary encoding handles.
std::optional<TerminalKey> special_key_of(Key key);

// The bytes a key sends for a terminal type (ASCII case ignored), or none when
// the type has no entry for the key and the ordinary encoding applies.
// function_number counts from 1 and is read only for SpecialKey::Function.
std::optional<Bytes> encode_key_for_terminal_type(std::string_view terminal_type, SpecialKey key,
                                                  int function_number = 0);

}  // namespace kv
