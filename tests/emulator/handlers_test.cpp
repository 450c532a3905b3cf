#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "support.hpp"

namespace kv {
namespace {

using test::at;
using test::cursor;
using test::line;
using test::screen_with;

// Cursor movement: bytes fed to a 24 x 80 screen whose cursor starts at (10, 10).
TEST(Handlers, CursorMovement) {
    struct Case {
        const char* bytes;
        CursorPos want;
    };
    const Case cases[] = {
        {"\x1b[A", {9, 10}},       {"\x1b[0A", {9, 10}},     {"\x1b[1A", {9, 10}},
        {"\x1b[99A", {0, 10}},     {"\x1b[3B", {13, 10}},    {"\x1b[3e", {13, 10}},
        {"\x1b[99B", {23, 10}},    {"\x1b[5C", {10, 15}},    {"\x1b[5a", {10, 15}},
        {"\x1b[99C", {10, 79}},    {"\x1b[4D", {10, 6}},     {"\x1b[2E", {12, 0}},
        {"\x1b[2F", {8, 0}},       {"\x1b[7G", {10, 6}},     {"\x1b[7`", {10, 6}},
        {"\x1b[0;0H", {0, 0}},     {"\x1b[H", {0, 0}},       {"\x1b[5;7f", {4, 6}},
        {"\x1b[200;300H", {23, 79}}, {"\x1b[5d", {4, 10}},   {"\b", {10, 9}},
        {"\t", {10, 16}},          {"\x1b[2I", {10, 24}},    {"\x1b[2Z", {10, 0}},
        {"\x1b[Z", {10, 8}},       {"\r", {10, 0}},          {"\n", {11, 10}},
        {"\x1b" "D", {11, 10}},    {"\x1b" "E", {11, 0}},    {"\x1bM", {9, 10}},
        {"\x1b[20h\n", {11, 0}},   {"\x1b[5;10r", {4, 0}},   {"\x1b[5;5r", {0, 0}},
        {"\x1b[5;10r\x1b[?6h\x1b[3;4H", {6, 3}},             {"\x1b[5;10r\x1b[?6h\x1b[30d", {9, 0}},
        {"\x1b[5;10r\x1b[8;1H\x1b[20A", {4, 0}},              {"\x1b[5;10r\x1b[8;1H\x1b[20B", {9, 0}},
    };
    for (const Case& c : cases) {
        EmulatorScreen s = screen_with(std::string("\x1b[11;11H") + c.bytes);
        EXPECT_EQ(cursor(s), c.want) << c.bytes;
    }
}

// A cursor waiting to wrap after the last column (row 5, ten characters from
// column 71), then a control, then "Q": where the Q lands, as xterm, tmux and
// libvterm put it.
TEST(Handlers, PendingWrapMeetsVerticalMovesAndTabs) {
    struct Case {
        const char* control;
        CursorPos q;
    };
    const Case cases[] = {
        {"\x1b[A", {3, 79}},   // up: the wait ends on the last column
        {"\x1b[2A", {2, 79}},
        {"\x1b[B", {5, 79}},   // down
        {"\x1b[e", {5, 79}},   // vertical position relative
        {"\x1b[99B", {23, 79}},
        {"\x1b[E", {5, 0}},    // next line: column 1 as always
        {"\t", {5, 0}},        // no tab stop left: still waiting, Q starts row 6
        {"\x1b[I", {5, 0}},
        {"\x1b[3I", {5, 0}},
        {"", {5, 0}},          // nothing between: the ordinary wrap
    };
    for (const Case& c : cases) {
        EmulatorScreen s = screen_with(std::string("\x1b[5;71H0123456789") + c.control + "Q");
        const Grid& g = active_grid(s);
        const CursorPos q = c.q;
        EXPECT_EQ(line(s, q.row).substr(q.col, 1), "Q") << c.control;
        EXPECT_EQ(line(s, 4).substr(70), "0123456789") << c.control;  // nothing written over
        EXPECT_EQ(g.cursor.row, q.row) << c.control;
    }
}

TEST(Handlers, GraphicRendition) {
    struct Case {
        const char* bytes;
        CellAttrs want;
    };
    auto style = [](std::uint8_t st) { return CellAttrs{{}, {}, st, 0}; };
    auto fg = [](CellColour c) { return CellAttrs{c, {}, 0, 0}; };
    const Case cases[] = {
        {"\x1b[1;4m\x1b[m", {}},
        {"\x1b[1;4m\x1b[;m", {}},
        {"\x1b[38;5;1m", fg(CellColour::palette(1))},
        {"\x1b[38:5:1m", fg(CellColour::palette(1))},
        {"\x1b[38;2;10;20;30m", fg(CellColour::rgb(10, 20, 30))},
        {"\x1b[38:2:10:20:30m", fg(CellColour::rgb(10, 20, 30))},
        {"\x1b[38;5;256;1m", {}},
        {"\x1b[1;38;5;300;4m", style(CellAttrs::kBold)},
        {"\x1b[4;38;3;1m", style(CellAttrs::kUnderline)},
        {"\x1b[38:2:0:1:2:3m\x1b[1m", style(CellAttrs::kBold)},  // colour-space form: reported, skipped
        {"\x1b[4:3;1m", style(CellAttrs::kBold)},
        {"\x1b[38m", {}},
        {"\x1b[1;3m\x1b[23m", style(CellAttrs::kBold)},
        {"\x1b[2;22m", {}},
        {"\x1b[1;2;3;4;5;7;8;9m", style(0xFF)},
        {"\x1b[1;2;3;4;5;7;8;9;22;23;24;25;27;28;29m", {}},
        {"\x1b[21;6m", style(CellAttrs::kUnderline | CellAttrs::kBlink)},
        {"\x1b[31;42m", CellAttrs{CellColour::palette(1), CellColour::palette(2), 0, 0}},
        {"\x1b[95;103m", CellAttrs{CellColour::palette(13), CellColour::palette(11), 0, 0}},
        {"\x1b[31;42;39;49m", {}},
        {"\x1b[48;2;1;2;3m", CellAttrs{{}, CellColour::rgb(1, 2, 3), 0, 0}},
        {"\x1b[13;1m", style(CellAttrs::kBold)},
    };
    for (const Case& c : cases) EXPECT_EQ(screen_with(c.bytes).attrs, c.want) << c.bytes;
}

// The underline's colour a pen or cell names: none (the text's), or the
// screen's entry.
std::optional<CellColour> underline_colour(const EmulatorScreen& s, const CellAttrs& a) {
    const std::uint8_t ref = a.underline_colour();
    if (ref == 0 || ref > s.underline_colours.size()) return std::nullopt;
    return s.underline_colours[ref - 1u];
}

// SGR 58 takes its colour in every form 38 takes, and 58:2::r:g:b with a
// colour space; its values are never read as attributes of their own.
// Each sequence is followed by text, which takes the pen as it is.
TEST(Handlers, UnderlineColour) {
    constexpr std::uint8_t kU = CellAttrs::kUnderline, kB = CellAttrs::kBold;
    const CellColour red = CellColour::rgb(255, 0, 0), p196 = CellColour::palette(196);
    struct Case {
        const char* bytes;
        std::uint8_t style;
        std::optional<CellColour> underline;
        CellColour fg = {};
        CellColour bg = {};
    };
    const Case cases[] = {
        {"\x1b[4;58;5;196m", kU, p196},  // the 5 is no blink
        {"\x1b[4;58;2;255;0;0m", kU, red},  // the 0 is no reset
        {"\x1b[4;58:5:196m", kU, p196},
        {"\x1b[4;58:2::255:0:0m", kU, red},
        {"\x1b[4;58:2:1:255:0:0m", kU, red},
        {"\x1b[4;58:2:255:0:0m", kU, red},
        {"\x1b[58;5;196;1;31m", kB, p196, CellColour::palette(1)},
        {"\x1b[1;48;5;4;58;2;0;0;255;38;5;3;4m", kB | kU, CellColour::rgb(0, 0, 255), CellColour::palette(3),
         CellColour::palette(4)},
        {"\x1b[1;58:2::0:0:255;5m", kB | CellAttrs::kBlink, CellColour::rgb(0, 0, 255)},
        {"\x1b[4;58;5;196m\x1b[59m", kU, std::nullopt},
        {"\x1b[4;58;5;196;59m", kU, std::nullopt},
        {"\x1b[4;58;5;196;0m", 0, std::nullopt},
        {"\x1b[4;58;5;196m\x1b[m", 0, std::nullopt},
        {"\x1b[4;58;5;196m\x1b[0;1m", kB, std::nullopt},
        {"\x1b[4;58:5:196m\x1b[0m", 0, std::nullopt},
        {"\x1b[58;5;9m\x1b" "7\x1b[0m\x1b" "8", 0, CellColour::palette(9)},  // saved with the cursor
        // Malformed: an end of the sequence, or one group skipped.
        {"\x1b[1;58m", kB, std::nullopt},
        {"\x1b[1;58;5m", kB, std::nullopt},
        {"\x1b[1;58;5;256;4m", kB, std::nullopt},
        {"\x1b[1;58;2;255;0m", kB, std::nullopt},
        {"\x1b[1;58;3;4m", kB, std::nullopt},
        {"\x1b[1;58;5:1;4m", kB, std::nullopt},
        {"\x1b[58:5;1m", kB, std::nullopt},
        {"\x1b[58:2:300:0:0;1m", 0, std::nullopt},
        {"\x1b[58:2:1:2:3:4:5;1m", kB, std::nullopt},
        {"\x1b[4;58;5;196m\x1b[58:7:1;1m", kU | kB, p196},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const EmulatorScreen s = screen_with(std::string(c.bytes) + "text");
        for (const CellAttrs& a : {s.attrs, s.primary_grid.rows[0].cells[3].attrs}) {
            EXPECT_EQ(a.style, c.style);
            EXPECT_EQ(a.fg, c.fg);
            EXPECT_EQ(a.bg, c.bg);
            EXPECT_EQ(underline_colour(s, a), c.underline);
            EXPECT_FALSE(a.is_protected());
        }
    }
}

// Cells name their underline colours from one table of the screen: a colour
// set again is the same entry, cells in the history keep theirs, a full
// table gives the nearest entry, a full reset starts anew.
TEST(Handlers, UnderlineColoursLiveInOneTableOfTheScreen) {
    EmulatorScreen s = screen_with("\x1b[4;58;5;9mA\x1b[58;2;1;2;3mB\x1b[58:5:9mC\x1b[1\"qD\x1b[0mE" +
                                       std::string(8, '\n'),
                                   5, 20, 100);
    ASSERT_EQ(s.underline_colours.size(), 2u);
    const std::optional<Row> history = row_at(s, 0);
    ASSERT_TRUE(history && history->cells.size() >= 5);
    ASSERT_GT(s.primary_grid.scrollback.size(), 0u);
    EXPECT_EQ(underline_colour(s, history->cells[0].attrs), CellColour::palette(9));
    EXPECT_EQ(underline_colour(s, history->cells[1].attrs), CellColour::rgb(1, 2, 3));
    EXPECT_EQ(history->cells[2].attrs, history->cells[0].attrs);
    EXPECT_TRUE(history->cells[3].attrs.is_protected());
    EXPECT_EQ(underline_colour(s, history->cells[3].attrs), CellColour::palette(9));
    EXPECT_TRUE(history->cells[4].attrs.is_protected());
    EXPECT_EQ(underline_colour(s, history->cells[4].attrs), std::nullopt);

    EmulatorScreen full = new_screen(10, 20, 0);
    for (int i = 0; i < 127; ++i) feed_bytes(full, "\x1b[4;58;2;" + std::to_string(2 * i) + ";0;0mx");
    EXPECT_EQ(full.underline_colours.size(), 127u);
    feed_bytes(full, "\x1b[58;2;255;0;0m");
    EXPECT_EQ(underline_colour(full, full.attrs), CellColour::rgb(252, 0, 0));
    feed_bytes(full, "\x1b[58;5;1m");  // red of the palette's first eight
    EXPECT_EQ(underline_colour(full, full.attrs), CellColour::rgb(170, 0, 0));
    EXPECT_EQ(full.underline_colours.size(), 127u);
    EXPECT_EQ(underline_colour(full, full.primary_grid.rows[0].cells[0].attrs), CellColour::rgb(0, 0, 0));
    feed_bytes(full, "\x1b" "c");
    EXPECT_TRUE(full.underline_colours.empty());
    EXPECT_EQ(full.attrs.underline_colour(), 0);
}

TEST(Handlers, ProtectedCells) {
    // SGR 0 keeps the protected flag; ED 2 clears it, DECSED 2 leaves such cells.
    EmulatorScreen s = screen_with("\x1b[1\"q\x1b[0mP");
    EXPECT_TRUE(s.attrs.is_protected());
    EXPECT_TRUE(s.primary_grid.rows[0].cells[0].attrs.is_protected());
    feed_bytes(s, "\x1b[?2J");
    EXPECT_EQ(line(s, 0), "P");
    feed_bytes(s, "\x1b[2J");
    EXPECT_EQ(line(s, 0), "");
    EXPECT_FALSE(s.primary_grid.rows[0].cells[0].attrs.is_protected());
    feed_bytes(s, "\x1b[\"q");
    EXPECT_FALSE(s.attrs.is_protected());
}

TEST(Handlers, Erasing) {
    struct Case {
        const char* bytes;
        std::vector<std::string> rows;  // rows 0..2 afterwards
    };
    const std::string fill = "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H";
    const Case cases[] = {
        {"\x1b[J", {"aaaaa", "bb", ""}},    {"\x1b[1J", {"", "   bb", "ccccc"}},
        {"\x1b[2J", {"", "", ""}},          {"\x1b[K", {"aaaaa", "bb", "ccccc"}},
        {"\x1b[1K", {"aaaaa", "   bb", "ccccc"}}, {"\x1b[2K", {"aaaaa", "", "ccccc"}},
        {"\x1b[2X", {"aaaaa", "bb  b", "ccccc"}}, {"\x1b[P", {"aaaaa", "bbbb", "ccccc"}},
        {"\x1b[2@", {"aaaaa", "bb  bbb", "ccccc"}}, {"\x1b[L", {"aaaaa", "", "bbbbb"}},
        {"\x1b[M", {"aaaaa", "ccccc", ""}}, {"\x1b[S", {"bbbbb", "ccccc", ""}},
        {"\x1b[T", {"", "aaaaa", "bbbbb"}}, {"\x1b[7J", {"aaaaa", "bbbbb", "ccccc"}},
        {"\x1b[?0K", {"aaaaa", "bb", "ccccc"}}, {"\x1b[?1K", {"aaaaa", "   bb", "ccccc"}},
        {"\x1b[?0J", {"aaaaa", "bb", ""}},   {"\x1b#8", {"EEEEEEEE", "EEEEEEEE", "EEEEEEEE"}},
    };
    for (const Case& c : cases) {
        EmulatorScreen s = screen_with(fill + c.bytes, 4, 8);
        for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(line(s, i), c.rows[i]) << c.bytes << " row " << i;
    }
    // Erased cells take the current colours; ED 3 empties the scrollback only.
    EmulatorScreen s = screen_with("1\r\n2\r\n3\r\n4\r\n5\x1b[44m\x1b[2K", 4, 8, 10);
    EXPECT_EQ(s.primary_grid.rows[3].cells[7].attrs.bg, CellColour::palette(4));
    feed_bytes(s, "\x1b[3J");
    EXPECT_EQ(s.primary_grid.scrollback.size(), 0u);
    EXPECT_EQ(s.primary_grid.dropped_rows, 1u);
    EXPECT_EQ(line(s, 0), "2");
}

TEST(Handlers, ScrollRegionAndMargins) {
    EXPECT_EQ(cursor(screen_with("\x1b[11;11H\x1b[5;5r")), at(0, 0));
    EXPECT_EQ(cursor(screen_with("\x1b[11;11H\x1b[5;10r")), at(4, 0));
    // CSI s saves the cursor until mode 69 is on; then it sets the margins.
    EmulatorScreen s = screen_with("\x1b[3;4H\x1b[s\x1b[H\x1b[u");
    EXPECT_EQ(cursor(s), at(2, 3));
    feed_bytes(s, "\x1b[?69h\x1b[11;11H\x1b[5;10s");
    EXPECT_EQ(cursor(s), at(0, 0));
    EXPECT_EQ(s.primary_grid.left_margin, 4);
    EXPECT_EQ(s.primary_grid.right_margin, 9);
    // Text wraps inside the margins, and scrolling moves only the block between them.
    feed_bytes(s, "\x1b[1;5H0123456789");
    EXPECT_EQ(line(s, 0), "    012345");
    EXPECT_EQ(line(s, 1), "    6789");
    feed_bytes(s, "\x1b[S");
    EXPECT_EQ(line(s, 0), "    6789");
    EXPECT_EQ(s.primary_grid.scrollback.size(), 0u);
    feed_bytes(s, "\x1b[?69l");
    EXPECT_EQ(s.primary_grid.right_margin, 79);
}

TEST(Handlers, AlternateScreen) {
    EmulatorScreen s = screen_with("main\x1b[?47htext\x1b[?47l");
    EXPECT_EQ(line(s, 0), "main");
    feed_bytes(s, "\x1b[?47h");
    EXPECT_EQ(line(s, 0), "text");  // kept between visits
    feed_bytes(s, "\x1b[?1047l");
    EXPECT_FALSE(alternate_screen_active(s));
    feed_bytes(s, "\x1b[?47h");
    EXPECT_EQ(line(s, 0), "");  // 1047 reset cleared it

    EmulatorScreen t = screen_with("a\x1b[5;7H\x1b[?1049hxyz\x1b[?1049l");
    EXPECT_EQ(cursor(t), at(4, 6));
    feed_bytes(t, "\x1b[?1049h");
    EXPECT_EQ(line(t, 0), "");  // always starts empty
    EXPECT_EQ(cursor(t), at(0, 0));
    EXPECT_EQ(t.alternate_grid.scrollback.size(), 0u);
    feed_bytes(t, "\x1b[30;1H\n\n");
    EXPECT_EQ(t.alternate_grid.dropped_rows, 2u);
    EXPECT_EQ(t.primary_grid.dropped_rows, 0u);
}

TEST(Handlers, Modes) {
    EmulatorScreen s = screen_with("\x1b[?1000h\x1b[?1002l\x1b[?1006h\x1b[?1005l");
    EXPECT_EQ(s.mouse_mode, kMousePressRelease);
    EXPECT_EQ(s.mouse_encoding, kMouseEncodingSgr);
    feed_bytes(s, "\x1b[?1003;1005h");
    EXPECT_EQ(s.mouse_mode, kMouseAnyMotion);
    EXPECT_EQ(s.mouse_encoding, kMouseEncodingUtf8);
    feed_bytes(s, "\x1b[?9h\x1b[?9l");
    EXPECT_EQ(s.mouse_mode, kMouseOff);
    feed_bytes(s, "\x1b[?1h\x1b[?25l\x1b[?2004;5h\x1b=\x1b[?66l\x1b[?66h\x1b[6 q");
    EXPECT_EQ(s.modes, kModeAppCursor | kModeCursorHidden | kModeBracketedPaste | kModeAppKeypad);
    EXPECT_TRUE(s.reverse_video);
    EXPECT_EQ(s.cursor_style, 6);
    feed_bytes(s, "\x1b[9 q\x1b>\x1b[?25h");
    EXPECT_EQ(s.cursor_style, 0);
    EXPECT_EQ(s.modes, kModeAppCursor | kModeBracketedPaste);
    feed_bytes(s, "\x1b[4h\x1b[?80h");
    EXPECT_TRUE(s.insert_mode);
    EXPECT_FALSE(s.sixel_scrolling);
    feed_bytes(s, "\x1b[4;20l");
    EXPECT_FALSE(s.insert_mode);
}

TEST(Handlers, ColumnMode) {
    EmulatorScreen s = screen_with("text\x1b[5;10r\x1b[3;3H\x1b[?3h", 24, 80);
    EXPECT_TRUE(s.column_mode_132);
    EXPECT_EQ(s.primary_grid.col_count, 132);
    EXPECT_EQ(s.alternate_grid.col_count, 132);
    EXPECT_EQ(s.tab_stops.size(), 132u);
    EXPECT_TRUE(s.tab_stops[128]);
    EXPECT_EQ(line(s, 0), "");
    EXPECT_EQ(cursor(s), at(0, 0));
    EXPECT_EQ(s.primary_grid.scroll_bottom, 23);
    feed_bytes(s, "\x1b[?3l");
    EXPECT_EQ(s.primary_grid.col_count, 80);
}

TEST(Handlers, TabStops) {
    EmulatorScreen s = screen_with("\x1b[3g\t");
    EXPECT_EQ(cursor(s), at(0, 79));
    EmulatorScreen t = screen_with("\x1b[2g\t");
    EXPECT_EQ(cursor(t), at(0, 8));
    EmulatorScreen u = screen_with("\x1b[1;9H\x1b[g\x1b[1;1H\t");
    EXPECT_EQ(cursor(u), at(0, 16));
    EmulatorScreen v = screen_with("\x1b[1;4H\x1bH\x1b[1;1H\t\x1b[1;20H\x1b[2Z");
    EXPECT_EQ(cursor(v), at(0, 8));
}

TEST(Handlers, CharacterSets) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"\x1b(0q\x1b(Bq", "\u2500q"},
        {"\x1b(A#\x1b(B#", "\u00a3#"},
        {"\x1b*0\x1bNqq", "\u2500q"},  // one character from G2
        {"\x1b)0\x0eqx\x0fq", "\u2500\u2502q"},
        {"\x1b(0_`~", " \u25c6\u00b7"},
        {"\x1b+A\x1bo#\x1bn#", "\u00a3#"},
    };
    for (const Case& c : cases) EXPECT_EQ(line(screen_with(c.bytes), 0), c.text) << c.bytes;
    // Saved with the cursor.
    EmulatorScreen s = screen_with("\x1b(0\x1b[1m\x1b" "7\x1b(B\x1b[m\x1b" "8q");
    EXPECT_EQ(line(s, 0), "\u2500");
    EXPECT_TRUE(s.attrs.has(CellAttrs::kBold));
}

