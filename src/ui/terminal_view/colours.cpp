#include "ui/terminal_view/colours.hpp"

#include <algorithm>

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

const std::array<Rgba, 16>& standard_palette() { return detail::kStandardPalette; }
const std::array<Rgba, 16>& vga_palette() { return detail::kVgaPalette; }

Rgba scaled_colour(Rgba c, float f) {
    auto ch = [f](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * f + 0.5F, 0.0F, 255.0F));
    };
    return {ch(c.r), ch(c.g), ch(c.b), ch(255)};
}

}  // namespace kv
