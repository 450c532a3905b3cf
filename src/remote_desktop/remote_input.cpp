/*
 * Translates keyboard, typed text, wheel and pointer positions into RemoteInput events appended to
 * a caller's list or returned. A physical key goes through translate_key, which first brings the
 * remote modifiers in line and then emits a scancode. The text that the same press produces goes
 * through translate_text, which stays silent if the key already went out, so key events must be
 * fed before their text. RemoteKeyState carries what the remote side believes between calls;
 * WheelAccumulator likewise carries the unsent part of a notch. The fixed sequences and
 * type_text_inputs work without that state.
 */
#include "remote_desktop/remote_input.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/unicode.hpp"

namespace kv {

namespace ri = remote_input;

namespace {

constexpr std::uint8_t kShift = 0x2A;
constexpr std::uint8_t kCtrl = 0x1D;
constexpr std::uint8_t kAlt = 0x38;
constexpr std::uint8_t kEnter = 0x1C;
constexpr std::uint8_t kDelete = 0x53;

void key_down(std::vector<RemoteInput>& out, ScanCode c) { out.emplace_back(ri::KeyDown{c.extended, c.code}); }
void key_up(std::vector<RemoteInput>& out, ScanCode c) { out.emplace_back(ri::KeyUp{c.extended, c.code}); }

// Emits an event only when the wanted state differs from the recorded one, and records it in the
// same step. Repeated calls with the same modifiers therefore add nothing to the list.
void follow(bool& held, bool want, std::uint8_t code, std::vector<RemoteInput>& out) {
    if (held == want) return;
    held = want;
    if (want) key_down(out, {code, false});
    else key_up(out, {code, false});
}

}  // namespace

std::optional<ScanCode> key_to_scancode(Key key) {
    auto plain = [](std::uint8_t c) { return ScanCode{c, false}; };
    auto ext = [](std::uint8_t c) { return ScanCode{c, true}; };
    // The range tests here and below subtract enumerators, so they rely on A to Z, Num1 to Num9,
    // F1 to F10 and F13 to F23 each being consecutive in Key.
    if (key >= Key::A && key <= Key::Z) {
        static constexpr std::array<std::uint8_t, 26> letters = {
            0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
            0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
        return plain(letters[static_cast<std::size_t>(key) - static_cast<std::size_t>(Key::A)]);
    }
    // Zero sits after nine on the keyboard row, not before one: Num1 gives 0x02, Num9 gives 0x0A
    // and Num0 gives 0x0B, so it can't join the range below.
    if (key == Key::Num0) return plain(0x0B);
    if (key >= Key::Num1 && key <= Key::Num9)
        return plain(static_cast<std::uint8_t>(0x02 + (static_cast<int>(key) - static_cast<int>(Key::Num1))));
    // F5 gives 0x3B + 4 = 0x3F. The run ends at F10 (0x44); F11, F12 and F24 have codes outside
    // the runs and are handled in the switch.
    if (key >= Key::F1 && key <= Key::F10)
        return plain(static_cast<std::uint8_t>(0x3B + (static_cast<int>(key) - static_cast<int>(Key::F1))));
    if (key >= Key::F13 && key <= Key::F23)
        return plain(static_cast<std::uint8_t>(0x64 + (static_cast<int>(key) - static_cast<int>(Key::F13))));
    switch (key) {
        // The extended flag sets the arrows and the editing block apart from the keypad keys,
        // which share the same code bytes in set 1.
        case Key::ArrowDown: return ext(0x50);
        case Key::ArrowLeft: return ext(0x4B);
        case Key::ArrowRight: return ext(0x4D);
        case Key::ArrowUp: return ext(0x48);
        case Key::Escape: return plain(0x01);
        case Key::Tab: return plain(0x0F);
        case Key::Backspace: return plain(0x0E);
        case Key::Enter: return plain(kEnter);
        case Key::Space: return plain(0x39);
        case Key::Insert: return ext(0x52);
        case Key::Delete: return ext(kDelete);
        case Key::Home: return ext(0x47);
        case Key::End: return ext(0x4F);
        case Key::PageUp: return ext(0x49);
        case Key::PageDown: return ext(0x51);
        // A shifted character maps to the key that carries it, so Colon and Semicolon share 0x27.
        // Which of the two appears is decided by the Shift state sent separately.
        case Key::Colon: return plain(0x27);
        case Key::Comma: return plain(0x33);
        case Key::Backslash: return plain(0x2B);
        case Key::Slash: return plain(0x35);
        case Key::Pipe: return plain(0x2B);
        case Key::Questionmark: return plain(0x35);
        case Key::OpenBracket: return plain(0x1A);
        case Key::CloseBracket: return plain(0x1B);
        case Key::OpenCurlyBracket: return plain(0x1A);
        case Key::CloseCurlyBracket: return plain(0x1B);
        case Key::Backtick: return plain(0x29);
        case Key::Minus: return plain(0x0C);
        case Key::Period: return plain(0x34);
        case Key::Plus: return plain(0x0D);
        case Key::Equals: return plain(0x0D);
        case Key::Semicolon: return plain(0x27);
        case Key::Quote: return plain(0x28);
        case Key::F11: return plain(0x57);
        case Key::F12: return plain(0x58);
        case Key::F24: return plain(0x76);
        default: return std::nullopt;
    }
}

void sync_modifiers(RemoteKeyState& state, KeyModifierState mods, std::vector<RemoteInput>& out) {
    follow(state.shift, mods.shift, kShift, out);
    follow(state.ctrl, mods.ctrl, kCtrl, out);
    follow(state.alt, mods.alt, kAlt, out);
}

// Reads the modifiers from the state and not from an argument, so the state must already match the
// keyboard when this is called. Each branch releases what it presses, leaving the recorded
// modifiers true.
void send_shortcut_key(RemoteKeyState& state, Key key, std::vector<RemoteInput>& out) {
    state.key_sent = false;
    // With Shift held and Ctrl up, adding Ctrl would make the chord Ctrl+Shift+V. Insert (0x52)
    // and Delete fit the Shift that is already down.
    if ((key == Key::V || key == Key::X) && state.shift && !state.ctrl) {
        const ScanCode code = key == Key::V ? ScanCode{0x52, true} : ScanCode{kDelete, true};
        key_down(out, code);
        key_up(out, code);
        return;
    }
    const std::optional<ScanCode> code = key_to_scancode(key);
    if (!code) return;
    if (state.ctrl) {
        key_down(out, *code);
        key_up(out, *code);
        return;
    }
    // Ctrl is not down remotely, so it is wrapped around the key. state.ctrl stays false, which is
    // right again after the last event.
    key_down(out, {kCtrl, false});
    key_down(out, *code);
    key_up(out, *code);
    key_up(out, {kCtrl, false});
}

// Modifiers are synchronised before the key, so the remote side sees Ctrl go down ahead of the C
// in Ctrl+C. This happens even for a key without a scancode.
void translate_key(RemoteKeyState& state, Key key, bool pressed, KeyModifierState mods,
                   std::vector<RemoteInput>& out) {
    sync_modifiers(state, mods, out);
    if (pressed) {
        // Ctrl+Alt+End stands in for Ctrl+Alt+Del. Ctrl and Alt are already down from the
        // synchronisation above, so only Delete has to follow.
        if (mods.ctrl && mods.alt && key == Key::End) {
            const ScanCode del{kDelete, true};
            const bool known = std::any_of(state.remapped.begin(), state.remapped.end(),
                                           [&](const RemappedKey& r) { return r.key == key; });
            // Key repeats send another Delete press but keep a single entry, since one release is
            // all that will come.
            if (!known) state.remapped.push_back({key, del});
            key_down(out, del);
        } else {
            const std::optional<ScanCode> code = key_to_scancode(key);
            if (!code) {
                // Without a scancode nothing was sent for the key, so the flag is cleared and
                // translate_text may deliver its characters instead.
                state.key_sent = false;
                return;
            }
            key_down(out, *code);
        }
        state.key_sent = true;
        return;
    }
    state.key_sent = false;
    // The release looks at the remembered code and not at the modifiers, because the user may let
    // go of Ctrl or Alt before End. Delete would otherwise stay pressed on the remote side.
    const auto remapped = std::find_if(state.remapped.begin(), state.remapped.end(),
                                       [&](const RemappedKey& r) { return r.key == key; });
    if (remapped != state.remapped.end()) {
        const ScanCode code = remapped->code;
        state.remapped.erase(remapped);
        key_up(out, code);
        return;
    }
    if (const std::optional<ScanCode> code = key_to_scancode(key)) key_up(out, *code);
}

void translate_text(RemoteKeyState& state, std::u32string_view text, std::vector<RemoteInput>& out) {
    // Reading the flag also clears it, so one key press suppresses one text event and later text
    // goes through.
    const bool sent = std::exchange(state.key_sent, false);
    if (sent) return;
    for (char32_t c : text) {
        out.emplace_back(ri::CharDown{static_cast<std::uint32_t>(c)});
        out.emplace_back(ri::CharUp{static_cast<std::uint32_t>(c)});
    }
}

std::vector<RemoteInput> type_text_inputs(std::string_view text) {
    std::vector<RemoteInput> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_code_point(text, pos);
        // next_code_point has moved pos past the CR, so text[pos] is the following byte. "a\r\nb"
        // thus gives one Enter, from the LF.
        if (c == '\r' && pos < text.size() && text[pos] == '\n') continue;  // the LF of CR LF follows
        if (c == '\n' || c == '\r') {
            key_down(out, {kEnter, false});
            key_up(out, {kEnter, false});
        } else if (c == '\t' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
            out.emplace_back(ri::CharDown{static_cast<std::uint32_t>(c)});
            out.emplace_back(ri::CharUp{static_cast<std::uint32_t>(c)});
        }
    }
    return out;
}

std::vector<RemoteInput> ctrl_alt_del_inputs() {
    // Keys are released in the reverse order of pressing, and no RemoteKeyState is updated because
    // each key ends up released.
    return {ri::KeyDown{false, kCtrl}, ri::KeyDown{false, kAlt}, ri::KeyDown{true, kDelete},
            ri::KeyUp{true, kDelete},  ri::KeyUp{false, kAlt},   ri::KeyUp{false, kCtrl}};
}

std::vector<RemoteInput> windows_key_inputs() { return {ri::KeyDown{true, 0x5B}, ri::KeyUp{true, 0x5B}}; }

std::pair<std::uint16_t, std::uint16_t> map_to_desktop(float px, float py, float x0, float y0, float x1, float y1,
                                                       std::uint16_t w, std::uint16_t h) {
    // Scales the position to 0..1 and then to a pixel. With a picture from 100 to 1060 and a size
    // of 1920, 580 gives 0.5 and pixel 960, while 1060 gives 1920, cut to the last pixel 1919. A
    // size of 0 yields 0.
    auto axis = [](float p, float a, float b, std::uint16_t size) -> std::uint16_t {
        float f = (p - a) / (b - a);
        if (!(f >= 0)) f = 0;  // NaN too
        f = std::min(f, 1.0F);
        const float last = size == 0 ? 0.0F : float(size - 1);
        const float v = std::clamp(std::min(float(size) * f, last), 0.0F, 65535.0F);
        return static_cast<std::uint16_t>(v);
    };
    return {axis(px, x0, x1, w), axis(py, y0, y1, h)};
}

void add_wheel(WheelAccumulator& wheel, float dx, float dy, WheelUnit unit) {
    // One notch is 120 units: 40 points, one line, or a third of a page make one.
    const float factor = unit == WheelUnit::Points ? 3.0F : unit == WheelUnit::Lines ? 120.0F : 360.0F;
    wheel.horizontal += dx * factor;
    wheel.vertical += dy * factor;
}

void take_wheel_steps(WheelAccumulator& wheel, std::vector<RemoteInput>& out) {
    // Truncation toward zero keeps the remainder with its sign: 150 sends 120 and leaves 30, and
    // -150 sends -120 and leaves -30.
    const float v = std::trunc(wheel.vertical / 120.0F) * 120.0F;
    if (v != 0) {
        out.emplace_back(ri::Wheel{static_cast<std::int16_t>(std::clamp(v, -255.0F, 255.0F)), true});
        wheel.vertical -= v;
    }
    // Dividing by -120 flips the direction, so the amount is added back: 130 gives h = -120 and
    // leaves 10.
    const float h = std::trunc(wheel.horizontal / -120.0F) * 120.0F;
    if (h != 0) {
        out.emplace_back(ri::Wheel{static_cast<std::int16_t>(std::clamp(h, -255.0F, 255.0F)), false});
        wheel.horizontal += h;
    }
}

}  // namespace kv
