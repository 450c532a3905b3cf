// Box-drawing and block characters as pixel shapes: lines meet the cell's
// edges where their neighbours' lines do, corners and crossings take the
// classic forms, and blocks split the cell without gaps or overlaps.
#include "ui/terminal_view/box_drawing.hpp"

#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// The shape's rectangles as rows of '#' (opaque) and '+' (a shade), '.' empty.
std::vector<std::string> raster(const BoxShape& shape, int w, int h) {
    std::vector<std::string> rows(static_cast<std::size_t>(h), std::string(static_cast<std::size_t>(w), '.'));
    for (int i = 0; i < shape.rect_count; ++i) {
        const BoxRect& r = shape.rects[i];
        EXPECT_TRUE(r.x0 >= 0 && r.y0 >= 0 && r.x1 <= w && r.y1 <= h) << "outside the cell";
        for (int y = std::max(r.y0, 0); y < std::min(r.y1, h); ++y)
            for (int x = std::max(r.x0, 0); x < std::min(r.x1, w); ++x) {
                rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = r.alpha == 255 ? '#' : '+';
            }
    }
    return rows;
}

std::vector<std::string> raster(char32_t c, int w, int h, int light = 1) {
    return raster(box_shape(c, w, h, light), w, h);
}

std::string column(const std::vector<std::string>& rows, std::size_t x) {
    std::string out;
    for (const std::string& row : rows) out += row[x];
    return out;
}

struct Edges {
    std::string top, right, bottom, left;
};

Edges edges(char32_t c, int w, int h, int light) {
    const auto rows = raster(c, w, h, light);
    return {rows.front(), column(rows, static_cast<std::size_t>(w - 1)), rows.back(), column(rows, 0)};
}

TEST(BoxDrawing, EveryLineMeetsTheCellEdgeWhereItsNeighbourDoes) {
    struct Size {
        int w, h, light;
    };
    for (const Size size : {Size{7, 15, 1}, Size{8, 17, 1}, Size{9, 20, 1}, Size{12, 26, 2}, Size{17, 37, 3}}) {
        // What a light, heavy and double line leaves on the edges it crosses.
        const std::string none_v(static_cast<std::size_t>(size.h), '.');
        const std::string none_h(static_cast<std::size_t>(size.w), '.');
        const std::vector<std::string> across_v = {none_v, edges(U'─', size.w, size.h, size.light).right,
                                                   edges(U'━', size.w, size.h, size.light).right,
                                                   edges(U'═', size.w, size.h, size.light).right};
        const std::vector<std::string> across_h = {none_h, edges(U'│', size.w, size.h, size.light).bottom,
                                                   edges(U'┃', size.w, size.h, size.light).bottom,
                                                   edges(U'║', size.w, size.h, size.light).bottom};
        // The three weights are different lines.
        EXPECT_NE(across_v[1], across_v[2]);
        EXPECT_NE(across_v[1], across_v[3]);
        EXPECT_NE(across_h[2], across_h[3]);
        for (char32_t c = 0x2500; c <= 0x257F; ++c) {
            const bool dashed = (c >= 0x2504 && c <= 0x250B) || (c >= 0x254C && c <= 0x254F);
            const bool diagonal = c >= 0x2571 && c <= 0x2573;
            if (dashed || diagonal) continue;
            const Edges e = edges(c, size.w, size.h, size.light);
            auto weight = [](const std::vector<std::string>& kinds, const std::string& edge) {
                for (std::size_t i = 0; i < kinds.size(); ++i)
                    if (kinds[i] == edge) return static_cast<int>(i);
                return -1;
            };
            const std::string at = "U+" + std::to_string(c) + " at " + std::to_string(size.w) + "x" +
                                   std::to_string(size.h);
            EXPECT_GE(weight(across_v, e.left), 0) << "left edge of " << at << ": " << e.left;
            EXPECT_GE(weight(across_v, e.right), 0) << "right edge of " << at << ": " << e.right;
            EXPECT_GE(weight(across_h, e.top), 0) << "top edge of " << at << ": " << e.top;
            EXPECT_GE(weight(across_h, e.bottom), 0) << "bottom edge of " << at << ": " << e.bottom;
        }

        // The arms by the characters' names: up, right, down, left (0 none,
        // 1 light, 2 heavy, 3 double).
        struct Arms {
            char32_t c;
            int up, right, down, left;
        };
        const Arms named[] = {
            {U'┌', 0, 1, 1, 0}, {U'┍', 0, 2, 1, 0}, {U'┞', 2, 1, 1, 0}, {U'╃', 2, 1, 1, 2}, {U'╋', 2, 2, 2, 2},
            {U'╔', 0, 3, 3, 0}, {U'╗', 0, 0, 3, 3}, {U'╚', 3, 3, 0, 0}, {U'╝', 3, 0, 0, 3}, {U'╦', 0, 3, 3, 3},
            {U'╟', 3, 1, 3, 0}, {U'╤', 0, 3, 1, 3}, {U'╪', 1, 3, 1, 3}, {U'╫', 3, 1, 3, 1}, {U'╒', 0, 3, 1, 0},
            {U'╭', 0, 1, 1, 0}, {U'╯', 1, 0, 0, 1}, {U'╼', 0, 2, 0, 1}, {U'╿', 2, 0, 1, 0}, {U'╵', 1, 0, 0, 0},
        };
        for (const Arms& a : named) {
            const Edges e = edges(a.c, size.w, size.h, size.light);
            const std::string name = to_utf8(a.c);
            EXPECT_EQ(e.top, across_h[static_cast<std::size_t>(a.up)]) << "up arm of " << name;
            EXPECT_EQ(e.right, across_v[static_cast<std::size_t>(a.right)]) << "right arm of " << name;
            EXPECT_EQ(e.bottom, across_h[static_cast<std::size_t>(a.down)]) << "down arm of " << name;
            EXPECT_EQ(e.left, across_v[static_cast<std::size_t>(a.left)]) << "left arm of " << name;
        }
    }
}

