/*
 * Turns the tab's key and character input into the X keysyms sent to a VNC server. Key events go
 * through a scancode table, typed characters through a mapping from their code point, and other
 * input gives nothing. No state is kept here: the caller passes the keysyms it holds down, which
 * decide between plain and shifted legends, so it must look a key up before it changes that list.
 */
#include "remote_desktop/vnc_keys.hpp"

#include <algorithm>
#include <string_view>

namespace kv {

namespace {

bool held_key(const std::vector<std::uint32_t>& held, std::uint32_t keysym) {
    return std::find(held.begin(), held.end(), keysym) != held.end();
}

// Characters of a run of scancodes starting at `first`.
std::optional<std::uint32_t> from_row(std::uint8_t scancode, std::uint8_t first, std::string_view plain,
                                      std::string_view shifted, bool shift) {
    // Only the length of plain bounds the index, so both strings must be equally long. With first
    // 30, scancode 31 gives index 1: 's', or 'S' when shifted.
    if (scancode < first || scancode >= first + plain.size()) return std::nullopt;
    const std::size_t i = scancode - first;
    return static_cast<unsigned char>(shift ? shifted[i] : plain[i]);
}

}  // namespace

std::optional<std::uint32_t> scancode_to_keysym(bool extended, std::uint8_t code, bool shift) {
    // Extended keys share their codes with other keys, so they are settled before the rows: 0x35
    // is the keypad's divide key here, but would come out as '/' below.
    if (extended) {
        switch (code) {
            case 0x1C: return 0xFF8D;
            case 0x1D: return 0xFFE4;
            case 0x35: return 0xFFAF;
            case 0x37: return 0xFF61;
            case 0x38: return 0xFFEA;
            case 0x47: return 0xFF50;
            case 0x48: return 0xFF52;
            case 0x49: return 0xFF55;
            case 0x4B: return 0xFF51;
            case 0x4D: return 0xFF53;
            case 0x4F: return 0xFF57;
            case 0x50: return 0xFF54;
            case 0x51: return 0xFF56;
            case 0x52: return 0xFF63;
            case 0x53: return 0xFFFF;
            case 0x5B: return 0xFFEB;
            case 0x5C: return 0xFFEC;
            case 0x5D: return 0xFF67;
            default: return std::nullopt;
        }
    }
    if (auto c = from_row(code, 2, "1234567890-=", "!@#$%^&*()_+", shift)) return c;
    if (auto c = from_row(code, 16, "qwertyuiop[]", "QWERTYUIOP{}", shift)) return c;
    if (auto c = from_row(code, 30, "asdfghjkl;'`", "ASDFGHJKL:\"~", shift)) return c;
    if (auto c = from_row(code, 44, "zxcvbnm,./", "ZXCVBNM<>?", shift)) return c;
    // F1 to F10 run in step in both numberings: 59 gives 0xFFBE and 68 gives 0xFFC7. F11 and F12
    // do not follow on and have their own cases.
    if (code >= 59 && code <= 68) return 0xFF83U + code;
    switch (code) {
        case 1: return 0xFF1B;
        case 14: return 0xFF08;
        case 15: return 0xFF09;
        case 28: return 0xFF0D;
        case 29: return 0xFFE3;
        case 42: return kKeysymShiftL;
        case 43: return shift ? 0x7C : 0x5C;
        case 54: return kKeysymShiftR;
        case 55: return 0xFFAA;
        case 56: return 0xFFE9;
        case 57: return 0x20;
        case 58: return 0xFFE5;
        case 69: return 0xFF7F;
        case 70: return 0xFF14;
        // Keypad keys give their digits whether or not Shift is held.
        case 71: return 0xFFB7;
        case 72: return 0xFFB8;
        case 73: return 0xFFB9;
        case 74: return 0xFFAD;
        case 75: return 0xFFB4;
        case 76: return 0xFFB5;
        case 77: return 0xFFB6;
        case 78: return 0xFFAB;
        case 79: return 0xFFB1;
        case 80: return 0xFFB2;
        case 81: return 0xFFB3;
        case 82: return 0xFFB0;
        case 83: return 0xFFAE;
        case 87: return 0xFFC8;
        case 88: return 0xFFC9;
        default: return std::nullopt;
    }
}

std::uint32_t char_to_keysym(std::uint32_t c) {
    switch (c) {
        case 8: return 0xFF08;
        case 9: return 0xFF09;
        case 10:
        case 13: return 0xFF0D;
        case 27: return 0xFF1B;
        case 127: return 0xFFFF;
        default: break;
    }
    // Printable Latin-1 characters are their own keysyms. Other code points are offset, so U+20AC
    // becomes 0x010020AC.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000U + c;
}

std::optional<std::uint32_t> input_to_keysym(const RemoteInput& input, const std::vector<std::uint32_t>& held) {
    if (const auto* down = std::get_if<remote_input::KeyDown>(&input)) {
        const bool shift = held_key(held, kKeysymShiftL) || held_key(held, kKeysymShiftR);
        return scancode_to_keysym(down->extended, down->scancode, shift);
    }
    if (const auto* up = std::get_if<remote_input::KeyUp>(&input)) {
        // Shift may be let go before the letter: if 'A' went down as 0x41, its release must still
        // name 0x41, or the server would keep that key pressed.
        const auto shifted = scancode_to_keysym(up->extended, up->scancode, true);
        if (shifted && held_key(held, *shifted)) return shifted;
        return scancode_to_keysym(up->extended, up->scancode, false);
    }
    if (const auto* c = std::get_if<remote_input::CharDown>(&input)) return char_to_keysym(c->code_point);
    if (const auto* c = std::get_if<remote_input::CharUp>(&input)) return char_to_keysym(c->code_point);
    return std::nullopt;
}

}  // namespace kv
