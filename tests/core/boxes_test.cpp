#include <gtest/gtest.h>

#include <vector>

#include "core/boxes.hpp"

namespace kv {
namespace {

std::vector<Box> added(const std::vector<Box>& boxes, std::size_t most) {
    std::vector<Box> out;
    for (const Box& b : boxes) add_box(out, b, most);
    return out;
}

std::int64_t covered(const std::vector<Box>& boxes) {
    std::int64_t area = 0;
    for (const Box& b : boxes) area += b.area();
    return area;
}

TEST(Boxes, AFewBoxesCoverWhatWasAddedWithoutTheBoxAroundAll) {
    struct Case {
        const char* what;
        std::vector<Box> in;
        std::size_t most;
        std::vector<Box> out;
    };
    const Case cases[] = {
        {"apart, with room: each its own", {{0, 0, 2, 2}, {10, 10, 12, 12}}, 4, {{0, 0, 2, 2}, {10, 10, 12, 12}}},
        {"side by side: one", {{0, 0, 2, 2}, {2, 0, 4, 2}}, 4, {{0, 0, 4, 2}}},
        {"overlapping: one", {{0, 0, 4, 4}, {2, 2, 6, 6}}, 4, {{0, 0, 6, 6}}},
        {"inside another: taken in", {{0, 0, 8, 8}, {2, 2, 3, 3}}, 4, {{0, 0, 8, 8}}},
        {"no room: the nearest pair merges",
         {{0, 0, 2, 2}, {100, 0, 102, 2}, {4, 0, 6, 2}},
         2,
         {{100, 0, 102, 2}, {0, 0, 6, 2}}},
        {"a merge that then overlaps a third takes it in",
         {{0, 0, 4, 2}, {6, 0, 10, 2}, {3, 3, 7, 5}},
         2,
         {{0, 0, 10, 5}}},
        {"empty boxes are left out", {{0, 0, 0, 5}, {3, 3, 3, 3}}, 4, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(added(c.in, c.most), c.out) << c.what;

    // A picture's update of many small tiles in rows: a few boxes, none
    // much larger than the tiles they hold.
    std::vector<Box> tiles;
    for (int row = 0; row < 12; ++row)
        for (int col = 0; col < 10; ++col)
            if ((row * 7 + col) % 3 == 0) tiles.push_back({col * 64, row * 16, col * 64 + 48, row * 16 + 16});
    const std::vector<Box> boxes = added(tiles, 16);
    EXPECT_LE(boxes.size(), 16U);
    EXPECT_LT(covered(boxes), 640 * 192);
    for (const Box& t : tiles) {
        bool inside = false;
        for (const Box& b : boxes) inside = inside || (t.x0 >= b.x0 && t.y0 >= b.y0 && t.x1 <= b.x1 && t.y1 <= b.y1);
        EXPECT_TRUE(inside);
    }
}

}  // namespace
}  // namespace kv
