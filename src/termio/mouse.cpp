/*
 * Turns a mouse event into the byte sequence the host expects, or into nothing.
 * mouse_report_for_screen first filters the event by the screen's mouse mode, then builds the
 * button code from button, motion and modifier bits, and passes it with the cell to
 * encode_mouse_report, which does the byte layout for the chosen encoding. No state is kept here;
 * mode and encoding are read from the screen for each event.
 */
#include "termio/mouse.hpp"

#include <string>

#include "core/unicode.hpp"

namespace kv {

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The xterm code of a button, without modifier and motion bits.
std::uint8_t button_code(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return 0;
        case MouseButton::Middle: return 1;
        case MouseButton::Right: return 2;
        case MouseButton::None: return 3;
        case MouseButton::WheelUp: return 64;
        case MouseButton::WheelDown: return 65;
        case MouseButton::WheelLeft: return 66;
        case MouseButton::WheelRight: return 67;
    }
    return 3;
}

bool is_wheel(MouseButton button) { return button_code(button) >= 64; }

}  // namespace

std::optional<Bytes> encode_mouse_report(MouseEncoding encoding, std::uint8_t button_code, std::uint16_t column,
                                         std::uint16_t row, bool released) {
    // SGR writes 1-based decimal numbers, so no position is too large, and the final letter marks
    // a release, so the button number survives it.
    if (encoding == MouseEncoding::Sgr) {
        std::string s = "\x1b[<" + std::to_string(button_code) + ";" + std::to_string(column + 1) + ";" +
                        std::to_string(row + 1) + (released ? "m" : "M");
        return bytes_of(s);
    }
    // Cells are sent with 33 added: 222 gives 255, the last single byte, and 2014 gives 2047, the
    // last two-byte UTF-8 character.
    const int limit = encoding == MouseEncoding::Utf8 ? 2014 : 222;
    if (column > limit || row > limit) return std::nullopt;
    // These encodings have no release letter, so the button bits become 3 while the modifiers
    // stay: Shift with the left button, 4, is released as 7.
    int button = released ? ((button_code & 0x9C) | 3) : button_code;
    std::string s = "\x1b[M";
    s.push_back(static_cast<char>((32 + button) & 0xFF));
    for (int v : {column + 33, row + 33}) {
        if (encoding == MouseEncoding::Utf8) append_utf8(s, static_cast<char32_t>(v));
        else s.push_back(static_cast<char>(v));
    }
    return bytes_of(s);
}

std::optional<Bytes> mouse_report_for_screen(const EmulatorScreen& screen, const MouseEvent& event) {
    const std::uint8_t mode = screen.mouse_mode;
    if (mode == kMouseOff) return std::nullopt;
    const bool wheel = is_wheel(event.button);
    switch (event.action) {
        case MouseAction::Press:
            if (event.button == MouseButton::None) return std::nullopt;
            break;
        case MouseAction::Release:
            if (mode == kMouseX10 || wheel || event.button == MouseButton::None) return std::nullopt;
            break;
        case MouseAction::Motion:
            if (mode == kMouseAnyMotion) break;
            if (mode == kMouseButtonMotion && event.button != MouseButton::None && !wheel) break;
            return std::nullopt;
    }
    std::uint8_t code = button_code(event.button);
    // Motion adds 32, so moving with no button held gives 3 + 32 = 35.
    if (event.action == MouseAction::Motion) code = static_cast<std::uint8_t>(code + 32);
    if (mode != kMouseX10) {
        if (event.shift) code |= 4;
        if (event.alt) code |= 8;
        if (event.ctrl) code |= 16;
    }
    auto encoding = screen.mouse_encoding == kMouseEncodingSgr    ? MouseEncoding::Sgr
                    : screen.mouse_encoding == kMouseEncodingUtf8 ? MouseEncoding::Utf8
                                                                  : MouseEncoding::X10;
    return encode_mouse_report(encoding, code, event.column, event.row, event.action == MouseAction::Release);
}

}  // namespace kv
