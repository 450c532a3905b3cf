/*
 * Drives a ring of rows, and then a whole screen, with seeded random operations and holds each
 * against plain vectors that are easy to get right. The first test changes ring and vector side by
 * side and compares them after every step. The second builds up a byte stream while its model
 * scrolls lines, and only then feeds the stream to the screen and compares once at the end. Each
 * operation must therefore be applied to both sides in the same step. The fixed seeds make a
 * failure repeatable, and the messages name the seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "emulator/grid.hpp"
#include "emulator/screen.hpp"
#include "support.hpp"

namespace kv {
namespace {

// A row told apart from the others by its count of cells.
Row tagged(std::size_t tag) {
    Row row;
    row.cells.resize(tag);
    return row;
}

std::vector<std::size_t> tags(const RowRing& ring) {
    std::vector<std::size_t> out;
    for (const Row& row : ring) out.push_back(row.cells.size());
    return out;
}

// Whole and partial turns (of one row and of several), growing, shrinking,
// erasing and copying the ring, in random order, against a vector that moves
// its rows.
TEST(RowRing, TurnsOfPartsMatchMovingTheRows) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        // Tags start at 1 because ref.resize() fills new places with 0, so a row added by growing
        // must have no cells and can't pass for a tagged one.
        std::size_t next_tag = 1;
        RowRing ring;
        std::vector<std::size_t> ref;
        for (int i = 0; i < 6; ++i) {
            ring.push_back(tagged(next_tag));
            ref.push_back(next_tag++);
        }
        for (int step = 0; step < 400; ++step) {
            const std::size_t n = ref.size();
            const std::size_t first = n == 0 ? 0 : rng() % n;
            // The range is half-open and holds at least one row unless the ring is empty: with n =
            // 6 and first = 4, last is 5 or 6. An empty ring gets 0, 0, so the calls below also
            // run on a ring without rows.
            const std::size_t last = n == 0 ? 0 : first + 1 + rng() % (n - first);
            // Calls begin() afresh each time, so it stays valid after ref grows, shrinks or
            // reallocates.
            auto at = [&](std::size_t k) { return ref.begin() + static_cast<std::ptrdiff_t>(k); };
            switch (rng() % 9) {
                case 0:
                    ring.rotate_up();
                    if (n != 0) std::rotate(ref.begin(), ref.begin() + 1, ref.end());
                    break;
                case 1:
                    ring.rotate_down();
                    // Rotating through reverse iterators brings the last row to the front: 1 2 3
                    // becomes 3 1 2.
                    if (n != 0) std::rotate(ref.rbegin(), ref.rbegin() + 1, ref.rend());
                    break;
                case 2:
                    ring.rotate_up(first, last);
                    if (last > first) std::rotate(at(first), at(first + 1), at(last));
                    break;
                case 3: {
                    // Several rows at once, up to the whole range.
                    const std::size_t times = last > first ? rng() % (last - first + 1) : 0;
                    // Here times runs from 0 to the full length of the range, and both ends must
                    // leave the order as it was.
                    ring.rotate_up(first, last, times);
                    if (last > first) std::rotate(at(first), at(first + times), at(last));
                    break;
                }
                case 4:
                    ring.rotate_down(first, last);
                    if (last > first) std::rotate(at(first), at(last - 1), at(last));
                    break;
                case 5: {
                    const std::size_t times = last > first ? rng() % (last - first + 1) : 0;
                    ring.rotate_down(first, last, times);
                    // The last rows of the range move to its front in their own order: 1 2 3 4 5
                    // turned down by 2 gives 4 5 1 2 3.
                    if (last > first) std::rotate(at(first), at(last - times), at(last));
                    break;
                }
                case 6:
                    if (n != 0) {
                        ring[first] = tagged(next_tag);
                        ref[first] = next_tag++;
                    }
                    break;
                case 7: {
                    // The size is never 0, and this is the one step that brings rows back once an
                    // erase has emptied the ring.
                    const std::size_t size = 1 + rng() % 9;
                    ring.resize(size);
                    ref.resize(size);
                    if (rng() % 2 == 0) {
                        ring.push_back(tagged(next_tag));
                        ref.push_back(next_tag++);
                    }
                    break;
                }
                case 8:
                    if (n > 1) {
                        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(first),
                                   ring.begin() + static_cast<std::ptrdiff_t>(last));
                        ref.erase(at(first), at(last));
                    } else {
                        // With one row or none, the ring is copied and moved back instead, and
                        // must come out the same.
                        RowRing copy = ring;
                        ring = std::move(copy);
                    }
                    break;
            }
            ASSERT_EQ(tags(ring), ref) << "seed " << seed << " step " << step;
        }
    }
}

// Regions set and reset, lines written, line feeds and reverse indexes at the
// region's edges, inserted and deleted lines and scrolls, fed to the screen
// and to a model that moves whole lines: the screen and the history hold the
// same lines in the same order, none lost or doubled.
TEST(RowRing, RegionScrollsKeepEveryLine) {
    constexpr int kRows = 8;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        // At most 3 lines enter the history in a step, so 300 steps give at most 900, well under
        // the limit of 10000, and no line is dropped.
        EmulatorScreen s = new_screen(kRows, 12, 10000);
        std::vector<std::string> screen(kRows), history;
        // Rows here count from 0 and bottom is inclusive; the escape sequences count from 1.
        int top = 0, bottom = kRows - 1, row = 0, label = 0;
        std::string bytes;
        auto cup = [&](int r) {
            row = r;
            bytes += "\x1b[" + std::to_string(r + 1) + ";1H";
        };
        auto up = [&](int from, int times, bool keep) {
            for (int t = 0; t < times; ++t) {
                if (keep) history.push_back(screen[static_cast<std::size_t>(from)]);
                screen.erase(screen.begin() + from);
                // After the erase the old bottom line sits at bottom - 1, so inserting at bottom
                // leaves the lines below the region in place: A B C D E with from 1 and bottom 3
                // becomes A C D, a blank, E.
                screen.insert(screen.begin() + bottom, std::string());
            }
        };
        auto down = [&](int from, int times) {
            for (int t = 0; t < times; ++t) {
                // The bottom line goes first and is lost; the blank put in at from then pushes the
                // rest back down to bottom.
                screen.erase(screen.begin() + bottom);
                screen.insert(screen.begin() + from, std::string());
            }
        };
        for (int step = 0; step < 300; ++step) {
            const int height = bottom - top + 1;
            // A region has at least two rows, so n is 1 to 3 and never more than its height; the
            // scrolls in cases 7 and 8 need no clamping.
            const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(height, 3)));
            switch (rng() % 10) {
                case 0:
                    if (rng() % 3 == 0) {
                        top = 0;
                        bottom = kRows - 1;
                        bytes += "\x1b[r";
                    } else {
                        top = static_cast<int>(rng() % (kRows - 1));
                        // Keeps bottom below top and on the screen: top is at most 6, and then
                        // bottom can only be 7.
                        bottom = top + 1 + static_cast<int>(rng() % static_cast<unsigned>(kRows - 1 - top));
                        bytes += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
                    }
                    cup(top);
                    break;
                case 1:
                case 2: {
                    cup(top + static_cast<int>(rng() % static_cast<unsigned>(height)));
                    // Each label is used once, so a lost or doubled line shows up, and the
                    // longest, L300, fits in 12 columns without wrapping.
                    const std::string text = "L" + std::to_string(++label);
                    bytes += "\x1b[2K" + text;
                    screen[static_cast<std::size_t>(row)] = text;
                    break;
                }
                case 3:
                    cup(bottom);
                    bytes += "\n";
                    // Lines enter the history only when the region starts at the screen's first
                    // row; elsewhere they are discarded.
                    up(top, 1, top == 0);
                    break;
                case 4:
                    cup(top);
                    bytes += "\x1bM";
                    down(top, 1);
                    break;
                case 5:
                    cup(top + static_cast<int>(rng() % static_cast<unsigned>(height)));
                    bytes += "\x1b[" + std::to_string(n) + "L";
                    // Only the rows from the cursor to the region's bottom can move: with row 5,
                    // bottom 6 and n = 3, two blank lines go in.
                    down(row, std::min(n, bottom - row + 1));
                    break;
                case 6:
                    cup(top + static_cast<int>(rng() % static_cast<unsigned>(height)));
                    bytes += "\x1b[" + std::to_string(n) + "M";
                    // Deleted lines never reach the history, even when the cursor is on the
                    // screen's first row.
                    up(row, std::min(n, bottom - row + 1), false);
                    break;
                case 7:
                    bytes += "\x1b[" + std::to_string(n) + "S";
                    up(top, n, top == 0);
                    break;
                case 8:
                    bytes += "\x1b[" + std::to_string(n) + "T";
                    down(top, n);
                    break;
                case 9: {
                    // Whole-screen scrolls between the partial ones.
                    bytes += "\x1b[r";
                    top = 0;
                    // Must be set before the cup() and up() below, which use the new bottom.
                    bottom = kRows - 1;
                    cup(bottom);
                    const int times = 1 + static_cast<int>(rng() % 3);
                    for (int t = 0; t < times; ++t) bytes += "\n";
                    up(0, times, true);
                    break;
                }
            }
        }
        // Fed in pieces of random size, so some sequences are cut.
        for (std::size_t pos = 0; pos < bytes.size();) {
            const std::size_t len = 1 + rng() % 64;
            // substr() cuts the last piece short at the end of the stream, so pos may pass the
            // size and end the loop.
            feed_bytes(s, std::string_view(bytes).substr(pos, len));
            pos += len;
        }
        const Grid& g = active_grid(s);
        // Stops the test if the sizes differ, so the loop below reads only lines that both sides
        // hold.
        ASSERT_EQ(g.scrollback.size(), history.size()) << "seed " << seed;
        for (std::size_t i = 0; i < history.size(); ++i)
            ASSERT_EQ(row_text(g.scrollback.row(i)), history[i]) << "seed " << seed << " history line " << i;
        for (int r = 0; r < kRows; ++r) EXPECT_EQ(test::line(s, static_cast<std::size_t>(r)), screen[static_cast<std::size_t>(r)]) << "seed " << seed << " row " << r;
    }
}

}  // namespace
}  // namespace kv
