// Finding an installed font file by its family name (fontconfig).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The family reduced for comparison: lower-cased letters and digits only.
std::string font_family_key(std::string_view family);

// The file of the regular face of an installed family, monospace faces
// preferred; none when no installed family has that name (fontconfig's
// substitutes do not count).
std::optional<std::filesystem::path> find_font_file(std::string_view family);

// The families of the installed monospace (and character-cell) fonts, each
// once, sorted without regard to case; empty when fontconfig finds none.
std::vector<std::string> monospace_font_families();

// One face of an installed font file (a collection holds several).
struct FontFace {
    std::filesystem::path file;
    int index = 0;
    friend bool operator==(const FontFace&, const FontFace&) = default;
};

// The installed fonts that fill in characters a font lacks, in fontconfig's
// order of preference for a kind of text ("monospace" for a terminal,
// "sans-serif" for the interface: the fall-back families the system
// configures for each script). The font list is read on the first question
// and kept; each answer is a walk over the fonts' character sets. Outline
// fonts only: bitmap and colour fonts are left out.
class FallbackFonts {
public:
    explicit FallbackFonts(std::string preferred_family = "monospace");
    ~FallbackFonts();
    FallbackFonts(const FallbackFonts&) = delete;
    FallbackFonts& operator=(const FallbackFonts&) = delete;

    // The most preferred face that has the character; none when no
    // installed font has it (or fontconfig finds no fonts at all).
    std::optional<FontFace> face_for(char32_t cp);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
