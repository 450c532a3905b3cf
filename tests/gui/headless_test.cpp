// Toolkit behaviour that needs no display: the harness itself, the theme
// style, the font atlas, the icon widgets and the theme menu rows.
#include <gtest/gtest.h>

#include <cstring>
#include <imgui_internal.h>

#include "gui/font_atlas.hpp"
#include "gui/headless.hpp"
#include "gui/icon_widgets.hpp"
#include "gui/style.hpp"
#include "gui/theme_menu.hpp"

namespace kv {
namespace {

// Opens the window and leaves it open: the caller adds the widgets and calls ImGui::End. The name
// is the first part of the path by which the harness finds a widget, as in "Form/Save".
void fixed_window(const char* name, float w = 500, float h = 400) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(w, h));
    ImGui::Begin(name);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Callers check for
// null themselves. The draw functions capture locals by reference, so those have to be declared
// before the returned object and outlive it.
std::unique_ptr<HeadlessUi> make_ui(HeadlessUi::DrawFunction draw) {
    auto ui = HeadlessUi::create(std::move(draw));
    EXPECT_TRUE(ui) << (ui ? "" : ui.error());
    return ui ? std::move(*ui) : nullptr;
}

// Whether any vertex inside the rectangle has exactly this colour.
bool colour_drawn(const ImDrawData* data, Rgba colour, const WidgetRect* within = nullptr) {
    // The comparison covers the packed colour, alpha included, so a tint that differs only in
    // opacity does not match. Without a rectangle any vertex counts; with one, its edges belong to
    // it.
    const ImU32 wanted = to_imgui_colour(colour);
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
            if (v.col != wanted) continue;
            if (!within || (v.pos.x >= within->x && v.pos.x <= within->x + within->width && v.pos.y >= within->y &&
                            v.pos.y <= within->y + within->height))
                return true;
        }
    return false;
}

TEST(Harness, ClicksAButtonAndTypesIntoATextField) {
    int saves = 0;
    char name[64] = "";
    auto ui = make_ui([&] {
        fixed_window("Form");
        if (ImGui::Button("Save")) ++saves;
        // The pushed ID becomes a part of the widget's path, so the field is found as
        // "Form/details/Name".
        ImGui::PushID("details");
        ImGui::InputText("Name", name, sizeof name);
        ImGui::PopID();
        ImGui::End();
    });
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->click("Form/Save"));
    EXPECT_EQ(saves, 1);
    // A second click has to raise the count by exactly one, which shows that the first press was
    // released and is not counted again.
    ASSERT_TRUE(ui->click("Form/Save"));
    EXPECT_EQ(saves, 2);

    ASSERT_TRUE(ui->click("Form/details/Name"));
    // The text mixes characters of one, two and three bytes in UTF-8. Backspace has to remove the
    // whole euro sign, taking the buffer from 10 bytes to 7, not just its last byte.
    ui->type_text("héllo €");
    EXPECT_STREQ(name, "héllo €");
    ui->press_key(Key::Backspace);
    EXPECT_STREQ(name, "héllo ");
    EXPECT_EQ(saves, 2);

    // Three ways to miss: an unknown widget in a known window, a known widget name in an unknown
    // window, and a path that names only a window. Each gives an error rather than a click.
    auto missing = ui->click("Form/Delete");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No widget \"Form/Delete\" is shown.");
    EXPECT_FALSE(ui->click("Elsewhere/Save"));
    EXPECT_FALSE(ui->click("Form"));
}

