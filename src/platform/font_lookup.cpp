#include "platform/font_lookup.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "core/unicode.hpp"

namespace kv {

std::string font_family_key(std::string_view family) {
    std::string key;
    const std::string lower = unicode_lower(family);
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(lower, pos);
        if (cp < 0x80) {
            if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) key += static_cast<char>(cp);
        } else {
            key.append(lower, start, pos - start);  // letters of other scripts are kept
        }
    }
    return key;
}

std::optional<std::filesystem::path> find_font_file(std::string_view family) {
    // A configuration of its own for each lookup (a family is looked up once
    // per run), so nothing stays behind in fontconfig's shared state.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return std::nullopt;
    struct ConfigGuard {
        FcConfig* config;
        ~ConfigGuard() { FcConfigDestroy(config); }
    } guard{config};
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return std::nullopt;
    std::optional<std::filesystem::path> path;
    FcChar8* matched_family = nullptr;
    FcChar8* file = nullptr;
    const std::string wanted = font_family_key(family);
    // fontconfig always answers with some font: only the family asked for counts.
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &matched_family) == FcResultMatch; ++i) {
        if (font_family_key(reinterpret_cast<const char*>(matched_family)) == wanted &&
            FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            path = std::filesystem::path(reinterpret_cast<const char*>(file));
            break;
        }
    }
    FcPatternDestroy(match);
    return path;
}

std::vector<std::string> monospace_font_families() {
    std::vector<std::string> families;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return families;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_SPACING, nullptr);
    FcFontSet* fonts = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        int spacing = FC_PROPORTIONAL;
        if (FcPatternGetInteger(fonts->fonts[i], FC_SPACING, 0, &spacing) != FcResultMatch || spacing < FC_MONO)
            continue;
        // The first name is the family's own; the others are translations.
        FcChar8* family = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
            families.emplace_back(reinterpret_cast<const char*>(family));
    }
    if (fonts) FcFontSetDestroy(fonts);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    std::ranges::sort(families, [](const std::string& a, const std::string& b) {
        const std::string ka = unicode_lower(a), kb = unicode_lower(b);
        return ka != kb ? ka < kb : a < b;
    });
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

struct FallbackFonts::Impl {
    std::string preferred_family;
    bool loaded = false;
    FcConfig* config = nullptr;
    FcFontSet* fonts = nullptr;

    ~Impl() {
        if (fonts) FcFontSetDestroy(fonts);
        if (config) FcConfigDestroy(config);
    }

    void load() {
        loaded = true;
        config = FcInitLoadConfigAndFonts();
        if (!config) return;
        FcPattern* pattern = FcPatternCreate();
        if (!pattern) return;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(preferred_family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // Trimmed: a font that adds no character to those before it is left out.
        fonts = FcFontSort(config, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
    }
};

FallbackFonts::FallbackFonts(std::string preferred_family) : impl_(std::make_unique<Impl>()) {
    impl_->preferred_family = std::move(preferred_family);
}
FallbackFonts::~FallbackFonts() = default;

std::optional<FontFace> FallbackFonts::face_for(char32_t cp) {
    if (!impl_->loaded) impl_->load();
    if (!impl_->fonts) return std::nullopt;
    for (int i = 0; i < impl_->fonts->nfont; ++i) {
        FcPattern* font = impl_->fonts->fonts[i];
        FcCharSet* chars = nullptr;
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch || !FcCharSetHasChar(chars, cp))
            continue;
        FcBool flag = FcFalse;
        if (FcPatternGetBool(font, FC_OUTLINE, 0, &flag) == FcResultMatch && !flag) continue;
        if (FcPatternGetBool(font, FC_COLOR, 0, &flag) == FcResultMatch && flag) continue;
        FcChar8* file = nullptr;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
        int index = 0;
        if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
        return FontFace{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
    }
    return std::nullopt;
}

}  // namespace kv
