#include "ui/terminal_view/box_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv {

namespace {

enum Weight : std::uint8_t { kNone = 0, kLight = 1, kHeavy = 2, kDouble = 3 };

// The arms of U+2500–U+257F, each as four weights: up, right, down, left
// (0 none, 1 light, 2 heavy, 3 double). Empty for the dashes, the rounded
// corners and the diagonals, which have rules of their own.
constexpr const char* kArms[128] = {
    "0101", "0202", "1010", "2020", "",     "",     "",     "",     "",     "",     "",     "",      // 2500
    "0110", "0210", "0120", "0220", "0011", "0012", "0021", "0022",                                  // 250C
    "1100", "1200", "2100", "2200", "1001", "1002", "2001", "2002",                                  // 2514
    "1110", "1210", "2110", "1120", "2120", "2210", "1220", "2220",                                  // 251C
    "1011", "1012", "2011", "1021", "2021", "2012", "1022", "2022",                                  // 2524
    "0111", "0112", "0211", "0212", "0121", "0122", "0221", "0222",                                  // 252C
    "1101", "1102", "1201", "1202", "2101", "2102", "2201", "2202",                                  // 2534
    "1111", "1112", "1211", "1212", "2111", "1121", "2121", "2112",                                  // 253C
    "2211", "1122", "1221", "2212", "1222", "2122", "2221", "2222",                                  // 2544
    "",     "",     "",     "",                                                                      // 254C
    "0303", "3030", "0310", "0130", "0330", "0013", "0031", "0033",                                  // 2550
    "1300", "3100", "3300", "1003", "3001", "3003", "1310", "3130",                                  // 2558
    "3330", "1013", "3031", "3033", "0313", "0131", "0333", "1303",                                  // 2560
    "3101", "3303", "1313", "3131", "3333",                                                          // 2568
    "",     "",     "",     "",     "",     "",     "",                                              // 256D
    "0001", "1000", "0100", "0010", "0002", "2000", "0200", "0020",                                  // 2574
    "0201", "1020", "0102", "2010",                                                                  // 257C
};
static_assert(kArms[0x7F] != nullptr && kArms[0x7F][0] == '2' && kArms[0x6C][0] == '3' && kArms[0x74][3] == '1');

struct Band {
    int start = 0;
    int end = 0;
};

// A band of t pixels centred in an extent (left of centre when it cannot be exact).
Band centred(int extent, int t) {
    const int start = (extent - t) / 2;
    return {start, start + t};
}

struct Arms {
    Weight up, right, down, left;
};

class ArmPainter {
public:
    ArmPainter(BoxShape& shape, Arms arms, int width, int height, int light)
        : s_(shape), a_(arms), w_(width), h_(height), light_(light) {
        const Band dx = centred(w_, 3 * light_);
        const Band dy = centred(h_, 3 * light_);
        vx1_ = {dx.start, dx.start + light_};
        vx2_ = {dx.end - light_, dx.end};
        hy1_ = {dy.start, dy.start + light_};
        hy2_ = {dy.end - light_, dy.end};
    }

    void paint() {
        horizontal();
        vertical();
    }

private:
    BoxShape& s_;
    Arms a_;
    int w_, h_, light_;
    Band vx1_, vx2_;  // the left and right lines of a double vertical
    Band hy1_, hy2_;  // the top and bottom lines of a double horizontal

    int thickness(Weight weight) const {
        switch (weight) {
            case kNone: return 0;
            case kHeavy: return 2 * light_ + 1;
            default: return light_;
        }
    }
    static bool single(Weight weight) { return weight == kLight || weight == kHeavy; }

    // Where the two arms of one line of a double pair stop at the centre,
    // given the arm that crosses the line's own side (`cut`) and the arm
    // opposite it. first and second are the lines of a crossing double pair
    // (left and right, or top and bottom). Returns the start of an arm going
    // to the far edge and the end of an arm coming from the near edge.
    std::pair<int, int> double_line_ends(Weight cut, Weight other, Band first, Band second, int extent) const {
        if (cut == kDouble) return {second.start, first.end};  // an inner corner or a T
        if (single(cut)) {
            const Band b = centred(extent, thickness(cut));
            return {b.start, b.end};
        }
        if (other == kDouble) return {first.start, second.end};  // an outer corner
        if (single(other)) {
            const Band b = centred(extent, thickness(other));
            return {b.start, b.end};
        }
        return {extent / 2, extent / 2};
    }

