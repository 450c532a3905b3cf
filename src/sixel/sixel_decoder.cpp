/*
 * Decodes a sixel stream byte by byte into a canvas of RGBA words and hands it over as an image.
 * decode_sixel gathers a command's numbers until another byte ends it, then apply_sixel_command
 * sets the raster, colour or repeat state that draw uses. grow_canvas enlarges the canvas on
 * demand, with word 0 marking a pixel not yet drawn. finish_sixel packs the rows to the final
 * width and fills the undrawn pixels. Once fail has run, further bytes are ignored and no image
 * results.
 */
#include "sixel/sixel_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kv {
namespace {

constexpr std::uint32_t kNumberLimit = 1'000'000;
constexpr std::uint32_t kMinGrowth = 64;

// Adding 50 before the division rounds to the nearest byte: 53 gives 13565 / 100 = 135. Values
// above 100 count as 100.
std::uint8_t percent_to_byte(std::uint32_t percent) {
    return static_cast<std::uint8_t>((std::min(percent, 100u) * 255 + 50) / 100);
}

std::uint32_t rgb_percent(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return rgba_word(percent_to_byte(r), percent_to_byte(g), percent_to_byte(b), 0xFF);
}

// Hue in degrees with 0 as blue and 120 as red, lightness and saturation in percent.
std::uint32_t hls_colour(std::uint32_t hue, std::uint32_t lightness, std::uint32_t saturation) {
    // Turns the hue so that red lies at 0, as the sector switch expects: 0 becomes 240 (blue), 120
    // becomes 0 (red) and 240 becomes 120 (green).
    int h = static_cast<int>(hue % 360) - 120;
    if (h < 0) h += 360;
    const double l = std::min(lightness, 100u) / 100.0;
    const double s = std::min(saturation, 100u) / 100.0;
    // c is the spread between the strongest and weakest channel, x the middle one. Hue 0,
    // lightness 50 and saturation 100 give h = 240, c = 1, x = 0 and m = 0, so case 4 yields pure
    // blue.
    const double c = (1.0 - std::abs(2.0 * l - 1.0)) * s;
    const double x = c * (1.0 - std::abs(std::fmod(h / 60.0, 2.0) - 1.0));
    double r = 0, g = 0, b = 0;
    switch (h / 60) {
        case 0: r = c, g = x; break;
        case 1: r = x, g = c; break;
        case 2: g = c, b = x; break;
        case 3: g = x, b = c; break;
        case 4: r = x, b = c; break;
        default: r = c, b = x; break;
    }
    const double m = l - c / 2.0;
    auto channel = [m](double v) {
        return static_cast<std::uint8_t>(std::clamp(std::round((v + m) * 255.0), 0.0, 255.0));
    };
    return rgba_word(channel(r), channel(g), channel(b), 0xFF);
}

// Registers 0..15 of a new decoder, in percent of red, green and blue.
constexpr std::uint8_t kDefaultPalette[16][3] = {
    {0, 0, 0},    {20, 20, 80}, {80, 13, 13}, {20, 80, 20}, {80, 20, 80}, {20, 80, 80},
    {80, 80, 20}, {53, 53, 53}, {26, 26, 26}, {33, 33, 60}, {60, 26, 26}, {33, 60, 33},
    {60, 33, 60}, {33, 60, 60}, {60, 60, 33}, {80, 80, 80},
};

}  // namespace

// A background of exactly 1 leaves undrawn pixels transparent; other values make finish_sixel fill
// them from register 0. Registers past the 16 defaults start as opaque black.
SixelDecoder::SixelDecoder(std::uint32_t background) : transparent_background_(background == 1) {
    palette_.fill(rgba_word(0, 0, 0, 0xFF));
    for (std::size_t i = 0; i < 16; ++i)
        palette_[i] = rgb_percent(kDefaultPalette[i][0], kDefaultPalette[i][1], kDefaultPalette[i][2]);
    colour_ = palette_[0];
}

void SixelDecoder::decode_sixel(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (failed_) return;
        decode_sixel(b);
    }
}

