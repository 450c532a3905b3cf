/*
 * Computes three block checks with tables built at compile time, one lookup per byte. The XMODEM
 * check shifts bits out at the top of the register, the other two at the bottom, so their tables
 * and shifts run in opposite directions. No state is kept between calls; the first two functions
 * take an earlier result to go on from.
 */
#include "transfer/checks.hpp"

#include <array>

namespace kv {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        // For i = 1, seven shifts bring the bit to 0x8000 and the eighth gives 0x1021.
        for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> make_kermit_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 1) ? (c >> 1) ^ 0x8408 : c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_crc32_table();
constexpr auto kKermit = make_kermit_table();

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::uint32_t crc32_hdlc(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // Undoes the final inversion of an earlier result. The default 0 becomes the initial
    // 0xFFFFFFFF, and empty input returns `crc` unchanged.
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrc32[(crc ^ b) & 0xFF];
    return ~crc;
}

std::uint16_t crc16_kermit(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kKermit[(crc ^ b) & 0xFF]);
    return crc;
}

}  // namespace kv
