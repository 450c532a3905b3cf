/*
 * Builds the packed table that display_width reads for the Basic Multilingual Plane, and passes
 * characters beyond it to char_width.
 */
#include "emulator/width.hpp"

#include <array>

#include "core/unicode.hpp"

namespace kv::detail {

const std::uint8_t* build_width_table() {
    static const std::array<std::uint8_t, 0x10000 / 4> table = [] {
        std::array<std::uint8_t, 0x10000 / 4> t{};
        for (char32_t c = 0; c < 0x10000; ++c) {
            auto w = static_cast<unsigned>(char_width(c)) & 3u;
            // For U+0041, c & 3 is 1, so its width lands in bits 2 and 3 of byte 0x10.
            t[c >> 2] = static_cast<std::uint8_t>(t[c >> 2] | (w << ((c & 3) * 2)));
        }
        return t;
    }();
    return table.data();
}

int display_width_slow(char32_t c) { return char_width(c); }

}  // namespace kv::detail
