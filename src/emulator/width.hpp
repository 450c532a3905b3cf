// Columns a character takes on the screen, from the East Asian Width based
// char_width of the Unicode helpers, with the Basic Multilingual Plane looked
// up in a table built on first use.
#pragma once

#include <cstdint>

namespace kv {

namespace detail {
const std::uint8_t* build_width_table();  // 2 bits a code point, 65,536 entries
int display_width_slow(char32_t c);
inline const std::uint8_t* width_table() {
    static const std::uint8_t* const table = build_width_table();
    return table;
}
}  // namespace detail

// 0 for combining and other zero-width characters (U+FE0E and U+FE0F included),
// 2 for wide and full-width ones, 1 otherwise. Controls give 0.
inline int display_width(char32_t c) {
    if (c < 0x10000) return (detail::width_table()[c >> 2] >> ((c & 3) * 2)) & 3;
    return detail::display_width_slow(c);
}

}  // namespace kv
