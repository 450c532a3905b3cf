// A few rectangles that cover everything added to them: where many small
// changes are to be handled (copied, drawn) one at a time, each one costs a
// little, and a box around all of them may cost much more than they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// [x0, x1) x [y0, y1).
struct Box {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    std::int64_t area() const { return empty() ? 0 : std::int64_t{x1 - x0} * (y1 - y0); }
    friend bool operator==(const Box&, const Box&) = default;
};

// The smallest box that holds both.
Box bounding_box(const Box& a, const Box& b);

// Adds `box` to `boxes`, keeping at most `most` of them: it is merged with
// the box that grows least by taking it in when that adds no area (they
// overlap or lie side by side) or when there is no room for one more; a
// merged box takes in those it then overlaps.
void add_box(std::vector<Box>& boxes, const Box& box, std::size_t most);

}  // namespace kv
