// The ten window themes: number, saved name and display name, each written
// once here. Settings save the choice; the GUI builds the look from it
// (gui/palette.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

enum class ThemeChoice : std::uint8_t {
    Light = 0,
    Dark = 1,
    HighContrast = 2,
    Espresso = 3,
    Glitch = 4,
    Ore = 5,
    Slate = 6,
    Sterling = 7,
    Titanium = 8,
    Twilight = 9,
};

struct ThemeRow {
    ThemeChoice choice;
    std::string_view saved_name;
    std::string_view display_name;
};

inline constexpr std::array<ThemeRow, 10> kThemeTable = {{
    {ThemeChoice::Light, "Light", "Modern Light"},
    {ThemeChoice::Dark, "Dark", "Charcoal"},
    {ThemeChoice::HighContrast, "HighContrast", "Midnight (high contrast)"},
    {ThemeChoice::Espresso, "Espresso", "Espresso"},
    {ThemeChoice::Glitch, "Glitch", "Glitch"},
    {ThemeChoice::Ore, "Ore", "Ore"},
    {ThemeChoice::Slate, "Slate", "Slate"},
    {ThemeChoice::Sterling, "Sterling", "Sterling"},
    {ThemeChoice::Titanium, "Titanium", "Titanium"},
    {ThemeChoice::Twilight, "Twilight", "Twilight"},
}};

// Bits 1 to 6 and 9: the dark themes.
inline constexpr unsigned kDarkThemeMask = 638;

constexpr std::uint8_t theme_number(ThemeChoice t) { return static_cast<std::uint8_t>(t); }
// Any number folds onto one of the ten themes.
constexpr ThemeChoice theme_from_number(unsigned n) { return kThemeTable[n % 10].choice; }
constexpr bool theme_is_dark(ThemeChoice t) { return (kDarkThemeMask >> (theme_number(t) % 10)) & 1U; }
constexpr std::string_view theme_saved_name(ThemeChoice t) { return kThemeTable[theme_number(t) % 10].saved_name; }
constexpr std::string_view theme_display_name(ThemeChoice t) {
    return kThemeTable[theme_number(t) % 10].display_name;
}
// The theme the settings ask for: `theme` when set (folded onto the ten), else
// Dark when the older dark_theme flag is set, else Light.
constexpr ThemeChoice theme_in_force(std::optional<ThemeChoice> theme, bool dark_theme) {
    if (theme) return theme_from_number(theme_number(*theme));
    return dark_theme ? ThemeChoice::Dark : ThemeChoice::Light;
}

// The saved names and the display names in theme order.
inline constexpr std::array<std::string_view, kThemeTable.size()> kThemeSavedNames = [] {
    std::array<std::string_view, kThemeTable.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kThemeTable[i].saved_name;
    return names;
}();
inline constexpr std::array<std::string_view, kThemeTable.size()> kThemeDisplayNames = [] {
    std::array<std::string_view, kThemeTable.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kThemeTable[i].display_name;
    return names;
}();

// Exact, case-sensitive match of a saved name.
constexpr std::optional<ThemeChoice> theme_from_saved_name(std::string_view name) {
    for (const auto& row : kThemeTable)
        if (row.saved_name == name) return row.choice;
    return std::nullopt;
}

}  // namespace kv
