// Whether what a screen shows changed: output that leaves every shown thing
// as it was reports no change (so the program draws no frame for it), and
// no output that changes anything shown is ever reported unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.hpp"

namespace kv {
namespace {

// Everything a screen shows: both grids' rows and history (cells, marks,
// spans, flags), their sizes, the cursor and the view's offset, the modes
// that change its look, the titles, the images and the bells. Not the pen,
// the saved cursor, the regions, tab stops or character sets, which show
// only through what is written later.
struct Shown {
    struct GridShown {
        std::vector<Row> rows;
        std::vector<Row> history;
        std::uint16_t row_count = 0, col_count = 0;
        CursorPos cursor;
        std::size_t scroll_offset = 0;
        std::uint64_t dropped_rows = 0;
        bool operator==(const GridShown&) const = default;
    };
    GridShown primary, alternate;
    std::string title, icon_name;
    std::vector<std::uint64_t> images;
    std::uint64_t audible_bells = 0, visual_bells = 0;
    std::uint8_t modes = 0, cursor_style = 0, mouse_mode = 0;
    bool reverse_video = false;
    bool operator==(const Shown&) const = default;
};

Shown::GridShown grid_shown(const Grid& g) {
    Shown::GridShown out;
    out.rows.assign(g.rows.begin(), g.rows.end());
    for (std::size_t i = 0; i < g.scrollback.size(); ++i) out.history.push_back(g.scrollback.row(i));
    out.row_count = g.row_count;
    out.col_count = g.col_count;
    out.cursor = g.cursor;
    out.scroll_offset = g.scroll_offset;
    out.dropped_rows = g.dropped_rows;
    return out;
}

Shown shown(const EmulatorScreen& s) {
    Shown out;
    out.primary = grid_shown(s.primary_grid);
    out.alternate = grid_shown(s.alternate_grid);
    out.title = s.title;
    out.icon_name = s.icon_name;
    for (const auto& placed : s.images) out.images.push_back(placed.id);
    out.audible_bells = s.audible_bell_count;
    out.visual_bells = s.visual_bell_count;
    out.modes = s.modes;
    out.cursor_style = s.cursor_style;
    out.mouse_mode = s.mouse_mode;
    out.reverse_video = s.reverse_video;
    return out;
}

// The recorded sessions and random mixes of what full-screen programs send,
// text written again over itself among them, cut into reads of random
// sizes and fed both ways (the quick paths and the general one): after
// every read that reports no change, the screen shows exactly what it
// showed before it.
TEST(ScreenChanges, NoReadReportedUnchangedChangesWhatIsShown) {
    static const char* const kPieces[] = {
        "\x1b[H", "\x1b[5;3H", "\x1b[24;1H", "\x1b" "7", "\x1b" "8", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J",
        "\x1b[2J", "\x1b[3X", "\x1b[2@", "\x1b[2P", "\x1b[L", "\x1b[M", "\r\n", "\r", "\b", "\t", "\x07", "\x1b" "D",
        "\x1b" "M", "\x1b[?25l", "\x1b[?25h", "\x1b[?5h", "\x1b[?5l", "\x1b[2 q", "\x1b[0 q", "\x1b[?1049h",
        "\x1b[?1049l", "\x1b]2;title\x07", "\x1b]2;other\x07", "\x1b[31m", "\x1b[0m", "\x1b[7m", "\x1b[4h", "\x1b[4l",
        "\x1b[3;10r", "\x1b[r", "\x1b#6", "\x1b#5", "\x1b(0", "\x1b(B", "\x1b[?7l", "\x1b[?7h", "\x1b[5b", "\x1bg",
        "\x1b[?1000h", "\x1b[?1000l", "\x1b[S", "\x1b[T", "\x1b[3J",
        "status 12:00", "status 12:01", "plain text ", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "lqqk", "\xe2\x94\x80",
        "\x1bPq#1;2;100;0;0#1~~~~\x1b\\"};
    std::vector<std::string> streams = {test::recording("vim.bin"), test::recording("less.bin"), test::recording("vim-wrap.bin")};
    for (unsigned seed = 0; seed < 3; ++seed) {
        std::mt19937 rng(seed);
        std::string mix;
        std::vector<std::string> recent;
        for (int i = 0; i < 3000; ++i) {
            // Now and then what was sent a moment ago, again.
            if (!recent.empty() && rng() % 3 == 0) {
                mix += "\x1b[H" + recent[rng() % recent.size()];
                continue;
            }
            std::string piece = kPieces[rng() % std::size(kPieces)];
            mix += piece;
            recent.push_back(piece);
            if (recent.size() > 6) recent.erase(recent.begin());
        }
        streams.push_back(std::move(mix));
    }
    for (const bool quick : {true, false}) {
        for (std::size_t k = 0; k < streams.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "stream " << k << (quick ? ", quick paths" : ", general path"));
            const std::string& data = streams[k];
            ASSERT_GT(data.size(), 1000U);
            EmulatorScreen s = new_screen(24, 80, 50, ScreenOptions{.quick_paths = quick});
            std::mt19937 rng(static_cast<unsigned>(k));
            std::size_t unchanged = 0;
            for (std::size_t pos = 0; pos < data.size();) {
                const std::size_t n = std::min<std::size_t>(1 + rng() % 40, data.size() - pos);
                const Shown before = shown(s);
                feed_bytes(s, std::string_view(data).substr(pos, n));
                if (!take_screen_changes(s)) {
                    ++unchanged;
                    ASSERT_TRUE(shown(s) == before)
                        << "bytes " << pos << ".." << pos + n << " reported no change: " << data.substr(pos, n);
                }
                pos += n;
            }
            EXPECT_GT(unchanged, 0U);
        }
    }
}

// Output a host sends again as the screen holds it reports no change; any
// output that changes what is shown reports one, each way of writing text.
TEST(ScreenChanges, WhatWasWrittenAgainIsNoChange) {
    const std::string setup =
        "\x1b[2J\x1b[Hfirst line\r\n\x1b[31;42mstatus\x1b[0m 12:00 \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n"
        "\x1b(0lqqk\x1b(B\r\n" + std::string(80, '=') + "\x1b[10;1H$ ";
    const struct Case {
        const char* what;
        const char* bytes;
        bool changes;
    } cases[] = {
        {"the status line again", "\x1b[2;1H\x1b[31;42mstatus\x1b[0m 12:00\x1b[10;3H", false},
        {"the same, between saving and restoring the cursor", "\x1b" "7\x1b[2;1H\x1b[31;42mstatus\x1b[0m\x1b" "8", false},
        {"with the cursor hidden and shown again", "\x1b[?25l\x1b[1;1Hfirst\x1b[10;3H\x1b[?25h", false},
        {"wide characters again", "\x1b[2;14H\xe4\xb8\xad\xe6\x96\x87\x1b[10;3H", false},
        {"line drawing again", "\x1b[3;1H\x1b(0lqqk\x1b(B\x1b[10;3H", false},
        {"a full row again", "\x1b[4;1H" "================================================================================"
                             "\x1b[10;3H", false},
        {"erasing what is blank", "\x1b[5;1H\x1b[K\x1b[6;1H\x1b[2K\x1b[7;4H\x1b[5X\x1b[10;3H\x1b[J", false},
        {"colours set and left", "\x1b[1;35m\x1b[0m", false},
        {"a move that ends where it began", "\x1b[5;5H\x1b[10;3H", false},
        {"a title already set", "\x1b]2;t\x07\x1b]2;t\x07", true},  // the first sets it
        {"the same title", "\x1b]2;t\x07", false},
        {"a letter changed", "\x1b[1;1HFirst\x1b[10;3H", true},
        {"a colour changed", "\x1b[2;1H\x1b[32;42mstatus\x1b[0m\x1b[10;3H", true},
        {"the cursor moved", "\x1b[10;4H", true},
        {"the cursor hidden", "\x1b[?25l", true},
        {"the cursor shown", "\x1b[?25h", true},
        {"reverse video", "\x1b[?5h", true},
        {"the cursor's shape", "\x1b[4 q", true},
        {"a bell", "\x07", true},
        {"a visual bell", "\x1bg", true},
        {"a mark joins a character", "\x1b[1;2H\xcc\x81\x1b[10;3H", true},
        {"a line scrolled away", "\x1b[24;1H\r\n\x1b[10;3H", true},
        {"a blank row erased over text", "\x1b[1;1H\x1b[K\x1b[10;3H", true},
        {"the other screen", "\x1b[?1049h", true},
        {"back", "\x1b[?1049l", true},
        {"a double-width line", "\x1b[3;1H\x1b#6\x1b[10;3H", true},
        {"an image", "\x1bPq#1;2;100;0;0#1~~~~\x1b\\\x1b[10;3H", true},
    };
    for (const bool quick : {true, false}) {
        EmulatorScreen s = new_screen(24, 80, 50, ScreenOptions{.quick_paths = quick});
        feed_bytes(s, setup);
        EXPECT_TRUE(take_screen_changes(s));
        EXPECT_FALSE(take_screen_changes(s)) << "nothing fed";
        for (const Case& c : cases) {
            feed_bytes(s, c.bytes);
            EXPECT_EQ(take_screen_changes(s), c.changes) << c.what << (quick ? ", quick paths" : ", general path");
        }
    }
}

}  // namespace
}  // namespace kv
