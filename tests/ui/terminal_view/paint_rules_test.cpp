// Colours of cells and how a row is split into background runs, lines, text
// runs and VGA glyphs.
#include <gtest/gtest.h>

#include "emulator/screen.hpp"
#include "terminal/session_lists.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/row_plan.hpp"

namespace kv {
namespace {

constexpr Rgba kFg{10, 20, 30, 255};
constexpr Rgba kBg{250, 250, 250, 255};

CellColourRules rules() { return {kFg, kBg, false, false, false, false}; }

CellAttrs attrs(CellColour fg, CellColour bg = {}, std::uint8_t style = 0) {
    CellAttrs a;
    a.fg = fg;
    a.bg = bg;
    a.style = style;
    return a;
}

TEST(CellColours, PalettesBoldFaintInverseAndBlink) {
    const auto red = CellColour::palette(1);
    struct Case {
        const char* name;
        CellAttrs attrs;
        CellColourRules rules;
        Rgba text, background;
        bool hidden = false;
    };
    CellColourRules bbs = rules();
    bbs.ansi_bbs = true;
    CellColourRules reverse = rules();
    reverse.reverse_video = true;
    CellColourRules ice = rules();
    ice.ice_colours = true;
    ice.blink_hidden = true;
    CellColourRules blink_off = rules();
    blink_off.blink_hidden = true;
    const Case cases[] = {
        {"defaults", attrs({}), rules(), kFg, kBg},
        {"red", attrs(red), rules(), {205, 49, 49, 255}, kBg},
        {"bold red is bright red", attrs(red, {}, CellAttrs::kBold), rules(), {241, 76, 76, 255}, kBg},
        {"bold rgb unchanged", attrs(CellColour::rgb(1, 2, 3), {}, CellAttrs::kBold), rules(), {1, 2, 3, 255}, kBg},
        {"bbs red", attrs(red), bbs, {170, 0, 0, 255}, kBg},
        {"bbs leaves the cube alone", attrs(CellColour::palette(196)), bbs, {255, 0, 0, 255}, kBg},
        {"cube", attrs(CellColour::palette(16 + 36 * 1 + 6 * 2 + 3)), rules(), {95, 135, 175, 255}, kBg},
        {"grey", attrs(CellColour::palette(232)), rules(), {8, 8, 8, 255}, kBg},
        {"grey top", attrs(CellColour::palette(255)), rules(), {238, 238, 238, 255}, kBg},
        {"background index", attrs({}, CellColour::palette(4)), rules(), kFg, {0, 86, 156, 255}},
        {"bold does not brighten the background", attrs({}, CellColour::palette(4), CellAttrs::kBold), rules(), kFg,
         {0, 86, 156, 255}},
        // 0.55 x fg + 0.45 x bg + 0.5, truncated.
        {"faint", attrs(CellColour::rgb(200, 0, 100), CellColour::rgb(0, 200, 100), CellAttrs::kDim), rules(),
         {110, 90, 100, 255}, {0, 200, 100, 255}},
        {"inverse", attrs(red, {}, CellAttrs::kInverse), rules(), kBg, {205, 49, 49, 255}},
        {"inverse on a reverse screen is not swapped", attrs(red, {}, CellAttrs::kInverse), reverse,
         {205, 49, 49, 255}, kBg},
        {"reverse screen swaps plain cells", attrs(red), reverse, kBg, {205, 49, 49, 255}},
        {"ice colours brighten and never hide", attrs(red, CellColour::palette(4), CellAttrs::kBlink), ice,
         {205, 49, 49, 255}, {59, 142, 234, 255}},
        {"blink hides in its phase", attrs(red, {}, CellAttrs::kBlink), blink_off, {205, 49, 49, 255}, kBg, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CellColours out = cell_colours(c.attrs, c.rules);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.background, c.background);
        EXPECT_EQ(out.text_hidden, c.hidden);
    }
}

TEST(CellColours, ThemeTableAndScaling) {
    EXPECT_EQ(view_colours(ThemeChoice::Dark).track, (Rgba{0x23, 0x23, 0x26, 255}));
    EXPECT_EQ(view_colours(ThemeChoice::Twilight).empty_title, (Rgba{0xb8, 0xaa, 0xd6, 255}));
    EXPECT_EQ(scaled_colour({200, 100, 0, 255}, 0.25F), (Rgba{50, 25, 0, 64}));
}

// A one-row screen with the bytes fed in.
Row row_of(std::string_view bytes, std::uint16_t columns = 20) {
    EmulatorScreen screen = new_screen(2, columns, 0);
    feed_bytes(screen, bytes);
    return *row_at(screen, 0);
}

RowPlanRules plan_rules(std::uint16_t columns = 20) {
    RowPlanRules r;
    r.colours = rules();
    r.columns = columns;
    return r;
}

TEST(RowPlan, PlainTextIsOneRunPerColour) {
    RowPlan plan;
    plan_row(row_of("hello world"), plan_rules(), plan);
    ASSERT_EQ(plan.runs.size(), 1u);
    EXPECT_EQ(std::string(run_text(plan, plan.runs[0])), "hello world");
    EXPECT_EQ(plan.runs[0].first_column, 0);
    EXPECT_TRUE(plan.backgrounds.empty());  // the profile background is not painted

    plan_row(row_of("ab\x1b[31m" "cd\x1b[0m" "ef  gh"), plan_rules(), plan);
    ASSERT_EQ(plan.runs.size(), 3u);
    EXPECT_EQ(std::string(run_text(plan, plan.runs[0])), "ab");
    EXPECT_EQ(std::string(run_text(plan, plan.runs[1])), "cd");
    // Blanks between cells of one colour stay in the run; trailing ones are left out.
    EXPECT_EQ(std::string(run_text(plan, plan.runs[2])), "ef  gh");
    EXPECT_EQ(plan.runs[2].first_column, 4);
    EXPECT_EQ(plan.runs[2].cells, 6);

    // A blank whose neighbours differ in colour starts nothing.
    plan_row(row_of("a [31m" "b"), plan_rules(), plan);
    ASSERT_EQ(plan.runs.size(), 2u);
    EXPECT_EQ(plan.runs[1].first_column, 2);
}

TEST(RowPlan, PlainTextShortcutPlansWhatTheCellByCellWalkPlans) {
    // A selection on another line sends the planner down its cell-by-cell
    // walk; the plans must be the same.
    const std::string_view rows[] = {
        "plain text with  gaps   and trailing   ",
        "\x1b[31mred\x1b[0m then \x1b[1mbold\x1b[0m then \x1b[4munder\x1b[0mline x",
        "\x1b[44m  blue  \x1b[0m\xe2\x94\x80\xe2\x94\x80 ab\xe4\xb8\xad" "cd \x1b[5mblink\x1b[0m \x1b[8mhid\x1b[0m z",
        "e\xcc\x81" "e ~~~ \x1b[7minv\x1b[27m \x1b[38;2;1;2;3mrgb\x1b[39m!",
    };
    for (std::string_view bytes : rows) {
        SCOPED_TRACE(std::string(bytes));
        const Row row = row_of(bytes, 60);
        RowPlan fast, slow;
        RowPlanRules r = plan_rules(60);
        plan_row(row, r, fast);
        r.selection = Selection{9, 0, 9, 5};
        r.absolute_line = 0;
        plan_row(row, r, slow);
        ASSERT_EQ(fast.runs.size(), slow.runs.size());
        for (std::size_t i = 0; i < fast.runs.size(); ++i) {
            EXPECT_EQ(run_text(fast, fast.runs[i]), run_text(slow, slow.runs[i]));
            EXPECT_EQ(fast.runs[i].first_column, slow.runs[i].first_column);
            EXPECT_EQ(fast.runs[i].cells, slow.runs[i].cells);
            EXPECT_EQ(fast.runs[i].colour, slow.runs[i].colour);
        }
        ASSERT_EQ(fast.backgrounds.size(), slow.backgrounds.size());
        for (std::size_t i = 0; i < fast.backgrounds.size(); ++i) {
            EXPECT_EQ(fast.backgrounds[i].first_column, slow.backgrounds[i].first_column);
            EXPECT_EQ(fast.backgrounds[i].cells, slow.backgrounds[i].cells);
        }
        EXPECT_EQ(fast.lines.size(), slow.lines.size());
    }
}

TEST(RowPlan, ABlankEndDrawsNothingUnlessItsBackgroundShows) {
    // A row never written, and one cleared and written (known plain).
    for (const char* bytes : {"abc", "\x1b[2J\x1b[Habc"}) {
        SCOPED_TRACE(bytes);
        const Row row = row_of(bytes, 20);
        RowPlan plan;
        plan_row(row, plan_rules(), plan);
        EXPECT_TRUE(plan.backgrounds.empty());
        ASSERT_EQ(plan.runs.size(), 1u);
        EXPECT_EQ(plan.runs[0].cells, 3);
        // On a reverse screen blank cells have the text colour for their
        // background: the whole row is one run of it.
        RowPlanRules reverse = plan_rules();
        reverse.colours.reverse_video = true;
        plan_row(row, reverse, plan);
        ASSERT_EQ(plan.backgrounds.size(), 1u);
        EXPECT_EQ(plan.backgrounds[0].first_column, 0);
        EXPECT_EQ(plan.backgrounds[0].cells, 20);
        EXPECT_EQ(plan.backgrounds[0].colour, kFg);
    }
}

TEST(RowPlan, WideAndNonAsciiCellsAreRunsOfTheirOwn) {
    RowPlan plan;
    plan_row(row_of("a\xce\xb1\xce\xb2" "b\xe4\xb8\xad" "c"), plan_rules(), plan);
    std::vector<std::string> texts;
    for (const TextRun& run : plan.runs) texts.emplace_back(run_text(plan, run));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "\xce\xb1", "\xce\xb2", "b", "\xe4\xb8\xad", "c"}));
    EXPECT_EQ(plan.runs[4].cells, 2);
    EXPECT_EQ(plan.runs[5].first_column, 6);
}

