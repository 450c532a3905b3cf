/*
 * Rasterises a frame's draw lists into an array of 32-bit pixels. draw_frame_on_cpu takes the
 * commands in list order, so later shapes blend over earlier ones, and cuts each command's clip
 * rectangle to the framebuffer before anything is written. A terminal's picture is copied row by
 * row; other commands become triples of vertices in framebuffer pixels for draw_triangle. That
 * finds the covered span of each row, works out a colour per pixel, or once for the whole triangle
 * when it cannot vary, and blends it through Paint.
 */
#include "gui/cpu_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/cell_image.hpp"

namespace kv {

namespace {

struct Colour {
    float r = 0, g = 0, b = 0, a = 0;  // 0..255
};

// Red is the lowest byte: 0x80FF0000 gives r 0, g 0, b 255, a 128, a half-transparent blue.
Colour unpack(ImU32 c) {
    return {static_cast<float>(c & 0xFF), static_cast<float>((c >> 8) & 0xFF), static_cast<float>((c >> 16) & 0xFF),
            static_cast<float>(c >> 24)};
}

// One texel as RGBA, 0..255.
Colour texel(const CpuTextureView& t, int x, int y) {
    // Clamping here is what repeats the edge texels, since sample may ask for -1 or for the width
    // itself. It needs a width and height of at least 1, which draw_frame_on_cpu checks.
    x = std::clamp(x, 0, t.width - 1);
    y = std::clamp(y, 0, t.height - 1);
    const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(t.width) + static_cast<std::size_t>(x);
    if (t.layout == CpuTextureView::Layout::Alpha) return {255, 255, 255, static_cast<float>(t.pixels[at])};
    const std::uint8_t* p = t.pixels + at * 4;
    if (t.layout == CpuTextureView::Layout::BlueFirst) return {float(p[2]), float(p[1]), float(p[0]), float(p[3])};
    return {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
}

// The texture at (u, v), as the GL samples it with clamping to the edge.
Colour sample(const CpuTextureView& t, float u, float v) {
    // Texel centres lie at half coordinates. With a width of 4, u = 0.5 gives x = 1.5, halfway
    // between the centres of texels 1 and 2. The nearest lookup adds the half back and takes the
    // texel that holds the point, here 2.
    const float x = u * static_cast<float>(t.width) - 0.5F, y = v * static_cast<float>(t.height) - 0.5F;
    if (!t.smooth) return texel(t, static_cast<int>(std::floor(x + 0.5F)), static_cast<int>(std::floor(y + 0.5F)));
    // Floor, not a cast, because x can be negative: u = 0 gives -0.5, which must split into texel
    // -1 and weight 0.5. A cast would round towards zero and leave a negative weight.
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    const Colour c00 = texel(t, x0, y0), c10 = texel(t, x0 + 1, y0), c01 = texel(t, x0, y0 + 1),
                 c11 = texel(t, x0 + 1, y0 + 1);
    auto mix = [&](float Colour::*channel) {
        const float top = c00.*channel + (c10.*channel - c00.*channel) * ax;
        const float bottom = c01.*channel + (c11.*channel - c01.*channel) * ax;
        return top + (bottom - top) * ay;
    };
    return {mix(&Colour::r), mix(&Colour::g), mix(&Colour::b), mix(&Colour::a)};
}

// Makes 0xFFRRGGBB, whose bytes in little-endian memory run blue, green, red, 255. The colour's
// own alpha is left out, as the window's pixels stay opaque; Paint applies it.
std::uint32_t pack(const Colour& c) {
    auto channel = [](float v, int shift) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0F, 255.0F) + 0.5F) << shift;
    };
    return 0xFF000000U | channel(c.r, 16) | channel(c.g, 8) | channel(c.b, 0);
}

