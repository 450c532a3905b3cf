// Sixel images fed to the emulator: where they land, how the cursor moves,
// the image queue's limits, and images travelling and leaving with their rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/screen.hpp"

namespace kv {
namespace {

// Builds sixel strings, feeds them to an EmulatorScreen as terminal input and checks the result in
// three places: the spans on each line, the queue in screen.images and the cursor. A span holds an
// image id, a first column, a width in cells and the image's cell row, so it finds its pixels only
// through image_by_id while the queue still has that id. Line indexes count from the oldest
// scrollback line, while the tests mostly think in visible rows, and the helpers convert between
// the two. Unless a test sets another cell size, its numbers rest on cells of 10 x 20 pixels.
std::string sixel(std::string_view data, std::string_view params = "") {
    return "\x1bP" + std::string(params) + "q" + std::string(data) + "\x1b\\";
}

// A raster-attribute image of w x h pixels drawn in nothing but the background.
std::string blank_image(unsigned w, unsigned h) {
    return sixel("\"1;1;" + std::to_string(w) + ";" + std::to_string(h));
}

std::size_t first_visible_line(const EmulatorScreen& screen) {
    return line_count(screen) - active_grid(screen).row_count;
}

std::vector<ImageSpan> spans_on(const EmulatorScreen& screen, std::size_t visible_row) {
    return row_spans_at(screen, first_visible_line(screen) + visible_row);
}

// The queue must not be empty, since back() on an empty container is undefined. Tests that may
// have placed nothing check the size first.
std::uint64_t newest_id(const EmulatorScreen& screen) { return screen.images.back().id; }

std::string visible_text(const EmulatorScreen& screen, std::size_t row) {
    std::string text;
    line_text(screen, first_visible_line(screen) + row, 0, active_grid(screen).col_count, text);
    return text;
}

// The sequence counts from 1 and the screen from 0, so 5;11 is row 4, column 10. The 1 x 6 image
// takes one 10 x 20 cell, and the cursor ends one row below it in the image's first column, not at
// column 0.
TEST(SixelPlacement, OneSixelFillsOneCellAndMovesTheCursorDown) {
    auto screen = new_screen(24, 80, 100);
    feed_bytes(screen, "\x1b[5;11H" + sixel("#1~"));
    ASSERT_EQ(screen.images.size(), 1u);
    const auto& image = *screen.images.back().image;
    EXPECT_EQ(image.width, 1u);
    EXPECT_EQ(image.height, 6u);
    EXPECT_EQ(image.cell_width, 10);
    EXPECT_EQ(image.cell_height, 20);
    // Percentages scale to bytes: 20 percent of 255 is 51 (0x33) and 80 percent is 204 (0xCC).
    EXPECT_EQ(image.pixels[0], 0x33);  // register 1: 20, 20, 80 percent
    EXPECT_EQ(image.pixels[2], 0xCC);
    const std::uint64_t id = newest_id(screen);
    EXPECT_EQ(spans_on(screen, 4), (std::vector<ImageSpan>{{id, 10, 1, 0}}));
    EXPECT_TRUE(spans_on(screen, 5).empty());
    EXPECT_EQ(cursor_position(screen), (CursorPos{5, 10}));
    // Compares pointers, not pixels: the lookup has to hand out the queue's own image rather than
    // a copy.
    EXPECT_EQ(image_by_id(screen, id).get(), screen.images.back().image.get());
}

// Columns and rows are the pixel sizes divided by the cell size, rounded up: 25 x 41 in 10 x 20
// cells gives 3 columns and 3 rows. Width is then cut to what is left of the line, so 500 pixels
// want 50 columns but get 2 from column 78. With a wrap pending, the image starts in the last
// column instead of wrapping first.
TEST(SixelPlacement, CellSizeRule) {
    struct Case {
        std::uint16_t cell_w, cell_h;
        unsigned image_w, image_h;
        std::string before;  // puts the cursor somewhere
        std::uint16_t first_col, width, rows;
    } cases[] = {
        {10, 20, 25, 41, "\x1b[3;5H", 4, 3, 3},          // partial cells round up
        {10, 20, 20, 40, "\x1b[3;5H", 4, 2, 2},          // exact fit
        {8, 16, 20, 40, "\x1b[3;5H", 4, 3, 3},
        {0, 1, 3, 5, "\x1b[3;5H", 4, 3, 5},              // cell sizes below 2 count as 1
        {10, 20, 500, 20, "\x1b[3;79H", 78, 2, 1},       // clipped at the right edge
        {10, 20, 30, 20, "\x1b[3;1H" + std::string(80, 'x'), 79, 1, 1},  // pending wrap: last column
    };
    for (const auto& c : cases) {
        auto screen = new_screen(24, 80, 100);
        set_cell_pixel_size(screen, c.cell_w, c.cell_h);
        feed_bytes(screen, c.before + blank_image(c.image_w, c.image_h));
        ASSERT_EQ(screen.images.size(), 1u) << c.image_w;
        const std::uint64_t id = newest_id(screen);
        // All cases start on visible row 2, and i serves as both the offset from it and the image
        // row stored in the span.
        for (std::uint16_t i = 0; i < c.rows; ++i)
            EXPECT_EQ(spans_on(screen, 2 + i), (std::vector<ImageSpan>{{id, c.first_col, c.width, i}}))
                << c.image_w << "x" << c.image_h << " row " << i;
        EXPECT_TRUE(spans_on(screen, 2 + c.rows).empty());
        EXPECT_EQ(cursor_position(screen), (CursorPos{std::uint16_t(2 + c.rows), c.first_col}));
        EXPECT_EQ(screen.images.back().image->cell_width, std::max<std::uint16_t>(c.cell_w, 1));
    }
}

// The image needs rows 4 to 6 and the cursor row 7, but the last row is 4. The screen therefore
// scrolls by three, which puts the image on rows 1 to 3 and the cursor on row 4.
TEST(SixelPlacement, AtTheBottomTheScreenScrollsUnderTheImage) {
    auto screen = new_screen(5, 20, 100);
    feed_bytes(screen, "\x1b[5;3Htext" + std::string("\x1b[5;3H") + blank_image(10, 60));  // three cell rows
    const std::uint64_t id = newest_id(screen);
    EXPECT_EQ(spans_on(screen, 1), (std::vector<ImageSpan>{{id, 2, 1, 0}}));
    EXPECT_EQ(spans_on(screen, 2), (std::vector<ImageSpan>{{id, 2, 1, 1}}));
    EXPECT_EQ(spans_on(screen, 3), (std::vector<ImageSpan>{{id, 2, 1, 2}}));
    EXPECT_TRUE(spans_on(screen, 4).empty());
    EXPECT_EQ(visible_text(screen, 1), "  text");  // the cells under the image keep their text
    EXPECT_EQ(cursor_position(screen), (CursorPos{4, 2}));
}

// Four rows and three scrollback lines hold seven lines, just enough for all three passes of the
// loop to find "above" before the next line feed pushes it out.
TEST(SixelPlacement, ImagesScrollWithTheTextAndLeaveWithTheirRows) {
    auto screen = new_screen(4, 20, 3);
    feed_bytes(screen, "above\r\n" + blank_image(10, 40) + "below\r\n");
    const std::uint64_t id = newest_id(screen);
    // Searches scrollback and screen for a line whose whole text matches. A new string for each
    // line keeps text from one line out of the next comparison.
    auto find_row = [&](std::string_view text) {
        for (std::size_t line = 0; line < line_count(screen); ++line) {
            std::string t;
            line_text(screen, line, 0, 20, t);
            if (t == text) return line;
        }
        return std::size_t(-1);
    };
    auto spans_total = [&] {
        std::size_t n = 0;
        for (std::size_t line = 0; line < line_count(screen); ++line) n += row_spans_at(screen, line).size();
        return n;
    };
    // Both image rows sit between the lines written before and after it,
    // first on screen, then in the scrollback.
    for (int lines = 0; lines < 3; ++lines) {
        const std::size_t above = find_row("above");
        // Has to stop the test here: adding 1 to the not-found value wraps to 0, and the checks
        // below would then read unrelated lines.
        ASSERT_NE(above, std::size_t(-1)) << lines;
        EXPECT_EQ(row_spans_at(screen, above + 1), (std::vector<ImageSpan>{{id, 0, 1, 0}})) << lines;
        EXPECT_EQ(row_spans_at(screen, above + 2), (std::vector<ImageSpan>{{id, 0, 1, 1}})) << lines;
        EXPECT_EQ(find_row("below"), above + 3);
        feed_bytes(screen, "more\r\n");
    }
    // Enough new lines push the image rows out of the scrollback too.
    feed_bytes(screen, "1\r\n2\r\n3\r\n4\r\n5\r\n");
    EXPECT_EQ(spans_total(), 0u);
    EXPECT_TRUE(image_by_id(screen, id));  // the queue keeps the image until its limits drop it
}

// The image covers columns 0 and 1 of rows 0 to 2. Touching one of its columns removes the whole
// span of that row, while the other rows keep theirs; column 2 lies just outside the image.
TEST(SixelPlacement, WhatClearsCellsRemovesTheSpans) {
    struct Case {
        const char* sequence;
        std::vector<bool> row_keeps_span;  // image rows 0..2 on screen rows 0..2
    } cases[] = {
        {"\x1b[1;1HX", {false, true, true}},      // writing over a column
        {"\x1b[2;1H\x1b[2K", {true, false, true}},  // EL 2
        {"\x1b[3;1H\x1b[X", {true, true, false}},   // ECH
        {"\x1b[2J", {false, false, false}},         // ED 2
        {"\x1b[1;3HX", {true, true, true}},         // other columns leave it
    };
    for (const auto& c : cases) {
        auto screen = new_screen(6, 20, 10);
        feed_bytes(screen, blank_image(20, 60) + c.sequence);
        for (std::size_t row = 0; row < 3; ++row)
            EXPECT_EQ(!spans_on(screen, row).empty(), c.row_keeps_span[row]) << c.sequence << " row " << row;
    }
}

// Mode 80 set means no scrolling here. The image needs 20 cell rows, but only the five that fit
// get spans, and the cursor stays at row 3, column 5.
TEST(SixelPlacement, WithoutSixelScrollingImagesGoTopLeftAndTheCursorStays) {
    auto screen = new_screen(5, 20, 100);
    feed_bytes(screen, "\x1b[?80h\x1b[4;6H" + blank_image(35, 400));  // 4 x 20 cell rows
    const std::uint64_t id = newest_id(screen);
    for (std::uint16_t row = 0; row < 5; ++row)
        EXPECT_EQ(spans_on(screen, row), (std::vector<ImageSpan>{{id, 0, 4, row}})) << row;
    EXPECT_EQ(cursor_position(screen), (CursorPos{3, 5}));
    EXPECT_EQ(line_count(screen), 5u);  // nothing scrolled

    feed_bytes(screen, "\x1b[?80l" + blank_image(10, 20));
    // Row 3 still carries the large image's span in columns 0 to 3, so the new one is looked for
    // at the back of the list.
    EXPECT_EQ(spans_on(screen, 3).back(), (ImageSpan{newest_id(screen), 5, 1, 0}));
    EXPECT_EQ(cursor_position(screen), (CursorPos{4, 5}));
}

TEST(SixelPlacement, QueueKeepsAtMost256Images) {
    auto screen = new_screen(24, 80, 1000);
    feed_bytes(screen, sixel("~"));
    const std::uint64_t first = newest_id(screen);
    // Kept as an absolute line index, because visible row 0 moves as the images scroll the screen.
    // It still names the same row at the end, since 257 one-row images stay well within the 1000
    // lines of scrollback.
    const std::size_t first_line = line_count(screen) - 24 + 0;
    for (int i = 0; i < 255; ++i) feed_bytes(screen, sixel("~"));
    EXPECT_EQ(screen.images.size(), 256u);
    EXPECT_TRUE(image_by_id(screen, first));

    feed_bytes(screen, sixel("~"));  // the 257th
    ASSERT_EQ(screen.images.size(), 256u);
    EXPECT_FALSE(image_by_id(screen, first));
    // Ids go up by one per image, so this shows that the oldest image left and nothing else did.
    EXPECT_EQ(screen.images.front().id, first + 1);
    EXPECT_TRUE(image_by_id(screen, first + 1));
    // the removed image's span stays in its row and finds nothing
    EXPECT_EQ(row_spans_at(screen, first_line), (std::vector<ImageSpan>{{first, 0, 1, 0}}));
}

// Mode 80 keeps these tall images from scrolling the screen. Images leave oldest first until the
// total fits, so dropping the big one leaves 3,300,000 pixels.
TEST(SixelPlacement, QueueKeepsAtMost20MillionPixelsButAlwaysTheNewest) {
    auto screen = new_screen(24, 80, 100);
    feed_bytes(screen, "\x1b[?80h" + blank_image(4096, 4096));  // 16,777,216 pixels
    const std::uint64_t big = newest_id(screen);
    feed_bytes(screen, blank_image(1000, 3000));  // 3,000,000 more: 19,777,216
    EXPECT_EQ(screen.images.size(), 2u);
    feed_bytes(screen, blank_image(1000, 300));   // 20,077,216: the big one goes
    ASSERT_EQ(screen.images.size(), 2u);
    EXPECT_FALSE(image_by_id(screen, big));
    // The total would be 20,077,216 again, so the 3,000,000-pixel image leaves. The next feed
    // would bring it to 33,854,432, and both older images have to go before it fits.
    feed_bytes(screen, blank_image(4096, 4096));
    feed_bytes(screen, blank_image(4096, 4096));  // alone above the limit, and kept
    ASSERT_EQ(screen.images.size(), 1u);
    const SixelImage& kept = *screen.images.back().image;
    EXPECT_EQ(kept.width, 4096u);
    // the queue holds the decoder's canvas itself, trimmed to the image
    EXPECT_EQ(kept.pixels.size(), std::size_t{4096} * 4096 * 4);
    // Pixels take four bytes each, 67,108,864 in all, and the allocation may exceed that by less
    // than 8 KiB.
    EXPECT_LT(kept.pixels.allocated_bytes(), kept.pixels.size() + 8192);
}

// Feeding a, b and a again must give rising ids in that order, which a counter kept per screen
// would not do.
TEST(SixelPlacement, IdsAreSharedByAllScreensAndNeverReused) {
    auto a = new_screen(24, 80, 100);
    auto b = new_screen(24, 80, 100);
    feed_bytes(a, sixel("~"));
    feed_bytes(b, sixel("~"));
    feed_bytes(a, sixel("~"));
    EXPECT_LT(a.images[0].id, b.images[0].id);
    EXPECT_LT(b.images[0].id, a.images[1].id);
}

// The string ends by CAN, SUB, the ESC of another sequence, or its regular terminator. Each time
// the two columns read so far become an image one cell row high, so the text lands on row 1.
TEST(SixelPlacement, AnInterruptedImageIsPlacedAsFarAsItGot) {
    for (std::string end : {"\x18", "\x1a", "\x1b[m", "\x1b\\"}) {
        auto screen = new_screen(24, 80, 100);
        feed_bytes(screen, "\x1bPq#1~~" + end + "AB");
        ASSERT_EQ(screen.images.size(), 1u) << int(end[0]);
        EXPECT_EQ(screen.images.back().image->width, 2u);
        EXPECT_EQ(spans_on(screen, 0).size(), 1u);
        EXPECT_NE(visible_text(screen, 1).find("AB"), std::string::npos);  // the text after it goes below
    }
}

TEST(SixelPlacement, ImageArrivingInPiecesIsTheSame) {
    const std::string stream = sixel("\"1;1;30;12#2;2;100;0;0!30~-#1!7N");
    auto whole = new_screen(24, 80, 100);
    feed_bytes(whole, stream);
    auto pieces = new_screen(24, 80, 100);
    // Feeding single bytes cuts every escape, number and repeat count, so parser and decoder state
    // must survive between calls. Each view is valid only for its own pass of the loop.
    for (char c : stream) feed_bytes(pieces, std::string_view(&c, 1));
    ASSERT_EQ(whole.images.size(), 1u);
    ASSERT_EQ(pieces.images.size(), 1u);
    const auto& a = *whole.images.back().image;
    const auto& b = *pieces.images.back().image;
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // The form with four iterators also compares the lengths, so a shorter buffer cannot pass as
    // equal.
    EXPECT_TRUE(std::equal(a.pixels.begin(), a.pixels.end(), b.pixels.begin(), b.pixels.end()));
    EXPECT_EQ(cursor_position(whole), cursor_position(pieces));
}

// The first string also has q as its final byte, but the $ before it makes it a different request.
// None of the contents may be printed as text either, hence the check that the cursor is still at
// the origin.
TEST(SixelPlacement, OtherDcsStringsDrawNothing) {
    for (const char* s : {"\x1bP$qm\x1b\\", "\x1bP1$r0m\x1b\\", "\x1bPp~~~\x1b\\", "\x1bP1;2|~~\x1b\\"}) {
        auto screen = new_screen(24, 80, 100);
        feed_bytes(screen, s);
        EXPECT_TRUE(screen.images.empty()) << s + 1;
        EXPECT_TRUE(spans_on(screen, 0).empty()) << s + 1;
        EXPECT_EQ(cursor_position(screen), (CursorPos{0, 0})) << s + 1;
    }
}

// Only a second parameter of 1 leaves undrawn pixels transparent; missing, 0 and 2 make them
// opaque. The raster size is two pixels wide but one column is drawn, so pixel 0 is drawn and
// pixel 1, whose alpha is byte 7, is background.
TEST(SixelPlacement, BackgroundParameter) {
    struct Case {
        const char* params;
        std::uint8_t alpha;
    } cases[] = {{"", 0xFF}, {"0;1", 0}, {"0;2", 0xFF}, {";1;8", 0}, {"5;0", 0xFF}};
    for (const auto& c : cases) {
        auto screen = new_screen(24, 80, 100);
        feed_bytes(screen, sixel("\"1;1;2;6#1~", c.params));
        ASSERT_EQ(screen.images.size(), 1u) << c.params;
        const auto& pixels = screen.images.back().image->pixels;
        EXPECT_EQ(pixels[3], 0xFF) << c.params;         // drawn
        EXPECT_EQ(pixels[4 + 3], c.alpha) << c.params;  // never drawn
    }
}

// The repeat goes one column past the 4096 accepted elsewhere, the second string has no data, and
// ? is a sixel with no bits set. Without raster attributes the last two have no size, unlike
// blank_image, so the cursor must not move.
TEST(SixelPlacement, FailedImagePlacesNothing) {
    auto screen = new_screen(24, 80, 100);
    feed_bytes(screen, "\x1b[3;4H" + sixel("!4097~") + sixel("") + sixel("???"));
    EXPECT_TRUE(screen.images.empty());
    EXPECT_EQ(cursor_position(screen), (CursorPos{2, 3}));
}

TEST(SixelPlacement, FullResetDropsImagesAndCellSize) {
    auto screen = new_screen(24, 80, 100);
    set_cell_pixel_size(screen, 7, 14);
    // The literal is split before c because a hex escape takes every hex digit that follows, and c
    // would become part of it.
    feed_bytes(screen, sixel("~") + "\x1bPq~~\x1b" "c");  // RIS also interrupts an image
    EXPECT_TRUE(screen.images.empty());
    EXPECT_FALSE(screen.sixel_decoder);
    EXPECT_EQ(screen.cell_pixel_width, 10);
    EXPECT_EQ(screen.cell_pixel_height, 20);
}

}  // namespace
}  // namespace kv
