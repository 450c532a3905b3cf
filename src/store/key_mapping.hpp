// Key mappings of a session (one binding a line: chord, TAB, action, TAB,
// value), the text form of key chords, the twelve action names shared with
// button bars and scripts, and the fixed table of function-key shortcuts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/key_action.hpp"

namespace kv {

// The keys a chord can name, with the names the GUI shows for them.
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
};

inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::KeypadEquals) + 1;

// The key's name as shown: "0", "K", "F5", "Down", "PageUp", "Questionmark"...
std::string_view key_name(Key key);
// A key by its name, exactly as written; the alternative spellings of the W3C
// key codes ("ArrowDown", "KeyK", "Digit1", "Numpad0"...) are accepted too.
std::optional<Key> key_from_name(std::string_view name);

struct KeyMapping {
    std::string action;  // one of kKeyActionNames, lower case
    std::string value;   // the action's argument, exactly as written
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    Key key = Key::A;

    bool operator==(const KeyMapping&) const = default;
};

// One line of a session's key mappings, or 'Key mapping "{line}": {reason}'.
std::expected<KeyMapping, std::string> parse_key_mapping(std::string_view line);

// "Ctrl+", "Shift+", "Alt+" (those held, in that order), then the key's name.
std::string format_shortcut(Key key, bool ctrl, bool shift, bool alt);

struct FunctionKeyShortcut {
    bool ctrl;
    bool shift;
    std::uint8_t command;
    Key key;
    std::string_view label;
};

inline constexpr std::array<FunctionKeyShortcut, 14> kFunctionKeyShortcuts = {{
    {false, false, 0, Key::F1, "Help (keyboard shortcuts)"},
    {false, false, 1, Key::F2, "Session Options"},
    {false, false, 2, Key::F3, "Find next"},
    {false, true, 3, Key::F3, "Find previous"},
    {false, false, 4, Key::F4, "Quick Connect"},
    {false, false, 5, Key::F5, "Reconnect"},
    {false, false, 6, Key::F6, "Next split pane"},
    {false, false, 7, Key::F7, "SFTP Browser (SSH sessions)"},
    {false, false, 8, Key::F8, "Send file (Zmodem upload)"},
    {false, false, 9, Key::F9, "Start or stop session logging"},
    {false, false, 10, Key::F11, "Full screen"},
    {false, false, 11, Key::F12, "Run a script"},
    {false, true, 12, Key::F12, "Cancel the running script"},
    {true, false, 13, Key::F12, "Run the last script again"},
}};

struct KeyModifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool command = false;  // the Mac command key
};

// The command of the function-key row matching the key press, or none. With
// only_full_screen only F11 can match; a chord bound by one of the session's
// key mappings never does.
std::optional<std::uint8_t> function_key_shortcut(Key key, KeyModifiers held, bool only_full_screen,
                                                  bool chord_bound);

}  // namespace kv
