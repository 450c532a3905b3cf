// The ten window themes: their palettes, the process-wide current theme and
// the visual settings each theme gives the GUI. Nothing here draws; the style
// installer (style.hpp) turns the visuals into the toolkit's style.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "config/themes.hpp"

namespace kv {

// One colour, 8 bits a channel, straight (not premultiplied) alpha.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// An opaque colour from 0xRRGGBB.
constexpr Rgba rgb(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
            255};
}
// A colour from 0xRRGGBBAA.
constexpr Rgba rgba(std::uint32_t hex) {
    return {static_cast<std::uint8_t>(hex >> 24), static_cast<std::uint8_t>(hex >> 16),
            static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex)};
}

// The colours, corner radii (points) and dark flag of one theme.
struct ThemePalette {
    Rgba panel;           // panels: menu bar, toolbar, button bar, session manager, central area
    Rgba extreme;         // deepest background: text fields and scroll areas in dark themes
    Rgba panel_alt;       // tab strip, command window and Activity panels
    Rgba window;          // windows and popups; fill of non-interactive widgets
    Rgba outline;         // strong outline
    Rgba inactive;        // fill of idle interactive widgets; code background
    Rgba border;          // border of idle, hovered and open widgets
    Rgba hover;           // fill of hovered and open widgets
    Rgba pressed;         // fill of pressed widgets
    Rgba text;            // main text
    Rgba text_weak;       // labels
    Rgba text_faint;      // hints and placeholders
    Rgba text_secondary;  // secondary texts
    Rgba accent;          // links, keyboard-focus rings, highlighted labels
    Rgba accent_fill;     // selection background; selected toolbar button
    Rgba accent_border;   // border of pressed widgets and pressed or selected toolbar buttons
    Rgba accent_text;     // selection outline
    Rgba separator;       // border of non-interactive widgets; panel separators
    Rgba shadow;          // window and popup shadows, with its own alpha
    Rgba error;
    Rgba warning;         // warnings; states in progress
    Rgba success;         // success messages; the connected state
    Rgba accent_alt;      // second accent for emphasised labels
    float widget_radius = 6;
    float menu_radius = 8;
    float window_radius = 12;
    bool dark = false;
};

// The constant palette of a theme (any number folds modulo 10).
const ThemePalette& theme_palette(ThemeChoice theme);

// The current theme: one process-wide byte, written only by apply_theme
// (style.hpp) on the GUI thread; every reader folds it modulo 10.
ThemeChoice current_theme();
ThemePalette current_palette();
bool current_theme_is_dark();
// The raw stored number; only apply_theme writes it.
void store_current_theme(ThemeChoice theme);

// What a choice in the View > Theme menu writes into the settings.
struct ThemeSettingsFields {
    ThemeChoice theme;
    bool dark_theme;
};
constexpr ThemeSettingsFields theme_settings_fields(ThemeChoice chosen) { return {chosen, theme_is_dark(chosen)}; }

// The look of one widget state.
struct WidgetVisuals {
    Rgba fill;         // normal and weak fill alike
    Rgba border;
    float border_width = 1;
    Rgba text;
    float radius = 6;  // every corner
    float expansion = 0;
};

struct ShadowVisuals {
    float offset_x = 0, offset_y = 0, blur = 0, spread = 0;
    Rgba colour;
};

// The visual settings a theme installs, in the toolkit-neutral form of the
// theme table; sizes are in points.
struct Visuals {
    bool dark = false;
    Rgba text;               // text colour override
    Rgba hyperlink;
    Rgba faint_background;   // stripes, subtle fills
    Rgba extreme_background; // text fields, scroll areas
    Rgba code_background;
    Rgba warning_text;
    Rgba error_text;
    Rgba window_fill;
    Rgba panel_fill;
    float window_stroke_width = 1;
    Rgba window_stroke;
    float window_radius = 12;
    float menu_radius = 8;
    ShadowVisuals window_shadow;
    ShadowVisuals popup_shadow;
    Rgba selection_fill;
    float selection_stroke_width = 1;
    Rgba selection_stroke;
    bool striped_rows = false;
    bool slider_trailing_fill = true;
    bool indent_guide = false;
    WidgetVisuals noninteractive;
    WidgetVisuals inactive;
    WidgetVisuals hovered;
    WidgetVisuals active;
    WidgetVisuals open;
};

Visuals theme_visuals(ThemeChoice theme);

// Spacing the themes install, in points.
inline constexpr float kItemSpacingX = 7, kItemSpacingY = 6;
inline constexpr float kButtonPaddingX = 10, kButtonPaddingY = 5;

}  // namespace kv
