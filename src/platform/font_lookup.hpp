// Finding an installed font file by its family name (fontconfig).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The family reduced for comparison: lower-cased letters and digits only.
std::string font_family_key(std::string_view family);

// The file of the regular face of an installed family, monospace faces
// preferred; none when no installed family has that name (fontconfig's
// substitutes do not count).
std::optional<std::filesystem::path> find_font_file(std::string_view family);

}  // namespace kv
