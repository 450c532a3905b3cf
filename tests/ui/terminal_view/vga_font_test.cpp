// The VGA font's map, glyphs and texture.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "ui/terminal_view/vga_font.hpp"

namespace kv {
namespace {

TEST(VgaFont, MapIsSortedCompleteAndPointsAtRealGlyphs) {
    const auto map = vga_glyph_map();
    ASSERT_EQ(map.size(), 841u);
    std::set<std::uint16_t> used;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(map[i - 1].code_point, map[i].code_point);
        }
        EXPECT_LT(map[i].glyph, kVgaGlyphCount);
        used.insert(map[i].glyph);
    }
    // Every glyph is reachable, and they fit the texture.
    EXPECT_EQ(used.size(), kVgaGlyphCount);
    EXPECT_LE(kVgaGlyphCount, 32u * 19u);
    // ASCII is glyphs 0 to 94 in order.
    for (char32_t c = 0x20; c <= 0x7E; ++c) EXPECT_EQ(vga_glyph_for(c), c - 0x20);
}

TEST(VgaFont, LookupOfCellTexts) {
    struct Case {
        const char* name;
        std::u32string text;
        bool wide;
        std::optional<std::uint16_t> glyph;
    };
    const Case cases[] = {
        {"A is glyph 33", U"A", false, 33},
        {"space draws nothing", U" ", false, std::nullopt},
        {"empty", U"", false, std::nullopt},
        {"combining mark", U"e\u0301", false, std::nullopt},
        {"emoji above U+FFFF", U"\U0001F600", false, std::nullopt},
        {"wide character", U"\u4E2D", true, std::nullopt},
        {"unmapped", U"\u4E2D", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vga_glyph_for_cell(c.text, c.wide), c.glyph);
    }
    // Ends and corners of the covered ranges are all there, the replacement
    // character included.
    for (char32_t c : {0xA0, 0x113, 0x192, 0x3CE, 0x45F, 0x1EF3, 0x20AC, 0x2500, 0x2580, 0x2588, 0x2593, 0x25BA,
                       0x25C4, 0x263A, 0x266B, 0x2718, 0x2BBD, 0xFFFD})
        EXPECT_TRUE(vga_glyph_for(c)) << std::hex << static_cast<unsigned>(c);
    // Just outside them: not in the font.
    for (char32_t c : {0x7F, 0x114, 0x2581, 0x2BBE, 0xFFFE, 0x10000}) EXPECT_FALSE(vga_glyph_for(c));
    // The full block is fully inked, the pointers share the triangles' shapes.
    const std::uint16_t block = *vga_glyph_for(0x2588);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(kVgaGlyphBits[block * 16 + r], 0xFF);
    EXPECT_EQ(vga_glyph_for(0x25BA), vga_glyph_for(0x25B6));
}

TEST(VgaFont, DoubleLinesAreNotDrawnAsSingleLines) {
    // BBS screens are framed with the double-line box characters of code
    // page 437; each has a shape of its own.
    auto bits = [](char32_t c) {
        const std::uint16_t g = *vga_glyph_for(c);
        return std::vector<std::uint8_t>(kVgaGlyphBits + g * 16, kVgaGlyphBits + g * 16 + 16);
    };
    const std::pair<char32_t, char32_t> pairs[] = {
        {0x2554, 0x250C}, {0x2550, 0x2500}, {0x2557, 0x2510}, {0x2551, 0x2502},
        {0x255A, 0x2514}, {0x255D, 0x2518}, {0x256C, 0x253C}, {0x2566, 0x252C},
    };
    for (auto [doubled, single] : pairs) EXPECT_NE(bits(doubled), bits(single)) << std::hex << static_cast<unsigned>(doubled);
    std::set<std::vector<std::uint8_t>> shapes;
    for (char32_t c = 0x2500; c <= 0x257F; ++c)
        if (vga_glyph_for(c)) shapes.insert(bits(c));
    EXPECT_GE(shapes.size(), 40u);
}

TEST(VgaFont, TexturePixelsFollowTheGlyphBits) {
    const std::vector<std::uint8_t> pixels = vga_texture_pixels();
    ASSERT_EQ(pixels.size(), 256u * 304u * 4u);
    auto pixel = [&](std::size_t x, std::size_t y) { return pixels[(y * 256 + x) * 4 + 3]; };
    // Glyph 33 ("A") lies at (8, 16); its bits decide every pixel.
    for (std::size_t r = 0; r < 16; ++r)
        for (int b = 7; b >= 0; --b) {
            const bool ink = (kVgaGlyphBits[33 * 16 + r] >> b) & 1;
            EXPECT_EQ(pixel(8 + 7 - static_cast<std::size_t>(b), 16 + r), ink ? 255 : 0);
        }
    // The space is empty; past the last glyph everything is transparent.
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 8; ++x) EXPECT_EQ(pixel(x, y), 0);
    for (std::size_t x = 0; x < 256; ++x) EXPECT_EQ(pixel(x, 303), 0);
    // Inked pixels are opaque white.
    const std::size_t full = *vga_glyph_for(0x2588);
    const std::size_t at = (((full / 32) * 16) * 256 + (full % 32) * 8) * 4;
    EXPECT_EQ(pixels[at], 255);
    EXPECT_EQ(pixels[at + 1], 255);
    EXPECT_EQ(pixels[at + 2], 255);
}

