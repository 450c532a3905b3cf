// Key mappings of a session (one binding a line: chord, TAB, action, TAB,
// value), the text form of key chords and the fixed table of function-key
// shortcuts. The keys themselves are core/key.hpp's `Key`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/key_action.hpp"
#include "core/key.hpp"

namespace kv {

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
