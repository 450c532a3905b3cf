// Block checks of the serial transfer protocols.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);
// CRC-32 of ISO-HDLC (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF);
// `crc` continues an earlier result.
std::uint32_t crc32_hdlc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
// CRC-16/KERMIT: reflected 0x8408, initial 0, no final XOR.
std::uint16_t crc16_kermit(std::span<const std::uint8_t> bytes);

}  // namespace kv
