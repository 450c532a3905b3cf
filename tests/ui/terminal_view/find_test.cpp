// Finding text forwards and backwards through the screen and scrollback.
#include <gtest/gtest.h>

#include "emulator/screen.hpp"
#include "ui/terminal_view/find.hpp"

namespace kv {
namespace {

// Lines: 0 "alpha beta", 1 "GAMMA betaBeta", 2 "e" + combining acute "x", 3 a wide character then "beta".
EmulatorScreen fixture() {
    EmulatorScreen screen = new_screen(4, 20, 100);
    feed_bytes(screen, "alpha beta\r\nGAMMA betaBeta\r\ne\xcc\x81x\r\n\xe4\xb8\xad" "beta");
    return screen;
}

using Previous = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

struct FindCase {
    const char* name;
    bool forwards;
    std::string pattern;
    Previous previous;
    std::optional<ScreenMatch> expected;
};

TEST(Find, ForwardsBackwardsAndWrapping) {
    const EmulatorScreen screen = fixture();
    const FindCase cases[] = {
        {"first from the top", true, "beta", std::nullopt, ScreenMatch{0, 6, 4}},
        {"capitals find any case inside words", true, "BETA", Previous{{1, 6}}, ScreenMatch{1, 10, 4}},
        {"next on the same line", true, "beta", Previous{{0, 6}}, ScreenMatch{1, 6, 4}},
        {"after a wide character", true, "beta", Previous{{1, 10}}, ScreenMatch{3, 2, 4}},
        {"last match wraps to the first", true, "beta", Previous{{3, 2}}, ScreenMatch{0, 6, 4}},
        {"a single match is found again", true, "gamma", Previous{{1, 0}}, ScreenMatch{1, 0, 5}},
        {"letter with a combining mark matches the letter", true, "ex", std::nullopt, ScreenMatch{2, 0, 2}},
        {"nothing", true, "delta", std::nullopt, std::nullopt},
        {"empty pattern", true, "", std::nullopt, std::nullopt},
        {"previous beyond the last line starts on the last line", true, "beta", Previous{{50, 0}}, ScreenMatch{3, 2, 4}},
        {"backwards from the bottom: the rightmost", false, "beta", std::nullopt, ScreenMatch{3, 2, 4}},
        {"backwards on the same line", false, "beta", Previous{{1, 10}}, ScreenMatch{1, 6, 4}},
        {"backwards to the line above", false, "beta", Previous{{1, 6}}, ScreenMatch{0, 6, 4}},
        {"backwards wraps to the bottom", false, "beta", Previous{{0, 6}}, ScreenMatch{3, 2, 4}},
        {"backwards single match again", false, "gamma", Previous{{1, 0}}, ScreenMatch{1, 0, 5}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = c.forwards ? find_next_in_screen(screen, c.pattern, c.previous)
                                      : find_previous_in_screen(screen, c.pattern, c.previous);
        EXPECT_EQ(found, c.expected);
    }
}

// A found text is there while the cells from its column hold its keys.
TEST(Find, AFoundTextIsThereWhileItsCellsHoldIt) {
    const EmulatorScreen screen = fixture();
    struct Case {
        std::uint64_t line, column;
        const char* pattern;
        bool there;
    };
    const Case cases[] = {
        {1, 6, "BETAbeta", true}, {1, 6, "betab", true},  {1, 7, "beta", false}, {2, 0, "ex", true},
        {3, 0, "\xe4\xb8\xad" "be", true}, {3, 1, "beta", false},  // the right half starts nothing
        {3, 2, "beta ", true},  // the blank after it
        {0, 18, "   ", false},  {9, 0, "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys_at(screen, c.line, c.column, pattern_keys(c.pattern)), c.there)
            << c.line << " " << c.column << " " << c.pattern;
}

TEST(Find, ScrollbackLinesAreSearchedToo) {
    EmulatorScreen screen = new_screen(3, 20, 100);
    feed_bytes(screen, "needle\r\n");
    for (int i = 0; i < 20; ++i) feed_bytes(screen, "hay\r\n");
    ASSERT_GT(line_count(screen), 20u);
    EXPECT_EQ(find_next_in_screen(screen, "NEEDLE", std::nullopt), (ScreenMatch{0, 0, 6}));
    EXPECT_EQ(find_previous_in_screen(screen, "needle", std::nullopt), (ScreenMatch{0, 0, 6}));
}

TEST(Find, SigmaMatchesInEveryForm) {
    // Each character is lower-cased on its own, so a capital sigma at the end
    // of the pattern still finds the sigma in the cells.
    EmulatorScreen screen = new_screen(2, 20, 0);
    feed_bytes(screen, "\xce\xbf\xce\xb4\xce\xbf\xcf\x83 x");
    EXPECT_EQ(find_next_in_screen(screen, "\xce\x9f\xce\x94\xce\x9f\xce\xa3", std::nullopt), (ScreenMatch{0, 0, 4}));
}


// History lines of plain ASCII are searched in their stored text: matches in
// any case at every place of a long line (around the 16-byte steps of the
// scan), patterns starting with a digit or a sign, and near misses.
TEST(Find, PlainHistoryLinesInAnyCaseAtAnyColumn) {
    struct Case {
        const char* pattern;
        bool found;
    };
    const Case patterns[] = {{"abc", true}, {"ABC", true}, {"a", true}, {"7-x", true}, {"abd", false}, {"@bc", false}};
    for (std::size_t column = 0; column + 3 <= 60; ++column) {
        EmulatorScreen screen = new_screen(3, 60, 100);
        std::string line(60, '.');
        line.replace(column, 3, column % 2 ? "aBc" : "ABC");
        if (column >= 3) line.replace(column - 3, 3, "7-X");
        feed_bytes(screen, line + "\r\n");
        for (int i = 0; i < 5; ++i) feed_bytes(screen, "`bc [bc\r\n");  // '`' and '[' are 'a' and 'A' one bit away
        ASSERT_TRUE(line_ascii_text(screen, 0).has_value());
        for (const Case& c : patterns) {
            if (std::string_view(c.pattern) == "7-x" && column < 3) continue;
            SCOPED_TRACE(std::string(c.pattern) + " at column " + std::to_string(column));
            auto found = find_next_in_screen(screen, c.pattern, std::nullopt);
            ASSERT_EQ(found.has_value(), c.found);
            if (!found) continue;
            EXPECT_EQ(found->line, 0u);
            std::size_t at = std::string_view(c.pattern) == "7-x" ? column - 3 : column;
            EXPECT_EQ(found->column, at);
        }
    }
}

}  // namespace
}  // namespace kv
