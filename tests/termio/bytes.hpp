// Byte views of test texts and texts of byte results.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kv::test {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace kv::test
