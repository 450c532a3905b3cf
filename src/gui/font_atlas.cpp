/*
 * Builds the text styles' fonts into an ImGui atlas with FreeType and finds them there again by
 * name. build_font_atlas clears the atlas, adds each style's family as one merged font with the
 * installed faces behind it, lets the caller add more, and rasterises everything in a single build
 * at the end. The name written into each font's config is the only link between a style and its
 * font: text_font searches the atlas for it. install_fonts runs all this on a context's own atlas
 * and then picks the default font.
 */
#include "gui/font_atlas.hpp"

#include <cstdio>
#include <cstring>
#include <imgui_freetype.h>

#include "gui/scale.hpp"

namespace kv {

namespace {

constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x04FF,  // Cyrillic
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2100, 0x214F,  // Letterlike Symbols
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // Mathematical Operators
    0x2300, 0x23FF,  // Miscellaneous Technical
    0x2500, 0x25FF,  // Box Drawing, Block Elements, Geometric Shapes
    0x2600, 0x26FF,  // Miscellaneous Symbols
    0x2700, 0x27BF,  // Dingbats
    0xFFFD, 0xFFFD,  // Replacement character
    0,
};

constexpr ImWchar kStartGlyphRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x2010, 0x2026,  // dashes, quotation marks, bullets, the ellipsis
    0xFFFD, 0xFFFD,  // Replacement character
    0,
};

// The name each text style's font carries in the atlas.
void style_font_name(TextStyle style, char (&out)[40]) {
    // Indexed by the value of TextStyle, so the order must follow the enum. Button (2) repeats
    // Body's name: no font is added for it, and text_font finds Body's instead.
    static constexpr const char* kNames[] = {"kelvaran:Small", "kelvaran:Body", "kelvaran:Body", "kelvaran:Heading",
                                             "kelvaran:Monospace"};
    std::snprintf(out, sizeof out, "%s", kNames[static_cast<int>(style)]);
}

}  // namespace

const ImWchar* ui_glyph_ranges() { return kGlyphRanges; }

const ImWchar* ui_start_glyph_ranges() { return kStartGlyphRanges; }

// Every error is returned after the atlas has been cleared, so a failure does not keep the earlier
// fonts, and ImFont pointers taken before the call are stale either way.
std::expected<void, std::string> build_font_atlas(ImFontAtlas& atlas, const FontDefinitions& definitions,
                                                  float pixels_per_point,
                                                  const std::function<void(ImFontAtlas&, float)>& add_more,
                                                  const ImWchar* ranges, const FallbackGlyphFaces* extra) {
    if (!ranges) ranges = kGlyphRanges;
    // Read by the build at the end: kept until then.
    std::vector<ImWchar> with_extra;
    if (extra && !extra->characters().empty()) with_extra = glyph_ranges_with(ranges, extra->characters());
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    for (const TextStyleInfo& style : kTextStyles) {
        if (style.style == TextStyle::Button) continue;  // shares Body's font
        const auto family = definitions.families.find(style.family);
        if (family == definitions.families.end() || family->second.empty())
            return std::unexpected("The font family " + std::string(style.family) + " has no fonts.");
        const float size = style.size_points * pixels_per_point;
        // Found characters take atlas room by their size squared: a style
        // too large for them all keeps them as boxes rather than make a
        // texture larger than graphics drivers take.
        constexpr double kRoom = 4096.0 * 4096.0 / 8;
        // The limit is 4096 * 4096 / 8 = 2097152 square pixels. With 3000 found characters at 2
        // pixels per point, Body (26 pixels) needs 3000 * 676 = 2028000 and takes them, while
        // Heading (30 pixels) needs 2700000 and does without. A non-empty with_extra also means
        // that extra is not null.
        const bool extras_fit = !with_extra.empty() && static_cast<double>(extra->characters().size()) *
                                                               static_cast<double>(size) * static_cast<double>(size) <=
                                                           kRoom;
        const ImWchar* style_ranges = extras_fit ? with_extra.data() : ranges;
        bool first = true;
        for (const std::string& font_name : family->second) {
            const auto data = definitions.font_data.find(font_name);
            if (data == definitions.font_data.end() || data->second.empty())
                return std::unexpected("The font " + font_name + " is missing.");
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;  // embedded, read-only, shared
            // The family's first font starts a new ImFont; the later ones join it and fill only
            // the characters still missing.
            config.MergeMode = !first;
            // Whole-pixel advances keep the columns of monospace text evenly spaced.
            config.PixelSnapH = style.style == TextStyle::Monospace;
            style_font_name(style.style, config.Name);
            ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->second.data()),
                                                      static_cast<int>(data->second.size()), size, &config,
                                                      style_ranges);
            if (!font) return std::unexpected("The font " + font_name + " could not be loaded.");
            first = false;
        }
        // Must follow the family's loop: merging goes into the font added last, and the family's
        // own glyphs have to come first to win.
        if (extras_fit) {
            char name[40];
            style_font_name(style.style, name);
            FallbackGlyphFaces::merge_faces(atlas, extra->faces(), size, name, style.style == TextStyle::Monospace);
        }
    }
    // Monospace is the last font at this point, so a font added here in merge mode, with no new
    // one before it, would join Monospace.
    if (add_more) add_more(atlas, pixels_per_point);
    if (!atlas.Build()) return std::unexpected(std::string("The interface fonts could not be built."));
    return {};
}

ImFont* text_font(const ImFontAtlas& atlas, TextStyle style) {
    char wanted[40];
    style_font_name(style, wanted);
    for (ImFont* font : atlas.Fonts)
        if (font->ConfigData && std::strcmp(font->ConfigData->Name, wanted) == 0) return font;
    return nullptr;
}

ImFont* text_font(TextStyle style) {
    // ImGui::GetIO needs a current context, so this is checked first.
    if (!ImGui::GetCurrentContext()) return nullptr;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return atlas ? text_font(*atlas, style) : nullptr;
}

std::expected<void, std::string> install_fonts(ImGuiContext* context) {
    if (!context) return std::unexpected(std::string("There is no GUI context."));
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    // The call without arguments is the one in fonts.cpp that returns the definitions, not this
    // function again.
    auto built = build_font_atlas(*io.Fonts, install_fonts(), ui_pixels_per_point());
    // Clearing the atlas destroyed the font the old default pointed to, so the default is set anew
    // after each successful build.
    if (built) io.FontDefault = text_font(*io.Fonts, TextStyle::Body);
    // Reached after a failed build too, so the caller's context, which may be null, is current
    // again in both cases.
    ImGui::SetCurrentContext(previous);
    return built;
}

}  // namespace kv