TEST(Harness, LocatesWidgetsWhereTheyAreDrawn) {
    // Refreshed by each frame with ImGui's own idea of the button's place, which the located
    // rectangle is then compared with.
    ImVec2 min, max;
    auto ui = make_ui([&] {
        fixed_window("Place");
        // Moves the button down and to the right, away from where the first item would go, so a
        // position that ignored the layout would not match.
        ImGui::Dummy(ImVec2(10, 120));
        ImGui::SetCursorPosX(200);
        ImGui::Button("Far", ImVec2(80, 30));
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
        ImGui::End();
    });
    ASSERT_TRUE(ui);
    auto rect = ui->locate("Place/Far");
    ASSERT_TRUE(rect) << rect.error();
    EXPECT_FLOAT_EQ(rect->x, min.x);
    EXPECT_FLOAT_EQ(rect->y, min.y);
    EXPECT_FLOAT_EQ(rect->width, max.x - min.x);
    EXPECT_FLOAT_EQ(rect->height, max.y - min.y);
}

TEST(ThemeStyle, InstallsThePaletteAndDoesNotDependOnThePreviousTheme) {
    auto ui = make_ui([] {});
    ASSERT_TRUE(ui);
    ImGuiContext* ctx = ui->context();
    // Set before the first apply_theme and checked after it, to show that a style value outside
    // the theme is kept.
    ImGui::GetStyle().Alpha = 0.75F;  // not the theme's: carries over

    apply_theme(ctx, ThemeChoice::Dark);
    // A copy, not a reference, as it serves as the snapshot for the comparison at the end, after
    // two other themes have been applied.
    const ImGuiStyle dark = ImGui::GetStyle();
    const ThemePalette& p = theme_palette(ThemeChoice::Dark);
    EXPECT_EQ(current_theme(), ThemeChoice::Dark);
    // The style holds colours as floats, so they are packed to 32 bits before they are compared
    // with the palette.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_Text]), to_imgui_colour(p.text));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_WindowBg]), to_imgui_colour(p.window));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_FrameBg]), to_imgui_colour(p.extreme));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_Header]), to_imgui_colour(p.accent_fill));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[ImGuiCol_NavHighlight]), to_imgui_colour(p.accent));
    EXPECT_EQ(dark.FrameRounding, 6);
    EXPECT_EQ(dark.WindowRounding, 12);
    EXPECT_EQ(dark.PopupRounding, 8);
    EXPECT_EQ(dark.ItemSpacing.x, 7);
    EXPECT_EQ(dark.ItemSpacing.y, 6);
    EXPECT_EQ(dark.FramePadding.x, 10);
    EXPECT_EQ(dark.FramePadding.y, 5);
    EXPECT_EQ(dark.FrameBorderSize, 1);
    EXPECT_EQ(dark.Alpha, 0.75F);

    // HighContrast changes the rounding and Sterling the field background, so both leave values
    // that Dark has to replace.
    apply_theme(ctx, ThemeChoice::HighContrast);
    EXPECT_EQ(ImGui::GetStyle().FrameRounding, 2);
    EXPECT_EQ(ImGui::GetStyle().WindowRounding, 2);
    EXPECT_EQ(ImGui::GetStyle().FrameBorderSize, 1);
    apply_theme(ctx, ThemeChoice::Sterling);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_FrameBg]), IM_COL32_WHITE);
    apply_theme(ctx, ThemeChoice::Dark);
    // Compares the whole struct byte by byte, so a single field left over from HighContrast or
    // Sterling fails the test, including fields not listed above.
    EXPECT_EQ(std::memcmp(&ImGui::GetStyle(), &dark, sizeof dark), 0);
    apply_theme(ctx, ThemeChoice::Light);
}

