/*
 * Keeps one row of six colours per theme in a constant table and picks the row by the numeric
 * value of the theme.
 */
#include "ui/bbs/bbs_colours.hpp"

#include <array>

namespace kv {

BbsColours bbs_colours(ThemeChoice theme) {
    // The theme's value is the row index, so the rows must stand in the order of the ThemeChoice
    // values, and each row's colours in the field order of BbsColours.
    static constexpr std::array<BbsColours, 10> kByTheme = {{
        {rgb(0xF2F2F5), rgb(0x18181C), rgb(0x6C5CE7), rgb(0xDFDDF3), rgb(0xE8E8ED), rgb(0xD23C3C)},  // Light
        {rgb(0x232326), rgb(0xECECF0), rgb(0x8B7CF6), rgb(0x36334C), rgb(0x2C2C30), rgb(0xF06060)},  // Dark
        {rgb(0x000000), rgb(0xFFFFFF), rgb(0xFFE600), rgb(0x3C3200), rgb(0x282828), rgb(0xFF6E6E)},  // HighContrast
        {rgb(0x3C2E26), rgb(0xF0E2CE), rgb(0xD69654), rgb(0x563C28), rgb(0x48372D), rgb(0xF06060)},  // Espresso
        {rgb(0x201638), rgb(0xDEECFF), rgb(0x00ECFF), rgb(0x143850), rgb(0x2C1C4C), rgb(0xF06060)},  // Glitch
        {rgb(0x3A3F44), rgb(0xEEE8DE), rgb(0xCE6834), rgb(0x543222), rgb(0x42474C), rgb(0xF06060)},  // Ore
        {rgb(0x424A58), rgb(0xE6ECF4), rgb(0x84B0D8), rgb(0x3E4E64), rgb(0x485060), rgb(0xF06060)},  // Slate
        {rgb(0xE8EDF4), rgb(0x182030), rgb(0x245CB4), rgb(0xCCDAF0), rgb(0xD6DEEA), rgb(0xD23C3C)},  // Sterling
        {rgb(0xF0EEE6), rgb(0x282820), rgb(0x307A5C), rgb(0xD2E4D6), rgb(0xE0DED2), rgb(0xD23C3C)},  // Titanium
        {rgb(0x3C2F58), rgb(0xECE2FC), rgb(0xE880C4), rgb(0x58325A), rgb(0x463764), rgb(0xF06060)},  // Twilight
    }};
    // The remainder keeps the index inside the table: 3 picks the fourth row, and 10 would wrap to
    // the first.
    return kByTheme[static_cast<std::size_t>(theme) % kByTheme.size()];
}

}  // namespace kv