TEST(VgaFont, TextureCoordinatesOfGlyphsAndHalves) {
    const GlyphUv whole = vga_glyph_uv(33);
    EXPECT_FLOAT_EQ(whole.u0, 8.0F / 256);
    EXPECT_FLOAT_EQ(whole.u1, 16.0F / 256);
    EXPECT_FLOAT_EQ(whole.v0, 16.0F / 304);
    EXPECT_FLOAT_EQ(whole.v1, 32.0F / 304);
    const GlyphUv top = vga_glyph_uv(33, GlyphHalf::Top);
    const GlyphUv bottom = vga_glyph_uv(33, GlyphHalf::Bottom);
    EXPECT_FLOAT_EQ(top.v0, whole.v0);
    EXPECT_FLOAT_EQ(top.v1, 24.0F / 304);
    EXPECT_FLOAT_EQ(bottom.v0, 24.0F / 304);
    EXPECT_FLOAT_EQ(bottom.v1, whole.v1);
    const GlyphUv last = vga_glyph_uv(559);
    EXPECT_FLOAT_EQ(last.u0, (559 % 32) * 8.0F / 256);
    EXPECT_FLOAT_EQ(last.v0, (559 / 32) * 16.0F / 304);
}

TEST(VgaFont, GlyphQuadsLieOnWholePixelsAndMeetWithoutSeams) {
    // A VGA font at a size that makes cells 10.7125 units wide and 21.425
    // high, from an origin between pixels, at one and two pixels a unit.
    for (const float pixels : {1.0F, 2.0F}) {
        const float cell_width = 10.7125F, cell_height = 21.425F, origin = 248.3F;
        float previous_right = snap_to_pixel(origin, pixels);
        for (int column = 0; column < 80; ++column) {
            const float left = snap_to_pixel(origin + static_cast<float>(column) * cell_width, pixels);
            const float right = snap_to_pixel(origin + static_cast<float>(column + 1) * cell_width, pixels);
            EXPECT_EQ(left * pixels, std::round(left * pixels)) << column;
            EXPECT_EQ(left, previous_right) << column;  // no gap and no overlap
            EXPECT_GE((right - left) * pixels, std::floor(cell_width * pixels)) << column;
            EXPECT_LE((right - left) * pixels, std::ceil(cell_width * pixels)) << column;
            previous_right = right;
        }
        const float top = snap_to_pixel(100.6F + 3 * cell_height, pixels);
        EXPECT_EQ(top * pixels, std::round(top * pixels));
    }
    // Without a known pixel size the position stays as it is.
    EXPECT_EQ(snap_to_pixel(12.3F, 0.0F), 12.3F);
}

TEST(VgaFont, EveryPixelOfAGlyphQuadSamplesOneTexelOfThatGlyph) {
    // Nearest sampling at the pixel centres of quads of every size from 4 to
    // 96 pixels: each centre must fall clearly inside a texel (not on the
    // line between two, where the quad's two triangles may disagree) and
    // inside the glyph. Unshifted, 12 pixels across 8 texels put the second
    // pixel's centre exactly on a texel line.
    const std::uint16_t glyph = 205;
    for (const GlyphHalf half : {GlyphHalf::Whole, GlyphHalf::Top}) {
        const GlyphUv plain = vga_glyph_uv(glyph, half);
        const float rows = half == GlyphHalf::Whole ? 16.0F : 8.0F;
        for (int pixels = 4; pixels <= 96; ++pixels) {
            const auto size = static_cast<float>(pixels);
            const GlyphUv uv = vga_glyph_uv_on_pixels(glyph, half, size, size);
            for (int k = 0; k < pixels; ++k) {
                const float at = (static_cast<float>(k) + 0.5F) / size;
                const float column = (uv.u0 + at * (uv.u1 - uv.u0) - plain.u0) * kVgaTextureWidth;
                const float row = (uv.v0 + at * (uv.v1 - uv.v0) - plain.v0) * kVgaTextureHeight;
                EXPECT_GT(std::abs(column - std::round(column)), 1e-3F) << pixels << " " << k;
                EXPECT_GT(std::abs(row - std::round(row)), 1e-3F) << pixels << " " << k;
                EXPECT_GT(column, 0.0F);
                EXPECT_LT(column, 8.0F);
                EXPECT_GT(row, 0.0F);
                EXPECT_LT(row, rows);
            }
        }
    }
}

}  // namespace
}  // namespace kv
