// Characters the interface fonts lack, typed into a field of the headless
// harness: looked up among the installed fonts once, and drawn from the
// face found after the next build of the atlas, in every text style.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "gui/text_field.hpp"
#include "gui/ui_glyphs.hpp"
#include "platform/font_lookup.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

// A window with one field, as the Find field is drawn.
struct FindForm {
    std::string text;
    std::unique_ptr<HeadlessUi> ui;
    std::vector<char32_t> asked;  // what the face lookup was asked, in order

    explicit FindForm(std::optional<FontFace> face_for_all) {
        auto made = HeadlessUi::create([this] { draw(); }, 640, 200);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) ui = std::move(*made);
        ui->ui_glyphs().set_face_lookup([this, face_for_all](char32_t c) {
            asked.push_back(c);
            return face_for_all;
        });
        ui->frame();
    }
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 200));
        ImGui::Begin("Find", nullptr, ImGuiWindowFlags_NoDecoration);
        TextFieldOptions options;
        options.hint = "Find";
        (void)text_field("text", text, options);
        ImGui::End();
    }
    void type(std::string_view utf8) {
        if (!ui->click("Find/text")) ADD_FAILURE() << "no field";
        ui->type_text(utf8);
        ui->settle();
    }
    bool every_style_draws(char32_t c) const {
        for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Heading, TextStyle::Monospace}) {
            const ImFont* font = text_font(ui->font_atlas(), style);
            if (!font || !font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
        }
        return true;
    }
};

std::optional<FontFace> installed_face_for(char32_t c) {
    FallbackFonts fonts("sans-serif");
    return fonts.face_for(c);
}

TEST(InterfaceFallbackGlyphs, TypedCjkIsDrawnFromAnInstalledFont) {
    const std::optional<FontFace> face = installed_face_for(U'漢');
    if (!face) GTEST_SKIP() << "no installed font has CJK ideographs (fonts-wqy-microhei)";
    FindForm form(face);
    ASSERT_TRUE(form.ui);
    EXPECT_FALSE(form.every_style_draws(U'漢'));
    form.type("漢字 かな 한글");
    EXPECT_EQ(form.text, "漢字 かな 한글");
    for (char32_t c : {U'漢', U'字', U'か', U'な', U'한', U'글'}) EXPECT_TRUE(form.every_style_draws(c)) << int(c);
    // Each was asked about once, and the interface's own characters never.
    EXPECT_EQ(form.asked, (std::vector<char32_t>{U'漢', U'字', U'か', U'な', U'한', U'글'}));
    form.type("字字漢");
    EXPECT_EQ(form.asked.size(), 6u);
    // The interface fonts keep drawing what they have.
    EXPECT_TRUE(form.every_style_draws(U'A'));
    EXPECT_TRUE(form.every_style_draws(U'Ж'));
}

TEST(InterfaceFallbackGlyphs, TextTheFontsHaveLooksNothingUp) {
    FindForm form(installed_face_for(U'漢'));
    ASSERT_TRUE(form.ui);
    form.type("plain, Grüße, Ωμέγα, Жук, €5 → ┌─┐ …");
    EXPECT_TRUE(form.asked.empty());
}

TEST(InterfaceFallbackGlyphs, CharactersNoFaceDrawsStayBoxesAndAreAskedOnce) {
    test::TempDir dir;
    const std::filesystem::path not_a_font = dir.path() / "broken.ttf";
    test::write_file(not_a_font, "this is not a font file");
    struct Case {
        const char* name;
        std::optional<FontFace> face;
    };
    const Case cases[] = {
        {"no installed font has it", std::nullopt},
        {"the file is not a font", FontFace{not_a_font, 0}},
        {"the file is missing", FontFace{dir.path() / "missing.ttf", 0}},
    };
    for (const Case& c : cases) {
        FindForm form(c.face);
        ASSERT_TRUE(form.ui) << c.name;
        form.type("\xea\x80\x80 漢");  // U+A000 and U+6F22
        form.type("\xea\x80\x80 漢");
        EXPECT_EQ(form.asked, (std::vector<char32_t>{0xA000, U'漢'})) << c.name;
        EXPECT_FALSE(form.every_style_draws(U'漢')) << c.name;
        EXPECT_TRUE(form.every_style_draws(U'A')) << c.name;
    }
}

}  // namespace
}  // namespace kv
