// Helpers for the sixel decoder tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "sixel/sixel_decoder.hpp"

namespace kv::test {

inline std::optional<SixelImage> decode(std::string_view data, std::uint32_t background = 0) {
    SixelDecoder decoder(background);
    for (char c : data) decoder.decode_sixel(static_cast<std::uint8_t>(c));
    return decoder.finish_sixel();
}

// The pixel at (x, y) as 0xRRGGBBAA.
inline std::uint32_t pixel(const SixelImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba().data() + (std::size_t{y} * image.width + x) * 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace kv::test
