/*
 * Maps each icon to its embedded pictures and decides how a toolbar button looks in each state.
 * The table is built once from the icon names; icon_image_for picks a picture from it and makes
 * the address that picture is cached under. The toolbar functions are pure: one fills a look from
 * the palette, the other picks the state to show.
 */
#include "gui/icons.hpp"

#include <cmath>

#include "gui/embedded.hpp"

namespace kv {

namespace {

// Icons drawn as single-colour outlines with pictures of their own for dark
// themes (black strokes on light themes, white on dark).
constexpr bool has_dark_pictures(std::string_view name) { return name == "plug" || name == "unplug"; }

// For "plug", 32 and dark the asset is "icons/plug-32-dark.png". A size other than 16 means the
// 32-pixel picture.
std::span<const std::uint8_t> picture(std::string_view name, int size, bool dark) {
    std::string asset = "icons/";
    asset += name;
    asset += size == 16 ? "-16" : "-32";
    if (dark) asset += "-dark";
    asset += ".png";
    return embedded_asset(asset);
}

std::array<IconRow, kIconCount> build_table() {
    std::array<IconRow, kIconCount> rows{};
    for (std::size_t i = 0; i < kIconCount; ++i) {
        const std::string_view name = kIconNames[i];
        IconRow& row = rows[i];
        row.name = name;
        row.light16 = picture(name, 16, false);
        row.light32 = picture(name, 32, false);
        const bool own = has_dark_pictures(name);
        row.dark16 = own ? picture(name, 16, true) : row.light16;
        row.dark32 = own ? picture(name, 32, true) : row.light32;
    }
    return rows;
}

}  // namespace

const std::array<IconRow, kIconCount>& icon_table() {
    // Built on the first call and kept until the program ends, so references to rows stay valid.
    static const std::array<IconRow, kIconCount> table = build_table();
    return table;
}

const IconRow& icon_row(Icon icon) {
    // icon_name wraps values out of range, so 17 would find the row of index 1.
    const std::string_view name = icon_name(icon);
    for (const IconRow& row : icon_table())
        if (row.name == name) return row;
    return icon_table()[0];  // unreachable: every icon has a row
}

IconImage icon_image_for(Icon icon, bool dark, bool high_resolution) {
    const IconRow& row = icon_row(icon);
    IconImage image;
    image.address = "bytes://kelvaran/icons/";
    image.address += row.name;
    if (dark) image.address += "@dark";
    if (high_resolution) image.address += "@2x";
    image.address += ".png";
    if (dark)
        image.png = high_resolution ? row.dark32 : row.dark16;
    else
        image.png = high_resolution ? row.light32 : row.light16;
    return image;
}

const ToolbarStateLook& ToolbarLook::look(ToolbarState state) const {
    switch (state) {
        case ToolbarState::Hovered: return hovered;
        case ToolbarState::Pressed: return pressed;
        case ToolbarState::Selected: return selected;
        case ToolbarState::Normal: break;
    }
    return normal;
}

ToolbarLook toolbar_look(const ThemePalette& p, bool enabled) {
    ToolbarLook look;
    look.enabled = enabled;
    look.radius = p.widget_radius;
    // A disabled look keeps only the radius. Its widths and colours stay zero, so the painter
    // draws no fill, border or focus ring.
    if (enabled) {
        look.hovered = {1, p.border, p.hover};
        look.pressed = {1, p.accent_border, p.pressed};
        look.selected = {1, p.accent_border, p.accent_fill};
        look.focus_width = 1;
        look.focus = p.accent;
    }
    return look;
}

ToolbarState toolbar_state(bool selected, bool held, bool hovered, bool enabled) {
    if (selected) return ToolbarState::Selected;
    // When disabled, a held button falls through to the hover test, and Selected above wins even
    // then.
    if (held && enabled) return ToolbarState::Pressed;
    if (hovered) return ToolbarState::Hovered;
    return ToolbarState::Normal;
}

bool icon_button_size_valid(float width, float height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 && width <= 4096 &&
           height <= 4096;
}

}  // namespace kv
