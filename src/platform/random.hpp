// Random bytes from the kernel (getrandom).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kv {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);
// n random bytes as 2n lower-case hexadecimal digits (a uid is random_hex(16)).
std::expected<std::string, std::string> random_hex(std::size_t n);

}  // namespace kv
