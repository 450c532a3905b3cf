// How the remote-desktop tab turns the user's keys, pointer, wheel and typed
// text into input events for the remote computer. Keys go out as PC set-1
// scancodes of a US keyboard; the remote computer applies its own layout.
// Nothing here draws: the view feeds these functions with the frame's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/key.hpp"
#include "remote_desktop/remote_types.hpp"

namespace kv {

struct ScanCode {
    std::uint8_t code = 0;
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};

// The set-1 make code of a key, or none (modifiers, keypad, media keys...).
std::optional<ScanCode> key_to_scancode(Key key);

// A key pressed under a remapping, released with the code it went down with.
struct RemappedKey {
    Key key = Key::Unknown;
    ScanCode code;
};

// The keyboard as the remote side has been told it is.
struct RemoteKeyState {
    std::vector<RemappedKey> remapped;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    // A key press of this frame produced a KeyDown, so its text is not sent again.
    bool key_sent = false;
};

struct KeyModifierState {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// Brings the remote Shift, Ctrl and Alt (left keys) up to the state.
void sync_modifiers(RemoteKeyState& state, KeyModifierState mods, std::vector<RemoteInput>& out);

// A clipboard chord as keys: C, X or V with Ctrl (Shift+Insert and
// Shift+Delete for paste and cut while Shift alone is held).
void send_shortcut_key(RemoteKeyState& state, Key key, std::vector<RemoteInput>& out);

// A key pressed (repeats included) or released, with the modifiers of the event.
void translate_key(RemoteKeyState& state, Key key, bool pressed, KeyModifierState mods, std::vector<RemoteInput>& out);
// Text the toolkit typed: sent as characters unless a key of this frame already went.
void translate_text(RemoteKeyState& state, std::u32string_view text, std::vector<RemoteInput>& out);

// Text to type as keystrokes: CR LF and lone CR or LF become Enter, Tab and
// printable characters go as characters, other control characters are dropped.
std::vector<RemoteInput> type_text_inputs(std::string_view text);

// The press and release of Ctrl+Alt+Del, and of the Windows key.
std::vector<RemoteInput> ctrl_alt_del_inputs();
std::vector<RemoteInput> windows_key_inputs();

// A point of the picture (x0..x1, y0..y1 on screen) as a desktop pixel of a
// desktop of size w x h; points outside are clamped to the edge.
std::pair<std::uint16_t, std::uint16_t> map_to_desktop(float px, float py, float x0, float y0, float x1, float y1,
                                                       std::uint16_t w, std::uint16_t h);

// Wheel movement collected until it makes whole notches.
struct WheelAccumulator {
    float horizontal = 0;
    float vertical = 0;
};
enum class WheelUnit : std::uint8_t { Points, Lines, Pages };
void add_wheel(WheelAccumulator& wheel, float dx, float dy, WheelUnit unit);
// Whole notches out of the accumulator as Wheel events (horizontal reversed).
void take_wheel_steps(WheelAccumulator& wheel, std::vector<RemoteInput>& out);

}  // namespace kv
