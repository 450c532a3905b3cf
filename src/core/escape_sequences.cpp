#include "core/escape_sequences.hpp"

namespace kv {

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

bool in(char c, char low, char high) { return c >= low && c <= high; }

// The length of the sequence that starts with the ESC at `at`, or 0 when
// none is finished there.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i >= text.size()) return 0;
    const char kind = text[i++];
    switch (kind) {
        case '[': {
            while (i < text.size() && in(text[i], 0x30, 0x3F)) ++i;
            while (i < text.size() && in(text[i], 0x20, 0x2F)) ++i;
            if (i < text.size() && in(text[i], 0x40, 0x7E)) return i + 1 - at;
            return 0;
        }
        case ']':
        case 'P':
        case 'X':
        case '^':
        case '_': {
            // A control string ends at the first string terminator; an OSC
            // also at BEL, as xterm takes it.
            for (; i < text.size(); ++i) {
                if (kind == ']' && text[i] == BEL) return i + 1 - at;
                if (text[i] == ESC) {
                    if (i + 1 < text.size() && text[i + 1] == '\\') return i + 2 - at;
                    return 0;
                }
            }
            return 0;
        }
        default: break;
    }
    if (in(kind, 0x20, 0x2F)) {
        while (i < text.size() && in(text[i], 0x20, 0x2F)) ++i;
        if (i < text.size() && in(text[i], 0x30, 0x7E)) return i + 1 - at;
        return 0;
    }
    if (in(kind, 0x30, 0x7E)) return 2;
    return 0;
}

}  // namespace

std::string without_escape_sequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t esc = text.find(ESC, i);
        if (esc == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, esc - i));
        const std::size_t length = sequence_length(text, esc);
        if (length == 0) {
            out += ESC;
            i = esc + 1;
        } else {
            i = esc + length;
        }
    }
    return out;
}

}  // namespace kv