    void horizontal() {
        if (a_.left == kNone && a_.right == kNone) return;
        // Double arms: each of the two lines stops at what crosses its side.
        for (int k = 0; k < 2; ++k) {
            if (a_.left != kDouble && a_.right != kDouble) break;
            const Band y = k == 0 ? hy1_ : hy2_;
            const Weight cut = k == 0 ? a_.up : a_.down;
            const Weight other = k == 0 ? a_.down : a_.up;
            const auto [right_start, left_end] = double_line_ends(cut, other, vx1_, vx2_, w_);
            if (a_.right == kDouble) s_.add(BoxRect{right_start, y.start, w_, y.end});
            if (a_.left == kDouble) s_.add(BoxRect{0, y.start, left_end, y.end});
        }
        // Single arms run to the far side of what they meet at the centre.
        int right_start = 0;
        int left_end = w_;
        const bool cross = single(a_.left) && single(a_.right);
        if (a_.up == kDouble || a_.down == kDouble) {
            if (cross) {
                // A single line goes straight through a double one.
            } else if (a_.up == kDouble && a_.down == kDouble) {
                right_start = vx2_.start;
                left_end = vx1_.end;
            } else {
                right_start = vx1_.start;
                left_end = vx2_.end;
            }
        } else {
            int across = std::max(thickness(a_.up), thickness(a_.down));
            if (across == 0) across = std::max(thickness(a_.left), thickness(a_.right));
            const Band b = centred(w_, across);
            right_start = b.start;
            left_end = b.end;
        }
        if (single(a_.right)) {
            const Band y = centred(h_, thickness(a_.right));
            s_.add(BoxRect{right_start, y.start, w_, y.end});
        }
        if (single(a_.left)) {
            const Band y = centred(h_, thickness(a_.left));
            s_.add(BoxRect{0, y.start, left_end, y.end});
        }
    }

    void vertical() {
        if (a_.up == kNone && a_.down == kNone) return;
        for (int k = 0; k < 2; ++k) {
            if (a_.up != kDouble && a_.down != kDouble) break;
            const Band x = k == 0 ? vx1_ : vx2_;
            const Weight cut = k == 0 ? a_.left : a_.right;
            const Weight other = k == 0 ? a_.right : a_.left;
            const auto [down_start, up_end] = double_line_ends(cut, other, hy1_, hy2_, h_);
            if (a_.down == kDouble) s_.add(BoxRect{x.start, down_start, x.end, h_});
            if (a_.up == kDouble) s_.add(BoxRect{x.start, 0, x.end, up_end});
        }
        int down_start = 0;
        int up_end = h_;
        const bool cross = single(a_.up) && single(a_.down);
        if (a_.left == kDouble || a_.right == kDouble) {
            if (cross) {
            } else if (a_.left == kDouble && a_.right == kDouble) {
                down_start = hy2_.start;
                up_end = hy1_.end;
            } else {
                down_start = hy1_.start;
                up_end = hy2_.end;
            }
        } else {
            int across = std::max(thickness(a_.left), thickness(a_.right));
            if (across == 0) across = std::max(thickness(a_.up), thickness(a_.down));
            const Band b = centred(h_, across);
            down_start = b.start;
            up_end = b.end;
        }
        if (single(a_.down)) {
            const Band x = centred(w_, thickness(a_.down));
            s_.add(BoxRect{x.start, down_start, x.end, h_});
        }
        if (single(a_.up)) {
            const Band x = centred(w_, thickness(a_.up));
            s_.add(BoxRect{x.start, 0, x.end, up_end});
        }
    }
};

// n dashes along the cell, each with half a gap at either end, so that the
// dashes of neighbouring cells are spaced evenly.
void dashes(BoxShape& s, int n, bool vertical, bool heavy, int w, int h, int light) {
    const int t = heavy ? 2 * light + 1 : light;
    const int extent = vertical ? h : w;
    const Band across = centred(vertical ? w : h, t);
    for (int i = 0; i < n; ++i) {
        const int a = i * extent / n;
        const int b = (i + 1) * extent / n;
        const int gap = std::max(1, (b - a) / 3);
        const int from = a + gap / 2;
        const int to = std::max(from + 1, b - (gap - gap / 2));
        if (vertical) s.add(BoxRect{across.start, from, across.end, to});
        else s.add(BoxRect{from, across.start, to, across.end});
    }
}

// A rounded corner: a quarter circle between two straight stubs that reach
// the cell's edges where the light lines do.
void rounded_corner(BoxShape& s, char32_t c, int w, int h, int light) {
    const Band bx = centred(w, light);
    const Band by = centred(h, light);
    const float cx = static_cast<float>(bx.start + bx.end) / 2;
    const float cy = static_cast<float>(by.start + by.end) / 2;
    // One radius for the four corners, leaving each stub at least a pixel.
    const float r = std::max(1.0F, std::min({cx, static_cast<float>(w) - cx, cy, static_cast<float>(h) - cy}) - 1.0F);
    const bool right = c == 0x256D || c == 0x2570;
    const bool down = c == 0x256D || c == 0x256E;
    const float ox = right ? cx + r : cx - r;
    const float oy = down ? cy + r : cy - r;
    constexpr float pi = std::numbers::pi_v<float>;
    BoxStroke arc;
    arc.arc = true;
    arc.cx = ox;
    arc.cy = oy;
    arc.radius = r;
    if (right && down) arc.from = pi, arc.to = 1.5F * pi;
    else if (!right && down) arc.from = 1.5F * pi, arc.to = 2 * pi;
    else if (!right && !down) arc.from = 0, arc.to = 0.5F * pi;
    else arc.from = 0.5F * pi, arc.to = pi;
    s.add(arc);
    const int stub_x = static_cast<int>(std::lround(ox));
    const int stub_y = static_cast<int>(std::lround(oy));
    if (right) s.add(BoxRect{stub_x, by.start, w, by.end});
    else s.add(BoxRect{0, by.start, stub_x, by.end});
    if (down) s.add(BoxRect{bx.start, stub_y, bx.end, h});
    else s.add(BoxRect{bx.start, 0, bx.end, stub_y});
}

// k eighths of n pixels, rounded; the same boundary for the blocks that
// meet there (an upper and a lower part, a left and a right one).
int eighths(int n, int k) { return (n * k + 4) / 8; }

void block(BoxShape& s, char32_t c, int w, int h) {
    if (c == 0x2580) return s.add(BoxRect{0, 0, w, eighths(h, 4)});
    if (c >= 0x2581 && c <= 0x2588) return s.add(BoxRect{0, eighths(h, static_cast<int>(0x2588 - c)), w, h});
    if (c >= 0x2589 && c <= 0x258F) return s.add(BoxRect{0, 0, eighths(w, static_cast<int>(0x2590 - c)), h});
    if (c == 0x2590) return s.add(BoxRect{eighths(w, 4), 0, w, h});
    if (c >= 0x2591 && c <= 0x2593) {
        // The shades: the text colour at a quarter, half and three quarters.
        return s.add(BoxRect{0, 0, w, h, static_cast<std::uint8_t>(64 * (c - 0x2590))});
    }
    if (c == 0x2594) return s.add(BoxRect{0, 0, w, eighths(h, 1)});
    if (c == 0x2595) return s.add(BoxRect{eighths(w, 7), 0, w, h});
    // Quadrants: upper left 1, upper right 2, lower left 4, lower right 8.
    static constexpr std::uint8_t kQuadrants[10] = {4, 8, 1, 1 | 4 | 8, 1 | 8, 1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4, 2 | 4 | 8};
    const std::uint8_t q = kQuadrants[c - 0x2596];
    const int mx = eighths(w, 4);
    const int my = eighths(h, 4);
    if (q & 1) s.add(BoxRect{0, 0, mx, my});
    if (q & 2) s.add(BoxRect{mx, 0, w, my});
    if (q & 4) s.add(BoxRect{0, my, mx, h});
    if (q & 8) s.add(BoxRect{mx, my, w, h});
}

}  // namespace

