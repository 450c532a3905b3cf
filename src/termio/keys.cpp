/*
 * Turns special keys into the bytes a host expects for a given terminal type. special_key_of maps
 * a keyboard key to a SpecialKey and, for function keys, a number; encode_key_for_terminal_type
 * then picks a table by type name and looks the key up. An empty result means that no table has an
 * entry, and the caller has to choose the bytes itself. Nothing here keeps state.
 */
#include "termio/keys.hpp"

#include <string>


namespace kv {

namespace {

enum class KeyTable { None, Sco, Wyse, Vt220, Vt100 };

// Ignores case but otherwise needs the full name: "VT220" matches, while "vt220-8bit" and "xterm"
// give None.
KeyTable key_table_for(std::string_view terminal_type) {
    std::string t = ascii_lower(terminal_type);
    if (t == "sco" || t == "scoansi" || t == "sco-ansi") return KeyTable::Sco;
    if (t == "wy50" || t == "wy60" || t == "wyse" || t == "wyse50" || t == "wyse60") return KeyTable::Wyse;
    if (t == "vt220") return KeyTable::Vt220;
    if (t == "vt100") return KeyTable::Vt100;
    return KeyTable::None;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> sco_key(SpecialKey key, int f) {
    switch (key) {
        case SpecialKey::Up: return bytes_of("\x1b[A");
        case SpecialKey::Down: return bytes_of("\x1b[B");
        case SpecialKey::Left: return bytes_of("\x1b[D");
        case SpecialKey::Right: return bytes_of("\x1b[C");
        case SpecialKey::Home: return bytes_of("\x1b[H");
        case SpecialKey::End: return bytes_of("\x1b[F");
        case SpecialKey::PageUp: return bytes_of("\x1b[I");
        case SpecialKey::PageDown: return bytes_of("\x1b[G");
        case SpecialKey::Insert: return bytes_of("\x1b[L");
        case SpecialKey::Delete: return bytes_of("\x7f");
        case SpecialKey::Backspace: return bytes_of("\x08");
        case SpecialKey::Enter: return bytes_of("\r");
        case SpecialKey::Tab: return bytes_of("\t");
        case SpecialKey::Function:
            // The final byte runs from 'M' (0x4D) for F1 to 'X' (0x58) for F12. Higher numbers
            // have no entry.
            if (f >= 1 && f <= 12) return Bytes{0x1b, '[', static_cast<std::uint8_t>(0x4C + f)};
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Bytes> wyse_key(SpecialKey key, int f) {
    switch (key) {
        case SpecialKey::Up: return bytes_of("\x0b");
        case SpecialKey::Down: return bytes_of("\n");
        // The same byte as Backspace below, so the host cannot tell the two keys apart.
        case SpecialKey::Left: return bytes_of("\x08");
        case SpecialKey::Right: return bytes_of("\x0c");
        case SpecialKey::Home: return bytes_of("\x1e");
        case SpecialKey::End: return bytes_of("\x1bT");
        case SpecialKey::PageUp: return bytes_of("\x1bJ");
        case SpecialKey::PageDown: return bytes_of("\x1bK");
        case SpecialKey::Insert: return bytes_of("\x1bQ");
        case SpecialKey::Delete: return bytes_of("\x1bW");
        case SpecialKey::Backspace: return bytes_of("\x08");
        case SpecialKey::Enter: return bytes_of("\r");
        case SpecialKey::Tab: return bytes_of("\t");
        case SpecialKey::Function:
            // Three bytes: 0x01, a letter code and CR. F1 gives 0x40 ('@') and F16 gives 0x4F
            // ('O').
            if (f >= 1 && f <= 16) return Bytes{0x01, static_cast<std::uint8_t>(0x3F + f), '\r'};
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Bytes> vt_function_key(int f, bool vt220) {
    // F1 to F4 are ESC O followed by 'P' (0x50) to 'S' (0x53), for both terminal types.
    if (f >= 1 && f <= 4) return Bytes{0x1b, 'O', static_cast<std::uint8_t>(0x4F + f)};
    // This range has to match the 16 entries of kCodes, as f - 5 indexes it without a further
    // check.
    if (!vt220 || f < 5 || f > 20) return std::nullopt;
    // The codes skip 16, 22, 27 and 30, so they cannot be computed from the key number. F5 takes
    // index 0 and sends 15; F12 takes index 7 and sends 24.
    static constexpr int kCodes[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
    return bytes_of("\x1b[" + std::to_string(kCodes[f - 5]) + "~");
}

std::optional<Bytes> vt220_key(SpecialKey key, int f) {
    switch (key) {
        case SpecialKey::Home: return bytes_of("\x1b[1~");
        case SpecialKey::End: return bytes_of("\x1b[4~");
        case SpecialKey::PageUp: return bytes_of("\x1b[5~");
        case SpecialKey::PageDown: return bytes_of("\x1b[6~");
        case SpecialKey::Insert: return bytes_of("\x1b[2~");
        case SpecialKey::Delete: return bytes_of("\x1b[3~");
        case SpecialKey::Backspace: return bytes_of("\x7f");
        case SpecialKey::Function: return vt_function_key(f, true);
        // Arrows, Enter and Tab end up here, so their encoding is left to the caller.
        default: return std::nullopt;
    }
}

std::optional<Bytes> vt100_key(SpecialKey key, int f) {
    switch (key) {
        case SpecialKey::Backspace: return bytes_of("\x7f");
        case SpecialKey::Function: return vt_function_key(f, false);
        // Covers the editing keys too: this table has only Backspace and F1 to F4.
        default: return std::nullopt;
    }
}

}  // namespace

// function_number counts only for SpecialKey::Function and is ignored for other keys. An unknown
// terminal type gives an empty result for every key.
std::optional<Bytes> encode_key_for_terminal_type(std::string_view terminal_type, SpecialKey key,
                                                  int function_number) {
    switch (key_table_for(terminal_type)) {
        case KeyTable::Sco: return sco_key(key, function_number);
        case KeyTable::Wyse: return wyse_key(key, function_number);
        case KeyTable::Vt220: return vt220_key(key, function_number);
        case KeyTable::Vt100: return vt100_key(key, function_number);
        case KeyTable::None: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<TerminalKey> special_key_of(Key key) {
    // Zero means the key is not a function key, so the number serves as both test and value.
    if (int n = function_key_number(key)) return TerminalKey{SpecialKey::Function, n};
    switch (key) {
        case Key::ArrowUp: return TerminalKey{SpecialKey::Up};
        case Key::ArrowDown: return TerminalKey{SpecialKey::Down};
        case Key::ArrowLeft: return TerminalKey{SpecialKey::Left};
        case Key::ArrowRight: return TerminalKey{SpecialKey::Right};
        case Key::Home: return TerminalKey{SpecialKey::Home};
        case Key::End: return TerminalKey{SpecialKey::End};
        case Key::PageUp: return TerminalKey{SpecialKey::PageUp};
        case Key::PageDown: return TerminalKey{SpecialKey::PageDown};
        case Key::Insert: return TerminalKey{SpecialKey::Insert};
        case Key::Delete: return TerminalKey{SpecialKey::Delete};
        case Key::Backspace: return TerminalKey{SpecialKey::Backspace};
        // Both Enter keys become one SpecialKey, so the tables cannot encode the keypad one
        // differently.
        case Key::Enter:
        case Key::KeypadEnter: return TerminalKey{SpecialKey::Enter};
        case Key::Tab: return TerminalKey{SpecialKey::Tab};
        // Keys without a special meaning here, such as letters, give an empty result and need
        // another path.
        default: return std::nullopt;
    }
}

}  // namespace kv
