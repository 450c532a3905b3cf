// The six colours the BBS windows take from the current theme.
#pragma once

#include "config/themes.hpp"
#include "gui/palette.hpp"

namespace kv {

struct BbsColours {
    Rgba header_band;
    Rgba text;
    Rgba accent;
    Rgba selected_row;
    Rgba hovered_row;
    Rgba error;
    bool operator==(const BbsColours&) const = default;
};

BbsColours bbs_colours(ThemeChoice theme);

}  // namespace kv
