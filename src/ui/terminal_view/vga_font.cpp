/*
 * Turns characters into quads of a bitmap font. A cell's text is looked up in the sorted code
 * point map to get a glyph number, and that number alone fixes the glyph's place in the texture:
 * 32 to a row, each 8 by 16 texels. The pixel builder and the coordinate functions each work out
 * this layout for themselves, so a change to one must be made in the other.
 */
#include "ui/terminal_view/vga_font.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

std::optional<std::uint16_t> vga_glyph_for(char32_t code_point) {
    if (code_point > 0xFFFF) return std::nullopt;
    auto map = vga_glyph_map();
    auto it = std::lower_bound(map.begin(), map.end(), code_point,
                               [](const VgaGlyphEntry& e, char32_t c) { return e.code_point < c; });
    // lower_bound stops at the first entry not below the code point, which for a missing one is
    // its next higher neighbour, so equality is checked too.
    if (it == map.end() || it->code_point != code_point) return std::nullopt;
    return it->glyph;
}

std::optional<std::uint16_t> vga_glyph_for_cell(std::u32string_view chars, bool wide) {
    if (wide || chars.size() != 1 || chars[0] == U' ') return std::nullopt;
    return vga_glyph_for(chars[0]);
}

std::vector<std::uint8_t> vga_texture_pixels() {
    std::vector<std::uint8_t> pixels(std::size_t{kVgaTextureWidth} * kVgaTextureHeight * 4, 0);
    for (std::size_t g = 0; g < kVgaGlyphCount; ++g) {
        const std::size_t gx = (g % kVgaGlyphsPerRow) * 8;
        const std::size_t gy = (g / kVgaGlyphsPerRow) * 16;
        for (std::size_t r = 0; r < 16; ++r) {
            const std::uint8_t bits = kVgaGlyphBits[g * 16 + r];
            for (int b = 7; b >= 0; --b) {
                if ((bits >> b & 1) == 0) continue;
                const std::size_t x = gx + static_cast<std::size_t>(7 - b);
                std::uint8_t* p = &pixels[((gy + r) * kVgaTextureWidth + x) * 4];
                p[0] = p[1] = p[2] = p[3] = 255;
            }
        }
    }
    return pixels;
}

GlyphUv vga_glyph_uv(std::uint16_t glyph, GlyphHalf half) {
    // Glyph 33 sits in column 1 of row 1, so x is 8 and y is 16; its bottom half runs from texel
    // row 24 to 32.
    const float x = static_cast<float>((glyph % kVgaGlyphsPerRow) * 8);
    const float y = static_cast<float>((glyph / kVgaGlyphsPerRow) * 16);
    constexpr float w = kVgaTextureWidth;
    constexpr float h = kVgaTextureHeight;
    float top = y, bottom = y + 16;
    if (half == GlyphHalf::Top) bottom = y + 8;
    if (half == GlyphHalf::Bottom) top = y + 8;
    return {x / w, top / h, (x + 8) / w, bottom / h};
}

GlyphUv vga_glyph_uv_on_pixels(std::uint16_t glyph, GlyphHalf half, float width, float height) {
    GlyphUv uv = vga_glyph_uv(glyph, half);
    // A pixel centre k + 0.5 then samples at k + 0.8 = (5k + 4) / 5 pixels,
    // which is never a whole number of texels for a whole number of pixels.
    constexpr float kShift = 0.3F;
    // With 8 texels over 12 pixels, the centre of pixel 1 would read at 1.5 * 8 / 12 = 1, a
    // boundary; shifted, it reads at 1.2. The last pixel reads at 11.8 * 8 / 12 = 7.87, still
    // inside.
    if (width >= 1) {
        const float du = (uv.u1 - uv.u0) * kShift / width;
        uv.u0 += du;
        uv.u1 += du;
    }
    if (height >= 1) {
        const float dv = (uv.v1 - uv.v0) * kShift / height;
        uv.v0 += dv;
        uv.v1 += dv;
    }
    return uv;
}

float snap_to_pixel(float position, float pixels_per_unit) {
    // Written as a negation so that NaN, like a zero or negative scale, returns the position
    // unchanged.
    if (!(pixels_per_unit > 0)) return position;
    return std::round(position * pixels_per_unit) / pixels_per_unit;
}

}  // namespace kv
