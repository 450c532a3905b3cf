// The decimal numbers of terminal codes.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kv {

// A decimal number of at most 65535, optionally with one leading "+"; none for
// anything else, the empty text and a lone "+" included.
inline std::optional<unsigned> parse_decimal_65535(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size() || value > 65535) return std::nullopt;
    return value;
}

}  // namespace kv
