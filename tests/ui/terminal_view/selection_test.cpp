// The text of a stretch of the screen and selecting with the pointer.
#include <gtest/gtest.h>

#include "emulator/screen.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/selection.hpp"

namespace kv {
namespace {

// Checks how text is read back from the emulated screen and how pointer events become a selection
// over it. The first tests feed bytes to a bare screen and read ranges and word cells from it. The
// gesture tests open a tab, pass press, move and release events through one fixed cell grid, then
// look at two results: the selection left in the view and the copy actions queued. Selection ends
// are inclusive cells, and the text taken from them follows the same joining and trimming rules as
// the range tests.
TEST(ScreenText, RangesJoinWrappedLinesAndDropTrailingBlanks) {
    EmulatorScreen screen = new_screen(4, 10, 100);
    // Line 0 wraps onto line 1; line 2 has blanks at its end; line 3 holds a wide character.
    feed_bytes(screen, "0123456789abc\r\nxy   \r\n\xe4\xb8\xad" "z");
    struct Case {
        const char* name;
        std::uint64_t l0, c0, l1, c1;
        std::string text;
    };
    const Case cases[] = {
        {"wrapped line joined", 0, 0, 1, 9, "0123456789abc"},
        {"hard line end and blanks", 0, 8, 2, 9, "89abc\nxy"},
        {"ends in any order", 2, 9, 0, 8, "89abc\nxy"},
        {"wide character counted once", 3, 0, 3, 9, "\xe4\xb8\xad" "z"},
        {"start on the second half of a wide character", 3, 1, 3, 2, "z"},
        {"end beyond the buffer", 2, 0, 99, 0, "xy\n\xe4\xb8\xad" "z\n"},
        {"start beyond the buffer", 50, 0, 99, 0, ""},
        {"one cell", 0, 3, 0, 3, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screen_text_range(screen, c.l0, c.c0, c.l1, c.c1), c.text);
    }
    // Unlike a range that runs past the buffer, the whole text has no newline after its last line.
    EXPECT_EQ(screen_text_all(screen), "0123456789abc\nxy\n\xe4\xb8\xad" "z");
}

TEST(ScreenText, WordCells) {
    EmulatorScreen screen = new_screen(2, 20, 0);
    feed_bytes(screen, "ab,c d");
    EXPECT_TRUE(is_word_cell(screen, 0, 0, ","));
    EXPECT_FALSE(is_word_cell(screen, 0, 2, ","));
    // Column 4 is the space: it ends a word even though the delimiter list holds only a comma.
    EXPECT_FALSE(is_word_cell(screen, 0, 4, ","));
    EXPECT_FALSE(is_word_cell(screen, 0, 10, ","));  // empty
    EXPECT_FALSE(is_word_cell(screen, 5, 0, ","));   // no such line
}

TerminalTab text_tab(std::string_view bytes, bool copy_on_select) {
    SessionProfile p = default_session_profile();
    p.name = "t";
    p.protocol = Protocol::Raw;
    p.hostname = "127.0.0.1";
    p.port = 9;
    p.copy_on_select = copy_on_select;
    TabEnvironment env;
    // Does nothing, so no connection is started and the screen holds only the bytes fed below.
    env.start_connect = [](ConnectRequest, EventSender) {};
    // The 20 columns by 4 rows must agree with kGeometry, or pointer positions would map to other
    // cells than the tests expect.
    auto tab = open_session_tab(p, {}, 20, 4, env);
    EXPECT_TRUE(tab) << tab.error();
    feed_bytes(tab->screen, bytes);
    return std::move(*tab);
}

// 10 x 20-point cells from (0, 0), 20 columns by 4 rows, the first shown
// line 0.
const SelectionGeometry kGeometry{{0, 0, 200, 80, 10, 20, 20, 4}, 0, 0};

ViewPointerButton at(bool pressed, float x, float y) { return {ViewButton::Primary, pressed, {}, x, y}; }

TEST(SelectionGestures, DragSelectsAndCopiesOnRelease) {
    TerminalTab tab = text_tab("hello world\r\nsecond line", true);
    TerminalView view;
    TerminalActions actions;
    selection_gestures(ViewEvents{at(true, 15, 5), ViewPointerMove{16, 6}, ViewPointerMove{45, 25},
                                  at(false, 45, 25)},
                       kGeometry, tab, view, true, actions);
    ASSERT_TRUE(view.selection);
    EXPECT_EQ(*view.selection, (Selection{0, 1, 1, 4}));
    // The whole list is compared, so the drag must queue exactly one copy, although it has several
    // events.
    EXPECT_EQ(actions, TerminalActions{{TerminalAction::CopyText{"ello world\nsecon"}}});

    // A click clears it.
    actions.clear();
    // Reuses the view that still holds the dragged selection. Press and release in one cell drop
    // it, and nothing is copied even with copy on select on.
    selection_gestures(ViewEvents{at(true, 15, 5), at(false, 15, 5)}, kGeometry, tab, view, true, actions);
    EXPECT_FALSE(view.selection);
    EXPECT_TRUE(actions.empty());
}

TEST(SelectionGestures, DoubleClickSelectsAWord) {
    TerminalTab tab = text_tab("say hello,world", false);
    TerminalView view;
    TerminalActions actions;
    // The last argument is the click count. x = 55 is column 5, the "e" of "hello", so the word
    // grows both ways to columns 4 to 8 and stops at the space and the comma.
    selection_gestures(ViewEvents{at(true, 55, 5), at(false, 55, 5)}, kGeometry, tab, view, true, actions, 2);
    ASSERT_TRUE(view.selection);
    EXPECT_EQ(*view.selection, (Selection{0, 4, 0, 8}));
    EXPECT_EQ(selection_text(tab.screen, view), "hello");
    EXPECT_TRUE(actions.empty());  // no copy on select
}

TEST(SelectionGestures, DoubleClickEdgesAndTripleClickLines) {
    struct Case {
        const char* name;
        std::string text;
        std::string delimiters;
        // Divided by the cell width of 10 this gives the column: 25 is the "w" of "well", 15 the
        // space before it, 5 the line's first character.
        float x;
        int clicks;
        std::string selected;
    };
    const Case cases[] = {
        {"hyphen joins with the default delimiters", "a well-known word", std::string(kDefaultWordDelimiters), 25, 2,
         "well-known"},
        {"hyphen as a delimiter", "a well-known word", "-", 25, 2, "well"},
        {"a space selects itself", "a well-known word", " ", 15, 2, ""},
        {"a word at the line start", "word rest", " ", 5, 2, "word"},
        {"triple click takes the line", "a well-known word", " ", 25, 3, "a well-known word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalTab tab = text_tab(c.text, true);
        // Set after the tab is opened: the gesture takes its delimiters from the tab's profile at
        // the time of the click.
        tab.profile.word_delimiters = c.delimiters;
        TerminalView view;
        TerminalActions actions;
        selection_gestures(ViewEvents{at(true, c.x, 5), at(false, c.x, 5)}, kGeometry, tab, view, true, actions,
                           c.clicks);
        // Holds for the space too: its cell is selected, but trailing blanks are dropped, so its
        // text is empty.
        ASSERT_TRUE(view.selection);
        EXPECT_EQ(selection_text(tab.screen, view), c.selected);
        // Copied at once; an empty text is no copy.
        if (c.selected.empty()) {
            EXPECT_TRUE(actions.empty());
        }
        else EXPECT_EQ(actions, TerminalActions{{TerminalAction::CopyText{c.selected}}});
    }
}

TEST(SelectionGestures, PointerOutsideClampsToTheNearestCell) {
    EmulatorScreen screen = new_screen(4, 20, 0);
    // With 5 lines dropped so far, absolute lines are 5 ahead.
    const SelectionGeometry geometry{kGeometry.grid, 0, 5};
    // Far beyond the 200 x 80 grid, so both axes clamp to the last cell: row 3, column 19.
    const PointerCell below = pointer_to_cell(geometry, screen, 1000, 1000);
    EXPECT_EQ(below.buffer_line, 3u);
    EXPECT_EQ(below.absolute_line, 8u);
    EXPECT_EQ(below.column, 19);
    const PointerCell above = pointer_to_cell(kGeometry, screen, -50, -50);
    EXPECT_EQ(above.buffer_line, 0u);
    EXPECT_EQ(above.column, 0);
    // On a double-width row the cells are twice as wide.
    feed_bytes(screen, "\x1b#6");
    // The cells are now 20 wide, so x = 45 falls in column 2; at normal width it would be column
    // 4.
    EXPECT_EQ(pointer_to_cell(kGeometry, screen, 45, 5).column, 2);
}

}  // namespace
}  // namespace kv
