/*
 * Checks the font table install_fonts builds against the default one, the rule that matches a font
 * file's name to a family key, and the bytes embedded in the program. The tests share no state,
 * and none opens a font file on disk.
 */
#include <gtest/gtest.h>

#include "gui/embedded.hpp"
#include "gui/fonts.hpp"

namespace kv {
namespace {

using Names = std::vector<std::string>;

TEST(Fonts, InstallPutsInterFirstAndDefinesTheSemiBoldFamily) {
    const FontDefinitions defaults = default_font_definitions();
    const FontDefinitions defs = install_fonts();
    EXPECT_EQ(defs.families.at("proportional"), (Names{"Inter", "DejaVu Sans"}));
    EXPECT_EQ(defs.families.at("inter-semibold"), (Names{"Inter SemiBold", "Inter", "DejaVu Sans"}));
    // Compared with the defaults, not a literal list, so only a change made by install_fonts fails
    // here.
    EXPECT_EQ(defs.families.at("monospace"), defaults.families.at("monospace"));
    for (const auto& [name, bytes] : defs.font_data) {
        SCOPED_TRACE(name);
        // Stops at an empty entry, whose null data could make the pointer comparisons below
        // meaningless.
        ASSERT_GT(bytes.size(), 100'000u);
    }
    // The embedded fonts are shared, not copied.
    EXPECT_EQ(defs.font_data.at("Inter").data(), embedded_asset("fonts/Inter-Regular.otf").data());
    EXPECT_NE(defs.font_data.at("Inter").data(), defs.font_data.at("Inter SemiBold").data());
}

TEST(Fonts, FontFileTest) {
    struct Case {
        const char* path;
        bool passes;
    };
    // Case, spaces, hyphens and directories don't count, and one trailing "regular" may follow the
    // key: "mono-sample-regular.OTF" matches "monosample", "MonoSampleRegularX.ttf" doesn't.
    const Case cases[] = {
        {"MonoSample.ttf", true},
        {"mono-sample-regular.OTF", true},
        {"/usr/share/fonts/MonoSampleRegular.TTF", true},
        {"Mono Sample.otf", true},
        {"MonoSample-Bold.ttf", false},
        {"MonoSample-Italic.ttf", false},
        {"MonoSample.woff", false},
        {"MonoSample", false},
        {".ttf", false},
        {"..", false},
        {"MonoSampleRegularX.ttf", false},
        {"Regular.ttf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = font_style_of_file(c.path, "monosample");
        EXPECT_EQ(result.has_value(), c.passes);
        // EXPECT_EQ carries on after a failure, so an empty result must not be dereferenced.
        if (result) {
            EXPECT_EQ(*result, std::filesystem::path(c.path));
        }
    }
    // Letters beyond ASCII are lower-cased and kept.
    EXPECT_TRUE(font_style_of_file("Ümlaut-Sans.ttf", "ümlautsans"));
}

TEST(Embedded, AssetsArePresentAndUnknownNamesAreEmpty) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(embedded_asset("fonts/Inter-Regular.otf").data()), 4),
              "OTTO");
    EXPECT_TRUE(embedded_asset("no/such/asset").empty());
    const auto icon = window_icon_png();
    // A PNG signature is eight bytes, 0x89 then "PNG", so index 1 is 'P'.
    ASSERT_GT(icon.size(), 8u);
    EXPECT_EQ(icon[1], 'P');
}

}  // namespace
}  // namespace kv
