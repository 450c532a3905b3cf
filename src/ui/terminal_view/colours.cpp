#include "ui/terminal_view/colours.hpp"

#include <algorithm>
#include <utility>

namespace kv {

const ViewColours& view_colours(ThemeChoice theme) {
    static const std::array<ViewColours, 10> table = {{
        {rgb(0xf2f2f5), rgb(0xe2e2e6), rgb(0x9696a0), rgb(0x60606a)},
        {rgb(0x232326), rgb(0x0e0e0f), rgb(0x606068), rgb(0x96969e)},
        {rgb(0x000000), rgb(0x000000), rgb(0xc8c8c8), rgb(0xe6e6e6)},
        {rgb(0x3c2e26), rgb(0x1e1612), rgb(0x8c7460), rgb(0xbea68c)},
        {rgb(0x201638), rgb(0x0a0614), rgb(0x646096), rgb(0x96a0d2)},
        {rgb(0x3a3f44), rgb(0x1c1f22), rgb(0x76787a), rgb(0xaaa69e)},
        {rgb(0x424a58), rgb(0x262b34), rgb(0x7a8496), rgb(0xa6b0c0)},
        {rgb(0xe8edf4), rgb(0xc8d0dc), rgb(0x828ea2), rgb(0x505c72)},
        {rgb(0xf0eee6), rgb(0xd4d2c4), rgb(0x908e7e), rgb(0x606052)},
        {rgb(0x3c2f58), rgb(0x1e172e), rgb(0x8678aa), rgb(0xb8aad6)},
    }};
    return table[theme_number(theme) % 10];
}

const std::array<Rgba, 16>& standard_palette() {
    static const std::array<Rgba, 16> p = {{{0, 0, 0, 255},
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
    return p;
}

const std::array<Rgba, 16>& vga_palette() {
    static const std::array<Rgba, 16> p = {{{0, 0, 0, 255},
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
    return p;
}

namespace {

std::array<Rgba, 256> make_table(const std::array<Rgba, 16>& low) {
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

}  // namespace

Rgba indexed_colour(std::uint8_t index, bool ansi_bbs) {
    static const std::array<Rgba, 256> standard = make_table(standard_palette());
    static const std::array<Rgba, 256> vga = make_table(vga_palette());
    return (ansi_bbs ? vga : standard)[index];
}

namespace {

Rgba resolve(const CellColour& c, Rgba default_colour, bool ansi_bbs, bool bold) {
    switch (c.tag) {
        case CellColour::kPalette: {
            std::uint8_t i = c.index();
            if (bold && i < 8) i = static_cast<std::uint8_t>(i + 8);
            return indexed_colour(i, ansi_bbs);
        }
        case CellColour::kRgb: return {c.value[0], c.value[1], c.value[2], 255};
        default: return default_colour;
    }
}

}  // namespace

CellColours cell_colours(const CellAttrs& attrs, const CellColourRules& rules) {
    CellColours out;
    out.text = resolve(attrs.fg, rules.foreground, rules.ansi_bbs, attrs.has(CellAttrs::kBold));
    CellColour bg = attrs.bg;
    if (attrs.has(CellAttrs::kBlink)) {
        if (rules.ice_colours) {
            if (bg.tag == CellColour::kPalette && bg.index() < 8) bg = CellColour::palette(bg.index() + 8);
        } else {
            out.blinks = true;
            out.text_hidden = rules.blink_hidden;
        }
    }
    out.background = resolve(bg, rules.background, rules.ansi_bbs, false);
    if (attrs.has(CellAttrs::kDim)) {
        auto mix = [](std::uint8_t f, std::uint8_t b) {
            const float v = static_cast<float>(f) * 0.55F + static_cast<float>(b) * 0.45F + 0.5F;
            return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
        };
        out.text = {mix(out.text.r, out.background.r), mix(out.text.g, out.background.g),
                    mix(out.text.b, out.background.b), 255};
    }
    if (attrs.has(CellAttrs::kInverse) != rules.reverse_video) std::swap(out.text, out.background);
    return out;
}

Rgba scaled_colour(Rgba c, float f) {
    auto ch = [f](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * f + 0.5F, 0.0F, 255.0F));
    };
    return {ch(c.r), ch(c.g), ch(c.b), ch(255)};
}

}  // namespace kv
