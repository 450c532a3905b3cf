// Font definitions: which font data the GUI has, which fonts make up each
// family, and which family and size each of the five text styles uses. The
// atlas builder (font_atlas.hpp) turns them into the toolkit's fonts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr std::string_view kInterFont = "Inter";
inline constexpr std::string_view kInterSemiBoldFont = "Inter SemiBold";
inline constexpr std::string_view kFallbackFont = "DejaVu Sans";
inline constexpr std::string_view kMonospaceFont = "DejaVu Sans Mono";
// The named family of headings.
inline constexpr std::string_view kInterSemiBoldFamily = "inter-semibold";
// The two built-in families, named like the others.
inline constexpr std::string_view kProportionalFamily = "proportional";
inline constexpr std::string_view kMonospaceFamily = "monospace";

// Font data by name and families as ordered lists of font names: the first
// font of a family draws a character when it has it, else the next one.
// The font bytes are shared read-only data, never copied.
struct FontDefinitions {
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> font_data;
    std::map<std::string, std::vector<std::string>, std::less<>> families;
};

// The GUI's own defaults before the interface fonts are added: DejaVu Sans
// for proportional text, DejaVu Sans Mono (then DejaVu Sans) for monospace.
FontDefinitions default_font_definitions();
// The defaults with "Inter" first in the proportional family and the family
// "inter-semibold" = "Inter SemiBold" followed by the proportional family.
FontDefinitions install_fonts();

enum class TextStyle : std::uint8_t { Small, Body, Button, Heading, Monospace };

struct TextStyleInfo {
    TextStyle style;
    float size_points;
    std::string_view family;
};

inline constexpr std::array<TextStyleInfo, 5> kTextStyles = {{
    {TextStyle::Small, 10.5F, kProportionalFamily},
    {TextStyle::Body, 13.0F, kProportionalFamily},
    {TextStyle::Button, 13.0F, kProportionalFamily},
    {TextStyle::Heading, 15.0F, kInterSemiBoldFamily},
    {TextStyle::Monospace, 12.0F, kMonospaceFamily},
}};

// The font-file test of the search for a terminal font: the path passes when
// its extension is ttf or otf (any case) and its lower-cased stem, reduced to
// letters and digits, equals wanted_key or wanted_key + "regular". The caller
// builds wanted_key the same way from the family name.
std::optional<std::filesystem::path> font_style_of_file(std::filesystem::path path, std::string_view wanted_key);

}  // namespace kv
