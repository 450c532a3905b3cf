// Mouse reports for the host: which events the screen's mouse mode asks for,
// and their bytes in the X10, UTF-8 and SGR encodings.
#pragma once

#include <cstdint>
#include <optional>

#include "core/text.hpp"
#include "emulator/screen.hpp"

namespace kv {

// The screen's mouse_encoding values.
enum class MouseEncoding : std::uint8_t { X10 = 0, Utf8 = 1, Sgr = 2 };

// A mouse report for the xterm button code (button number with the modifier and
// motion bits) at a 0-based cell, or none when the position is beyond what the
// encoding can carry (X10: column or row above 222; UTF-8: above 2014).
std::optional<Bytes> encode_mouse_report(MouseEncoding encoding, std::uint8_t button_code, std::uint16_t column,
                                         std::uint16_t row, bool released);

enum class MouseButton : std::uint8_t { Left, Middle, Right, None, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseAction : std::uint8_t { Press, Release, Motion };

struct MouseEvent {
    MouseAction action = MouseAction::Press;
    // The button pressed or released; for motion the button held, or None.
    MouseButton button = MouseButton::Left;
    std::uint16_t column = 0;  // cell, from 0
    std::uint16_t row = 0;
    bool shift = false;
    bool alt = false;
    bool ctrl = false;
};

// The report the host asked for with its mouse mode (X10 presses; presses and
// releases; motion with a button held; any motion), in the screen's mouse
// encoding; none when the mode does not report the event or the position does
// not fit the encoding. Wheel events are reported as presses only; X10 mode
// reports no modifiers.
std::optional<Bytes> mouse_report_for_screen(const EmulatorScreen& screen, const MouseEvent& event);

}  // namespace kv
