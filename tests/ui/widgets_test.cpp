// The small widgets other windows draw, and the dialog host's own rules, on
// the headless harness.
#include "ui/widgets.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/support.hpp"
#include "core/unicode.hpp"
#include "gui/headless.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "support/drawn_text.hpp"
#include "support/null_frame_window.hpp"
#include "ui/frame.hpp"
#include "ui/key_capture.hpp"
#include "ui/text_room.hpp"

namespace kv {
namespace {

TEST(BaudRateChoices, SelectsTheBoundRateAndWritesOnlyAChange) {
    std::uint32_t baud = 4800;  // not one of the nine
    bool changed = false;
    auto made = HeadlessUi::create([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 400));
        ImGui::Begin("serial");
        if (baud_rate_choices(baud)) changed = true;
        ImGui::End();
    });
    ASSERT_TRUE(made) << made.error();
    auto& ui = **made;
    ui.frame();
    EXPECT_EQ(baud, 4800U);
    ui.frame();
    auto clicked = ui.click("serial/9600");
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(baud, 9600U);
    EXPECT_TRUE(changed);
    changed = false;
    ASSERT_TRUE(ui.click("serial/9600"));  // the current rate: nothing written
    EXPECT_FALSE(changed);
    ASSERT_TRUE(ui.click("serial/230400"));
    EXPECT_EQ(baud, 230400U);
}

// Whether a vertex of the draw data has exactly the colour.
bool colour_drawn(const ImDrawData* data, Rgba colour) {
    const ImU32 wanted = to_imgui_colour(colour);
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer)
            if (v.col == wanted) return true;
    return false;
}

TEST(OptionsPageRow, TakesItsMinimumWidthAndMarksOnlyTheCurrentPage) {
    std::vector<float> widths;
    auto made = HeadlessUi::create([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 560));
        ImGui::Begin("pages");
        widths.clear();
        for (const OptionsPageLook& page : kOptionsPageLooks) {
            options_page_row(page.indented, page.icon, page.label == std::string_view("Serial"), page.label);
            widths.push_back(ImGui::GetItemRectSize().x);
        }
        ImGui::End();
    });
    ASSERT_TRUE(made) << made.error();
    (*made)->frame();
    ASSERT_EQ(widths.size(), 18U);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const float at_least = kOptionsPageLooks[i].indented ? 136 : 150;
        EXPECT_GE(widths[i] + 0.5F, at_least) << kOptionsPageLooks[i].label;
    }
    // The current page's label in the accent colour, the others in the text colour.
    const ThemePalette p = current_palette();
    EXPECT_TRUE(colour_drawn((*made)->draw_data(), p.accent));
    EXPECT_TRUE(colour_drawn((*made)->draw_data(), p.text));
}

// Ten units a character, "…" too.
float ten_a_character(std::string_view text) { return 10.0F * static_cast<float>(count_code_points(text)); }

