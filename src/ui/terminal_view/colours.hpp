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

// A palette index (0 to 255) as a colour.
Rgba indexed_colour(std::uint8_t index, bool ansi_bbs);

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

CellColours cell_colours(const CellAttrs& attrs, const CellColourRules& rules);

// A colour at a fraction: each channel x fraction + 0.5, alpha likewise
// (the toolkit's premultiplied form).
Rgba scaled_colour(Rgba colour, float fraction);

}  // namespace kv