// x / 255, rounded, for x up to 255 * 255.
std::uint32_t div255(std::uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// One colour, with its alpha, over blue-first pixels.
struct Paint {
    std::uint32_t opaque = 0;           // the pixel, when alpha is whole
    std::uint32_t r = 0, g = 0, b = 0;  // each channel times alpha
    std::uint32_t alpha = 0;
    explicit Paint(const Colour& c) {
        // Alpha is rounded to a whole number before the products are formed, so each stays within
        // 255 * 255, the range div255 is exact for.
        alpha = static_cast<std::uint32_t>(std::clamp(c.a, 0.0F, 255.0F) + 0.5F);
        opaque = pack(c);
        r = ((opaque >> 16) & 0xFF) * alpha;
        g = ((opaque >> 8) & 0xFF) * alpha;
        b = (opaque & 0xFF) * alpha;
    }
    void over(std::uint32_t& dst) const {
        if (alpha == 255) {
            dst = opaque;
        } else if (alpha != 0) {
            // The two weights add up to 255, so no sum passes 65025 and no channel spills into its
            // neighbour. White at alpha 128 over black: 255 * 128 = 32640, and div255 gives 128.
            const std::uint32_t keep = 255 - alpha;
            dst = 0xFF000000U | div255(r + ((dst >> 16) & 0xFF) * keep) << 16 |
                  div255(g + ((dst >> 8) & 0xFF) * keep) << 8 | div255(b + (dst & 0xFF) * keep);
        }
    }
};

struct Point {
    float x, y;
};

// Twice the signed area of the triangle (a, b, p).
float edge(const Point& a, const Point& b, const Point& p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Whether a pixel centre exactly on the edge a -> b of a triangle of
// positive area is covered: on its top and left edges only, so that two
// triangles sharing an edge cover each pixel once.
bool top_left(const Point& a, const Point& b) { return (a.y == b.y && b.x < a.x) || b.y < a.y; }

// A corner in framebuffer pixels, y downwards, with texture coordinates as fractions of the
// texture and the colour in 0..255.
struct Vertex {
    Point p;
    float u, v;
    Colour c;
};

// Draws into the part of the triangle inside [x0, x1) by [y0, y1). That rectangle must lie within
// the pixels, as nothing below checks the array's bounds.
void draw_triangle(const Vertex& v0, const Vertex& v1_in, const Vertex& v2_in, int x0, int y0, int x1, int y1,
                   const CpuTextureView* texture, std::uint32_t* pixels, int stride) {
    Vertex v1 = v1_in, v2 = v2_in;
    float area = edge(v0.p, v1.p, v2.p);
    // A triangle without area covers no pixel, and the weights further down divide by the area.
    if (area == 0) return;
    // Exchanging two corners turns the winding round, so triangles of either winding are drawn and
    // the tests below can rely on a positive area.
    if (area < 0) {
        std::swap(v1, v2);
        area = -area;
    }
    const float min_x = std::min({v0.p.x, v1.p.x, v2.p.x}), max_x = std::max({v0.p.x, v1.p.x, v2.p.x});
    const float min_y = std::min({v0.p.y, v1.p.y, v2.p.y}), max_y = std::max({v0.p.y, v1.p.y, v2.p.y});
    // From here the bounds are the triangle's own, cut to the clip: corners from 2.3 to 5.1 give
    // the columns 2 up to, not including, 6.
    x0 = std::max(x0, static_cast<int>(std::floor(min_x)));
    x1 = std::min(x1, static_cast<int>(std::ceil(max_x)));
    y0 = std::max(y0, static_cast<int>(std::floor(min_y)));
    y1 = std::min(y1, static_cast<int>(std::ceil(max_y)));
    if (x0 >= x1 || y0 >= y1) return;
    const bool in12 = top_left(v1.p, v2.p), in20 = top_left(v2.p, v0.p), in01 = top_left(v0.p, v1.p);
    auto inside = [&](float px, float py) {
        const Point p{px, py};
        // Each value belongs to the corner opposite its edge: w0 is zero along v1-v2 and equals
        // the area at v0. Divided by the area, these are the weights used for interpolation.
        const float w0 = edge(v1.p, v2.p, p), w1 = edge(v2.p, v0.p, p), w2 = edge(v0.p, v1.p, p);
        if (w0 < 0 || w1 < 0 || w2 < 0) return false;
        return !((w0 == 0 && !in12) || (w1 == 0 && !in20) || (w2 == 0 && !in01));
    };
    // Most shapes are of one colour and one texel (the atlas's white pixel).
    const bool flat_colour = std::memcmp(&v0.c, &v1.c, sizeof(Colour)) == 0 && std::memcmp(&v0.c, &v2.c, sizeof(Colour)) == 0;
    const bool flat_texel = v0.u == v1.u && v0.u == v2.u && v0.v == v1.v && v0.v == v2.v;
    // Every pixel then gets the same colour, so it is sampled and multiplied once instead of per
    // pixel.
    const bool constant = flat_colour && (flat_texel || !texture);
    Colour flat = v0.c;
    if (constant && texture) {
        const Colour t = sample(*texture, v0.u, v0.v);
        flat = {flat.r * t.r / 255, flat.g * t.g / 255, flat.b * t.b / 255, flat.a * t.a / 255};
    }
    const Paint paint(flat);
    // Checked on the rounded alpha, so a triangle too faint to change a pixel costs no rows.
    if (constant && paint.alpha == 0) return;
    // The edges keep the triangle's winding. With y downwards and a positive area, an edge going
    // down the screen bounds the span on the right and one going up bounds it on the left.
    const Point* corners[3][2] = {{&v1.p, &v2.p}, {&v2.p, &v0.p}, {&v0.p, &v1.p}};
    for (int y = y0; y < y1; ++y) {
        std::uint32_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        const float py = static_cast<float>(y) + 0.5F;
        // Where each edge crosses the row bounds the span (a pixel more on
        // each side, for rounding); the pixels at its ends are then tested
        // exactly, and all between them are inside, the triangle being convex.
        float lo = static_cast<float>(x0), hi = static_cast<float>(x1);
        // A horizontal edge has no crossing to compute; it can only tell that the whole row lies
        // on its outer side.
        bool empty = false;
        for (const auto& [a, b] : corners) {
            const float dy = b->y - a->y, k = (b->x - a->x) * (py - a->y);
            if (dy > 0)
                hi = std::min(hi, a->x + k / dy + 1.0F);
            else if (dy < 0)
                lo = std::max(lo, a->x + k / dy - 1.0F);
            else if (k < 0)
                empty = true;
        }
        if (empty || lo >= hi) continue;
        // For corners (0,0), (4,0), (0,4) and row 1, the slanted edge crosses at 2.5, so hi is 3.5
        // and the span starts as 0 to 4. Pixel 3 lies outside and the centre of pixel 2 falls
        // exactly on that edge, which is neither top nor left, so pixels 0 and 1 remain.
        int from = std::max(x0, static_cast<int>(std::floor(lo))), to = std::min(x1, static_cast<int>(std::ceil(hi)));
        while (from < to && !inside(static_cast<float>(from) + 0.5F, py)) ++from;
        while (to > from && !inside(static_cast<float>(to - 1) + 0.5F, py)) --to;
        if (constant) {
            if (paint.alpha == 255)
                std::fill(row + from, row + to, paint.opaque);
            else
                for (int x = from; x < to; ++x) paint.over(row[x]);
            continue;
        }
        for (int x = from; x < to; ++x) {
            const Point p{static_cast<float>(x) + 0.5F, py};
            // The third weight is the remainder, so the three add up to one. In the triangle
            // (0,0), (4,0), (0,4) of doubled area 16, the point (0.5, 0.5) gives 12 / 16 = 0.75,
            // 0.125 and 0.125.
            const float l0 = edge(v1.p, v2.p, p) / area, l1 = edge(v2.p, v0.p, p) / area, l2 = 1.0F - l0 - l1;
            Colour c{v0.c.r * l0 + v1.c.r * l1 + v2.c.r * l2, v0.c.g * l0 + v1.c.g * l1 + v2.c.g * l2,
                     v0.c.b * l0 + v1.c.b * l1 + v2.c.b * l2, v0.c.a * l0 + v1.c.a * l1 + v2.c.a * l2};
            if (texture) {
                const Colour t = sample(*texture, v0.u * l0 + v1.u * l1 + v2.u * l2, v0.v * l0 + v1.v * l1 + v2.v * l2);
                c = {c.r * t.r / 255, c.g * t.g / 255, c.b * t.b / 255, c.a * t.a / 255};
            }
            Paint(c).over(row[x]);
        }
    }
}

}  // namespace

void draw_frame_on_cpu(const ImDrawData* data, int fb_width, int fb_height, std::uint32_t clear,
                       const CpuTextureLookup& textures, std::vector<std::uint32_t>& pixels) {
    // Filled before the checks below, so a frame without draw data still comes out as the clear
    // colour, and a size of zero or less as an empty array.
    pixels.assign(static_cast<std::size_t>(std::max(fb_width, 0)) * static_cast<std::size_t>(std::max(fb_height, 0)),
                  blue_first(clear) | 0xFF000000U);
    if (!data || fb_width <= 0 || fb_height <= 0) return;
    // List coordinates become framebuffer pixels by taking off the display's origin and then
    // scaling: x = 110 with origin 100 and scale 2 gives 20.
    const ImVec2 off = data->DisplayPos;
    const ImVec2 scale = data->FramebufferScale;
    std::vector<std::uint32_t> picture;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // The clip rectangle in whole framebuffer pixels, as the GL's scissor takes it.
            const float cx0 = (cmd.ClipRect.x - off.x) * scale.x, cy0 = (cmd.ClipRect.y - off.y) * scale.y;
            const float cx1 = (cmd.ClipRect.z - off.x) * scale.x, cy1 = (cmd.ClipRect.w - off.y) * scale.y;
            if (cx1 <= cx0 || cy1 <= cy0) continue;
            const int sx = static_cast<int>(cx0), sy = static_cast<int>(cy0);
            // Origin and size are truncated separately: from 10.6 to 20.4 gives a start of 10 and
            // a width of 9, so the clip ends at 19. The intersection keeps all later writes inside
            // the framebuffer.
            const DamageRect clip = intersection({sx, sy, sx + static_cast<int>(cx1 - cx0), sy + static_cast<int>(cy1 - cy0)},
                                                 {0, 0, fb_width, fb_height});
            if (clip.empty()) continue;
            if (cmd.UserCallback) {
                // A terminal's picture: its pixels as they are.
                const CellImage* image = cell_image_of(cmd);
                // Callbacks that carry no cell image are passed over without being called.
                if (!image) continue;
                const DamageRect r = intersection(clip, image->area());
                if (r.empty()) continue;
                const int w = r.x1 - r.x0;
                // Holds just the visible part, in rows of w pixels without gaps. The vector is
                // declared outside the loops so that its memory can serve the next picture.
                picture.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(r.y1 - r.y0), 0);
                image->copy_pixels(r, picture.data());
                for (int y = r.y0; y < r.y1; ++y)
                    std::copy_n(picture.data() + static_cast<std::size_t>(y - r.y0) * static_cast<std::size_t>(w), w,
                                pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(fb_width) +
                                    static_cast<std::size_t>(r.x0));
                continue;
            }
            std::optional<CpuTextureView> texture = textures ? textures(cmd.TextureId) : std::nullopt;
            if (!texture || !texture->pixels || texture->width <= 0 || texture->height <= 0) continue;
            // Indices count from the command's own vertex offset, not from the start of the list's
            // vertices.
            const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
            const ImDrawIdx* index = list->IdxBuffer.Data + cmd.IdxOffset;
            auto vertex = [&](ImDrawIdx i) {
                const ImDrawVert& v = base[i];
                return Vertex{{(v.pos.x - off.x) * scale.x, (v.pos.y - off.y) * scale.y}, v.uv.x, v.uv.y, unpack(v.col)};
            };
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3)
                draw_triangle(vertex(index[i]), vertex(index[i + 1]), vertex(index[i + 2]), clip.x0, clip.y0, clip.x1,
                              clip.y1, &*texture, pixels.data(), fb_width);
        }
    }
}

}  // namespace kv
