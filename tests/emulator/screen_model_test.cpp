#include <gtest/gtest.h>

#include <string>

#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "support.hpp"

namespace kv {
namespace {

using test::at;
using test::cursor;
using test::line;
using test::screen_with;

void write_text(EmulatorScreen& s, std::u32string_view text) {
    for (char32_t c : text) write_char(s, c);
}

TEST(ScreenModel, NewScreen) {
    EmulatorScreen s = new_screen(24, 80, 1000);
    ASSERT_EQ(s.tab_stops.size(), 80u);
    for (std::size_t c = 0; c < 80; ++c) EXPECT_EQ(s.tab_stops[c], c % 8 == 0 && c != 0) << c;
    EXPECT_TRUE(s.alternate_grid.rows.empty());
    EXPECT_EQ(s.alternate_grid.scrollback_limit, 0u);
    EXPECT_EQ(s.primary_grid.rows.size(), 24u);
    EXPECT_EQ(s.primary_grid.scroll_bottom, 23);
    EXPECT_EQ(s.primary_grid.right_margin, 79);
    EXPECT_EQ(s.last_char, kNoLastChar);
    EXPECT_TRUE(s.autowrap);
    EXPECT_TRUE(s.sixel_scrolling);
}

TEST(ScreenModel, RowsByLineIntoReusedStorage) {
    EmulatorScreen s = new_screen(2, 10, 10);
    feed_bytes(s, "one\r\ntwo\r\nthree");
    ASSERT_EQ(line_count(s), 3u);
    Row out = new_row(40);  // storage of another size is reused and replaced
    for (std::size_t line = 0; line < 3; ++line) {
        ASSERT_TRUE(row_at_into(s, line, out)) << line;
        EXPECT_EQ(out, *row_at(s, line)) << line;
    }
    EXPECT_EQ(row_text(out), "three");
    // A history row read into a screen row's storage keeps no claim of the
    // screen row's.
    ASSERT_TRUE(row_at_into(s, 0, out));
    EXPECT_TRUE(detail::plain_claim_holds(out));
    ASSERT_TRUE(row_at_into(s, 2, out));
    const Row before = out;
    EXPECT_FALSE(row_at_into(s, 3, out));
    EXPECT_EQ(out, before);
}

TEST(ScreenModel, AutowrapAndPendingWrap) {
    EmulatorScreen s = new_screen(24, 80, 0);
    write_text(s, std::u32string(80, U'a'));
    EXPECT_EQ(cursor(s), at(0, 80));
    EXPECT_FALSE(s.primary_grid.rows[0].wrapped);
    write_char(s, U'b');
    EXPECT_EQ(cursor(s), at(1, 1));
    EXPECT_TRUE(s.primary_grid.rows[0].wrapped);
    EXPECT_EQ(line(s, 1), "b");

    EmulatorScreen off = new_screen(24, 80, 0);
    off.autowrap = false;
    write_text(off, std::u32string(80, U'a'));
    write_char(off, U'b');
    EXPECT_EQ(cursor(off), at(0, 80));
    EXPECT_EQ(line(off, 0), std::string(79, 'a') + "b");
    EXPECT_EQ(line(off, 1), "");
}

TEST(ScreenModel, WideCharacterAtLineEnd) {
    // Column 79 empty: the wide character wraps and the row is not marked.
    EmulatorScreen s = screen_with("\x1b[1;80H");
    write_char(s, U'\u4E2D');
    EXPECT_FALSE(s.primary_grid.rows[0].wrapped);
    EXPECT_EQ(line(s, 1), "\u4E2D");
    EXPECT_EQ(cursor(s), at(1, 2));
    EXPECT_TRUE(s.primary_grid.rows[1].cells[0].is_wide());
    EXPECT_EQ(s.primary_grid.rows[1].cells[1].len, Cell::kContinuation);

    // Column 79 holds something: the row is marked wrapped.
    EmulatorScreen full = screen_with(std::string(80, 'x') + "\x1b[1;80H");
    write_char(full, U'\u4E2D');
    EXPECT_TRUE(full.primary_grid.rows[0].wrapped);
    EXPECT_EQ(line(full, 1), "\u4E2D");

    // Autowrap off: the wide character takes the last two columns.
    EmulatorScreen off = screen_with("\x1b[?7l\x1b[1;80H");
    write_char(off, U'\u4E2D');
    EXPECT_EQ(line(off, 0), std::string(78, ' ') + "\u4E2D");
    EXPECT_EQ(line(off, 1), "");
}

TEST(ScreenModel, CombiningCharacters) {
    EmulatorScreen s = new_screen(24, 80, 0);
    write_char(s, 0x301);  // at (0, 0): nothing
    EXPECT_EQ(s.primary_grid.rows[0].cells[0].len, 0);

    feed_bytes(s, "abc\r\n");
    write_char(s, 0x301);  // column 0 below an unwrapped row: nothing
    EXPECT_EQ(line(s, 0), "abc");

    EmulatorScreen w = screen_with(std::string(80, 'x') + "y", 24, 80, 0);
    ASSERT_TRUE(w.primary_grid.rows[0].wrapped);
    feed_bytes(w, "\r");
    write_char(w, 0x301);  // below a wrapped row: joins its last cell
    EXPECT_EQ(cell_contents(w.primary_grid.rows[0], 79), "x\u0301");

    // At most six code points; a mark after an empty cell makes a space first.
    EmulatorScreen m = screen_with("e", 24, 80, 0);
    for (int i = 0; i < 7; ++i) write_char(m, 0x300 + i);
    EXPECT_EQ(m.primary_grid.rows[0].cells[0].count(), 6);
    EXPECT_EQ(cell_contents(m.primary_grid.rows[0], 0), "e\u0300\u0301\u0302\u0303\u0304");
    EmulatorScreen e = screen_with("\x1b[1;5H", 24, 80, 0);
    write_char(e, 0x301);
    EXPECT_EQ(cell_contents(e.primary_grid.rows[0], 3), " \u0301");
    EXPECT_EQ(cursor(e), at(0, 4));

    // A mark after a wide character joins its left half.
    EmulatorScreen wide = new_screen(24, 80, 0);
    write_char(wide, U'\u4E2D');
    write_char(wide, 0x301);
    EXPECT_EQ(cell_contents(wide.primary_grid.rows[0], 0), "\u4E2D\u0301");
}

TEST(ScreenModel, OverwritingHalvesOfWideCharacters) {
    EmulatorScreen s = new_screen(24, 80, 0);
    write_char(s, U'\u4E2D');
    s.attrs.bg = CellColour::palette(4);
    set_cursor_col_absolute(s.primary_grid, 1);
    write_char(s, U'x');  // the right half: the left half is emptied with the current attributes
    const Row& r = s.primary_grid.rows[0];
    EXPECT_EQ(r.cells[0].len, 0);
    EXPECT_EQ(r.cells[0].attrs.bg, CellColour::palette(4));
    EXPECT_EQ(line(s, 0), " x");

    EmulatorScreen t = new_screen(24, 80, 0);
    write_char(t, U'\u4E2D');
    set_cursor_col_absolute(t.primary_grid, 0);
    write_char(t, U'y');  // the left half: the right half becomes a space
    EXPECT_EQ(t.primary_grid.rows[0].cells[1].len, 1);
    EXPECT_EQ(t.primary_grid.rows[0].cells[1].ch, U' ');
    EXPECT_EQ(line(t, 0), "y ");
}

TEST(ScreenModel, InsertAtRightHalfOfWideCharacter) {
    EmulatorScreen s = new_screen(24, 80, 0);
    write_text(s, U"\u4E2Dz");
    set_cursor_col_absolute(s.primary_grid, 1);
    insert_chars(s.primary_grid, 1);
    const Row& r = s.primary_grid.rows[0];
    EXPECT_TRUE(r.cells[0].is_wide());
    EXPECT_EQ(r.cells[1].len, Cell::kContinuation);
    EXPECT_EQ(r.cells[2].len, 0);
    EXPECT_EQ(line(s, 0), "\u4E2D z");
}

TEST(ScreenModel, ScrollbackLimitAndDroppedRows) {
    struct Case {
        std::size_t limit;
        std::size_t kept;
        std::uint64_t dropped;
    };
    for (Case c : {Case{3, 3, 2}, Case{0, 0, 5}, Case{100, 5, 0}}) {
        EmulatorScreen s = new_screen(4, 10, c.limit);
        feed_bytes(s, "r0\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5\r\nr6\r\nr7\r\nr8");
        const Grid& g = s.primary_grid;
        EXPECT_EQ(g.scrollback.size(), c.kept) << c.limit;
        EXPECT_EQ(g.dropped_rows, c.dropped) << c.limit;
        EXPECT_EQ(absolute_line_count(g), 9u);
        if (c.kept > 0) {
            EXPECT_EQ(row_text(g.scrollback.row(c.kept - 1)), "r4");
        }
        EXPECT_EQ(line(s, 0), "r5");
    }
}

TEST(ScreenModel, ScrollFeedsHistoryOnlyFromRowZero) {
    // A region starting below row 0 never feeds the scrollback.
    EmulatorScreen s = screen_with("\x1b[2;4r\x1b[4;1Ha\nb\nc\n", 4, 10, 100);
    EXPECT_EQ(s.primary_grid.scrollback.size(), 0u);
    EXPECT_EQ(s.primary_grid.dropped_rows, 0u);
    // delete_lines never feeds it, scroll_up with the region at the top does.
    EmulatorScreen d = screen_with("top\x1b[M\x1b[5M", 4, 10, 100);
    EXPECT_EQ(d.primary_grid.scrollback.size(), 0u);
    EmulatorScreen u = screen_with("top\x1b[S", 4, 10, 100);
    ASSERT_EQ(u.primary_grid.scrollback.size(), 1u);
    EXPECT_EQ(row_text(u.primary_grid.scrollback.row(0)), "top");
}

TEST(ScreenModel, ScrolledBackViewFollowsItsText) {
    EmulatorScreen s = new_screen(4, 10, 12);
    for (int i = 0; i < 10; ++i) feed_bytes(s, "x\r\n");
    Grid& g = s.primary_grid;
    ASSERT_EQ(g.scrollback.size(), 7u);
    set_scroll_offset(g, 5);
    feed_bytes(s, "y\r\n");
    EXPECT_EQ(g.scroll_offset, 6u);
    set_scroll_offset(g, 100);
    EXPECT_EQ(g.scroll_offset, g.scrollback.size());
    for (int i = 0; i < 10; ++i) feed_bytes(s, "z\r\n");
    EXPECT_EQ(g.scrollback.size(), 12u);
    EXPECT_EQ(g.scroll_offset, 12u);
}

TEST(ScreenModel, ScrollRegionArguments) {
    struct Case {
        std::uint16_t top, bottom;
        std::uint16_t want_top, want_bottom;
    };
    for (Case c : {Case{5, 5, 0, 23}, Case{6, 3, 0, 23}, Case{4, 9, 4, 9}, Case{2, 500, 2, 23}}) {
        Grid g = new_grid(24, 80, 0);
        g.cursor = {10, 10};
        set_scroll_region(g, c.top, c.bottom);
        EXPECT_EQ(g.scroll_top, c.want_top);
        EXPECT_EQ(g.scroll_bottom, c.want_bottom);
        EXPECT_EQ(g.cursor, at(c.want_top, 0));
    }
}

TEST(ScreenModel, GridResize) {
    Grid g = new_grid(40, 80, 100);
    for (std::size_t i = 0; i < 40; ++i) set_cell(g.rows[i].cells[0], U'a' + (i % 26), {});
    g.rows[3].wrapped = true;
    g.cursor = {30, 5};
    set_grid_size(g, 20, 80);
    EXPECT_EQ(g.rows.size(), 20u);
    EXPECT_EQ(g.cursor, at(19, 5));
    EXPECT_EQ(g.scrollback.size(), 0u);
    EXPECT_EQ(g.scroll_bottom, 19);
    EXPECT_EQ(g.rows[19].cells[0].ch, U't');
    EXPECT_FALSE(g.rows[3].wrapped);  // every resize clears the wrapped flags
    set_grid_size(g, 25, 80);
    EXPECT_EQ(g.rows.size(), 25u);
    EXPECT_EQ(g.rows[24].cells[0].len, 0);

    g.left_margin = 5;
    g.right_margin = 40;
    set_grid_size(g, 25, 80);
    EXPECT_EQ(g.right_margin, 40);
    set_grid_size(g, 25, 60);
    EXPECT_EQ(g.left_margin, 0);
    EXPECT_EQ(g.right_margin, 59);
    EXPECT_EQ(g.rows[0].cells.size(), 60u);
}

TEST(ScreenModel, ShrinkingKeepsTheCursorLine) {
    EmulatorScreen s = new_screen(40, 80, 100);
    for (int i = 0; i < 40; ++i) feed_bytes(s, "\x1b[" + std::to_string(i + 1) + ";1Hline " + std::to_string(i));
    feed_bytes(s, "\x1b[31;1H");  // cursor on "line 30"
    set_screen_size(s, 20, 80);
    const Grid& g = s.primary_grid;
    EXPECT_EQ(g.cursor, at(19, 0));
    EXPECT_EQ(line(s, 19), "line 30");
    EXPECT_EQ(line(s, 0), "line 11");
    ASSERT_EQ(g.scrollback.size(), 11u);
    EXPECT_EQ(row_text(g.scrollback.row(0)), "line 0");
    EXPECT_EQ(absolute_line_count(g), 31u);  // the rows below the cursor are cut

    // With the cursor high up nothing moves into the scrollback.
    EmulatorScreen t = screen_with("top", 40, 80, 100);
    set_screen_size(t, 20, 80);
    EXPECT_EQ(t.primary_grid.scrollback.size(), 0u);
    EXPECT_EQ(line(t, 0), "top");
}

TEST(ScreenModel, ResizeTabStopsAndAlternateGrid) {
    EmulatorScreen s = screen_with("\x1b[3g\x1b[1;5H\x1bH", 24, 80);
    set_screen_size(s, 30, 100);
    EXPECT_TRUE(s.tab_stops[4]);
    EXPECT_FALSE(s.tab_stops[8]);  // existing entries keep their values
    EXPECT_TRUE(s.tab_stops[88]);
    EXPECT_FALSE(s.tab_stops[90]);
    EXPECT_EQ(s.alternate_grid.rows.size(), 30u);
    EXPECT_EQ(s.alternate_grid.col_count, 100);
}

TEST(ScreenModel, RestoreCursorPendingWrap) {
    Grid g = new_grid(24, 80, 0);
    g.saved_cursor = {3, 80};
    restore_cursor(g);
    EXPECT_EQ(g.cursor, at(3, 80));
    g.saved_cursor = {30, 95};
    restore_cursor(g);
    EXPECT_EQ(g.cursor, at(23, 79));
}

TEST(ScreenModel, HalvedRows) {
    EmulatorScreen s = screen_with("\x1b#6\x1b[1;70H", 24, 80);
    EXPECT_EQ(cursor(s), at(0, 39));
    feed_bytes(s, "\x1b[20C");
    EXPECT_EQ(cursor(s), at(0, 39));
    feed_bytes(s, "\r" + std::string(41, 'w'));
    EXPECT_EQ(line(s, 0), std::string(40, 'w'));
    EXPECT_EQ(line(s, 1), "w");
    EXPECT_FALSE(s.primary_grid.rows[0].wrapped);  // only a full-width row counts as wrapped

    // A halved row scrolled in under the cursor on a region's last (or
    // first) row: the index (or reverse index) that scrolls the region
    // brings the cursor inside its half first.
    EXPECT_EQ(cursor(screen_with("\x1b[2;5r\x1b[4;1H\x1b#6\x1b[5;70H\x1b[T\n", 24, 80)), at(4, 39));
    EXPECT_EQ(cursor(screen_with("\x1b[2;5r\x1b[3;1H\x1b#6\x1b[2;70H\x1b[S\x1bM", 24, 80)), at(1, 39));

    // Making a row double width erases its right half.
    EmulatorScreen t = screen_with(std::string(80, 'q') + "\x1b[1;1H\x1b#3", 24, 80);
    EXPECT_EQ(line(t, 0), std::string(40, 'q'));
    feed_bytes(t, "\x1b#5");
    EXPECT_EQ(t.primary_grid.rows[0].cells.size(), 80u);
}

TEST(ScreenModel, SelectiveErase) {
    EmulatorScreen s = screen_with("\x1b[41mab\x1b[1\"qCD\x1b[0\"qef\x1b[?2J", 24, 80);
    const Row& r = s.primary_grid.rows[0];
    EXPECT_EQ(line(s, 0), "  CD");
    EXPECT_EQ(r.cells[0].attrs.bg, CellColour::palette(1));  // erased cells keep their own colours
    EXPECT_TRUE(r.cells[2].attrs.is_protected());
    EXPECT_EQ(r.cells[4].len, 0);
}

TEST(ScreenModel, CellPixelSize) {
    EmulatorScreen s = new_screen(24, 80, 0);
    set_cell_pixel_size(s, 0, 1);
    EXPECT_EQ(s.cell_pixel_width, 1);
    EXPECT_EQ(s.cell_pixel_height, 1);
    set_cell_pixel_size(s, 9, 17);
    EXPECT_EQ(s.cell_pixel_width, 9);
    EXPECT_EQ(s.cell_pixel_height, 17);
}

TEST(ScreenModel, ImageSpansTravelWithRows) {
    EmulatorScreen s = new_screen(3, 20, 10);
    add_image_span(s.primary_grid.rows[0], ImageSpan{7, 2, 5, 0});
    add_image_span(s.primary_grid.rows[1], ImageSpan{7, 2, 5, 1});
    feed_bytes(s, "\x1b[3;1H\n");
    EXPECT_EQ(row_spans_at(s, 0), std::vector<ImageSpan>{(ImageSpan{7, 2, 5, 0})});
    EXPECT_EQ(s.primary_grid.rows[0].image_spans, std::vector<ImageSpan>{(ImageSpan{7, 2, 5, 1})});
    feed_bytes(s, "\x1b[1;4Hx");  // writing over a column removes the span
    EXPECT_TRUE(s.primary_grid.rows[0].image_spans.empty());
    // Adding a span replaces the ones it overlaps.
    Row r = new_row(20);
    add_image_span(r, ImageSpan{1, 0, 4, 0});
    add_image_span(r, ImageSpan{2, 10, 4, 0});
    add_image_span(r, ImageSpan{3, 3, 2, 0});
    EXPECT_EQ(r.image_spans, (std::vector<ImageSpan>{{2, 10, 4, 0}, {3, 3, 2, 0}}));
    remove_image_spans(r, 13, 100);
    EXPECT_EQ(r.image_spans, (std::vector<ImageSpan>{{3, 3, 2, 0}}));
}

TEST(ScreenModel, ViewAndLineAddressing) {
    EmulatorScreen s = new_screen(24, 80, 3);
    for (int i = 0; i < 27; ++i) feed_bytes(s, "L" + std::to_string(i) + "\r\n");
    const Grid& g = s.primary_grid;
    ASSERT_EQ(g.scrollback.size(), 3u);  // L1, L2, L3; L0 dropped
    set_scroll_offset(s.primary_grid, 2);
    EXPECT_EQ(row_text(*visible_row(g, 0)), "L2");
    EXPECT_EQ(row_text(*visible_row(g, 1)), "L3");
    EXPECT_EQ(row_text(*visible_row(g, 2)), "L4");
    EXPECT_FALSE(visible_row(g, 24).has_value());
    EXPECT_EQ(rows_text(s, 0, 80)[0], "L2");
    std::vector<std::string> texts;
    for (const std::string& t : rows_text(s, 1, 1)) texts.push_back(t);
    ASSERT_EQ(texts.size(), 24u);
    EXPECT_EQ(texts[2], "4");
    EXPECT_EQ(cell_at(s, 3, 0)->ch, U'L');  // line 3 is the first visible row
    EXPECT_EQ(cell_at(s, 3, 1)->ch, U'4');
    EXPECT_EQ(cell_at(s, 0, 1)->ch, U'1');
    EXPECT_FALSE(cell_at(s, 0, 80).has_value());
    EXPECT_FALSE(cell_at(s, 27, 0).has_value());
    EXPECT_FALSE(row_wrapped_at(s, 1000));
    EXPECT_EQ(row_line_size_at(s, 1000), 0);
    std::string text;
    line_text(s, 1, 0, 80, text);
    EXPECT_EQ(text, "L2");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Erasing a range as one fill leaves the row exactly as erasing its cells one
// at a time does: wide pairs cut at either end, runs of wide cells, rows of
// other widths, spans, the wrapped flag and protected cells.
TEST(ScreenModel, RangeEraseMatchesCellByCell) {
    auto make = [](const std::string& pattern) {
        // 'W' wide left half, 'c' right half, 'x' a letter, '.' empty, 'p' protected letter.
        Row row = new_row(static_cast<std::uint16_t>(pattern.size()));
        CellAttrs coloured;
        coloured.fg = CellColour::palette(3);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            Cell& c = row.cells[i];
            CellAttrs a = coloured;
            switch (pattern[i]) {
                case 'W': detail::store_cell(c, U'\u4e2d', a, Cell::kWide | 1); break;
                case 'c': detail::store_cell(c, 0, CellAttrs{}, Cell::kContinuation); break;
                case 'x': detail::store_cell(c, U'x', a, 1); break;
                case 'p':
                    a.flags = CellAttrs::kProtected;
                    detail::store_cell(c, U'p', a, 1);
                    break;
                default: break;
            }
        }
        row.wrapped = true;
        row.image_spans.push_back(ImageSpan{7, 2, 2, 0});
        row.image_spans.push_back(ImageSpan{8, 0, 1, 0});
        return row;
    };
    const std::string patterns[] = {"xxxxxxxx", "WcWcWcxx", "xWcWcWcx", "WWWWxxxx", "xWWcWcpx", "cxxWcxWc", "..Wc..Wc"};
    CellAttrs erase_attrs;
    erase_attrs.bg = CellColour::rgb(1, 2, 3);
    erase_attrs.flags = CellAttrs::kProtected;
    for (const std::string& pattern : patterns) {
        for (std::size_t first = 0; first <= pattern.size(); ++first) {
            for (std::size_t end = first; end <= pattern.size() + 1; ++end) {
                Row expected = make(pattern);
                for (std::size_t col = first; col < end; ++col) erase_cell(expected, static_cast<std::uint16_t>(col), erase_attrs);
                Row got = make(pattern);
                erase_cells(got, first, end, erase_attrs);
                EXPECT_EQ(got, expected) << pattern << " [" << first << ", " << end << ")";
            }
        }
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Whole-screen scrolls only move where the top row is; rows read in order
// afterwards, through every change of size and every region scroll.
TEST(ScreenModel, RowsStayInOrderAfterWholeScreenScrolls) {
    auto rows_of = [](const EmulatorScreen& s) {
        std::string text;
        for (const Row& row : active_grid(s).rows) text += row_text(row) + "|";
        return text;
    };
    EmulatorScreen s = new_screen(5, 10, 100);
    for (int i = 0; i <= 12; ++i) feed_bytes(s, (i > 0 ? "\r\n" : "") + std::to_string(i));
    EXPECT_EQ(rows_of(s), "8|9|10|11|12|");
    EXPECT_EQ(s.primary_grid.scrollback.size(), 8u);
    EXPECT_EQ(row_text(*row_at(s, 7)), "7");
    feed_bytes(s, "\x1bM\x1bM\x1bM\x1bM\x1bM");  // reverse index at the top: one scroll down
    EXPECT_EQ(rows_of(s), "|8|9|10|11|");
    feed_bytes(s, "\x1b[5;1H\r\nA\x1b[2;4r\x1b[4;1H\nB\x1b[2;1H\x1bMC\x1b[r");
    EXPECT_EQ(rows_of(s), "8|C|10|11|A|");  // B was scrolled out of the region
    feed_bytes(s, "\x1b[1;1H\x1b[2L\x1b[3;1H\x1b[M");
    EXPECT_EQ(rows_of(s), "||C|10||");
    feed_bytes(s, "\x1b[5;1H\r\nD\r\nE");
    set_screen_size(s, 3, 10);  // the cursor line and the two above stay
    EXPECT_EQ(rows_of(s), "|D|E|");
    set_screen_size(s, 6, 10);
    EXPECT_EQ(rows_of(s), "|D|E||||");
    feed_bytes(s, "\x1b[6;1H\r\nF\x1b[2S");
    EXPECT_EQ(rows_of(s), "|||F|||");
    EXPECT_EQ(active_grid(s).rows.size(), 6u);
}

// Scrolling, inserting and deleting several lines at once leaves what doing
// it a line at a time leaves (history, wrapped rows and all), in a region at
// the top, one in the middle, the whole screen, and for counts past the
// region's height.
TEST(ScreenModel, SeveralLinesAtOnceMatchOneAtATime) {
    // Rows of text, some wrapped into the next, after a whole-screen scroll
    // so the ring's top is not its first place.
    const std::string fill = "\x1b[8;1H\r\n" "a\r\nbbbbbbbbbbcc\r\nd\r\neeeeeeeeeeff\r\ng\r\nh\r\ni";
    struct Case {
        const char* region;
        const char* at;
        char final_byte;
        int count;
    };
    const Case cases[] = {
        {"\x1b[1;5r", "\x1b[2;1H", 'S', 3}, {"\x1b[1;5r", "\x1b[2;1H", 'T', 2}, {"\x1b[3;7r", "\x1b[4;1H", 'S', 2},
        {"\x1b[3;7r", "\x1b[4;1H", 'T', 4}, {"\x1b[3;7r", "\x1b[4;1H", 'L', 3}, {"\x1b[3;7r", "\x1b[4;1H", 'M', 2},
        {"\x1b[2;8r", "\x1b[2;1H", 'M', 7}, {"\x1b[2;8r", "\x1b[3;1H", 'L', 9}, {"\x1b[1;5r", "\x1b[1;1H", 'S', 7},
        {"\x1b[3;7r", "\x1b[4;1H", 'S', 9}, {"", "\x1b[3;1H", 'L', 2},              {"", "\x1b[3;1H", 'S', 3},
        {"", "\x1b[3;1H", 'T', 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " " + c.final_byte + " x" + std::to_string(c.count));
        const std::string head = fill + c.region + c.at;
        EmulatorScreen at_once = new_screen(8, 10, 100);
        feed_bytes(at_once, head + "\x1b[" + std::to_string(c.count) + c.final_byte + "z");
        EmulatorScreen one_by_one = new_screen(8, 10, 100);
        std::string steps = head;
        for (int k = 0; k < c.count; ++k) steps += std::string("\x1b[") + c.final_byte;
        feed_bytes(one_by_one, steps + "z");
        EXPECT_EQ(test::first_difference(test::dump(at_once), test::dump(one_by_one)), "");
    }
    // A wrapped row pushed to the region's bottom no longer goes on past it.
    EmulatorScreen s = new_screen(8, 10, 100);
    feed_bytes(s, fill + "\x1b[3;7r\x1b[4;1H");
    ASSERT_TRUE(active_grid(s).rows[3].wrapped);
    feed_bytes(s, "\x1b[3L");
    EXPECT_EQ(row_text(active_grid(s).rows[6]), "eeeeeeeeee");
    EXPECT_FALSE(active_grid(s).rows[6].wrapped);
}

// A row that scrolls into the history comes back as it was, whatever wrote
// it, and the text path's claim that a row is plain ASCII in one style holds
// and is made where it should be (the history then skips checking its cells).
TEST(ScreenModel, PlainRowClaimHoldsAndRowsRetireUnchanged) {
    struct Case {
        const char* name;
        const char* bytes;
        bool plain;
    };
    const Case cases[] = {
        {"text", "hello world", true},
        {"overwritten in the same pen", "hello world\rHE", true},
        {"backspace and overwrite", "abc\b\bX", true},
        {"one colour", "\x1b[31mred text", true},
        {"protected, one style", "\x1b[1\"qguarded", true},
        {"past the width", "abcdefghijklmnopqrstuvwxyz", true},
        {"erased to the end in the default pen", "hello world\x1b[1;6H\x1b[K", true},
        {"whole line erased, then text", "hello\x1b[2K\rab", true},
        {"two styles", "ab\x1b[1mcd", false},
        {"a gap before the text", "\x1b[1;5Hxy", false},
        {"a gap after a tab", "ab\tcd", false},
        {"erased to the end in colour", "hello world\x1b[1;6H\x1b[41m\x1b[K", false},
        {"characters erased inside", "hello world\x1b[1;3H\x1b[2X", false},
        {"erased to the left", "hello world\x1b[1;3H\x1b[1K", false},
        {"characters inserted", "hello world\x1b[1;3H\x1b[2@", false},
        {"characters deleted", "hello world\x1b[1;3H\x1b[2P", false},
        {"insert mode", "hello\x1b[4h\x1b[1;1HX\x1b[4l", false},
        {"a wide character", "ab\xe6\xbc\xa2", false},
        {"a combining mark", "abe\xcc\x81", false},
        {"line drawing", "\x1b(0lqk\x1b(B", false},
        {"UK set", "\x1b(A#1\x1b(B", false},
        {"alignment pattern", "\x1b#8", false},
        {"selective erase", "hello\x1b[?2K", false},
        {"block moved within margins", "hello world\x1b[?69h\x1b[3;10s\x1b[1;4H\x1b[M\x1b[?69l", false},
    };
    for (const bool quick : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (quick ? "" : ", general path"));
            EmulatorScreen s = new_screen(4, 20, 100, ScreenOptions{.quick_paths = quick});
            // Every row blanked once by scrolling, as a running screen's are.
            feed_bytes(s, "\x1b[4;1H\n\n\n\n\x1b[H");
            const std::size_t before = s.primary_grid.scrollback.size();
            feed_bytes(s, c.bytes);
            for (const Row& row : s.primary_grid.rows) EXPECT_TRUE(detail::plain_claim_holds(row));
            const Row first = s.primary_grid.rows[0];
            EXPECT_EQ(first.known_plain, c.plain);
            feed_bytes(s, "\x1b[4;1H\n\n\n\n");
            ASSERT_GT(s.primary_grid.scrollback.size(), before);
            EXPECT_EQ(s.primary_grid.scrollback.row(before), first);
        }
    }
}

}  // namespace
}  // namespace kv