void SixelDecoder::decode_sixel(std::uint8_t byte) {
    if (failed_) return;
    if (command_ != Command::None) {
        if (byte >= '0' && byte <= '9') {
            std::uint32_t& n = numbers_[number_count_ - 1];
            n = std::min(n * 10 + (byte - '0'), kNumberLimit);  // n <= 1e6, so no overflow
            return;
        }
        if (byte == ';') {
            if (number_count_ < numbers_.size()) numbers_[number_count_++] = 0;
            return;
        }
        // The byte that ends a command is not consumed by it. In "#1~" the "~" first applies the
        // colour selection and then falls through to the switch, where it draws.
        apply_sixel_command();
        command_ = Command::None;
        if (failed_) return;
    }
    switch (byte) {
        case '!': command_ = Command::Repeat; break;
        case '"': command_ = Command::RasterAttributes; break;
        case '#': command_ = Command::Colour; break;
        case '$': x_ = 0; return;
        case '-':
            x_ = 0;
            // Not checked against the size limit here; draw does that once a pixel is really set
            // in the band.
            band_top_ += 6 * pixel_height_;
            return;
        default:
            if (byte >= 0x3F && byte <= 0x7E) draw(byte - 0x3F);
            return;  // anything else is ignored
    }
    // Starting with one number at 0 makes a command without digits read as 0 and keeps the index
    // number_count_ - 1 valid.
    numbers_[0] = 0;
    number_count_ = 1;
}

void SixelDecoder::fail() {
    failed_ = true;
    command_ = Command::None;
    (void)canvas_.resize_pixels(0);  // nothing more is drawn, so the memory goes now
    canvas_width_ = canvas_height_ = 0;
}

// Draws one column of six pixels, the lowest bit on top, repeated to the right. The repeat count
// applies to a single sixel, so it is reset at once. A blank sixel paints nothing and leaves the
// canvas alone, yet still moves x_ and widens the image through max_x_.
void SixelDecoder::draw(std::uint32_t bits) {
    const std::uint32_t n = repeat_;
    repeat_ = 1;
    const std::uint32_t end = x_ + n;  // x_ <= 4096 and n <= 1e6
    if (end > kSixelMaxSize) return fail();
    if (bits != 0) {
        // Only the pixels drawn count against the limit: the last band of an
        // image as tall as the limit may reach past it with its clear rows.
        const std::uint32_t rows_drawn = static_cast<std::uint32_t>(std::bit_width(bits));
        // Bits 000101 have a bit width of 3, so with a pixel height of 2 the column needs 6 rows
        // below band_top_.
        const std::uint64_t drawn_bottom = band_top_ + std::uint64_t{rows_drawn} * pixel_height_;
        if (drawn_bottom > kSixelMaxSize) return fail();
        if (!grow_canvas(end, static_cast<std::uint32_t>(drawn_bottom))) return fail();
        const auto top = static_cast<std::uint32_t>(band_top_);
        for (std::uint32_t i = 0; i < 6; ++i) {
            if (!(bits & (1u << i))) continue;
            for (std::uint32_t j = 0; j < pixel_height_; ++j) {
                const std::uint32_t row = top + i * pixel_height_ + j;
                // The address is computed after grow_canvas, which may have moved the block and
                // changed the row width.
                std::fill_n(canvas_.words() + std::size_t{row} * canvas_width_ + x_, n, colour_);
                max_y_ = std::max(max_y_, row + 1);
            }
        }
    }
    x_ = end;
    max_x_ = std::max(max_x_, end);
}

// Makes the canvas at least w by h, with new pixels set to 0. Neither size may exceed
// kSixelMaxSize, or the cap would give less than was asked; the callers check or clamp first. On
// false the canvas is unchanged.
bool SixelDecoder::grow_canvas(std::uint32_t w, std::uint32_t h) {
    if (canvas_width_ >= w && canvas_height_ >= h) return true;
    auto grown = [](std::uint32_t old_size, std::uint32_t wanted) {
        if (old_size >= wanted) return old_size;
        // Doubling keeps the number of moves low as the image grows: a wanted 10 from 0 gives 64,
        // and 65 from 64 gives 128, unless the cap is lower.
        return std::min(std::max({wanted, 2 * old_size, kMinGrowth}), kSixelMaxSize);
    };
    const std::uint32_t new_width = grown(canvas_width_, w);
    const std::uint32_t new_height = grown(canvas_height_, h);
    if (!canvas_.resize_pixels(std::size_t{new_width} * new_height)) return false;
    // Fetched after the resize, since the block may have moved.
    std::uint32_t* words = canvas_.words();
    if (new_width != canvas_width_) {
        // Spread the old rows to the new width, the bottom row first so no row
        // is overwritten before it has moved.
        for (std::uint32_t row = canvas_height_; row-- > 0;) {
            std::uint32_t* to = words + std::size_t{row} * new_width;
            // memmove, because a row's old and new places can overlap.
            std::memmove(to, words + std::size_t{row} * canvas_width_, canvas_width_ * sizeof(std::uint32_t));
            std::fill(to + canvas_width_, to + new_width, 0u);
        }
    }
    // Added memory comes unset, so it is cleared here. Zero can stand for "not drawn" because the
    // palette's colours all have alpha 0xFF.
    std::fill(words + std::size_t{canvas_height_} * new_width, words + std::size_t{new_height} * new_width, 0u);
    canvas_width_ = new_width;
    canvas_height_ = new_height;
    return true;
}

