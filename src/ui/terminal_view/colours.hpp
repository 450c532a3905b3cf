// The colours of the terminal widget: the two 16-colour palettes, the
// 256-colour cube and greys, the per-theme colours of the scrollbar and the
// empty pane, and the colour of one cell after bold, blink, faint and
// inverse. No toolkit here.
#pragma once

#include <array>
#include <cstdint>

#include "config/session_profile.hpp"
#include "config/themes.hpp"
#include "emulator/row.hpp"
#include "gui/palette.hpp"

namespace kv {

struct ViewColours {
    Rgba track;
    Rgba empty_fill;
    Rgba thumb;  // also the empty pane's hint
    Rgba empty_title;
};
const ViewColours& view_colours(ThemeChoice theme);

const std::array<Rgba, 16>& standard_palette();
const std::array<Rgba, 16>& vga_palette();

inline constexpr Rgba kSelectionBackground{164, 200, 231, 255};
inline constexpr Rgba kFindBackground{248, 207, 94, 255};
inline constexpr Rgba kMarkedText{0, 0, 0, 255};

constexpr Rgba opaque(const Rgb& c) { return {c.r, c.g, c.b, 255}; }

namespace detail {

inline constexpr std::array<Rgba, 16> kStandardPalette = {{{0, 0, 0, 255},
                                                          {205, 49, 49, 255},
                                                          {13, 148, 136, 255},
                                                          {229, 154, 0, 255},
                                                          {0, 86, 156, 255},
                                                          {188, 63, 188, 255},
                                                          {17, 168, 205, 255},
                                                          {229, 229, 229, 255},
                                                          {102, 102, 102, 255},
                                                          {241, 76, 76, 255},
                                                          {35, 209, 139, 255},
                                                          {245, 205, 22, 255},
                                                          {59, 142, 234, 255},
                                                          {214, 112, 214, 255},
                                                          {41, 184, 219, 255},
                                                          {255, 255, 255, 255}}};
inline constexpr std::array<Rgba, 16> kVgaPalette = {{{0, 0, 0, 255},
                                                     {170, 0, 0, 255},
                                                     {0, 170, 0, 255},
                                                     {170, 85, 0, 255},
                                                     {0, 0, 170, 255},
                                                     {170, 0, 170, 255},
                                                     {0, 170, 170, 255},
                                                     {170, 170, 170, 255},
                                                     {85, 85, 85, 255},
                                                     {255, 85, 85, 255},
                                                     {85, 255, 85, 255},
                                                     {255, 255, 85, 255},
                                                     {85, 85, 255, 255},
                                                     {255, 85, 255, 255},
                                                     {85, 255, 255, 255},
                                                     {255, 255, 255, 255}}};

// The 256 colours: the 16 given, the 6 x 6 x 6 cube, 24 greys.
constexpr std::array<Rgba, 256> colour_table(const std::array<Rgba, 16>& low) {
    std::array<Rgba, 256> table{};
    for (int i = 0; i < 16; ++i) table[static_cast<std::size_t>(i)] = low[static_cast<std::size_t>(i)];
    auto level = [](int l) { return static_cast<std::uint8_t>(l == 0 ? 0 : l * 40 + 55); };
    for (int i = 16; i < 232; ++i) {
        const int v = i - 16;
        table[static_cast<std::size_t>(i)] = {level(v / 36), level((v / 6) % 6), level(v % 6), 255};
    }
    for (int i = 232; i < 256; ++i) {
        const auto grey = static_cast<std::uint8_t>((i - 232) * 10 + 8);
        table[static_cast<std::size_t>(i)] = {grey, grey, grey, 255};
    }
    return table;
}
inline constexpr std::array<Rgba, 256> kStandardColours = colour_table(kStandardPalette);
inline constexpr std::array<Rgba, 256> kVgaColours = colour_table(kVgaPalette);

inline Rgba resolve(const CellColour& c, Rgba default_colour, bool ansi_bbs, bool bold) {
    switch (c.tag) {
        case CellColour::kPalette: {
            std::uint8_t i = c.index();
            if (bold && i < 8) i = static_cast<std::uint8_t>(i + 8);
            return (ansi_bbs ? kVgaColours : kStandardColours)[i];
        }
        case CellColour::kRgb: return {c.value[0], c.value[1], c.value[2], 255};
        default: return default_colour;
    }
}

inline std::uint8_t faint_mix(std::uint8_t f, std::uint8_t b) {
    const float v = static_cast<float>(f) * 0.55F + static_cast<float>(b) * 0.45F + 0.5F;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace detail

// A palette index (0 to 255) as a colour.
inline Rgba indexed_colour(std::uint8_t index, bool ansi_bbs) {
    return (ansi_bbs ? detail::kVgaColours : detail::kStandardColours)[index];
}

struct CellColourRules {
    Rgba foreground;  // the profile's
    Rgba background;
    bool ansi_bbs = false;
    bool ice_colours = false;
    bool reverse_video = false;  // the screen's
    bool blink_hidden = false;   // the text-blink phase in which blinking text is hidden
};

struct CellColours {
    Rgba text;
    Rgba background;
    bool text_hidden = false;  // blinking text in its hidden phase
    bool blinks = false;       // the cell blinks (asks for repaints)
};

inline CellColours cell_colours(const CellAttrs& attrs, const CellColourRules& rules) {
    CellColours out;
    out.text = detail::resolve(attrs.fg, rules.foreground, rules.ansi_bbs, attrs.has(CellAttrs::kBold));
    CellColour bg = attrs.bg;
    if (attrs.has(CellAttrs::kBlink)) {
        if (rules.ice_colours) {
            if (bg.tag == CellColour::kPalette && bg.index() < 8)
                bg = CellColour::palette(static_cast<std::uint8_t>(bg.index() + 8));
        } else {
            out.blinks = true;
            out.text_hidden = rules.blink_hidden;
        }
    }
    out.background = detail::resolve(bg, rules.background, rules.ansi_bbs, false);
    if (attrs.has(CellAttrs::kDim))
        out.text = {detail::faint_mix(out.text.r, out.background.r), detail::faint_mix(out.text.g, out.background.g),
                    detail::faint_mix(out.text.b, out.background.b), 255};
    if (attrs.has(CellAttrs::kInverse) != rules.reverse_video) {
        const Rgba t = out.text;
        out.text = out.background;
        out.background = t;
    }
    return out;
}

// A colour at a fraction: each channel x fraction + 0.5, alpha likewise
// (the toolkit's premultiplied form).
Rgba scaled_colour(Rgba colour, float fraction);

}  // namespace kv