// The right half of a wide character holds no attributes of its own: it is
// painted as its left half, marks included, so the character's background is
// one run over both cells (and the cell after it starts its own).
TEST(RowPlan, AWideCharacterPaintsBothItsCellsAsItsLeftHalf) {
    const Rgba red{205, 49, 49, 255};
    const Rgba keyword{1, 2, 3, 255};
    struct Case {
        const char* name;
        const char* bytes;  // then a wide character and "x" on the plain colours
        std::optional<Selection> selection;
        std::optional<FindMatch> found;
        Rgba background;
        Rgba text;
    };
    const Case cases[] = {
        {"background", "\x1b[41m", {}, {}, red, kFg},
        {"inverse", "\x1b[7m", {}, {}, kFg, kBg},
        {"selected to its left half", "", Selection{0, 0, 0, 0}, {}, kSelectionBackground, kMarkedText},
        {"found at its left half", "", {}, FindMatch{0, 0, 1, {}}, kFindBackground, kMarkedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowPlanRules r = plan_rules();
        r.selection = c.selection;
        r.find_match = c.found;
        std::vector<std::optional<Rgba>> keywords(20);
        keywords[0] = keyword;
        r.keyword_colours = &keywords;
        RowPlan plan;
        plan_row(row_of(std::string(c.bytes) + "\xe6\xbc\xa2\x1b[0mx"), r, plan);
        ASSERT_EQ(plan.backgrounds.size(), 1u);
        EXPECT_EQ(plan.backgrounds[0].first_column, 0);
        EXPECT_EQ(plan.backgrounds[0].cells, 2);
        EXPECT_EQ(plan.backgrounds[0].colour, c.background);
        ASSERT_EQ(plan.runs.size(), 2u);
        EXPECT_EQ(plan.runs[0].cells, 2);
        EXPECT_EQ(plan.runs[0].colour, c.background == red || c.background == kFg ? keyword : c.text);
        EXPECT_EQ(plan.runs[1].first_column, 2);
    }
    // Its underline and strike-through run across both cells, in its
    // underline colour and its text's.
    {
        EmulatorScreen screen = new_screen(2, 20, 0);
        feed_bytes(screen, "\x1b[41;4;9;58;2;0;0;255m\xe6\xbc\xa2\x1b[0mx");
        RowPlanRules r = plan_rules();
        r.underline_colours = screen.underline_colours;
        RowPlan plan;
        plan_row(*row_at(screen, 0), r, plan);
        ASSERT_EQ(plan.lines.size(), 1u);
        EXPECT_EQ(plan.lines[0].column, 0);
        EXPECT_EQ(plan.lines[0].cells, 2);
        EXPECT_TRUE(plan.lines[0].underline && plan.lines[0].strike);
        EXPECT_EQ(plan.lines[0].underline_colour, (Rgba{0, 0, 255, 255}));
        EXPECT_EQ(plan.lines[0].colour, kFg);
        ASSERT_EQ(plan.backgrounds.size(), 1u);
        EXPECT_EQ(plan.backgrounds[0].cells, 2);
    }
    // A selection that starts at the right half leaves the character out,
    // as copying the text does.
    RowPlanRules r = plan_rules();
    r.selection = Selection{0, 1, 0, 2};
    RowPlan plan;
    plan_row(row_of("\xe6\xbc\xa2x"), r, plan);
    ASSERT_EQ(plan.backgrounds.size(), 1u);
    EXPECT_EQ(plan.backgrounds[0].first_column, 2);
    EXPECT_EQ(plan.backgrounds[0].cells, 1);
}

TEST(RowPlan, BoxDrawingAndBlockCellsAreShapesNotText) {
    RowPlan plan;
    // A light corner, a double line, a full block, a shade in red, then text.
    plan_row(row_of("\xe2\x94\x8c\xe2\x95\x90\xe2\x96\x88\x1b[31m\xe2\x96\x91\x1b[0mx"), plan_rules(), plan);
    ASSERT_EQ(plan.boxes.size(), 4u);
    EXPECT_EQ(plan.boxes[0].ch, U'\u250C');
    EXPECT_EQ(plan.boxes[1].ch, U'\u2550');
    EXPECT_EQ(plan.boxes[2].column, 2);
    EXPECT_EQ(plan.boxes[3].colour, (Rgba{205, 49, 49, 255}));
    ASSERT_EQ(plan.runs.size(), 1u);
    EXPECT_EQ(run_text(plan, plan.runs[0]), "x");
    EXPECT_EQ(plan.runs[0].first_column, 4);

    // With the VGA font its own glyphs come first; what it lacks is a shape.
    RowPlanRules vga = plan_rules();
    vga.vga_font = true;
    plan_row(row_of("\xe2\x95\x90\xe2\x96\x81"), vga, plan);
    ASSERT_EQ(plan.glyphs.size(), 1u);
    ASSERT_EQ(plan.boxes.size(), 1u);
    EXPECT_EQ(plan.boxes[0].ch, U'\u2581');
}

TEST(RowPlan, CombiningMarksComposeOrStackOverTheirBase) {
    struct Case {
        const char* bytes;
        const char* text;
        bool stacked;
    };
    const Case cases[] = {
        {"e\xcc\x81", "\xc3\xa9", false},                      // e + acute: U+00E9
        {"s\xcc\xa3\xcc\x87", "\xe1\xb9\xa9", false},          // s + dot below + dot above: U+1E69
        {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c", false},  // Hangul jamo: one syllable
        {"q\xcc\x87\xcc\xa3", "q\xcc\x87\xcc\xa3", true},      // no single character: marks over q
        {"x\xe2\x83\x9d", "x\xe2\x83\x9d", true},              // x in an enclosing circle
    };
    for (const Case& c : cases) {
        RowPlan plan;
        plan_row(row_of(c.bytes), plan_rules(), plan);
        ASSERT_EQ(plan.runs.size(), 1u) << c.bytes;
        EXPECT_EQ(run_text(plan, plan.runs[0]), c.text) << c.bytes;
        EXPECT_EQ(plan.runs[0].stacked_marks, c.stacked) << c.bytes;
        EXPECT_FALSE(plan.runs[0].merged_kind) << c.bytes;
    }
}

TEST(RowPlan, DoubleSizeRowsPaintHalfTheColumnsAndDoNotMerge) {
    EmulatorScreen screen = new_screen(2, 20, 0);
    feed_bytes(screen, "\x1b#3" "abc");
    const Row row = *row_at(screen, 0);
    EXPECT_EQ(row.line_size, kLineDoubleTop);
    RowPlan plan;
    plan_row(row, plan_rules(10), plan);
    EXPECT_EQ(plan.runs.size(), 3u);
}

TEST(RowPlan, BackgroundRunsLinesAndHiddenCells) {
    RowPlan plan;
    plan_row(row_of("\x1b[41m" "ab\x1b[42m" "c\x1b[0m" "d\x1b[4m" "e\x1b[9m" "f\x1b[0m\x1b[8m" "g"), plan_rules(), plan);
    ASSERT_EQ(plan.backgrounds.size(), 2u);
    EXPECT_EQ(plan.backgrounds[0].first_column, 0);
    EXPECT_EQ(plan.backgrounds[0].cells, 2);
    EXPECT_EQ(plan.backgrounds[1].first_column, 2);
    EXPECT_EQ(plan.backgrounds[1].cells, 1);
    ASSERT_EQ(plan.lines.size(), 2u);
    EXPECT_TRUE(plan.lines[0].underline);
    EXPECT_FALSE(plan.lines[0].strike);
    EXPECT_TRUE(plan.lines[1].underline && plan.lines[1].strike);
    // The hidden "g" draws nothing.
    ASSERT_EQ(plan.runs.size(), 1u);
    EXPECT_EQ(std::string(run_text(plan, plan.runs.back())), "abcdef");
}

// The colour of each cell's underline: the one the host set (as a colour
// of the palette in use, without bold's brightening, unswapped by inverse
// and kept on marked text), else the text's; the strike-through keeps the
// text's colour.
TEST(RowPlan, UnderlinesInTheColourTheHostSet) {
    struct Case {
        const char* name;
        const char* bytes;  // then "x"
        bool bbs = false;
        bool selected = false;
        Rgba underline;
        Rgba text;
    };
    const Rgba red{255, 0, 0, 255};
    const Case cases[] = {
        {"rgb", "\x1b[4;58;2;255;0;0m", false, false, red, kFg},
        {"cube", "\x1b[4;58;5;196m", false, false, red, kFg},
        {"low palette", "\x1b[4;58;5;1m", false, false, {205, 49, 49, 255}, kFg},
        {"low palette of the BBS colours", "\x1b[4;58;5;1m", true, false, {170, 0, 0, 255}, kFg},
        {"bold does not brighten it", "\x1b[1;4;58;5;1m", false, false, {205, 49, 49, 255}, kFg},
        {"inverse does not swap it", "\x1b[7;4;58;2;255;0;0m", false, false, red, kBg},
        {"marked text keeps it", "\x1b[4;58;2;255;0;0m", false, true, red, kMarkedText},
        {"the text's by default", "\x1b[4;31m", false, false, {205, 49, 49, 255}, {205, 49, 49, 255}},
        {"the text's after 59", "\x1b[4;58;2;255;0;0;59m", false, false, kFg, kFg},
        {"the text's on marked text", "\x1b[4m", false, true, kMarkedText, kMarkedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorScreen screen = new_screen(2, 20, 0);
        feed_bytes(screen, std::string(c.bytes) + "x\x1b[9my");
        RowPlanRules r = plan_rules();
        r.colours.ansi_bbs = c.bbs;
        r.underline_colours = screen.underline_colours;
        if (c.selected) r.selection = Selection{0, 0, 0, 5};
        RowPlan plan;
        plan_row(*row_at(screen, 0), r, plan);
        ASSERT_EQ(plan.lines.size(), 2u);
        EXPECT_EQ(plan.lines[0].underline_colour, c.underline);
        EXPECT_EQ(plan.lines[0].colour, c.text);
        EXPECT_TRUE(plan.lines[1].underline && plan.lines[1].strike);
        EXPECT_EQ(plan.lines[1].underline_colour, c.underline);
        EXPECT_EQ(plan.lines[1].colour, c.text);
    }
    // A row planned without its screen's colours underlines in the text's.
    EmulatorScreen screen = new_screen(2, 20, 0);
    feed_bytes(screen, "\x1b[4;58;2;255;0;0mx");
    RowPlan plan;
    plan_row(*row_at(screen, 0), plan_rules(), plan);
    ASSERT_EQ(plan.lines.size(), 1u);
    EXPECT_EQ(plan.lines[0].underline_colour, kFg);
}

TEST(RowPlan, SelectionFindAndKeywordColours) {
    RowPlanRules r = plan_rules();
    r.absolute_line = 7;
    r.selection = ordered(Selection{7, 4, 7, 1});
    r.find_match = FindMatch{7, 6, 2};
    std::vector<std::optional<Rgba>> keywords(20);
    keywords[0] = Rgba{1, 2, 3, 255};
    r.keyword_colours = &keywords;
    RowPlan plan;
    plan_row(row_of("abcdefghij"), r, plan);
    ASSERT_EQ(plan.backgrounds.size(), 2u);
    EXPECT_EQ(plan.backgrounds[0].first_column, 1);
    EXPECT_EQ(plan.backgrounds[0].cells, 4);
    EXPECT_EQ(plan.backgrounds[0].colour, kSelectionBackground);
    EXPECT_EQ(plan.backgrounds[1].first_column, 6);
    EXPECT_EQ(plan.backgrounds[1].cells, 2);
    EXPECT_EQ(plan.backgrounds[1].colour, kFindBackground);
    ASSERT_GE(plan.runs.size(), 4u);
    EXPECT_EQ(std::string(run_text(plan, plan.runs[0])), "a");
    EXPECT_EQ(plan.runs[0].colour, (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(std::string(run_text(plan, plan.runs[1])), "bcde");
    EXPECT_EQ(plan.runs[1].colour, kMarkedText);
    // Another line is not selected.
    r.absolute_line = 8;
    r.keyword_colours = nullptr;
    plan_row(row_of("abcdefghij"), r, plan);
    EXPECT_TRUE(plan.backgrounds.empty());
}

TEST(RowPlan, KeywordColumnsKeepTheFirstColour) {
    SessionProfile p = default_session_profile();
    const auto keywords = parse_keyword_lines("error\tred\nrr\tgreen\n\xc3\xa9t\xc3\xa9\tblue", p);
    ASSERT_EQ(keywords.size(), 3u);
    std::vector<std::optional<Rgba>> out;
    keyword_columns(row_of("an error \xc3\xa9t\xc3\xa9"), 20, keywords, out);
    for (int c : {3, 4, 5, 6, 7}) EXPECT_EQ(out[c], opaque(keywords[0].colour)) << c;
    for (int c : {9, 10, 11}) EXPECT_EQ(out[c], opaque(keywords[2].colour)) << c;
    EXPECT_FALSE(out[2]);
    EXPECT_FALSE(out[8]);
}

TEST(RowPlan, VgaFontTakesTheGlyphsItHas) {
    RowPlanRules r = plan_rules();
    r.vga_font = true;
    RowPlan plan;
    // "A", a space, a box line, an emoji, a CJK character, e with a combining accent.
    plan_row(row_of("A \xe2\x94\x80\xf0\x9f\x98\x80\xe4\xb8\xad" "e\xcc\x81"), r, plan);
    ASSERT_EQ(plan.glyphs.size(), 2u);
    EXPECT_EQ(plan.glyphs[0].glyph, 33);
    EXPECT_EQ(plan.glyphs[1].column, 2);
    std::vector<std::string> texts;
    for (const TextRun& run : plan.runs) texts.emplace_back(run_text(plan, run));
    // The accented e is drawn from its composed character in the text font.
    EXPECT_EQ(texts, (std::vector<std::string>{"\xf0\x9f\x98\x80", "\xe4\xb8\xad", "\xc3\xa9"}));
}

}  // namespace
}  // namespace kv