void SixelDecoder::apply_sixel_command() {
    const std::uint32_t* n = numbers_.data();
    const std::uint32_t count = number_count_;
    switch (command_) {
        case Command::None: break;
        case Command::RasterAttributes: {
            if (count < 2) {
                pixel_height_ = 1;
                declared_width_ = declared_height_ = 0;
                break;
            }
            const std::uint32_t pan = n[0], pad = n[1];
            // Division rounded to nearest: 5 to 2 gives (5 + 1) / 2 = 3. A zero on either side
            // counts as 1 to 1, which also avoids dividing by zero.
            std::uint32_t ratio = (pan == 0 || pad == 0) ? 1 : (pan + pad / 2) / pad;
            pixel_height_ = std::clamp(ratio, 1u, 10u);
            const std::uint32_t width = count > 2 ? n[2] : 0;
            const std::uint32_t height = count > 3 ? n[3] : 0;
            if (width > kSixelMaxSize || height > kSixelMaxSize) return fail();
            declared_width_ = width;
            declared_height_ = height;
            // With both sides declared, the canvas is made up front so that drawing inside that
            // area needs no further growth.
            if (width != 0 && height != 0 && !grow_canvas(width, height)) return fail();
            break;
        }
        case Command::Colour: {
            const std::uint32_t reg = n[0];
            if (reg >= kSixelRegisters) break;
            // Five numbers define the register before it is selected; fewer just select it. Pixels
            // already drawn keep their colour, as the canvas stores colours and not register
            // numbers.
            if (count >= 5) {
                if (n[1] == 2)
                    palette_[reg] = rgb_percent(n[2], n[3], n[4]);
                else if (n[1] == 1)
                    palette_[reg] = hls_colour(n[2], n[3], n[4]);
            }
            colour_ = palette_[reg];
            break;
        }
        case Command::Repeat: repeat_ = n[0] == 0 ? 1 : n[0]; break;
    }
}

std::optional<SixelImage> SixelDecoder::finish_sixel() {
    // A command at the very end has no following byte to end it, so it is applied here, such as
    // raster attributes with nothing after them.
    if (command_ != Command::None && !failed_) apply_sixel_command();
    command_ = Command::None;
    // The image covers both the declared and the drawn size, whichever is larger on each side.
    const std::uint32_t width = std::min(std::max(declared_width_, max_x_), kSixelMaxSize);
    const std::uint32_t height = std::min(std::max(max_y_, declared_height_), kSixelMaxSize);
    if (failed_ || width == 0 || height == 0 || !grow_canvas(width, height)) {
        fail();
        return std::nullopt;
    }
    // Uses register 0 as it stands at the end of the stream, including any redefinition.
    const std::uint32_t background = transparent_background_ ? 0u : palette_[0];
    // Pack the rows to the image width in place (each row moves up or stays),
    // then fill the pixels never drawn.
    std::uint32_t* words = canvas_.words();
    // Top row first, the reverse of grow_canvas, because rows move towards the start. With width
    // 100 on a canvas of 128, row 1 moves from word 128 to word 100, over space row 0 has already
    // left.
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint32_t* to = words + std::size_t{row} * width;
        if (width != canvas_width_)
            std::memmove(to, words + std::size_t{row} * canvas_width_, width * sizeof(std::uint32_t));
        if (background != 0) std::replace(to, to + width, 0u, background);
    }
    SixelImage image;
    image.pixels = std::move(canvas_);
    (void)image.pixels.resize_pixels(std::size_t{width} * height);  // shrinking always succeeds
    image.width = width;
    image.height = height;
    // The pixels now belong to the image, so the recorded size must match the emptied canvas.
    canvas_width_ = canvas_height_ = 0;
    return image;
}

}  // namespace kv
