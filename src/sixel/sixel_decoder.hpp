// The sixel decoder: the data bytes of a sixel DCS string in, an RGBA bitmap
// out. It works byte by byte, so the string may arrive in pieces of any size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sixel/pixel_buffer.hpp"
#include "sixel/sixel_image.hpp"

namespace kv {

inline constexpr std::size_t kSixelRegisters = 1024;

class SixelDecoder {
public:
    // background is P2 of the DCS string: 1 leaves pixels that are never drawn
    // transparent; every other value gives them the colour of register 0.
    explicit SixelDecoder(std::uint32_t background);

    void decode_sixel(std::uint8_t byte);
    void decode_sixel(std::span<const std::uint8_t> bytes);

    // Ends the image: the bitmap, or none when the image broke a size limit or
    // drew nothing and declared no size. Called once, at the end of the string.
    std::optional<SixelImage> finish_sixel();

    bool failed() const { return failed_; }
    std::uint32_t canvas_width() const { return canvas_width_; }
    std::uint32_t canvas_height() const { return canvas_height_; }
    const PixelBuffer& canvas() const { return canvas_; }

private:
    enum class Command : std::uint8_t { None, RasterAttributes, Colour, Repeat };

    void apply_sixel_command();
    // Makes the canvas at least w x h (both at most kSixelMaxSize); false when
    // the memory cannot be had.
    bool grow_canvas(std::uint32_t w, std::uint32_t h);
    void draw(std::uint32_t bits);
    void fail();

    std::array<std::uint32_t, kSixelRegisters> palette_;  // pixel words (see PixelBuffer)
    PixelBuffer canvas_;  // 0 marks a pixel never drawn: drawn pixels are opaque
    std::array<std::uint32_t, 8> numbers_{};
    std::uint8_t number_count_ = 0;
    std::uint32_t canvas_width_ = 0, canvas_height_ = 0;
    std::uint32_t x_ = 0;
    std::uint64_t band_top_ = 0;
    std::uint32_t max_x_ = 0, max_y_ = 0;
    std::uint32_t declared_width_ = 0, declared_height_ = 0;
    std::uint32_t pixel_height_ = 1;
    std::uint32_t repeat_ = 1;
    std::uint32_t colour_;
    bool transparent_background_;
    bool failed_ = false;
    Command command_ = Command::None;
};

}  // namespace kv
