/*
 * Reads decimal numbers and builds the cancel bytes for the serial protocols.
 */
#include "transfer/wire.hpp"

#include <charconv>

namespace kv {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    text = trim(text);
    // from_chars takes no plus sign itself.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text, as in "12a", or a value beyond 64 bits gives none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Bytes abort_sequence() {
    Bytes out(8, 0x18);
    out.insert(out.end(), 8, 0x08);
    return out;
}

}  // namespace kv
