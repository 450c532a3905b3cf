// A decoded sixel image: shared and reference-counted by the screen's image
// queue and by whoever paints it.
#pragma once

#include <cstdint>
#include <span>

#include "sixel/pixel_buffer.hpp"

namespace kv {

// Largest width and height of a sixel image, in pixels.
inline constexpr std::uint32_t kSixelMaxSize = 4096;

struct SixelImage {
    PixelBuffer pixels;  // width x height pixels, rows top first, bytes red, green, blue, alpha
    std::uint32_t width = 0;   // 1 .. kSixelMaxSize
    std::uint32_t height = 0;  // 1 .. kSixelMaxSize
    // The screen's cell size in pixels when the image was placed (at least 1).
    std::uint16_t cell_width = 1;
    std::uint16_t cell_height = 1;

    std::span<const std::uint8_t> rgba() const { return pixels.bytes(); }
};

}  // namespace kv
