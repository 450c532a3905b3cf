/*
 * Puts together the tables of embedded font data and font families that the atlas builder reads,
 * and tests whether a file on disk is the regular style of a wanted font. install_fonts extends
 * the tables of default_font_definitions, so a change to the defaults reaches both.
 */
#include "gui/fonts.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "gui/embedded.hpp"

namespace kv {

FontDefinitions default_font_definitions() {
    FontDefinitions defs;
    defs.font_data.emplace(std::string(kFallbackFont), embedded_asset("fonts/DejaVuSans.ttf"));
    defs.font_data.emplace(std::string(kMonospaceFont), embedded_asset("fonts/DejaVuSansMono.ttf"));
    defs.families[std::string(kProportionalFamily)] = {std::string(kFallbackFont)};
    defs.families[std::string(kMonospaceFamily)] = {std::string(kMonospaceFont), std::string(kFallbackFont)};
    return defs;
}

FontDefinitions install_fonts() {
    FontDefinitions defs = default_font_definitions();
    defs.font_data.insert_or_assign(std::string(kInterFont), embedded_asset("fonts/Inter-Regular.otf"));
    defs.font_data.insert_or_assign(std::string(kInterSemiBoldFont), embedded_asset("fonts/Inter-SemiBold.otf"));
    auto& proportional = defs.families[std::string(kProportionalFamily)];
    proportional.insert(proportional.begin(), std::string(kInterFont));
    std::vector<std::string> semibold{std::string(kInterSemiBoldFont)};
    // Copies the proportional list after Inter was put at its front, which makes the heading order
    // Inter SemiBold, Inter, DejaVu Sans.
    semibold.insert(semibold.end(), proportional.begin(), proportional.end());
    defs.families.insert_or_assign(std::string(kInterSemiBoldFamily), std::move(semibold));
    return defs;
}

std::optional<std::filesystem::path> font_style_of_file(std::filesystem::path path, std::string_view wanted_key) {
    // std::filesystem's stem/extension follow the platform's rules: the
    // extension starts at the last dot, and ".ttf" or ".." have none.
    const std::filesystem::path name = path.filename();
    const std::string extension = name.extension().string();
    // Without this return, substr(1) on an empty extension would throw.
    if (extension.empty()) return std::nullopt;
    const std::string ext = ascii_lower(std::string_view(extension).substr(1));
    if (ext != "ttf" && ext != "otf") return std::nullopt;
    const std::string key = alphanumeric_only(unicode_lower(name.stem().string()));
    if (key == wanted_key) return path;
    // "regular" has 7 letters. For the key "hack", Hack-Regular.ttf gives "hackregular", 4 + 7
    // letters, and passes; "hackboldregular" has the right start and end but fails on its length.
    if (key.size() == wanted_key.size() + 7 && key.starts_with(wanted_key) && key.ends_with("regular")) return path;
    return std::nullopt;
}

}  // namespace kv
