/*
 * Checks that a Scrollback gives back the rows pushed into it unchanged while holding them in a
 * smaller form. Each test builds Row values, keeps them (or a formula for finding them) as the
 * expected result, pushes them, then compares whole rows, and in places single cells and extracted
 * text, by index. Index 0 is the oldest row still held, so expected rows line up with the store
 * only when both are filled in the same order. Text is checked against row_text, which works on
 * the plain Row. Random rows come from generators with fixed seeds, so a failure repeats from run
 * to run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "emulator/scrollback.hpp"

namespace kv {
namespace {

// Rows with cells in every state a screen can leave them in; with
// `marks_and_huge` off, no combining marks and no code points past 24 bits
// (rows of text stored a word a cell).
Row random_row(std::mt19937& rng, std::size_t width, bool marks_and_huge = true) {
    Row row = new_row(static_cast<std::uint16_t>(width));
    auto attrs = [&]() {
        CellAttrs a;
        switch (rng() % 4) {
            case 0: break;
            case 1: a.fg = CellColour::palette(static_cast<std::uint8_t>(rng())); break;
            case 2: a.bg = CellColour::rgb(static_cast<std::uint8_t>(rng()), 2, static_cast<std::uint8_t>(rng())); break;
            default:
                a.style = static_cast<std::uint8_t>(rng());
                a.flags = static_cast<std::uint8_t>(rng() % 2);
                break;
        }
        return a;
    };
    // One set of attributes is carried from cell to cell and redrawn about once in eight, so rows
    // hold runs of equal style as well as changes between them.
    CellAttrs run = attrs();
    // Half the rows are filled to the full width; the others stop at a random column and leave the
    // rest as new_row made it, which gives untouched tails and sometimes wholly untouched rows.
    std::size_t filled = rng() % 2 ? width : rng() % (width + 1);
    for (std::size_t col = 0; col < filled; ++col) {
        if (rng() % 8 == 0) run = attrs();
        Cell& c = row.cells[col];
        unsigned kind = rng() % 12;
        // Marks and huge code points become kind 4, so that slot still gets a character past ASCII
        // and the row stays free of both.
        if (!marks_and_huge && (kind == 3 || kind == 5)) kind = 4;
        switch (kind) {
            case 0: clear_cell(c, run); break;
            // A right half placed without regard to the cell before it, with or without a style,
            // so the store cannot count on halves following a wide character.
            case 1: c.len = Cell::kContinuation; c.attrs = rng() % 2 ? CellAttrs{} : run; break;
            // The character and its right half are written together and the extra step skips the
            // half, or the next pass would overwrite it. In the last column there is no room for a
            // half, so the cell stays untouched.
            case 2:
                if (col + 1 < width) {
                    set_cell(c, 0x4E00 + rng() % 100, run);
                    row.cells[col + 1] = Cell{};
                    row.cells[col + 1].len = Cell::kContinuation;
                    ++col;
                }
                break;
            case 3: {
                set_cell(c, U'a' + rng() % 26, run);
                int marks = 1 + static_cast<int>(rng() % 5);
                for (int k = 0; k < marks; ++k) add_mark(row, col, 0x300 + rng() % 50);
                break;
            }
            case 4: set_cell(c, rng() % 2 ? 0x1F600 + rng() % 50 : 0xE9 + rng() % 500, run); break;
            case 5: set_cell(c, 0x7FFFFFFF, run); break;
            default: set_cell(c, 0x20 + rng() % 95, run); break;
        }
    }
    row.wrapped = rng() % 2;
    row.line_size = static_cast<std::uint8_t>(rng() % 4);
    for (unsigned k = rng() % 3; k > 0; --k) {
        row.image_spans.push_back(ImageSpan{rng() | (std::uint64_t{rng()} << 32), static_cast<std::uint16_t>(rng() % 80),
                                            static_cast<std::uint16_t>(rng() % 9), static_cast<std::uint16_t>(rng())});
    }
    return row;
}

// Pushes 400 random rows of mixed widths and reads each back through every per-row accessor used
// here, so the direct accessors are held to the same answer as a full decode.
TEST(CompactScrollback, RowsComeBackUnchanged) {
    std::mt19937 rng(7);
    Scrollback sb;
    std::vector<Row> rows;
    for (int i = 0; i < 400; ++i) {
        // Every fiftieth row has no cells at all, yet may still carry the wrap flag, line size and
        // image spans.
        std::size_t width = i % 50 == 0 ? 0 : 1 + rng() % 140;
        rows.push_back(random_row(rng, width, i % 2 == 0));
        sb.push_back(rows.back());
    }
    ASSERT_EQ(sb.size(), rows.size());
    // One Row is reused for all reads, so row_into has to replace everything the previous, perhaps
    // wider, row left in it.
    Row decoded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& want = rows[i];
        sb.row_into(i, decoded);
        ASSERT_EQ(decoded, want) << "row " << i;
        EXPECT_EQ(sb.width(i), want.cells.size());
        EXPECT_EQ(sb.wrapped(i), want.wrapped);
        EXPECT_EQ(sb.line_size(i), want.line_size);
        EXPECT_EQ(sb.image_spans(i), want.image_spans);
        // Runs one column past the end on purpose: asking for the cell at the row's width must
        // give an empty optional.
        for (std::size_t col = 0; col <= want.cells.size(); ++col) {
            auto cell = sb.cell(i, col);
            if (col == want.cells.size()) {
                EXPECT_FALSE(cell.has_value());
            } else {
                ASSERT_TRUE(cell.has_value());
                EXPECT_EQ(*cell, want.cells[col]) << "row " << i << " col " << col;
            }
        }
        std::string text;
        // Starts at column 3 even for rows narrower than that, so a start past the end is covered
        // too.
        sb.append_text(i, 3, 40, text);
        EXPECT_EQ(text, row_text(want, 3, 40));
    }
}

// Rows in one style are stored in a short form several columns at a time:
// printable ASCII as its bytes, text past ASCII a word a column. Whatever
// breaks that form (another style, a right half with a code point or a
// style, a character outside printable ASCII, a huge code point) must still
// read back as it was, wherever in the row it sits.
TEST(CompactScrollback, OneStyleRowsComeBackUnchanged) {
    struct Case {
        const char* name;
        void (*spoil)(Row& row, std::size_t at, const CellAttrs& a);  // changes the cell at `at`
    };
    // The cases that make a right half turn the cell before it wide, so they leave the row alone
    // when `at` is 0.
    const Case cases[] = {
        {"nothing", [](Row&, std::size_t, const CellAttrs&) {}},
        {"another style", [](Row& row, std::size_t at, const CellAttrs&) {
             row.cells[at].attrs.fg = CellColour::palette(3);
         }},
        {"half with a code point", [](Row& row, std::size_t at, const CellAttrs&) {
             if (at == 0) return;
             row.cells[at - 1].len = Cell::kWide | 1;
             row.cells[at] = Cell{};
             row.cells[at].ch = 0x41;
             row.cells[at].len = Cell::kContinuation;
         }},
        {"half with the row's style", [](Row& row, std::size_t at, const CellAttrs& a) {
             if (at == 0) return;
             row.cells[at - 1].len = Cell::kWide | 1;
             row.cells[at] = Cell{};
             row.cells[at].attrs = a;
             row.cells[at].len = Cell::kContinuation;
         }},
        {"lone half", [](Row& row, std::size_t at, const CellAttrs& a) {
             row.cells[at] = Cell{};
             row.cells[at].attrs = a;
             row.cells[at].len = Cell::kContinuation;
         }},
        {"marks", [](Row& row, std::size_t at, const CellAttrs&) {
             // The number of marks follows the position: one at column 0, two at column 1, five at
             // column 79.
             for (int k = 0; k < 1 + static_cast<int>(at % 5); ++k) add_mark(row, at, 0x301 + k);
         }},
        {"huge code point", [](Row& row, std::size_t at, const CellAttrs& a) { set_cell(row.cells[at], 0x1000000, a); }},
        {"code point with the top bit", [](Row& row, std::size_t at, const CellAttrs& a) {
             // The low bits are those of 'A' (0x41), so a store that lost the top bit would read
             // back a plausible letter instead of failing visibly.
             set_cell(row.cells[at], 0x80000041u, a);
         }},
        {"first past ASCII", [](Row& row, std::size_t at, const CellAttrs& a) { set_cell(row.cells[at], 0x80, a); }},
        {"control", [](Row& row, std::size_t at, const CellAttrs& a) { set_cell(row.cells[at], 0x1F, a); }},
        {"blank cell", [](Row& row, std::size_t at, const CellAttrs& a) { clear_cell(row.cells[at], a); }},
    };
    struct Fill {
        const char* name;
        void (*fill)(Row& row, const CellAttrs& a);
    };
    const Fill fills[] = {
        {"past ASCII",
         [](Row& row, const CellAttrs& a) {
             for (std::size_t col = 0; col < row.cells.size(); ++col) {
                 if (col % 5 == 2) {
                     set_cell(row.cells[col], 0x4E2D, a);
                     // A wide character's column that falls last keeps the character without a
                     // half. At width 8, columns 2 and 3 form a pair, while column 7 (7 % 5 == 2)
                     // stands alone.
                     if (col + 1 >= row.cells.size()) continue;
                     row.cells[col].len = Cell::kWide | 1;
                     row.cells[col + 1] = Cell{};
                     row.cells[col + 1].len = Cell::kContinuation;
                     ++col;
                 } else {
                     set_cell(row.cells[col], col % 3 == 0 ? 0xE9 + col : 0x2500 + col, a);
                 }
             }
         }},
        {"ASCII",
         [](Row& row, const CellAttrs& a) {
             // Both ends of printable ASCII among the rest.
             for (std::size_t col = 0; col < row.cells.size(); ++col)
                 set_cell(row.cells[col], col % 7 == 3 ? 0x7F : col % 7 == 5 ? 0x20 : 0x21 + col % 90, a);
         }},
    };
    CellAttrs styled;
    styled.bg = CellColour::rgb(1, 2, 3);
    styled.style = CellAttrs::kBold;
    Scrollback sb;
    std::vector<Row> rows;
    std::vector<std::string> names;
    for (const Fill& f : fills) {
        for (const Case& c : cases) {
            for (const CellAttrs& a : {CellAttrs{}, styled}) {
                // Widths at and around multiples of four make a pass over several columns at once
                // end exactly in some rows and leave a tail in others.
                for (std::size_t width : {1u, 3u, 4u, 5u, 8u, 9u, 13u, 80u}) {
                    // First, second, middle and last column. Narrow rows repeat some of these,
                    // which only stores the same row again; width 1 has no second column and skips
                    // it.
                    for (std::size_t at : {std::size_t{0}, std::size_t{1}, width / 2, width - 1}) {
                        if (at >= width) continue;
                        Row row = new_row(static_cast<std::uint16_t>(width));
                        // The fill writes every cell, so the spoiling has to come after it.
                        f.fill(row, a);
                        c.spoil(row, at, a);
                        rows.push_back(row);
                        names.push_back(std::string(f.name) + ", " + c.name + (a.is_default() ? " plain" : " styled") +
                                        " width " + std::to_string(width) + " at " + std::to_string(at));
                        sb.push_back(row);
                    }
                }
            }
        }
    }
    Row decoded;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sb.row_into(i, decoded);
        ASSERT_EQ(decoded, rows[i]) << names[i];
        for (std::size_t col = 0; col < rows[i].cells.size(); ++col) {
            // An empty optional never equals a cell, so this also fails if the column is reported
            // as missing.
            ASSERT_EQ(sb.cell(i, col), rows[i].cells[col]) << names[i] << " col " << col;
        }
        std::string text;
        sb.append_text(i, 0, static_cast<std::uint16_t>(rows[i].cells.size()), text);
        EXPECT_EQ(text, row_text(rows[i], 0, static_cast<std::uint16_t>(rows[i].cells.size()))) << names[i];
    }
}

TEST(CompactScrollback, FirstInFirstOutReusesItsBlocks) {
    std::mt19937 rng(3);
    Scrollback sb;
    std::vector<Row> samples;
    for (int i = 0; i < 64; ++i) samples.push_back(random_row(rng, 80));
    std::size_t pushed = 0;
    auto push = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            // Samples are used in rotation, so the row from push number n is always samples[n %
            // 64], and nothing else has to be remembered about what is stored.
            sb.push_back(samples[pushed++ % samples.size()]);
            if (sb.size() > 5000) sb.pop_front();
        }
    };
    push(20000);
    // By now 15000 rows have been dropped and the store is at its steady 5000.
    std::size_t settled = sb.memory_bytes();
    // 200000 is a multiple of 64, so the same samples fill the window at both readings, and the
    // memory must match to the byte.
    push(200000);
    EXPECT_EQ(sb.memory_bytes(), settled);
    EXPECT_EQ(sb.size(), 5000u);
    // The newest row was push 219999, which is sample 31; the oldest one kept was push 215000,
    // sample 24.
    EXPECT_EQ(sb.row(4999), samples[(220000 - 1) % samples.size()]);
    EXPECT_EQ(sb.row(0), samples[(220000 - 5000) % samples.size()]);
    // Every row from whichever block holds it: walked both ways and by jumps,
    // and again after the oldest blocks have gone.
    auto walk = [&] {
        // Worked out from the live counters, so it still holds after further pushes have moved the
        // window.
        auto expected = [&](std::size_t i) { return samples[(pushed - sb.size() + i) % samples.size()]; };
        for (std::size_t i = 0; i < sb.size(); ++i) ASSERT_EQ(sb.row(i), expected(i)) << i;
        for (std::size_t i = sb.size(); i-- > 0;) ASSERT_EQ(sb.row(i), expected(i)) << i;
        // 1237 shares no factor with 5000, so the jumps 0, 1237, 2474, 3711, 4948, 1185 and so on
        // reach each row exactly once.
        for (std::size_t k = 0, i = 0; k < sb.size(); ++k, i = (i + 1237) % sb.size()) ASSERT_EQ(sb.row(i), expected(i)) << i;
    };
    walk();
    push(3000);
    walk();
    sb.clear();
    EXPECT_EQ(sb.size(), 0u);
    // Clearing must give the blocks back, not just empty them for reuse.
    EXPECT_EQ(sb.memory_bytes(), 0u);
}

TEST(CompactScrollback, PlainTextIsSmall) {
    Scrollback sb;
    Row row = new_row(80);
    for (std::size_t col = 0; col < 60; ++col) set_cell(row.cells[col], U'a' + col % 26, {});
    for (int i = 0; i < 10000; ++i) sb.push_back(row);
    // The average includes whatever the store counts beside the text: 60 characters leave under 68
    // bytes a row for everything else.
    EXPECT_LT(sb.memory_bytes() / 10000, 128u);  // as 36-byte cells it would take 2880
}


// More distinct styles than the style table holds: the rows stored after it
// filled carry their attributes in full and read back the same, as do the
// rows from before.
TEST(CompactScrollback, StylesPastTheTableReadBack) {
    Scrollback sb;
    std::vector<Row> rows;
    std::uint32_t colour = 0;
    for (int i = 0; i < 3600; ++i) {
        Row row = new_row(80);
        // The colour counter runs on across rows, giving 3600 * 80 = 288000 different colours,
        // well within 24 bits, so no two cells share a style.
        for (std::size_t col = 0; col < 80; ++col, ++colour) {
            CellAttrs a;
            a.fg = CellColour::rgb(static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
                                   static_cast<std::uint8_t>(colour));
            a.style = static_cast<std::uint8_t>(col % 3 == 0 ? CellAttrs::kBold : 0);
            set_cell(row.cells[col], U'!' + col % 90, a);
        }
        sb.push_back(row);
        // Moved only after the push, which still needs the cells.
        rows.push_back(std::move(row));
    }
    // Row 3276 holds colours 262080 to 262159, so the count passes 262144 (2 to the 18th) inside
    // it, and row 3277 lies wholly beyond.
    for (std::size_t i : {std::size_t{0}, std::size_t{1000}, std::size_t{3276}, std::size_t{3277}, std::size_t{3599}}) {
        EXPECT_EQ(sb.row(i), rows[i]) << i;
        EXPECT_EQ(sb.cell(i, 79), rows[i].cells[79]) << i;
    }
}

// Rows of one ASCII character a cell hand out their text without decoding;
// it is the text row_text gives, also for parts of the row.
TEST(CompactScrollback, AsciiRowsGiveTheirText) {
    Scrollback sb;
    Row plain = new_row(80);
    CellAttrs blue;
    blue.fg = CellColour::palette(4);
    // The style changes at column 20, which must not stop the row from counting as ASCII. Column
    // 49 is a written space (49 % 7 == 0), so the text ends in one, followed by untouched cells.
    for (std::size_t col = 0; col < 50; ++col) set_cell(plain.cells[col], col % 7 == 0 ? U' ' : U'a' + col % 26, col < 20 ? CellAttrs{} : blue);
    Row with_blank = plain;
    // A cleared cell inside the text is not the same as a written space: it rules out the direct
    // text, though the untouched cells after column 49 do not.
    clear_cell(with_blank.cells[10], {});
    Row with_wide = plain;
    set_cell(with_wide.cells[5], U'\u4e2d', {});
    with_wide.cells[6] = Cell{};
    with_wide.cells[6].len = Cell::kContinuation;
    Row with_accent = plain;
    set_cell(with_accent.cells[3], U'\u00e9', {});
    Row empty = new_row(80);
    struct Case {
        const Row* row;
        bool ascii;
    };
    // The untouched row counts as ASCII too, so its result must be present and equal row_text
    // rather than be missing.
    const Case cases[] = {{&plain, true}, {&with_blank, false}, {&with_wide, false}, {&with_accent, false}, {&empty, true}};
    for (const Case& c : cases) sb.push_back(*c.row);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Row& row = *cases[i].row;
        auto ascii = sb.ascii_text(i);
        ASSERT_EQ(ascii.has_value(), cases[i].ascii) << i;
        if (ascii) {
            EXPECT_EQ(*ascii, row_text(row)) << i;
        }
        EXPECT_EQ(sb.row(i), row) << i;
        // Column 49 is the last one written, 50 the first untouched, 79 the last in the row and
        // 100 is past it.
        for (std::uint16_t start : {0, 1, 19, 49, 50, 79, 100}) {
            // With 0xFFFF, start plus width no longer fits 16 bits (1 + 0xFFFF would wrap to 0),
            // yet the text must simply run to the row's end as row_text gives it.
            for (std::uint16_t width : {0, 1, 30, 0xFFFF}) {
                // The leading "x" shows that append_text adds to the string and keeps what was
                // there.
                std::string text = "x";
                sb.append_text(i, start, width, text);
                EXPECT_EQ(text, "x" + row_text(row, start, width)) << i << " " << start << " " << width;
            }
        }
    }
}

}  // namespace
}  // namespace kv