TEST(BoxDrawing, DoubleCornersCrossingsAndJunctions) {
    using Art = std::vector<std::string>;
    struct Case {
        char32_t c;
        Art art;
    };
    // A 7 by 9 cell with 1-pixel lines: doubles at columns 2 and 4, rows 3 and 5.
    const Case cases[] = {
        {U'╔', {".......", ".......", ".......", "..#####", "..#....", "..#.###", "..#.#..", "..#.#..", "..#.#.."}},
        {U'╬', {"..#.#..", "..#.#..", "..#.#..", "###.###", ".......", "###.###", "..#.#..", "..#.#..", "..#.#.."}},
        {U'╤', {".......", ".......", ".......", "#######", ".......", "#######", "...#...", "...#...", "...#..."}},
        {U'╫', {"..#.#..", "..#.#..", "..#.#..", "..#.#..", "#######", "..#.#..", "..#.#..", "..#.#..", "..#.#.."}},
        {U'╞', {"...#...", "...#...", "...#...", "...####", "...#...", "...####", "...#...", "...#...", "...#..."}},
        {U'┼', {"...#...", "...#...", "...#...", "...#...", "#######", "...#...", "...#...", "...#...", "...#..."}},
        {U'┲', {".......", ".......", ".......", "..#####", "#######", "..#####", "..###..", "..###..", "..###.."}},
    };
    for (const Case& c : cases) EXPECT_EQ(raster(c.c, 7, 9), c.art) << to_utf8(c.c);
}

TEST(BoxDrawing, RoundedCornersDiagonalsAndDashes) {
    const BoxShape corner = box_shape(U'╭', 8, 17, 1);
    ASSERT_EQ(corner.stroke_count, 1);
    EXPECT_TRUE(corner.strokes[0].arc);
    // The arc runs from the down stub's top to the right stub's start.
    const BoxStroke& arc = corner.strokes[0];
    EXPECT_NEAR(arc.cx - arc.radius, 3.5F, 0.01F);  // on the vertical line's centre
    EXPECT_NEAR(arc.cy - arc.radius, 8.5F, 0.01F);  // on the horizontal line's centre
    const BoxShape cross = box_shape(U'╳', 8, 17, 1);
    EXPECT_EQ(cross.stroke_count, 2);
    EXPECT_EQ(cross.rect_count, 0);
    // Four dashes with gaps between them, spread over the cell.
    EXPECT_EQ(raster(U'┈', 12, 5)[2], "##.##.##.##.");
    EXPECT_EQ(column(raster(U'╎', 5, 12), 2), ".####..####.");
}

TEST(BoxDrawing, BlocksSplitTheCellWithoutGaps) {
    const int w = 9, h = 19;
    auto filled = [&](char32_t c) {
        int n = 0;
        for (const std::string& row : raster(c, w, h))
            for (char p : row) n += p != '.';
        return n;
    };
    // Halves and quadrants that complete each other cover the cell once.
    const std::pair<char32_t, char32_t> halves[] = {{U'▀', U'▄'}, {U'▌', U'▐'}, {U'▚', U'▞'}, {U'▘', U'▟'},
                                                    {U'▝', U'▙'}, {U'▖', U'▜'}, {U'▗', U'▛'}};
    for (const auto& [a, b] : halves) {
        const auto ra = raster(a, w, h);
        const auto rb = raster(b, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_NE(ra[y][x] == '#', rb[y][x] == '#') << to_utf8(a) << to_utf8(b) << " at "
                                                            << x << "," << y;
    }
    EXPECT_EQ(filled(U'█'), w * h);
    // Eighths grow a row or a column at a time, from the bottom and the left.
    for (char32_t c = 0x2581; c < 0x2588; ++c) EXPECT_LT(filled(c), filled(c + 1));
    for (char32_t c = 0x2589; c < 0x258F; ++c) EXPECT_GT(filled(c), filled(c + 1));
    EXPECT_EQ(raster(U'▁', w, h).back(), std::string(w, '#'));
    EXPECT_EQ(raster(U'▔', w, h).front(), std::string(w, '#'));
    EXPECT_EQ(column(raster(U'▕', w, h), w - 1), std::string(h, '#'));
    // The shades fill the cell at a quarter, a half and three quarters.
    for (const auto& [c, alpha] : {std::pair{U'░', 64}, std::pair{U'▒', 128}, std::pair{U'▓', 192}}) {
        const BoxShape shade = box_shape(c, w, h, 1);
        ASSERT_EQ(shade.rect_count, 1);
        EXPECT_EQ(shade.rects[0], (BoxRect{0, 0, w, h, static_cast<std::uint8_t>(alpha)}));
    }
    // Outside the two blocks there is nothing to draw.
    EXPECT_EQ(box_shape(U'A', w, h, 1).rect_count, 0);
    EXPECT_EQ(box_shape(0x25A0, w, h, 1).rect_count, 0);
}

}  // namespace
}  // namespace kv
