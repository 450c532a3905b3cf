// Combining marks live beside the cells of their row: they must follow their
// cell wherever it moves (inserted and deleted characters, margins, scrolling
// into the history, the other screen, resizes) and never outlive it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "support.hpp"

namespace kv {
namespace {

struct Step {
    std::string bytes;
    std::uint16_t resize_cols = 0;  // set the width before the bytes when not 0
};

struct MarkCase {
    const char* name;
    std::uint16_t rows;
    std::uint16_t cols;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // the visible rows from the top (the rest blank)
};

std::vector<MarkCase> mark_cases() {
    return {
        {"marks stay on the cell they joined", 3, 10, {{"e\u0301x\u0302\u0303 \u4E2D\u0301"}},
         {"e\u0301x\u0302\u0303 \u4E2D\u0301"}},
        {"a new character drops the old marks", 3, 10, {{"e\u0301\u0302\ro\rp\u0304"}}, {"p\u0304"}},
        {"inserted blanks move marks right", 3, 10, {{"ab\u0301c\u0302\x1b[2G\x1b[2@"}}, {"a  b\u0301c\u0302"}},
        {"deleted characters take their marks", 3, 10, {{"ab\u0301c\u0302d\x1b[2G\x1b[P"}}, {"ac\u0302d"}},
        {"deleting a marked wide character", 3, 10, {{"a\u4E2D\u0301b\u0302\x1b[2G\x1b[2P"}}, {"ab\u0302"}},
        {"inserted blanks push marks off the edge", 3, 6, {{"abcde\u0301\x1b[1G\x1b[2@f"}}, {"f abcd"}},
        {"a wide character that does not fit wraps with its mark", 3, 5, {{"abcd\u4E2D\u0301"}},
         {"abcd", "\u4E2D\u0301"}},
        {"a wide character in the last two columns keeps its mark", 3, 6, {{"abcd\u4E2D\u0301"}},
         {"abcd\u4E2D\u0301"}},
        {"a mark at the start of a row joins the wrapped row above", 3, 4, {{"abcde\r\u0301"}}, {"abcd\u0301", "e"}},
        {"erasing the line drops its marks", 3, 10, {{"e\u0301o\u0302\r\x1b[Kxy"}}, {"xy"}},
        {"erased characters drop their marks", 3, 10, {{"e\u0301o\u0302\r\x1b[X"}}, {" o\u0302"}},
        {"rows scroll with their marks", 3, 10, {{"a\u0301\r\nb\u0302\r\nc\u0303\r\nd\u0304"}},
         {"b\u0302", "c\u0303", "d\u0304"}},
        {"a region scroll inside margins copies marks", 3, 10,
         {{"ab\u0301cd\r\nef\u0302gh\x1b[?69h\x1b[2;5s\x1b[S\x1b[?69l"}}, {"af\u0302gh", "e"}},
        {"the other screen has its own marks", 3, 10,
         {{"e\u0301\x1b[?1049ho\u0302\x1b[?1049l\x1b[2;1Hu"}}, {"e\u0301", "u"}},
        {"narrowing drops marks with their cells; widening brings none back", 3, 10,
         {{"abcde\u0301f\u0302"}, {"", 4}, {"", 10}, {"\x1b[1;5Hxy"}}, {"abcdxy"}},
        {"a character under a dropped mark takes new marks cleanly", 3, 10,
         {{"abcde\u0301"}, {"", 3}, {"", 10}, {"\x1b[1;5He\u0302"}}, {"abc e\u0302"}},
    };
}

std::vector<std::string> visible_lines(const EmulatorScreen& s) {
    std::vector<std::string> out;
    for (const Row& row : active_grid(s).rows) out.push_back(row_text(row));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

TEST(CellMarks, FollowTheirCells) {
    for (const MarkCase& c : mark_cases()) {
        SCOPED_TRACE(c.name);
        for (bool quick : {true, false}) {
            EmulatorScreen s = new_screen(c.rows, c.cols, 100, ScreenOptions{quick});
            for (const Step& step : c.steps) {
                if (step.resize_cols != 0) set_screen_size(s, c.rows, step.resize_cols);
                feed_bytes(s, step.bytes);
            }
            EXPECT_EQ(visible_lines(s), c.lines) << (quick ? "quick paths" : "general path");

            // Every row leaves for the history and comes back as it was.
            const std::size_t before = line_count(s) - s.primary_grid.rows.size();
            std::vector<Row> rows(s.primary_grid.rows.begin(), s.primary_grid.rows.end());
            feed_bytes(s, "\x1b[r\x1b[" + std::to_string(c.rows) + ";1H" + std::string(c.rows, '\n'));
            for (std::size_t i = 0; i < rows.size(); ++i) {
                Row back;
                ASSERT_TRUE(row_at_into(s, before + i, back));
                EXPECT_EQ(back, rows[i]) << "row " << i;
                std::string text;
                line_text(s, before + i, 0, c.cols, text);
                EXPECT_EQ(text, row_text(rows[i])) << "row " << i;
                for (std::size_t col = 0; col < rows[i].cells.size(); ++col)
                    EXPECT_EQ(cell_text_at(s, before + i, col), cell_contents(rows[i], col)) << i << "," << col;
            }
        }
    }
}

// Row equality looks at the marks a cell uses, not at what its side storage
// still holds from before.
TEST(CellMarks, RowsCompareByTheMarksInUse) {
    Row a = new_row(4);
    Row b = new_row(4);
    set_cell(a.cells[1], U'e', {});
    set_cell(b.cells[1], U'e', {});
    add_mark(a, 1, 0x301);
    EXPECT_NE(a, b);
    add_mark(b, 1, 0x301);
    EXPECT_EQ(a, b);
    set_cell(a.cells[1], U'e', {});  // the old marks stay behind unused
    set_cell(b.cells[1], U'e', {});
    b.marks.clear();
    EXPECT_EQ(a, b);
    add_mark(a, 1, 0x302);
    add_mark(b, 1, 0x302);
    EXPECT_EQ(a, b);
    EXPECT_EQ(cell_contents(a, 1), "e\u0302");
}

}  // namespace
}  // namespace kv
