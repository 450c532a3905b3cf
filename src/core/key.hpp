// The program's one vocabulary of keys. Everything that names a key uses `Key`:
// the GUI host (which maps the toolkit's key numbers onto it, see
// gui/input.hpp `key_from_glfw`), key mappings and shortcuts (config), and the
// terminal widget, which turns a `Key` into what a terminal type sends
// (termio/keys.hpp `special_key_of`).
//
// A `Key` is a logical key as the keyboard's US layout names it, not a
// character: Shift+1 is `Num1` with Shift held, and the text it types comes
// separately as a code point. `Unknown` stands for a key the toolkit reports
// that this list does not name; it has no name and never comes out of a
// parser. The enumerators from `ArrowDown` to `KeypadEquals` are numbered from
// 0 without gaps (kKeyCount of them), so a key can index a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

enum class Key : std::uint8_t {
    ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
    Escape, Tab, Backspace, Enter, Space,
    Insert, Delete, Home, End, PageUp, PageDown,
    Copy, Cut, Paste,
    Colon, Comma, Backslash, Slash, Pipe, Questionmark, Exclamationmark,
    OpenBracket, CloseBracket, OpenCurlyBracket, CloseCurlyBracket,
    Backtick, Minus, Period, Plus, Equals, Semicolon, Quote,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18,
    F19, F20, F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
    // Further keys a keyboard can deliver.
    LeftShift, RightShift, LeftCtrl, RightCtrl, LeftAlt, RightAlt, LeftSuper, RightSuper,
    Menu, CapsLock, ScrollLock, NumLock, PrintScreen, Pause,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadDivide, KeypadMultiply, KeypadSubtract, KeypadAdd, KeypadEnter, KeypadEquals,
    Unknown,
};

// How many keys have a name (every key before Unknown).
inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::Unknown);

// The key's name as shown and saved: "0", "K", "F5", "Down", "PageUp",
// "Questionmark"...; empty for Unknown.
std::string_view key_name(Key key);

// A key by its name, exactly as written; the alternative spellings of the W3C
// key codes ("ArrowDown", "KeyK", "Digit1", "Numpad0"...) are accepted too.
std::optional<Key> key_from_name(std::string_view name);

// True for the eight Shift, Ctrl, Alt and Super keys.
constexpr bool is_modifier_key(Key key) { return key >= Key::LeftShift && key <= Key::RightSuper; }

// The number of a function key (F1 gives 1 ... F35 gives 35), or 0 for any other key.
constexpr int function_key_number(Key key) {
    return key >= Key::F1 && key <= Key::F35 ? static_cast<int>(key) - static_cast<int>(Key::F1) + 1 : 0;
}

}  // namespace kv