TEST(TextRoom, CutToWidthKeepsWhatFitsAndMarksTheCut) {
    struct Case {
        std::string text;
        float width;
        std::string shown;
    };
    const Case cases[] = {
        {"board", 50, "board"},                          // fits exactly
        {"boards", 50, "boar\xE2\x80\xA6"},              // one too many
        {"\xC3\xA9t\xC3\xA9 long", 40, "\xC3\xA9t\xC3\xA9\xE2\x80\xA6"},  // by characters, not bytes
        {"ab", 5, "\xE2\x80\xA6"},                       // nothing fits
        {"first\nsecond", 500, "first\xE2\x80\xA6"},      // one line only, and marked
        {std::string(9999, 'x'), 200, std::string(19, 'x') + "\xE2\x80\xA6"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_to_width(c.text, c.width, ten_a_character), c.shown) << c.text.size();
}

TEST(TextRoom, WrapBreaksBetweenPairsAtSpacesOrInsideAWordTooLongForALine) {
    struct Case {
        std::string text;
        float width;
        std::string lines;
    };
    const Case cases[] = {
        // A fingerprint: between its byte pairs, never inside one.
        {"SHA256:AB:CD:EF:01:23", 100, "SHA256:AB:\nCD:EF:01:\n23"},
        // Words at spaces; the space stays at the end of its line.
        {"Trust this certificate", 110, "Trust this \ncertificate"},
        // A word wider than any line is cut where the line is full, and
        // does not leave a short line behind it.
        {"ssh-rsa AAAAAAAAAAAAAAAAAAAA c", 100, "ssh-rsa AA\nAAAAAAAAAA\nAAAAAAAA c"},
        // Line feeds of the text stay; every line is wrapped on its own.
        {"Now: 12:34\nok", 60, "Now: \n12:34\nok"},
        {"", 50, ""},
    };
    for (const Case& c : cases) {
        const std::string wrapped = wrap_to_width(c.text, c.width, ten_a_character);
        EXPECT_EQ(wrapped, c.lines) << c.text;
        if (c.text.find('\n') != std::string::npos) continue;
        std::string back = wrapped;
        std::erase(back, '\n');
        EXPECT_EQ(back, c.text) << "no character is dropped";
    }
}

// The icon of each page row is centred on its label's line, not on the
// row's top.
TEST(OptionsPageRow, TheIconSitsOnItsLabelsLine) {
    auto made = HeadlessUi::create([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 700));
        ImGui::Begin("pages");
        for (const OptionsPageLook& page : kOptionsPageLooks) options_page_row(page.indented, page.icon, false, page.label);
        ImGui::End();
    });
    ASSERT_TRUE(made) << made.error();
    (*made)->frame();
    (*made)->frame();
    const ImDrawData* data = (*made)->draw_data();
    const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
    std::vector<float> icon_middles;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId == atlas || cmd.UserCallback) continue;
            for (unsigned k = cmd.IdxOffset; k + 6 <= cmd.IdxOffset + cmd.ElemCount; k += 6) {
                float top = FLT_MAX, bottom = -FLT_MAX;
                for (unsigned v = k; v < k + 6; ++v) {
                    const float y = list->VtxBuffer[list->IdxBuffer[v] + cmd.VtxOffset].pos.y;
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
                icon_middles.push_back((top + bottom) / 2);
            }
        }
    }
    ASSERT_EQ(icon_middles.size(), kOptionsPageLooks.size());
    // Each label's glyphs (capitals and ascenders above the line's middle,
    // descenders below) are centred on it within a few pixels; never off by
    // the 5 of a frame's padding.
    const std::vector<test::DrawnText> runs = test::drawn_texts(data);
    for (std::size_t i = 0; i < kOptionsPageLooks.size(); ++i) {
        std::string label(kOptionsPageLooks[i].label);
        std::erase(label, ' ');
        const auto run = std::find_if(runs.begin(), runs.end(), [&](const test::DrawnText& r) { return r.text == label; });
        ASSERT_NE(run, runs.end()) << label;
        EXPECT_NEAR(icon_middles[i], (run->min.y + run->max.y) / 2, 2.5F) << label;
    }
}

TEST(DialogHost, EndsAKeyCaptureDropsADialogWithoutAWindowAndAsksAboveTheDialog) {
    test::AppFixture f;
    UiState ui;
    test::NullFrameWindow window;
    auto made = HeadlessUi::create([&] { update_frame(f.app, ui, window); }, 1120, 760);
    ASSERT_TRUE(made) << made.error();
    auto& harness = **made;
    harness.frame();
    ImGui::SetCurrentContext(harness.context());
    start_key_capture(3);
    ASSERT_TRUE(key_capture_active());
    harness.frame();
    EXPECT_FALSE(key_capture_active());
    EXPECT_EQ(key_capture_slot(), 0);

    // A dialog kind that no window draws: the request does not stay and
    // keep the keyboard from the terminal.
    f.app.open_dialog = static_cast<DialogKind>(0xFF);
    harness.frame();
    EXPECT_EQ(f.app.open_dialog, std::nullopt);

    // A confirmation stays over a dialog and survives the dialog's closing.
    f.app.open_dialog = DialogKind::About;
    set_confirmation(f.app, ConfirmDialog{ConfirmDialog::RestoreDefaults{}});
    harness.frame();
    harness.frame();
    ImGuiWindow* about = ImGui::FindWindowByName("About Kelvaran");
    ImGuiWindow* confirm = ImGui::FindWindowByName("Restore Defaults");
    ASSERT_TRUE(about && confirm && about->Active && confirm->Active);
    EXPECT_GT(ImGui::GetCurrentContext()->Windows.index_from_ptr(
                  ImGui::GetCurrentContext()->Windows.find(confirm)),
              ImGui::GetCurrentContext()->Windows.index_from_ptr(ImGui::GetCurrentContext()->Windows.find(about)));
    // Closing the dialog behind it leaves the question pending.
    f.app.open_dialog.reset();
    harness.frame();
    EXPECT_TRUE(f.app.pending_confirm);
}

}  // namespace
}  // namespace kv