int box_light_thickness(float text_pixels) {
    return std::max(1, static_cast<int>(std::lround(text_pixels * 0.08F)));
}

BoxShape box_shape(char32_t c, int width, int height, int light) {
    BoxShape s;
    if (!is_box_drawing(c) || width <= 0 || height <= 0) return s;
    light = std::max(1, light);
    if (c >= 0x2580) {
        block(s, c, width, height);
        return s;
    }
    const char* arms = kArms[c - 0x2500];
    if (arms[0] != '\0') {
        auto weight = [&](int i) { return static_cast<Weight>(arms[i] - '0'); };
        ArmPainter(s, Arms{weight(0), weight(1), weight(2), weight(3)}, width, height, light).paint();
        return s;
    }
    switch (c) {
        case 0x2504: case 0x2505: dashes(s, 3, false, c == 0x2505, width, height, light); break;
        case 0x2506: case 0x2507: dashes(s, 3, true, c == 0x2507, width, height, light); break;
        case 0x2508: case 0x2509: dashes(s, 4, false, c == 0x2509, width, height, light); break;
        case 0x250A: case 0x250B: dashes(s, 4, true, c == 0x250B, width, height, light); break;
        case 0x254C: case 0x254D: dashes(s, 2, false, c == 0x254D, width, height, light); break;
        case 0x254E: case 0x254F: dashes(s, 2, true, c == 0x254F, width, height, light); break;
        case 0x256D: case 0x256E: case 0x256F: case 0x2570: rounded_corner(s, c, width, height, light); break;
        default: {
            const auto w = static_cast<float>(width);
            const auto h = static_cast<float>(height);
            if (c == 0x2571 || c == 0x2573) s.add(BoxStroke{false, w, 0, 0, h});
            if (c == 0x2572 || c == 0x2573) s.add(BoxStroke{false, 0, 0, w, h});
            break;
        }
    }
    return s;
}

}  // namespace kv
