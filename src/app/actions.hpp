// Named actions and keyboard shortcuts. `run_action` runs an action by its
// name (button bars, a session's key mappings, the script operation
// "action"); `dispatch_shortcuts` takes the fixed shortcuts of a window out of
// a frame's input before the panels and the terminal see it. The keys are
// fixed; a session's own key mappings reach run_action through the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "config/key_mapping.hpp"
#include "core/key.hpp"

namespace kv {

struct NamedAction {
    std::string_view name;
    std::string_view label;  // shown where the user chooses an action
};

inline constexpr std::array<NamedAction, 12> kNamedActions = {{
    {"send", "Send text (escapes: \\r \\n \\t \\e \\xHH)"},
    {"sendline", "Send text followed by Enter"},
    {"disconnect", "Disconnect"},
    {"reconnect", "Reconnect"},
    {"copy", "Copy selection"},
    {"paste", "Paste clipboard"},
    {"clear", "Clear screen and scrollback"},
    {"log", "Start or stop logging"},
    {"break", "Send serial break"},
    {"find", "Find in terminal"},
    {"next-tab", "Next tab"},
    {"previous-tab", "Previous tab"},
}};

// The label of an action name; empty for a name that is no action.
std::string_view named_action_label(std::string_view name);

// Runs the action (names compared exactly); any other name does nothing.
void run_action(AppState& app, std::string_view name, std::string_view value);

// The Ctrl+Shift shortcuts, in the order they are tested.
struct BoundShortcut {
    std::string_view id;
    Key key;
};
inline constexpr std::array<BoundShortcut, 12> kBoundShortcuts = {{
    {"quick", Key::Q},
    {"local", Key::T},
    {"new", Key::N},
    {"find", Key::F},
    {"save", Key::S},
    {"palette", Key::P},
    {"close", Key::W},
    {"disconnect", Key::D},
    {"reconnect", Key::R},
    {"previous-tab", Key::Tab},
    {"split-lr", Key::E},
    {"split-tb", Key::O},
}};
// Ctrl+Tab without Shift, tested only when none of the above matched.
inline constexpr std::string_view kNextTabShortcut = "next-tab";

// Runs the command of a bound shortcut id.
void run_bound_shortcut(AppState& app, std::string_view id);
// Runs the command of a function-key row (0..13).
void run_function_key_command(AppState& app, std::uint8_t command);

// One key press of the frame, in the order they came. A copy or paste chord
// comes as its letter (C or V) with the modifiers that were held.
struct ShortcutPress {
    Key key = Key::Unknown;
    KeyModifiers mods;
    bool taken = false;  // the dispatcher consumed it
};

// A window's input of one frame as the dispatcher reads it.
struct ShortcutInput {
    std::vector<ShortcutPress> presses;
    std::vector<std::string> dropped_paths;
    std::optional<std::pair<float, float>> pointer;  // where files were dropped, when known
    bool key_capture_active = false;  // a key-capture field records a key
    bool no_widget_focused = true;    // no text field is being edited
};

// Consumes a Ctrl+Shift+C and a Ctrl+Shift+V press; (copy, paste).
std::pair<bool, bool> copy_paste_keys(ShortcutInput& input);
// Consumes a press of F11 without modifiers.
bool f11_pressed(ShortcutInput& input);
// Consumes the first press of a bound shortcut; its id.
std::optional<std::string_view> read_shortcut_bindings(ShortcutInput& input);
// Consumes the first press whose function-key command is allowed (every one
// when not blocked, only full screen when blocked); its command number.
std::optional<std::uint8_t> take_function_key(ShortcutInput& input, bool fn_keys_remote,
                                              const std::vector<KeyMapping>& mappings, bool blocked);
// Dropped paths as one text to paste: plain paths as they are, others quoted
// for a POSIX shell (in single quotes, a single quote inside written as
// '\''), each followed by a space.
std::string dropped_paths_text(const std::vector<std::string>& paths);

// Once a frame, before the panels: dropped files, then the shortcuts.
void dispatch_shortcuts(AppState& app, ShortcutInput& input);

}  // namespace kv
