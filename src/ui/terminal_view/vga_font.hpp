// The terminal's VGA bitmap font: 8 x 16 glyphs converted from the console
// fonts at build time, the map from code points to glyphs, the texture the
// glyphs are painted from and the corners of one glyph's quad. Nothing here
// needs the toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv {

struct VgaGlyphEntry {
    std::uint16_t code_point;
    std::uint16_t glyph;
};

// Generated: the glyph bitmaps (16 bytes each, top row first, leftmost pixel
// in the high bit; glyphs 0 to 94 are U+0020 to U+007E) and the map, sorted
// by code point.
extern const std::size_t kVgaGlyphCount;
extern const std::uint8_t kVgaGlyphBits[];
extern const std::size_t kVgaGlyphMapSize;
extern const VgaGlyphEntry kVgaGlyphMap[];

inline constexpr std::uint32_t kVgaTextureWidth = 256;
inline constexpr std::uint32_t kVgaTextureHeight = 304;
inline constexpr std::uint32_t kVgaGlyphsPerRow = 32;

inline std::span<const VgaGlyphEntry> vga_glyph_map() { return {kVgaGlyphMap, kVgaGlyphMapSize}; }

// The glyph of a code point, or none when the font lacks it.
std::optional<std::uint16_t> vga_glyph_for(char32_t code_point);

// The glyph for a cell's text: only a single character below U+10000 that is
// not a space, in a cell that is not wide.
std::optional<std::uint16_t> vga_glyph_for_cell(std::u32string_view chars, bool wide);

// The texture's RGBA pixels: inked pixels opaque white, the rest transparent.
std::vector<std::uint8_t> vga_texture_pixels();

// Which vertical part of a glyph a row shows.
enum class GlyphHalf : std::uint8_t { Whole, Top, Bottom };

struct GlyphUv {
    float u0, v0, u1, v1;
};
// The texture coordinates of a glyph (or of its top or bottom half).
GlyphUv vga_glyph_uv(std::uint16_t glyph, GlyphHalf half = GlyphHalf::Whole);

// A position moved to the nearest whole device pixel, `pixels_per_unit` of
// them to a unit of the window's coordinates. Glyph quads are placed on
// whole pixels: the texture is sampled nearest and its glyphs touch, so a
// quad edge between pixels could show a column of the glyph beside it.
// Neighbouring cells must pass the same value for their shared edge.
float snap_to_pixel(float position, float pixels_per_unit);

// The texture coordinates of a glyph for a quad of whole pixels, `width` by
// `height` of them, moved by three tenths of a pixel. Sampled at the pixel
// centres, no pixel then reads its texel from a boundary between two texel
// rows or columns (where the two triangles of the quad can pick different
// ones), and every pixel stays inside the glyph.
GlyphUv vga_glyph_uv_on_pixels(std::uint16_t glyph, GlyphHalf half, float width, float height);

}  // namespace kv
