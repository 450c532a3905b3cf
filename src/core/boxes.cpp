#include "core/boxes.hpp"

#include <algorithm>

namespace kv {

Box bounding_box(const Box& a, const Box& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

// The area a merge of the two adds to what they cover on their own (less
// than zero where they overlap).
std::int64_t waste(const Box& a, const Box& b) { return bounding_box(a, b).area() - a.area() - b.area(); }

bool overlap(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

}  // namespace

void add_box(std::vector<Box>& boxes, const Box& box, std::size_t most) {
    if (box.empty()) return;
    Box merged = box;
    for (;;) {
        std::size_t best = boxes.size();
        std::int64_t least = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const std::int64_t w = waste(boxes[i], merged);
            if (best == boxes.size() || w < least) {
                best = i;
                least = w;
            }
        }
        const bool full = boxes.size() + 1 > std::max<std::size_t>(most, 1);
        if (best == boxes.size() || (least > 0 && !full && !overlap(boxes[best], merged))) break;
        merged = bounding_box(boxes[best], merged);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(best));
    }
    boxes.push_back(merged);
}

}  // namespace kv
