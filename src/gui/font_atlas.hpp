// The toolkit's fonts: the five text styles built into a font atlas from the
// font definitions. One atlas is shared by every window of the program.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <imgui.h>

#include "gui/fallback_glyphs.hpp"
#include "gui/fonts.hpp"

namespace kv {

// The characters the interface fonts are built with: Latin, Greek, Cyrillic,
// punctuation, currency, arrows, mathematical and technical signs, box
// drawing, blocks, shapes, symbols and dingbats.
const ImWchar* ui_glyph_ranges();
// What the interface's own words use, enough for the first frame: Latin and
// general punctuation. The other characters of ui_glyph_ranges cost most of
// an atlas's build.
const ImWchar* ui_start_glyph_ranges();

// Clears the atlas and adds one toolkit font per text style (Button shares
// Body's font), each made of its family's fonts in order: a later font only
// supplies the characters the earlier ones lack. Sizes are the text styles'
// points times pixels_per_point. add_more, when given, adds further fonts
// before the atlas is built. Builds the atlas's pixels; the caller uploads
// its texture. The text styles take the characters of `ranges`
// (ui_glyph_ranges when null) and those of `extra` (installed faces for
// characters the interface fonts lack): the family's fonts draw those they
// have, the installed faces, merged behind them, the rest.
std::expected<void, std::string> build_font_atlas(
    ImFontAtlas& atlas, const FontDefinitions& definitions, float pixels_per_point,
    const std::function<void(ImFontAtlas&, float)>& add_more = {}, const ImWchar* ranges = nullptr,
    const FallbackGlyphFaces* extra = nullptr);

// The font of a text style in an atlas built above, or null.
ImFont* text_font(const ImFontAtlas& atlas, TextStyle style);
// The same in the current context's atlas.
ImFont* text_font(TextStyle style);

// Installs the embedded fonts (install_fonts) into the context's atlas at the
// GUI's pixel density and makes Body the default font. The caller uploads the
// texture again.
std::expected<void, std::string> install_fonts(ImGuiContext* context);

}  // namespace kv
