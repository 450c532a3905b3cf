// Build-time converter: reads 8x16 PSF1 console fonts (gzip-compressed, with
// their Unicode tables) and writes the C++ source of the terminal's VGA font:
// the glyph bitmaps (ASCII first, in order) and the sorted code point map.
//
// Usage: vga_font_gen OUTPUT.cpp FONT.psf.gz [FONT.psf.gz...]
// A code point is taken from the first font that has it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The code points the font must draw, as inclusive ranges.
constexpr std::pair<std::uint32_t, std::uint32_t> kRanges[] = {
    {0x0020, 0x007E}, {0x00A0, 0x0113}, {0x0116, 0x0127}, {0x012A, 0x012B}, {0x012E, 0x0131}, {0x0134, 0x0137},
    {0x0139, 0x013E}, {0x0141, 0x0148}, {0x014C, 0x014D}, {0x0150, 0x0165}, {0x016A, 0x017E}, {0x0192, 0x0192},
    {0x0218, 0x021B}, {0x02C6, 0x02C7}, {0x02C9, 0x02C9}, {0x02D8, 0x02D9}, {0x02DB, 0x02DD}, {0x0384, 0x0386},
    {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE}, {0x03F3, 0x03F4}, {0x0400, 0x045F},
    {0x0490, 0x0491}, {0x04AE, 0x04AE}, {0x04D0, 0x04D1}, {0x1E02, 0x1E03}, {0x1E0A, 0x1E0B}, {0x1E1E, 0x1E1F},
    {0x1E40, 0x1E41}, {0x1E56, 0x1E57}, {0x1E60, 0x1E61}, {0x1E6A, 0x1E6B}, {0x1E80, 0x1E85}, {0x1EF2, 0x1EF3},
    {0x2000, 0x200A}, {0x2010, 0x201A}, {0x201C, 0x201E}, {0x2020, 0x2022}, {0x2026, 0x2026}, {0x202F, 0x2030},
    {0x2032, 0x2033}, {0x2039, 0x203A}, {0x203C, 0x203C}, {0x207F, 0x207F}, {0x20A7, 0x20A7}, {0x20AC, 0x20AC},
    {0x20AE, 0x20AE}, {0x2116, 0x2116}, {0x2122, 0x2122}, {0x2126, 0x2126}, {0x212A, 0x212B}, {0x2190, 0x2195},
    {0x21A8, 0x21A8}, {0x21B5, 0x21B5}, {0x21D0, 0x21D5}, {0x2205, 0x2206}, {0x2208, 0x2208}, {0x2212, 0x2212},
    {0x2219, 0x221A}, {0x221E, 0x221F}, {0x2227, 0x222A}, {0x2248, 0x2248}, {0x2260, 0x2261}, {0x2264, 0x2265},
    {0x226A, 0x226B}, {0x2295, 0x2296}, {0x2298, 0x2299}, {0x229B, 0x229C}, {0x2302, 0x2302}, {0x2310, 0x2310},
    {0x2320, 0x2321}, {0x23BA, 0x23BD}, {0x2409, 0x240D}, {0x2424, 0x2424}, {0x2460, 0x2468}, {0x24B6, 0x24EA},
    {0x2500, 0x2580}, {0x2584, 0x2584}, {0x2588, 0x2588}, {0x258C, 0x258C}, {0x2590, 0x2593}, {0x25A0, 0x25A0},
    {0x25AC, 0x25AC}, {0x25AE, 0x25AE}, {0x25B2, 0x25B2}, {0x25B4, 0x25B4}, {0x25B6, 0x25B6}, {0x25B8, 0x25B8},
    {0x25BA, 0x25BA}, {0x25BC, 0x25BC}, {0x25BE, 0x25BE}, {0x25C0, 0x25C0}, {0x25C2, 0x25C2}, {0x25C4, 0x25C4},
    {0x25C6, 0x25C6}, {0x25C8, 0x25C8}, {0x25CA, 0x25CB}, {0x25CF, 0x25CF}, {0x25D8, 0x25D9}, {0x2610, 0x2612},
    {0x263A, 0x263C}, {0x2640, 0x2640}, {0x2642, 0x2642}, {0x2660, 0x2660}, {0x2663, 0x2663}, {0x2665, 0x2666},
    {0x266A, 0x266B}, {0x2717, 0x2718}, {0x2BBD, 0x2BBD}, {0xFFFD, 0xFFFD},
};

// Shapes the console fonts know under a sibling code point: the pointers of
// code page 437 are the triangles next to them.
constexpr std::pair<std::uint32_t, std::uint32_t> kAliases[] = {{0x25BA, 0x25B6}, {0x25C4, 0x25C0}};

using Glyph = std::array<std::uint8_t, 16>;

struct Font {
    std::vector<Glyph> glyphs;
    std::map<std::uint32_t, std::size_t> map;  // code point -> glyph
};