TEST(FontAtlas, FiveTextStylesWithFallbackCharacters) {
    ImFontAtlas atlas;
    ASSERT_TRUE(build_font_atlas(atlas, install_fonts(), 1.0F));
    // Five styles need only four fonts, because Button shares the font of Body.
    EXPECT_EQ(atlas.Fonts.Size, 4);
    ImFont* body = text_font(atlas, TextStyle::Body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(text_font(atlas, TextStyle::Button), body);
    EXPECT_FLOAT_EQ(text_font(atlas, TextStyle::Small)->FontSize, 10.5F);
    EXPECT_FLOAT_EQ(body->FontSize, 13.0F);
    EXPECT_FLOAT_EQ(text_font(atlas, TextStyle::Heading)->FontSize, 15.0F);
    ImFont* mono = text_font(atlas, TextStyle::Monospace);
    EXPECT_FLOAT_EQ(mono->FontSize, 12.0F);
    for (ImFont* font : {body, text_font(atlas, TextStyle::Heading), mono}) {
        // The lookup without fallback returns null for an absent character instead of the
        // replacement glyph, so it tells whether the font really holds it. The last of the four
        // lookups expects null, for a Chinese character.
        EXPECT_NE(font->FindGlyphNoFallback(U'A'), nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(0x2500), nullptr);  // box drawing: Inter lacks it, DejaVu has it
        EXPECT_NE(font->FindGlyphNoFallback(U'Ж'), nullptr);
        EXPECT_EQ(font->FindGlyphNoFallback(0x4E00), nullptr);
    }
    // Monospace advances are whole pixels, so character cells line up.
    const float advance = mono->FindGlyph(U'W')->AdvanceX;
    EXPECT_EQ(advance, std::floor(advance));
    // A wide and a narrow letter have to advance equally, or columns of text would drift apart.
    EXPECT_EQ(mono->FindGlyph(U'i')->AdvanceX, advance);

    FontDefinitions broken = install_fonts();
    // Replaces one family with a font that does not exist. Building has to fail with a message
    // that names the font, even though the other families can still be found.
    broken.families["monospace"] = {"Nonexistent Mono"};
    auto failed = build_font_atlas(atlas, broken, 1.0F);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The font Nonexistent Mono is missing.");
}

TEST(IconWidgets, ToolbarButtonsClickSelectAndDisable) {
    int settings = 0, connect = 0;
    IconButtonResponse zero;
    float cursor_before = 0, cursor_after = 0;
    auto ui = make_ui([&] {
        fixed_window("Toolbar");
        if (toolbar_button(Icon::Settings, "Settings", true).clicked) ++settings;
        ImGui::SameLine();
        if (toolbar_button(Icon::Plug, "Connect", false, true).clicked) ++connect;
        ImGui::SameLine();
        toolbar_button(Icon::Search, "Find", true, true);
        // Taken on either side of two buttons of unusable width, 0 and 5000. Equal values show
        // that a refused button takes up no room in the layout.
        cursor_before = ImGui::GetCursorPosY();
        IconButtonDescription description;
        description.label = "Nothing";
        description.width = 0;
        zero = menu_icon_button(description, Icon::X, true);
        description.width = 5000;
        description.label = "Huge";
        menu_icon_button(description, Icon::X, true);
        cursor_after = ImGui::GetCursorPosY();
        ImGui::End();
    });
    ASSERT_TRUE(ui);
    ASSERT_TRUE(ui->click("Toolbar/Settings"));
    EXPECT_EQ(settings, 1);
    (void)ui->click("Toolbar/Connect");
    // The result of the click itself is ignored, since only the count matters: a disabled button
    // must not report a click, whether or not the harness could reach it.
    EXPECT_EQ(connect, 0);
    EXPECT_FALSE(zero.has_space);
    EXPECT_FALSE(ui->locate("Toolbar/Huge"));
    EXPECT_EQ(cursor_before, cursor_after);

    // The selected enabled button is filled with the selection colour; the
    // disabled one, though asked to be selected, is not; its icon is drawn at
    // a third of its opacity.
    ui->frame();
    const ThemePalette& p = current_palette();
    auto find = ui->locate("Toolbar/Find");
    auto connect_rect = ui->locate("Toolbar/Connect");
    ASSERT_TRUE(find);
    // Draws once more so that the colours are read from a frame made after the rectangles were
    // located.
    ui->frame();
    EXPECT_TRUE(colour_drawn(ui->draw_data(), p.accent_fill, &*find));
    // The disabled button is checked only if the harness can locate it.
    if (connect_rect) {
        EXPECT_FALSE(colour_drawn(ui->draw_data(), p.accent_fill, &*connect_rect));
    }
    EXPECT_TRUE(colour_drawn(ui->draw_data(), kDisabledIconTint));
}

TEST(IconWidgets, SizesOnEitherSideOfTheThresholdRegisterTwoAddresses) {
    auto ui = make_ui([] {
        fixed_window("About");
        icon_button_small(Icon::Eraser, false);
        icon_image(Icon::Eraser);
        ImGui::End();
    });
    ASSERT_TRUE(ui);
    ui->frame();
    // The two widgets draw the same icon at different sizes, one below and one above the
    // resolution threshold, so the cache has to hold both the plain and the @2x address.
    EXPECT_TRUE(image_cache().contains("bytes://kelvaran/icons/eraser.png"));
    EXPECT_TRUE(image_cache().contains("bytes://kelvaran/icons/eraser@2x.png"));
    EXPECT_FALSE(image_cache().contains("bytes://kelvaran/icons/eraser@dark.png"));
    // Another frame with the same icons must leave this number unchanged. A rise would mean that
    // pictures are decoded and uploaded in each frame.
    const std::size_t made = ui->textures_made();
    EXPECT_GE(made, 2u);
    ui->frame();
    EXPECT_EQ(ui->textures_made(), made);  // decoded once per address
}

TEST(ThemeMenuRows, AClickChoosesEvenTheThemeInForceAndClosesTheMenu) {
    // Only tells the rows which one to mark. The callback does not change it, so Dark stays marked
    // after Sterling is chosen.
    ThemeChoice in_force = ThemeChoice::Dark;
    std::vector<ThemeChoice> choices;
    bool open_request = true, open = false;
    std::string popup_name;
    auto ui = make_ui([&] {
        fixed_window("Main");
        // The exchange clears the request as it reads it, so the popup is opened in one frame
        // only. Opening it in each frame would bring it back after a click and hide that the click
        // closed it.
        if (std::exchange(open_request, false)) ImGui::OpenPopup("theme");
        if (ImGui::BeginPopup("theme")) {
            // ImGui makes up the window name of a popup, so it is read while the popup is current
            // and used as the first part of the widget paths.
            popup_name = ImGui::GetCurrentWindow()->Name;
            theme_menu_rows(in_force, [&](ThemeChoice t) { choices.push_back(t); });
            ImGui::EndPopup();
        }
        // Asked after EndPopup, in the same window and ID scope as OpenPopup, as a popup's ID
        // depends on where it is opened.
        open = ImGui::IsPopupOpen("theme");
        ImGui::End();
    });
    ASSERT_TRUE(ui);
    ui->settle();
    ASSERT_TRUE(open);
    // The row labels differ from the enum names: Charcoal is the row that reports
    // ThemeChoice::Dark.
    auto selected = ui->locate(popup_name + "/Charcoal");
    auto other = ui->locate(popup_name + "/Ore");
    ASSERT_TRUE(selected && other);
    ui->frame();
    const Rgba fill = current_palette().accent_fill;
    EXPECT_TRUE(colour_drawn(ui->draw_data(), fill, &*selected));
    EXPECT_FALSE(colour_drawn(ui->draw_data(), fill, &*other));

    ASSERT_TRUE(ui->click(popup_name + "/Charcoal"));
    // Choosing the theme that is already in force is still reported, and exactly once. The longer
    // list further down shows that the second click also adds a single entry.
    EXPECT_EQ(choices, std::vector<ThemeChoice>{ThemeChoice::Dark});
    EXPECT_FALSE(open);

    // The first choice closed the popup, so it has to be requested again and given time to appear
    // before the next click.
    open_request = true;
    ui->settle();
    ASSERT_TRUE(ui->click(popup_name + "/Sterling"));
    EXPECT_EQ(choices, (std::vector<ThemeChoice>{ThemeChoice::Dark, ThemeChoice::Sterling}));
    EXPECT_FALSE(open);
}

}  // namespace
}  // namespace kv