TEST(Handlers, Counters) {
    EmulatorScreen s = screen_with("\a\a\x1bg");
    EXPECT_EQ(s.audible_bell_count, 2u);
    EXPECT_EQ(s.visual_bell_count, 1u);
    std::string nul("a\0b", 3);
    EmulatorScreen n = screen_with(nul);
    EXPECT_EQ(n.error_count, 1u);
    EXPECT_EQ(line(n, 0), "ab");
}

TEST(Handlers, Repeat) {
    EXPECT_EQ(line(screen_with("x\x1b[5b"), 0), "xxxxxx");
    EXPECT_EQ(line(screen_with("\x1b[5b"), 0), "");
    EXPECT_EQ(line(screen_with("e\xcc\x81\x1b[2b"), 0), "e\xcc\x81" "ee");
    EXPECT_EQ(line(screen_with("\x1b(0q\x1b(B\x1b[2b"), 0), "\u2500\u2500\u2500");
    // Bounded by the screen size, and held at the line end with autowrap off.
    EmulatorScreen big = screen_with("y\x1b[65535b", 3, 10, 0);
    EXPECT_EQ(big.primary_grid.dropped_rows, 1u);  // 1 + 30 characters
    EXPECT_EQ(line(big, 1), std::string(10, 'y'));
    EXPECT_EQ(line(big, 2), "y");
    EmulatorScreen off = screen_with("\x1b[?7lz\x1b[20b", 3, 10, 0);
    EXPECT_EQ(line(off, 0), std::string(10, 'z'));
    EXPECT_EQ(line(off, 1), "");
    EXPECT_EQ(cursor(off), at(0, 9));
}

