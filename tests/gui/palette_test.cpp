/*
 * Pins the theme tables and the widget visuals built from them. Rules that hold across all ten
 * palettes are checked first, then single colours, which can reveal a slipped row or column. The
 * visuals tests check how palette colours mix with colours fixed for light or dark themes. The
 * stored current theme outlives a test, so the one that changes it puts Light back at its end.
 */
#include <gtest/gtest.h>

#include "gui/palette.hpp"

namespace kv {
namespace {

constexpr std::array<ThemeChoice, 10> kAll = {ThemeChoice::Light,    ThemeChoice::Dark,     ThemeChoice::HighContrast,
                                              ThemeChoice::Espresso, ThemeChoice::Glitch,   ThemeChoice::Ore,
                                              ThemeChoice::Slate,    ThemeChoice::Sterling, ThemeChoice::Titanium,
                                              ThemeChoice::Twilight};

// The themes that may give outline and accent_alt colours of their own; in the others these repeat
// border and accent_text.
bool is_original_three(ThemeChoice t) {
    return t == ThemeChoice::Light || t == ThemeChoice::Dark || t == ThemeChoice::HighContrast;
}

TEST(Palette, DarkFlagAgreesWithTheDarkMaskAndTableInvariantsHold) {
    for (ThemeChoice t : kAll) {
        const ThemePalette& p = theme_palette(t);
        SCOPED_TRACE(std::string(theme_saved_name(t)));
        EXPECT_EQ(p.dark, theme_is_dark(t));
        // Every colour but the shadow is opaque.
        for (Rgba c : {p.panel, p.extreme, p.window, p.text, p.accent, p.accent_fill, p.error, p.success})
            EXPECT_EQ(c.a, 255);
        // A shadow has to be black; its strength lies in the alpha, which is left unchecked here.
        EXPECT_EQ(p.shadow.r + p.shadow.g + p.shadow.b, 0);
        if (!is_original_three(t)) {
            EXPECT_EQ(p.outline, p.border);
            EXPECT_EQ(p.accent_alt, p.accent_text);
        }
    }
}

TEST(Palette, SpotValuesFromEachColumn) {
    EXPECT_EQ(theme_palette(ThemeChoice::Light).panel, rgb(0xF6F6F8));
    EXPECT_EQ(theme_palette(ThemeChoice::Light).outline, rgb(0xDEDEE4));
    EXPECT_EQ(theme_palette(ThemeChoice::Dark).accent_alt, rgb(0xB2A8FC));
    EXPECT_EQ(theme_palette(ThemeChoice::HighContrast).accent, rgb(0xFFE600));
    EXPECT_EQ(theme_palette(ThemeChoice::Espresso).text, rgb(0xF0E2CE));
    EXPECT_EQ(theme_palette(ThemeChoice::Glitch).accent_fill, rgb(0x143850));
    EXPECT_EQ(theme_palette(ThemeChoice::Ore).pressed, rgb(0x50555A));
    EXPECT_EQ(theme_palette(ThemeChoice::Slate).extreme, rgb(0x262B34));
    // The last byte is the alpha: 0x32 is 50 of 255, over black.
    EXPECT_EQ(theme_palette(ThemeChoice::Sterling).shadow, rgba(0x00000032));
    EXPECT_EQ(theme_palette(ThemeChoice::Titanium).accent, rgb(0x307A5C));
    EXPECT_EQ(theme_palette(ThemeChoice::Twilight).accent_text, rgb(0xFABEE2));
    EXPECT_EQ(theme_palette(ThemeChoice::Twilight).success, rgb(0x60C882));
}

TEST(Palette, CurrentThemeFoldsAnyStoredNumber) {
    // 13 is past the ten themes and folds to 13 - 10 = 3, Espresso's index in kAll.
    store_current_theme(static_cast<ThemeChoice>(13));
    EXPECT_EQ(current_theme(), ThemeChoice::Espresso);
    EXPECT_EQ(current_palette().panel, theme_palette(ThemeChoice::Espresso).panel);
    EXPECT_TRUE(current_theme_is_dark());
    store_current_theme(ThemeChoice::Titanium);
    EXPECT_EQ(current_theme(), ThemeChoice::Titanium);
    EXPECT_FALSE(current_theme_is_dark());
    store_current_theme(ThemeChoice::Light);
}

TEST(Visuals, HighContrastHasSmallRadiiNoShadowsBlackFillsWhiteBorders) {
    const Visuals v = theme_visuals(ThemeChoice::HighContrast);
    EXPECT_EQ(v.window_radius, 2);
    EXPECT_EQ(v.menu_radius, 2);
    // The five widget states share one shape, so nothing grows or changes its corners when hovered
    // or pressed.
    for (const WidgetVisuals* w : {&v.noninteractive, &v.inactive, &v.hovered, &v.active, &v.open}) {
        EXPECT_EQ(w->radius, 2);
        EXPECT_EQ(w->border_width, 1);
        EXPECT_EQ(w->expansion, 0);
    }
    // Zero alpha makes the shadow invisible whatever its offset and blur.
    EXPECT_EQ(v.window_shadow.colour.a, 0);
    EXPECT_EQ(v.popup_shadow.colour.a, 0);
    EXPECT_EQ(v.window_fill, rgb(0x000000));
    EXPECT_EQ(v.panel_fill, rgb(0x000000));
    EXPECT_EQ(v.inactive.border, rgb(0xFFFFFF));
    EXPECT_EQ(v.noninteractive.border, rgb(0xFFFFFF));
    EXPECT_EQ(v.window_stroke_width, 1);
    EXPECT_TRUE(v.dark);
}

TEST(Visuals, LightAndDarkThemesTakeTheirKindsFixedColours) {
    for (ThemeChoice t : {ThemeChoice::Light, ThemeChoice::Sterling, ThemeChoice::Titanium}) {
        const Visuals v = theme_visuals(t);
        EXPECT_FALSE(v.dark);
        EXPECT_EQ(v.extreme_background, rgb(0xFFFFFF));
        EXPECT_EQ(v.faint_background, rgb(0xF3F3F6));
        EXPECT_EQ(v.window_stroke, rgb(0x9696A2));
    }
    for (ThemeChoice t : {ThemeChoice::Dark, ThemeChoice::Glitch, ThemeChoice::Twilight}) {
        const Visuals v = theme_visuals(t);
        EXPECT_TRUE(v.dark);
        // The light themes above share a white extreme background, while the dark ones take this
        // colour from their palette; the other two colours stay fixed for both kinds.
        EXPECT_EQ(v.extreme_background, theme_palette(t).extreme);
        EXPECT_EQ(v.faint_background, rgb(0x1F1F22));
        EXPECT_EQ(v.window_stroke, rgb(0x46464E));
    }
    // These fields are compared with Ore's own row, so a new colour there does not break the lines
    // below, while the shadow's offset and blur are plain numbers.
    const Visuals v = theme_visuals(ThemeChoice::Ore);
    const ThemePalette& p = theme_palette(ThemeChoice::Ore);
    EXPECT_EQ(v.active.border, p.accent_border);
    EXPECT_EQ(v.noninteractive.text, p.text_weak);
    EXPECT_EQ(v.selection_fill, p.accent_fill);
    EXPECT_EQ(v.selection_stroke, p.accent_text);
    EXPECT_EQ(v.window_shadow.offset_y, 10);
    EXPECT_EQ(v.popup_shadow.blur, 20);
}

TEST(ThemeMenu, ThemeInForceAndTheFieldsAChoiceWrites) {
    // Without a choice the flag picks Dark or Light; a choice wins even against it, as the light
    // Sterling does with the flag set.
    EXPECT_EQ(theme_in_force(std::nullopt, true), ThemeChoice::Dark);
    EXPECT_EQ(theme_in_force(std::nullopt, false), ThemeChoice::Light);
    EXPECT_EQ(theme_in_force(ThemeChoice::Sterling, true), ThemeChoice::Sterling);
    // A choice writes the dark flag along with the theme, so the two settings agree.
    EXPECT_EQ(theme_settings_fields(ThemeChoice::Sterling).dark_theme, false);
    EXPECT_EQ(theme_settings_fields(ThemeChoice::Twilight).dark_theme, true);
    EXPECT_EQ(theme_settings_fields(ThemeChoice::Twilight).theme, ThemeChoice::Twilight);
}

}  // namespace
}  // namespace kv