bool read_gzip(const char* path, std::vector<std::uint8_t>& out) {
    gzFile f = gzopen(path, "rb");
    if (!f) return false;
    std::uint8_t buf[16384];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    gzclose(f);
    return n == 0;
}

bool load_psf1(const char* path, Font& font, std::string& error) {
    std::vector<std::uint8_t> d;
    if (!read_gzip(path, d)) {
        error = std::string("cannot read ") + path;
        return false;
    }
    if (d.size() < 4 || d[0] != 0x36 || d[1] != 0x04) {
        error = std::string(path) + " is not a PSF1 font";
        return false;
    }
    const unsigned mode = d[2];
    const unsigned height = d[3];
    if (height != 16 || (mode & 0x02) == 0) {
        error = std::string(path) + " is not an 8x16 font with a Unicode table";
        return false;
    }
    const std::size_t count = (mode & 0x01) ? 512 : 256;
    if (d.size() < 4 + count * 16) {
        error = std::string(path) + " is cut short";
        return false;
    }
    for (std::size_t g = 0; g < count; ++g) {
        Glyph glyph{};
        std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(4 + g * 16), 16, glyph.begin());
        font.glyphs.push_back(glyph);
    }
    std::size_t pos = 4 + count * 16;
    std::size_t g = 0;
    bool in_sequence = false;  // after 0xFFFE: sequences of several code points, skipped
    while (g < count && pos + 1 < d.size()) {
        const std::uint32_t v = d[pos] | (d[pos + 1] << 8);
        pos += 2;
        if (v == 0xFFFF) {
            ++g;
            in_sequence = false;
        } else if (v == 0xFFFE) {
            in_sequence = true;
        } else if (!in_sequence) {
            font.map.emplace(v, g);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp FONT.psf.gz...\n", argv[0]);
        return 2;
    }
    std::vector<Font> fonts(static_cast<std::size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) {
        std::string error;
        if (!load_psf1(argv[i], fonts[static_cast<std::size_t>(i - 2)], error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }

    std::vector<std::uint32_t> wanted;
    for (auto [a, b] : kRanges)
        for (std::uint32_t c = a; c <= b; ++c) wanted.push_back(c);

    // Finds where a code point's shape lives: (font, glyph).
    auto find = [&](std::uint32_t c) -> std::optional<std::pair<std::size_t, std::size_t>> {
        for (std::size_t f = 0; f < fonts.size(); ++f)
            if (auto it = fonts[f].map.find(c); it != fonts[f].map.end()) return std::pair{f, it->second};
        return std::nullopt;
    };

    std::vector<Glyph> out_glyphs;
    std::map<Glyph, std::size_t> placed;  // shape -> output glyph: one glyph per distinct shape
    std::vector<std::pair<std::uint32_t, std::size_t>> map;
    for (std::uint32_t c : wanted) {
        auto source = find(c);
        if (!source)
            for (auto [alias, sibling] : kAliases)
                if (alias == c) source = find(sibling);
        if (!source) {
            std::fprintf(stderr, "no font has U+%04X\n", c);
            return 1;
        }
        // ASCII always gets glyphs 0 to 94 of its own, in order.
        const bool ascii = c >= 0x20 && c <= 0x7E;
        const Glyph& shape = fonts[source->first].glyphs[source->second];
        auto it = ascii ? placed.end() : placed.find(shape);
        std::size_t index;
        if (it == placed.end()) {
            index = out_glyphs.size();
            out_glyphs.push_back(shape);
            placed.emplace(shape, index);
        } else {
            index = it->second;
        }
        map.emplace_back(c, index);
    }
    if (out_glyphs.size() > 32 * 19) {
        std::fprintf(stderr, "%zu glyphs do not fit the texture\n", out_glyphs.size());
        return 1;
    }

    std::ofstream out(argv[1]);
    out << "// Generated at build time from the console fonts; do not edit.\n"
           "#include \"ui/terminal_view/vga_font.hpp\"\n\nnamespace kv {\n\n";
    out << "const std::size_t kVgaGlyphCount = " << out_glyphs.size() << ";\n\n";
    out << "const std::uint8_t kVgaGlyphBits[] = {\n";
    char hex[8];
    for (const Glyph& glyph : out_glyphs) {
        out << "   ";
        for (std::uint8_t b : glyph) {
            std::snprintf(hex, sizeof hex, " 0x%02X,", b);
            out << hex;
        }
        out << "\n";
    }
    out << "};\n\nconst std::size_t kVgaGlyphMapSize = " << map.size() << ";\n\n";
    out << "const VgaGlyphEntry kVgaGlyphMap[] = {\n";
    for (auto [c, g] : map) out << "    {0x" << std::hex << c << std::dec << ", " << g << "},\n";
    out << "};\n\n}  // namespace kv\n";
    return out.good() ? 0 : 1;
}