TEST(Handlers, Titles) {
    struct Case {
        const char* bytes;
        const char* title;
        const char* icon;
    };
    const Case cases[] = {
        {"\x1b]2;a;b\x07", "a", "old-icon"},
        {"\x1b]0;\x07", "", ""},
        {"\x1b]1;ic\x07", "old", "ic"},
        {"\x1b]2;\xff\xfe\x07", "old", "old-icon"},
        {"\x1b]02;x\x07", "old", "old-icon"},
        {"\x1b]2\x07", "old", "old-icon"},
        {"\x1b]2;\xc3\xa9t\xc3\xa9\x1b\\", "\u00e9t\u00e9", "old-icon"},
    };
    for (const Case& c : cases) {
        EmulatorScreen s = screen_with("\x1b]2;old\x07\x1b]1;old-icon\x07");
        feed_bytes(s, c.bytes);
        EXPECT_EQ(s.title, c.title) << c.bytes;
        EXPECT_EQ(s.icon_name, c.icon) << c.bytes;
    }
}

TEST(Handlers, Resets) {
    EmulatorScreen s = screen_with("\x1b]2;keep\x07\a\x1bg\x01text\x1b[1m\x1b[?1h\x1b[4h\x1b(0", 24, 80, 50);
    set_cell_pixel_size(s, 7, 13);
    feed_bytes(s, "\x1b" "c");
    EXPECT_EQ(s.title, "keep");
    EXPECT_EQ(s.audible_bell_count, 1u);
    EXPECT_EQ(s.visual_bell_count, 1u);
    EXPECT_EQ(s.error_count, 1u);
    EXPECT_EQ(s.cell_pixel_width, 10);
    EXPECT_EQ(s.cell_pixel_height, 20);
    EXPECT_EQ(line(s, 0), "");
    EXPECT_EQ(s.modes, 0);
    EXPECT_FALSE(s.insert_mode);
    EXPECT_EQ(s.charsets[0], kCharsetAscii);
    EXPECT_EQ(s.primary_grid.scrollback_limit, 50u);

    EmulatorScreen d = screen_with("\x1b[5;10r\x1b[?6h\x1b[2;2H\x1b[1;4m\x1b(0\x1b[?1;7;2004h\x1b[4hq\x1b[!p");
    EXPECT_FALSE(d.insert_mode);
    EXPECT_EQ(d.modes, kModeBracketedPaste);
    EXPECT_EQ(d.attrs, CellAttrs{});
    EXPECT_EQ(d.charsets[0], kCharsetAscii);
    EXPECT_FALSE(d.primary_grid.origin_mode);
    EXPECT_EQ(d.primary_grid.scroll_bottom, 23);
    EXPECT_EQ(cursor(d), at(5, 2));  // the cursor does not move
    EXPECT_EQ(line(d, 5), " \u2500");
}

}  // namespace
}  // namespace kv
