// The program's icon set and the rules the icon painter follows: which of an
// icon's four pictures to use, the address it is registered under, and the
// look of a toolbar icon button. The painting itself is in icon_widgets.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gui/palette.hpp"

namespace kv {

enum class Icon : std::uint8_t {
    FilePlus,
    Plug,
    Unplug,
    PanelLeft,
    SquareTerminal,
    Copy,
    ClipboardPaste,
    Search,
    CircleDot,
    Eraser,
    Settings,
    SlidersHorizontal,
    ArrowLeftRight,
    X,
    Plus,
    NotebookTabs,
};

inline constexpr std::size_t kIconCount = 16;

inline constexpr std::array<std::string_view, kIconCount> kIconNames = {
    "file-plus", "plug",     "unplug",   "panel-left",         "square-terminal",  "copy", "clipboard-paste",
    "search",    "circle-dot", "eraser", "settings",           "sliders-horizontal", "arrow-left-right",
    "x",         "plus",     "notebook-tabs",
};

constexpr std::string_view icon_name(Icon icon) { return kIconNames[static_cast<std::size_t>(icon) % kIconCount]; }

// One icon's four pictures: 16 and 32 pixels for light themes, then for dark
// ones. Icons without pictures of their own for dark themes share the light
// pictures' bytes.
struct IconRow {
    std::string_view name;
    std::span<const std::uint8_t> light16, light32, dark16, dark32;
};

// The icon table: one row per icon, in the order of Icon.
const std::array<IconRow, kIconCount>& icon_table();
// The row of an icon, found through its name.
const IconRow& icon_row(Icon icon);

// A rectangle of width_points is painted from the 32-pixel picture when it
// covers more than 17 physical pixels.
constexpr bool icon_is_high_resolution(float pixels_per_point, float width_points) {
    return pixels_per_point * width_points > 17.0F;
}

struct IconImage {
    std::string address;  // "bytes://kelvaran/icons/NAME[@dark][@2x].png"
    std::span<const std::uint8_t> png;
};

IconImage icon_image_for(Icon icon, bool dark, bool high_resolution);

// The look of a toolbar icon button in one state.
struct ToolbarStateLook {
    float border_width = 0;
    Rgba border{0, 0, 0, 0};
    Rgba fill{0, 0, 0, 0};
    friend bool operator==(const ToolbarStateLook&, const ToolbarStateLook&) = default;
};

enum class ToolbarState : std::uint8_t { Normal, Hovered, Pressed, Selected };

struct ToolbarLook {
    bool enabled = true;
    ToolbarStateLook normal, hovered, pressed, selected;
    float radius = 6;
    float focus_width = 0;
    Rgba focus{0, 0, 0, 0};

    const ToolbarStateLook& look(ToolbarState state) const;
};

ToolbarLook toolbar_look(const ThemePalette& palette, bool enabled);

// Which look a button shows: selected wins, then pressed (only when enabled),
// then hovered, else normal.
ToolbarState toolbar_state(bool selected, bool held, bool hovered, bool enabled);

// A button size in points is usable when it is finite, positive and at most
// 4096 each way; otherwise the button takes no space and senses nothing.
bool icon_button_size_valid(float width, float height);

// Toolbar buttons are 30 x 28 points.
inline constexpr float kToolbarButtonWidth = 30, kToolbarButtonHeight = 28;

// A disabled icon is drawn with this straight-alpha tint (one third opacity).
inline constexpr Rgba kDisabledIconTint{255, 255, 255, 85};

}  // namespace kv
