// Small pieces the serial transfer protocols share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text.hpp"

namespace kv {

// "+123", " 42 " → number; anything else → none.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Eight CAN then eight backspaces: stops an X/Y/Zmodem peer and wipes the
// CANs from a terminal that shows them.
Bytes abort_sequence();

}  // namespace kv
