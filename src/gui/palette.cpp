#include "gui/palette.hpp"

#include <atomic>

namespace kv {

namespace {

// Fields in declaration order: panel, extreme, panel_alt, window, outline,
// inactive, border, hover, pressed, text, text_weak, text_faint,
// text_secondary, accent, accent_fill, accent_border, accent_text, separator,
// shadow, error, warning, success, accent_alt; then the widget, menu and
// window corner radii and the dark flag.
constexpr std::array<ThemePalette, 10> kPalettes = {{
    // Light
    {
     rgb(0xF6F6F8), rgb(0xE2E2E6), rgb(0xF0F0F3), rgb(0xFCFCFD), rgb(0xDEDEE4), rgb(0xF2F2F5),
     rgb(0xD6D6DC), rgb(0xE8E8ED), rgb(0xDCDCE2), rgb(0x18181C), rgb(0x60606A), rgb(0x9696A0),
     rgb(0x3C3C44), rgb(0x6C5CE7), rgb(0xDFDDF3), rgb(0xAAA0EC), rgb(0x5040C8), rgb(0xE2E2E8),
     rgba(0x00000032U), rgb(0xD23C3C), rgb(0xBE8214), rgb(0x267E3E), rgb(0x5040C8),
     6, 8, 12, false},
    // Dark
    {
     rgb(0x141415), rgb(0x0E0E0F), rgb(0x111112), rgb(0x1A1A1C), rgb(0x28282C), rgb(0x232326),
     rgb(0x343439), rgb(0x2C2C30), rgb(0x38383E), rgb(0xECECF0), rgb(0x96969E), rgb(0x606068),
     rgb(0xC4C4CC), rgb(0x8B7CF6), rgb(0x36334C), rgb(0x6860A0), rgb(0xD6D0FF), rgb(0x26262A),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0xB2A8FC),
     6, 8, 12, true},
    // HighContrast
    {
     rgb(0x000000), rgb(0x000000), rgb(0x000000), rgb(0x000000), rgb(0xFFFFFF), rgb(0x000000),
     rgb(0xFFFFFF), rgb(0x282828), rgb(0x464646), rgb(0xFFFFFF), rgb(0xE6E6E6), rgb(0xC8C8C8),
     rgb(0xFFFFFF), rgb(0xFFE600), rgb(0x3C3200), rgb(0xFFE600), rgb(0xFFF078), rgb(0xFFFFFF),
     rgba(0x00000000U), rgb(0xFF6E6E), rgb(0xFFD200), rgb(0x78FF8C), rgb(0x8CDCFF),
     2, 2, 2, true},
    // Espresso
    {
     rgb(0x2C211B), rgb(0x1E1612), rgb(0x2C211B), rgb(0x342821), rgb(0x524034), rgb(0x3C2E26),
     rgb(0x524034), rgb(0x48372D), rgb(0x584437), rgb(0xF0E2CE), rgb(0xBEA68C), rgb(0x8C7460),
     rgb(0xBEA68C), rgb(0xD69654), rgb(0x563C28), rgb(0xD69654), rgb(0xF6CE96), rgb(0x524034),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0xF6CE96),
     6, 8, 12, true},
    // Glitch
    {
     rgb(0x120C20), rgb(0x0A0614), rgb(0x120C20), rgb(0x1A122E), rgb(0x46286E), rgb(0x201638),
     rgb(0x46286E), rgb(0x2C1C4C), rgb(0x3C2464), rgb(0xDEECFF), rgb(0x96A0D2), rgb(0x646096),
     rgb(0x96A0D2), rgb(0x00ECFF), rgb(0x143850), rgb(0x00ECFF), rgb(0x82F8FF), rgb(0x46286E),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0x82F8FF),
     6, 8, 12, true},
    // Ore
    {
     rgb(0x2A2E32), rgb(0x1C1F22), rgb(0x2A2E32), rgb(0x32373C), rgb(0x54585C), rgb(0x3A3F44),
     rgb(0x54585C), rgb(0x42474C), rgb(0x50555A), rgb(0xEEE8DE), rgb(0xAAA69E), rgb(0x76787A),
     rgb(0xAAA69E), rgb(0xCE6834), rgb(0x543222), rgb(0xCE6834), rgb(0xF4A878), rgb(0x54585C),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0xF4A878),
     6, 8, 12, true},
    // Slate
    {
     rgb(0x343A46), rgb(0x262B34), rgb(0x343A46), rgb(0x3C4350), rgb(0x566070), rgb(0x424A58),
     rgb(0x566070), rgb(0x485060), rgb(0x505A6C), rgb(0xE6ECF4), rgb(0xA6B0C0), rgb(0x7A8496),
     rgb(0xA6B0C0), rgb(0x84B0D8), rgb(0x3E4E64), rgb(0x84B0D8), rgb(0xBED8F0), rgb(0x566070),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0xBED8F0),
     6, 8, 12, true},
    // Sterling
    {
     rgb(0xE2E7EE), rgb(0xC8D0DC), rgb(0xE2E7EE), rgb(0xF0F3F8), rgb(0xB4BECE), rgb(0xE8EDF4),
     rgb(0xB4BECE), rgb(0xD6DEEA), rgb(0xC6D0E0), rgb(0x182030), rgb(0x505C72), rgb(0x828EA2),
     rgb(0x505C72), rgb(0x245CB4), rgb(0xCCDAF0), rgb(0x245CB4), rgb(0x1A4CA0), rgb(0xB4BECE),
     rgba(0x00000032U), rgb(0xD23C3C), rgb(0xBE8214), rgb(0x267E3E), rgb(0x1A4CA0),
     6, 8, 12, false},
    // Titanium
    {
     rgb(0xEAE8DE), rgb(0xD4D2C4), rgb(0xEAE8DE), rgb(0xF6F5EE), rgb(0xC4C2B2), rgb(0xF0EEE6),
     rgb(0xC4C2B2), rgb(0xE0DED2), rgb(0xD2D0C2), rgb(0x282820), rgb(0x606052), rgb(0x908E7E),
     rgb(0x606052), rgb(0x307A5C), rgb(0xD2E4D6), rgb(0x307A5C), rgb(0x1E684C), rgb(0xC4C2B2),
     rgba(0x00000032U), rgb(0xD23C3C), rgb(0xBE8214), rgb(0x267E3E), rgb(0x1E684C),
     6, 8, 12, false},
    // Twilight
    {
     rgb(0x2C2240), rgb(0x1E172E), rgb(0x2C2240), rgb(0x362A4E), rgb(0x58467C), rgb(0x3C2F58),
     rgb(0x58467C), rgb(0x463764), rgb(0x56447A), rgb(0xECE2FC), rgb(0xB8AAD6), rgb(0x8678AA),
     rgb(0xB8AAD6), rgb(0xE880C4), rgb(0x58325A), rgb(0xE880C4), rgb(0xFABEE2), rgb(0x58467C),
     rgba(0x0000008CU), rgb(0xF06060), rgb(0xF0BE5A), rgb(0x60C882), rgb(0xFABEE2),
     6, 8, 12, true},
}};

