// Fall-back fonts from fontconfig: which installed face has a character.
#include "platform/font_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace kv {
namespace {

TEST(FallbackFonts, FindsTheFaceThatHasTheCharacter) {
    FallbackFonts fonts;
    const auto latin = fonts.face_for(U'A');
    ASSERT_TRUE(latin) << "no installed font has A";
    EXPECT_TRUE(std::filesystem::exists(latin->file)) << latin->file;
    // CJK and Hangul come from another family than Latin (the monospace
    // family has neither), one that fonts-wqy-microhei provides here.
    for (const char32_t c : {U'\u4E2D', U'\u65E5', U'\uD55C', U'\u3042'}) {
        const auto face = fonts.face_for(c);
        ASSERT_TRUE(face) << std::hex << static_cast<unsigned>(c);
        EXPECT_NE(*face, *latin) << face->file;
        EXPECT_TRUE(std::filesystem::exists(face->file)) << face->file;
    }
    // Unassigned characters and non-characters are in no font.
    EXPECT_FALSE(fonts.face_for(0x0378));
    EXPECT_FALSE(fonts.face_for(0xFFFF));
}

TEST(MonospaceFamilies, ListsTheInstalledMonospaceFamiliesOnce) {
    const std::vector<std::string> families = monospace_font_families();
    // fonts-dejavu-core is installed with the program; its proportional
    // family is not monospace.
    EXPECT_NE(std::ranges::find(families, "DejaVu Sans Mono"), families.end());
    EXPECT_EQ(std::ranges::find(families, "DejaVu Sans"), families.end());
    std::vector<std::string> once = families;
    once.erase(std::unique(once.begin(), once.end()), once.end());
    EXPECT_EQ(once, families);
}

TEST(FallbackFonts, NoFontsMeansNoFace) {
    char pattern[] = "/tmp/kv-fontconfig-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << (dir / "cache").string()
                                      << "</cachedir></fontconfig>\n";
    const char* previous = std::getenv("FONTCONFIG_FILE");
    const std::string kept = previous ? previous : "";
    ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    {
        FallbackFonts fonts;
        EXPECT_FALSE(fonts.face_for(U'A'));
        EXPECT_FALSE(fonts.face_for(U'\u4E2D'));
        EXPECT_TRUE(monospace_font_families().empty());
    }
    if (previous) ::setenv("FONTCONFIG_FILE", kept.c_str(), 1);
    else ::unsetenv("FONTCONFIG_FILE");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv
