// The ten window themes: number, saved name and display name. Settings save the
// choice; the GUI builds the look from it.
#pragma once

#include <array>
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
// Exact, case-sensitive match of a saved name.
constexpr std::optional<ThemeChoice> theme_from_saved_name(std::string_view name) {
    for (const auto& row : kThemeTable)
        if (row.saved_name == name) return row.choice;
    return std::nullopt;
}

}  // namespace kv