std::atomic<std::uint8_t> g_current_theme{0};

constexpr Rgba kDarkFaint = rgb(0x1F1F22);
constexpr Rgba kLightFaint = rgb(0xF3F3F6);
constexpr Rgba kDarkWindowStroke = rgb(0x46464E);
constexpr Rgba kLightWindowStroke = rgb(0x9696A2);
constexpr Rgba kWhite = rgb(0xFFFFFF);

WidgetVisuals widget(Rgba fill, Rgba border, Rgba text, float radius) {
    WidgetVisuals w;
    w.fill = fill;
    w.border = border;
    w.border_width = 1;
    w.text = text;
    w.radius = radius;
    w.expansion = 0;
    return w;
}

}  // namespace

const ThemePalette& theme_palette(ThemeChoice theme) { return kPalettes[theme_number(theme) % 10]; }

ThemeChoice current_theme() { return theme_from_number(g_current_theme.load(std::memory_order_relaxed)); }

ThemePalette current_palette() { return kPalettes[g_current_theme.load(std::memory_order_relaxed) % 10]; }

bool current_theme_is_dark() { return kPalettes[g_current_theme.load(std::memory_order_relaxed) % 10].dark; }

void store_current_theme(ThemeChoice theme) { g_current_theme.store(theme_number(theme), std::memory_order_relaxed); }

Visuals theme_visuals(ThemeChoice theme) {
    const ThemePalette& p = theme_palette(theme);
    Visuals v;
    v.dark = p.dark;
    v.text = p.text;
    v.hyperlink = p.accent;
    v.faint_background = p.dark ? kDarkFaint : kLightFaint;
    v.extreme_background = p.dark ? p.extreme : kWhite;
    v.code_background = p.inactive;
    v.warning_text = p.warning;
    v.error_text = p.error;
    v.window_fill = p.window;
    v.panel_fill = p.panel;
    v.window_stroke_width = 1;
    v.window_stroke = p.dark ? kDarkWindowStroke : kLightWindowStroke;
    v.window_radius = p.window_radius;
    v.menu_radius = p.menu_radius;
    v.window_shadow = {0, 10, 32, 0, p.shadow};
    v.popup_shadow = {0, 6, 20, 0, p.shadow};
    v.selection_fill = p.accent_fill;
    v.selection_stroke_width = 1;
    v.selection_stroke = p.accent_text;
    v.striped_rows = false;
    v.slider_trailing_fill = true;
    v.indent_guide = false;
    v.noninteractive = widget(p.window, p.separator, p.text_weak, p.widget_radius);
    v.inactive = widget(p.inactive, p.border, p.text, p.widget_radius);
    v.hovered = widget(p.hover, p.border, p.text, p.widget_radius);
    v.active = widget(p.pressed, p.accent_border, p.text, p.widget_radius);
    v.open = widget(p.hover, p.border, p.text, p.widget_radius);
    return v;
}

}  // namespace kv
