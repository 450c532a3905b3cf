// Screen helpers shared by the emulator's own sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/screen.hpp"

namespace kv::detail {

// A complete, valid UTF-8 character of two to four bytes at p: its length, or
// 0 when it is broken or not all there.
inline std::size_t whole_utf8(const std::uint8_t* p, std::size_t avail, char32_t& cp) {
    std::uint8_t b = p[0];
    if (b >= 0xC2 && b <= 0xDF) {
        if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
        cp = (char32_t{b & 0x1Fu} << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    std::size_t need;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0Fu;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07u;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (avail <= need) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        std::uint8_t c = p[k];
        if (c < low || c > high) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return need + 1;
}

// Prints UTF-8 text on the cursor row the quick way while nothing special
// applies (autowrap on, no insert mode, a single-size row without images, no
// character set mapping, no wrap, no wide halves or combining marks); the
// result is the same as print_char for each character. Returns how many bytes
// it took; the caller handles the next character the general way and may call
// again.
std::size_t write_text_run(EmulatorScreen& screen, const std::uint8_t* bytes, std::size_t n);

// The same for the common short run: printable ASCII that ends on another
// ASCII byte within 16 bytes (or at the line's end) on a plain row. Returns 0
// when the run is not one of these; write_text_run then takes it.
std::size_t short_ascii_run(EmulatorScreen& screen, const std::uint8_t* bytes, std::size_t n);

}  // namespace kv::detail
