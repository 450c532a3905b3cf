#include "gui/frame_damage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/boxes.hpp"
#include "gui/cell_image.hpp"

namespace kv {

namespace {

constexpr std::uint64_t kSeed = 0x243F6A8885A308D3ULL;
// Unlike an empty tile (the seed) or any drawn one, in practice.
constexpr std::uint64_t kForgotten = ~kSeed;
// Many scattered changes: a few rectangles around them cost less than
// drawing the lists again for each.
constexpr std::size_t kMostRegions = 8;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

inline std::uint64_t pair(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }
inline std::uint64_t pair(float a, float b) { return pair(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)); }
inline std::uint64_t pair(std::int64_t a, std::int64_t b) {
    return pair(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
}

inline std::uint64_t mix_vertex(std::uint64_t h, const ImDrawVert& v) {
    h = mix(h, pair(v.pos.x, v.pos.y));
    h = mix(h, pair(v.uv.x, v.uv.y));
    return mix(h, v.col);
}

// Positions within a moving tile, in 1/256 pixel: the same shape drawn a
// whole number of pixels further along gets the same numbers.
inline std::int64_t quantised(double v) {
    const double scaled = v * 256.0;
    return static_cast<std::int64_t>(scaled >= 0 ? scaled + 0.5 : scaled - 0.5);
}

// Whole pixels below and above a coordinate, without a call into the maths
// library for each of the frame's triangles; far beyond any framebuffer (or
// not a number) counts as far.
constexpr float kFar = 1.0e9F;
inline float floor_pixel(float v) {
    if (!(v > -kFar)) return -kFar;
    if (!(v < kFar)) return kFar;
    const float t = static_cast<float>(static_cast<std::int32_t>(v));
    return t > v ? t - 1.0F : t;
}
inline float ceil_pixel(float v) {
    if (!(v > -kFar)) return -kFar;
    if (!(v < kFar)) return kFar;
    const float t = static_cast<float>(static_cast<std::int32_t>(v));
    return t < v ? t + 1.0F : t;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

inline bool overlap(const DamageRect& a, const DamageRect& b) { return !intersection(a, b).empty(); }

inline bool contains(const DamageRect& outer, const DamageRect& inner) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}

// The part of a tile outside an area, where that is a rectangle (the area
// reaches across the tile, or not into it); else all of the tile.
DamageRect outside_of(const DamageRect& tile, const DamageRect& area) {
    if (!overlap(tile, area)) return tile;
    const bool full_height = area.y0 <= tile.y0 && area.y1 >= tile.y1;
    const bool full_width = area.x0 <= tile.x0 && area.x1 >= tile.x1;
    if (full_height && full_width) return {};
    if (full_height && area.x0 <= tile.x0) return {area.x1, tile.y0, tile.x1, tile.y1};
    if (full_height && area.x1 >= tile.x1) return {tile.x0, tile.y0, area.x0, tile.y1};
    if (full_width && area.y0 <= tile.y0) return {tile.x0, area.y1, tile.x1, tile.y1};
    if (full_width && area.y1 >= tile.y1) return {tile.x0, tile.y0, tile.x1, area.y0};
    return tile;
}

// Appends the changed tiles of a grid as rectangles: each row's changed
// tiles as one span, spans of rows below each other over the same columns
// as one. `tile_rect` gives a tile's pixels, already clipped: tiles of one
// row may be cut to different heights (a moving area that starts inside the
// row takes part of some), so the span reaches as high and as low as any of
// its changed tiles.
template <class Changed, class TileRect>
void add_spans(std::vector<DamageRect>& out, std::int64_t rows, int columns, Changed changed, TileRect tile_rect) {
    const std::size_t first_of_grid = out.size();
    for (std::int64_t ty = 0; ty < rows; ++ty) {
        DamageRect span;
        bool any = false;
        for (int tx = 0; tx < columns; ++tx) {
            if (!changed(ty, tx)) continue;
            const DamageRect r = tile_rect(ty, tx);
            if (r.empty()) continue;
            if (!any) span = r;
            span = {std::min(span.x0, r.x0), std::min(span.y0, r.y0), std::max(span.x1, r.x1), std::max(span.y1, r.y1)};
            any = true;
        }
        if (!any) continue;
        if (out.size() > first_of_grid && out.back().y1 == span.y0 && out.back().x0 == span.x0 &&
            out.back().x1 == span.x1)
            out.back().y1 = span.y1;
        else
            out.push_back(span);
    }
}

// One triangle, or one of the toolkit's rectangles (four vertices), as the
// tiles see it: its vertices, and the pixels it may touch within its clip
// rectangle.
struct Shape {
    const ImDrawVert* vertices[4] = {};
    int count = 3;
    DamageRect pixels;
};

// What a shape adds to the tiles of a moving area: the same for the same
// shape in the same place within a tile, wherever the tile lies.
class MovingShape {
public:
    MovingShape(const Shape& shape, std::uint64_t texture, ImVec2 off, ImVec2 scale, const float clip[4])
        : clip_{clip[0], clip[1], clip[2], clip[3]} {
        const ImDrawVert& a = *shape.vertices[0];
        auto fx = [&](const ImDrawVert& v) { return (double(v.pos.x) - off.x) * scale.x; };
        auto fy = [&](const ImDrawVert& v) { return (double(v.pos.y) - off.y) * scale.y; };
        anchor_y_ = fy(a);
        // A plain rectangle of one colour from one texel (a fill) shows the
        // same pixels in a tile wherever it reaches beyond the tile, so it
        // counts only for its part inside the tile.
        if (shape.count == 4) {
            const ImDrawVert& b = *shape.vertices[1];
            const ImDrawVert& c = *shape.vertices[2];
            const ImDrawVert& d = *shape.vertices[3];
            const bool upright = a.pos.y == b.pos.y && c.pos.y == d.pos.y && a.pos.x == d.pos.x && b.pos.x == c.pos.x;
            const bool one_colour = a.col == b.col && a.col == c.col && a.col == d.col;
            solid_ = upright && one_colour && a.uv.x == b.uv.x && a.uv.x == c.uv.x && a.uv.x == d.uv.x &&
                     a.uv.y == b.uv.y && a.uv.y == c.uv.y && a.uv.y == d.uv.y;
            if (solid_) {
                box_[0] = std::max(std::min(fx(a), fx(b)), clip_[0]);
                box_[1] = std::max(std::min(fy(a), fy(d)), clip_[1]);
                box_[2] = std::min(std::max(fx(a), fx(b)), clip_[2]);
                box_[3] = std::min(std::max(fy(a), fy(d)), clip_[3]);
                hash_ = mix(mix(mix(kSeed, texture), pair(a.uv.x, a.uv.y)), a.col);
                return;
            }
            // A glyph: an upright rectangle of one colour with its texture
            // along its edges is its corners, texture corners and colour.
            if (upright && one_colour && a.uv.y == b.uv.y && c.uv.y == d.uv.y && a.uv.x == d.uv.x &&
                b.uv.x == c.uv.x) {
                hash_ = mix(mix(kSeed, texture), pair(quantised(fx(a)), quantised(fx(c))));
                hash_ = mix(hash_, static_cast<std::uint64_t>(quantised(fy(c) - anchor_y_)));
                hash_ = mix(hash_, pair(a.uv.x, a.uv.y));
                hash_ = mix(mix(hash_, pair(c.uv.x, c.uv.y)), a.col);
                return;
            }
        }
        hash_ = mix(kSeed, texture);
        for (int i = 0; i < shape.count; ++i) {
            const ImDrawVert& v = *shape.vertices[i];
            hash_ = mix(hash_, pair(quantised(fx(v)), quantised(fy(v) - anchor_y_)));
            hash_ = mix(hash_, pair(v.uv.x, v.uv.y));
            hash_ = mix(hash_, v.col);
        }
        // Anything else (a slanted stroke, the smoothed fringe of a line or
        // an arc) has its colours and texture places interpolated from the
        // pixel's place in the window, which the rasteriser rounds a level
        // apart in another place: moved, it is drawn again where it lands.
        hash_ = mix(hash_, static_cast<std::uint64_t>(quantised(anchor_y_)));
    }

    // Its part for the tile whose top-left pixel is (x, y).
    std::uint64_t in_tile(double x, double y, double width, double height) const {
        if (solid_) {
            const double x0 = std::max(box_[0], x) - x, y0 = std::max(box_[1], y) - y;
            const double x1 = std::min(box_[2], x + width) - x, y1 = std::min(box_[3], y + height) - y;
            return mix(mix(hash_, pair(quantised(x0), quantised(y0))), pair(quantised(x1), quantised(y1)));
        }
        std::uint64_t h = mix(hash_, static_cast<std::uint64_t>(quantised(anchor_y_ - y)));
        // Clipped only where its clip rectangle cuts the tile.
        if (clip_[0] <= x && clip_[1] <= y && clip_[2] >= x + width && clip_[3] >= y + height) return h;
        const double x0 = std::max(clip_[0], x) - x, y0 = std::max(clip_[1], y) - y;
        const double x1 = std::min(clip_[2], x + width) - x, y1 = std::min(clip_[3], y + height) - y;
        h = mix(h, pair(quantised(x0), quantised(y0)));
        return mix(h, pair(quantised(x1), quantised(y1)));
    }

private:
    double clip_[4];
    double box_[4] = {};
    double anchor_y_ = 0;
    std::uint64_t hash_ = 0;
    bool solid_ = false;
};

// The pixels that show the changed texels of a texture through the shape:
// for one of the toolkit's rectangles with its texture coordinates along its
// edges (a picture), the texels mapped onto it, one texel and one pixel
// wider all round for filtering; otherwise all it touches.
DamageRect changed_pixels(const Shape& shape, const TextureChange& change, ImVec2 off, ImVec2 scale) {
    if (change.whole || shape.count != 4 || change.texture_width == 0 || change.texture_height == 0)
        return shape.pixels;
    const ImDrawVert& a = *shape.vertices[0];
    const ImDrawVert& b = *shape.vertices[1];
    const ImDrawVert& c = *shape.vertices[2];
    const ImDrawVert& d = *shape.vertices[3];
    const bool aligned = a.pos.y == b.pos.y && c.pos.y == d.pos.y && a.pos.x == d.pos.x && b.pos.x == c.pos.x &&
                         a.uv.y == b.uv.y && c.uv.y == d.uv.y && a.uv.x == d.uv.x && b.uv.x == c.uv.x;
    if (!aligned || a.uv.x == c.uv.x || a.uv.y == c.uv.y) return shape.pixels;
    const double u0 = (double(change.x) - 1) / change.texture_width;
    const double u1 = (double(change.x) + change.width + 1) / change.texture_width;
    const double v0 = (double(change.y) - 1) / change.texture_height;
    const double v1 = (double(change.y) + change.height + 1) / change.texture_height;
    auto along = [](double t, double t0, double t1, double p0, double p1) { return p0 + (t - t0) / (t1 - t0) * (p1 - p0); };
    const double px0 = (double(a.pos.x) - off.x) * scale.x, px1 = (double(c.pos.x) - off.x) * scale.x;
    const double py0 = (double(a.pos.y) - off.y) * scale.y, py1 = (double(c.pos.y) - off.y) * scale.y;
    const double xa = along(u0, a.uv.x, c.uv.x, px0, px1), xb = along(u1, a.uv.x, c.uv.x, px0, px1);
    const double ya = along(v0, a.uv.y, c.uv.y, py0, py1), yb = along(v1, a.uv.y, c.uv.y, py0, py1);
    const DamageRect mapped{static_cast<int>(std::floor(std::min(xa, xb))) - 1,
                            static_cast<int>(std::floor(std::min(ya, yb))) - 1,
                            static_cast<int>(std::ceil(std::max(xa, xb))) + 1,
                            static_cast<int>(std::ceil(std::max(ya, yb))) + 1};
    return intersection(mapped, shape.pixels);
}

}  // namespace

std::int64_t FrameDamage::Area::rows() const {
    return rect.empty() ? 0 : floor_div(offset + (rect.y1 - rect.y0) - 1, kTileHeight) - first_row + 1;
}

std::int64_t FrameDamage::Area::first_whole_row() const {
    return floor_div(offset + kTileHeight - 1, kTileHeight);
}

std::int64_t FrameDamage::Area::end_whole_row() const {
    return floor_div(offset + (rect.y1 - rect.y0), kTileHeight);
}

void FrameDamage::forget(const DamageRect& rect) {
    if (!valid_) return;
    const int columns = (width_ + kTileWidth - 1) / kTileWidth;
    const int rows = (height_ + kTileHeight - 1) / kTileHeight;
    if (previous_.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) return;
    const DamageRect r = intersection(rect, DamageRect{0, 0, width_, height_});
    if (r.empty()) return;
    for (int ty = r.y0 / kTileHeight; ty <= (r.y1 - 1) / kTileHeight; ++ty)
        for (int tx = r.x0 / kTileWidth; tx <= (r.x1 - 1) / kTileWidth; ++tx)
            previous_[static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(tx)] =
                kForgotten;
    for (Area& area : previous_areas_) {
        const DamageRect in = intersection(r, area.rect);
        if (in.empty()) continue;
        const std::int64_t r0 = floor_div(in.y0 - area.rect.y0 + area.offset, kTileHeight) - area.first_row;
        const std::int64_t r1 = floor_div(in.y1 - 1 - area.rect.y0 + area.offset, kTileHeight) - area.first_row;
        for (std::int64_t row = std::max<std::int64_t>(r0, 0); row <= r1 && row < area.rows(); ++row)
            for (int tx = (in.x0 - area.rect.x0) / kTileWidth; tx <= (in.x1 - 1 - area.rect.x0) / kTileWidth; ++tx)
                area.tiles[static_cast<std::size_t>(row) * static_cast<std::size_t>(area.columns) +
                           static_cast<std::size_t>(tx)] = kForgotten;
    }
}

std::vector<DamageRect> FrameDamage::tiles_around(const DamageRect& rect) const {
    std::vector<DamageRect> out;
    if (rect.empty()) return out;
    DamageRect rest = rect;
    for (const Area& area : previous_areas_) {
        const DamageRect in = intersection(rect, area.rect);
        if (in.empty()) continue;
        const std::int64_t top = area.rect.y0 - area.offset;  // where content row 0 lies
        const std::int64_t y0 = top + floor_div(in.y0 - top, kTileHeight) * kTileHeight;
        const std::int64_t y1 = top + floor_div(in.y1 - 1 - top, kTileHeight) * kTileHeight + kTileHeight;
        const int x0 = area.rect.x0 + (in.x0 - area.rect.x0) / kTileWidth * kTileWidth;
        const int x1 = area.rect.x0 + ((in.x1 - 1 - area.rect.x0) / kTileWidth + 1) * kTileWidth;
        out.push_back(intersection(area.rect, {x0, static_cast<int>(y0), x1, static_cast<int>(y1)}));
        rest = outside_of(rest, area.rect);
    }
    if (!rest.empty()) {
        const int x0 = rest.x0 / kTileWidth * kTileWidth, y0 = rest.y0 / kTileHeight * kTileHeight;
        const int x1 = (rest.x1 + kTileWidth - 1) / kTileWidth * kTileWidth;
        const int y1 = (rest.y1 + kTileHeight - 1) / kTileHeight * kTileHeight;
        out.push_back(intersection({x0, y0, x1, y1}, {0, 0, width_, height_}));
    }
    return out;
}

template <class Visit>
void FrameDamage::for_each_tile(Area& area, const DamageRect& in, Visit visit) {
    const std::int64_t top = area.rect.y0 - area.offset;  // where content row 0 lies
    const std::int64_t r0 = floor_div(in.y0 - top, kTileHeight);
    const std::int64_t r1 = floor_div(in.y1 - 1 - top, kTileHeight);
    const int c0 = (in.x0 - area.rect.x0) / kTileWidth;
    const int c1 = (in.x1 - 1 - area.rect.x0) / kTileWidth;
    for (std::int64_t r = r0; r <= r1; ++r) {
        std::uint64_t* row =
            area.tiles.data() + static_cast<std::size_t>(r - area.first_row) * static_cast<std::size_t>(area.columns);
        const std::int64_t ty = top + r * kTileHeight;
        for (int col = c0; col <= c1; ++col) visit(row[col], std::int64_t{area.rect.x0} + col * kTileWidth, ty);
    }
}

void FrameDamage::add_pieces(const CellImage& image, std::uint64_t base, const float clip[4], int columns) {
    const DamageRect cut{static_cast<int>(clip[0]), static_cast<int>(clip[1]), static_cast<int>(clip[2]),
                         static_cast<int>(clip[3])};
    for (const CellImagePiece& piece : image.pieces()) {
        const DamageRect pixels = intersection(piece.pixels, cut);
        if (pixels.empty()) continue;
        // Inside a moving area a piece counts where it lies within its
        // tile, relative to the row it belongs to.
        bool inside_area = false;
        for (Area& area : areas_) {
            const DamageRect in = intersection(pixels, area.rect);
            if (in.empty()) continue;
            inside_area = inside_area || in == pixels;
            for_each_tile(area, in, [&](std::uint64_t& tile, std::int64_t tx, std::int64_t ty) {
                std::uint64_t h = mix(piece.hash, static_cast<std::uint64_t>(piece.anchor_y - ty));
                h = mix(h, pair(piece.pixels.x0 - tx, std::int64_t{piece.pixels.y0 - piece.anchor_y}));
                h = mix(h, pair(piece.pixels.x1 - tx, std::int64_t{piece.pixels.y1 - piece.anchor_y}));
                // Clipped only where the clip rectangle cuts the tile.
                if (!(cut.x0 <= tx && cut.y0 <= ty && cut.x1 >= tx + kTileWidth && cut.y1 >= ty + kTileHeight)) {
                    h = mix(h, pair(std::max<std::int64_t>(cut.x0, tx) - tx, std::max<std::int64_t>(cut.y0, ty) - ty));
                    h = mix(h, pair(std::min<std::int64_t>(cut.x1, tx + kTileWidth) - tx,
                                    std::min<std::int64_t>(cut.y1, ty + kTileHeight) - ty));
                }
                tile = mix(tile, h);
            });
        }
        if (inside_area) continue;
        std::uint64_t h = mix(base, piece.hash);
        h = mix(h, pair(std::int64_t{piece.pixels.x0}, std::int64_t{piece.anchor_y}));
        h = mix(h, pair(std::int64_t{piece.pixels.x1}, std::int64_t{piece.pixels.y1 - piece.pixels.y0}));
        h = mix(h, static_cast<std::uint64_t>(piece.pixels.y0));
        for (int ty = pixels.y0 / kTileHeight; ty <= (pixels.y1 - 1) / kTileHeight; ++ty) {
            std::uint64_t* row = tiles_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns);
            for (int tx = pixels.x0 / kTileWidth; tx <= (pixels.x1 - 1) / kTileWidth; ++tx) row[tx] = mix(row[tx], h);
        }
    }
}

std::vector<DamageRect> FrameDamage::update(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                                            std::uint64_t salt, std::span<const ScrolledArea> scrolled,
                                            std::span<const TextureChange> textures) {
    moves_.clear();
    const DamageRect whole{0, 0, std::max(framebuffer_width, 0), std::max(framebuffer_height, 0)};
    if (whole.empty()) {
        valid_ = false;
        areas_.clear();
        previous_areas_.clear();
        return {};
    }
    const int columns = (whole.x1 + kTileWidth - 1) / kTileWidth;
    const int rows = (whole.y1 + kTileHeight - 1) / kTileHeight;
    tiles_.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), kSeed);
    bool everything = !valid_ || !data || whole.x1 != width_ || whole.y1 != height_ || salt != salt_;

    // This frame's moving areas, each following the last frame's area of the
    // same place and size.
    areas_.clear();
    for (const ScrolledArea& s : scrolled) {
        const DamageRect rect = intersection(s.area, whole);
        if (rect.empty()) continue;
        if (std::any_of(areas_.begin(), areas_.end(), [&](const Area& a) { return overlap(a.rect, rect); })) continue;
        Area area;
        area.rect = rect;
        if (!everything)
            for (const Area& before : previous_areas_)
                if (before.rect == rect) {
                    area.offset = before.offset + s.dy;
                    area.matched = true;
                }
        area.columns = (rect.x1 - rect.x0 + kTileWidth - 1) / kTileWidth;
        area.first_row = floor_div(area.offset, kTileHeight);
        area.tiles.assign(static_cast<std::size_t>(area.rows()) * static_cast<std::size_t>(area.columns), kSeed);
        areas_.push_back(std::move(area));
    }

    std::vector<DamageRect> forced;
    std::vector<const TextureChange*> changed;
    if (data) {
        const ImVec2 off = data->DisplayPos;
        const ImVec2 scale = data->FramebufferScale;
        const float width = static_cast<float>(whole.x1);
        const float height = static_cast<float>(whole.y1);
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            const ImDrawVert* vertices = list->VtxBuffer.Data;
            const ImDrawIdx* indices = list->IdxBuffer.Data;
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                const CellImage* image = cmd.UserCallback ? cell_image_of(cmd) : nullptr;
                if (cmd.UserCallback && !image) {
                    // A callback may draw anything anywhere.
                    if (cmd.UserCallback != ImDrawCallback_ResetRenderState) everything = true;
                    continue;
                }
                const float cx0 = std::max(floor_pixel((cmd.ClipRect.x - off.x) * scale.x), 0.0F);
                const float cy0 = std::max(floor_pixel((cmd.ClipRect.y - off.y) * scale.y), 0.0F);
                const float cx1 = std::min(ceil_pixel((cmd.ClipRect.z - off.x) * scale.x), width);
                const float cy1 = std::min(ceil_pixel((cmd.ClipRect.w - off.y) * scale.y), height);
                if (cx1 <= cx0 || cy1 <= cy0) continue;
                const float clip[4] = {cx0, cy0, cx1, cy1};
                const auto texture = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
                std::uint64_t base = mix(kSeed, texture);
                base = mix(base, pair(cmd.ClipRect.x, cmd.ClipRect.y));
                base = mix(base, pair(cmd.ClipRect.z, cmd.ClipRect.w));
                if (image) {
                    add_pieces(*image, base, clip, columns);
                    continue;
                }
                changed.clear();
                for (const TextureChange& t : textures)
                    if (t.texture == texture) changed.push_back(&t);
                const ImDrawVert* vbase = vertices + cmd.VtxOffset;
                const ImDrawIdx* ibase = indices + cmd.IdxOffset;
                for (unsigned i = 0; i + 2 < cmd.ElemCount;) {
                    Shape shape;
                    shape.vertices[0] = &vbase[ibase[i]];
                    shape.vertices[1] = &vbase[ibase[i + 1]];
                    shape.vertices[2] = &vbase[ibase[i + 2]];
                    const ImDrawVert& a = *shape.vertices[0];
                    const ImDrawVert& b = *shape.vertices[1];
                    const ImDrawVert& c = *shape.vertices[2];
                    float min_x = std::min(std::min(a.pos.x, b.pos.x), c.pos.x);
                    float max_x = std::max(std::max(a.pos.x, b.pos.x), c.pos.x);
                    float min_y = std::min(std::min(a.pos.y, b.pos.y), c.pos.y);
                    float max_y = std::max(std::max(a.pos.y, b.pos.y), c.pos.y);
                    // The toolkit's rectangles (glyphs, fills) are two triangles
                    // over four vertices, taken as one.
                    const ImDrawIdx v = ibase[i];
                    if (i + 5 < cmd.ElemCount && ibase[i + 1] == v + 1 && ibase[i + 2] == v + 2 && ibase[i + 3] == v &&
                        ibase[i + 4] == v + 2 && ibase[i + 5] == v + 3) {
                        const ImDrawVert& d = vbase[v + 3];
                        shape.vertices[3] = &d;
                        shape.count = 4;
                        min_x = std::min(min_x, d.pos.x);
                        max_x = std::max(max_x, d.pos.x);
                        min_y = std::min(min_y, d.pos.y);
                        max_y = std::max(max_y, d.pos.y);
                        i += 6;
                    } else {
                        i += 3;
                    }
                    const float x0 = std::max(floor_pixel((min_x - off.x) * scale.x), cx0);
                    const float x1 = std::min(ceil_pixel((max_x - off.x) * scale.x), cx1);
                    if (x1 <= x0) continue;
                    const float y0 = std::max(floor_pixel((min_y - off.y) * scale.y), cy0);
                    const float y1 = std::min(ceil_pixel((max_y - off.y) * scale.y), cy1);
                    if (y1 <= y0) continue;
                    shape.pixels = {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                                    static_cast<int>(y1)};
                    for (const TextureChange* t : changed) forced.push_back(changed_pixels(shape, *t, off, scale));

                    // Inside a moving area, it counts in the area's tiles;
                    // the picture's own tiles take what reaches outside.
                    bool inside_area = false;
                    for (Area& area : areas_) {
                        const DamageRect in = intersection(shape.pixels, area.rect);
                        if (in.empty()) continue;
                        inside_area = inside_area || in == shape.pixels;
                        const MovingShape moving(shape, texture, off, scale, clip);
                        for_each_tile(area, in, [&](std::uint64_t& tile, std::int64_t tx, std::int64_t ty) {
                            tile = mix(tile, moving.in_tile(static_cast<double>(tx), static_cast<double>(ty),
                                                            kTileWidth, kTileHeight));
                        });
                    }
                    if (inside_area) continue;
                    std::uint64_t h = base;
                    for (int k = 0; k < shape.count; ++k) h = mix_vertex(h, *shape.vertices[k]);
                    const int tx0 = shape.pixels.x0 / kTileWidth;
                    const int tx1 = (shape.pixels.x1 - 1) / kTileWidth;
                    const int ty0 = shape.pixels.y0 / kTileHeight;
                    const int ty1 = (shape.pixels.y1 - 1) / kTileHeight;
                    for (int ty = ty0; ty <= ty1; ++ty) {
                        std::uint64_t* row = tiles_.data() + static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns);
                        for (int tx = tx0; tx <= tx1; ++tx) row[tx] = mix(row[tx], h);
                    }
                }
            }
        }
    }

    std::vector<DamageRect> regions;
    if (everything || previous_.size() != tiles_.size()) {
        regions.push_back(whole);
    } else {
        // Where a moving area came, went or changed, the picture's tiles of
        // the last frame counted other triangles than this frame's.
        std::vector<DamageRect> unsettled;
        for (const Area& area : areas_)
            if (!area.matched) unsettled.push_back(area.rect);
        for (const Area& before : previous_areas_)
            if (std::none_of(areas_.begin(), areas_.end(), [&](const Area& a) { return a.rect == before.rect; }))
                unsettled.push_back(before.rect);
        auto tile_of = [&](std::int64_t ty, int tx) {
            return DamageRect{tx * kTileWidth, static_cast<int>(ty) * kTileHeight,
                              std::min((tx + 1) * kTileWidth, whole.x1),
                              std::min(static_cast<int>(ty + 1) * kTileHeight, whole.y1)};
        };
        auto is_unsettled = [&](const DamageRect& r) {
            return std::any_of(unsettled.begin(), unsettled.end(), [&](const DamageRect& u) { return overlap(u, r); });
        };
        // The pixels inside a moving area that stayed are the area's own
        // tiles' to judge: a tile of the picture is drawn only outside it.
        auto outside_areas = [&](DamageRect r) {
            for (const Area& area : areas_)
                if (area.matched) r = outside_of(r, area.rect);
            return r;
        };
        add_spans(
            regions, rows, columns,
            [&](std::int64_t ty, int tx) {
                const std::size_t t = static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) +
                                      static_cast<std::size_t>(tx);
                const DamageRect r = tile_of(ty, tx);
                if (is_unsettled(r)) return true;
                return tiles_[t] != previous_[t] && !outside_areas(r).empty();
            },
            [&](std::int64_t ty, int tx) {
                const DamageRect r = tile_of(ty, tx);
                return is_unsettled(r) ? r : outside_areas(r);
            });

        for (const Area& area : areas_) {
            if (!area.matched) continue;
            const Area* before = nullptr;
            for (const Area& b : previous_areas_)
                if (b.rect == area.rect) before = &b;
            // A tile row is compared when the area showed the same part of
            // it in both frames: all of it, or the same part when nothing
            // moved. The rest of the area is new.
            const std::int64_t dy = area.offset - before->offset;
            const std::int64_t first_whole = std::max(area.first_whole_row(), before->first_whole_row());
            const std::int64_t end_whole = std::min(area.end_whole_row(), before->end_whole_row());
            auto changed = [&](std::int64_t row, int col) {
                const std::int64_t r = row + area.first_row;
                if (dy != 0 && (r < first_whole || r >= end_whole)) return true;
                const std::size_t now = static_cast<std::size_t>(row) * static_cast<std::size_t>(area.columns) +
                                        static_cast<std::size_t>(col);
                const std::size_t then = static_cast<std::size_t>(r - before->first_row) *
                                             static_cast<std::size_t>(before->columns) +
                                         static_cast<std::size_t>(col);
                return area.tiles[now] != before->tiles[then];
            };
            const std::int64_t top = area.rect.y0 - area.offset;
            auto tile_rect = [&](std::int64_t row, int col) {
                const std::int64_t y0 = top + (row + area.first_row) * kTileHeight;
                return intersection(DamageRect{area.rect.x0 + col * kTileWidth, static_cast<int>(y0),
                                               area.rect.x0 + (col + 1) * kTileWidth, static_cast<int>(y0 + kTileHeight)},
                                    area.rect);
            };
            if (dy == 0) {
                add_spans(regions, area.rows(), area.columns, changed, tile_rect);
                continue;
            }
            // Moving the kept pixels pays when most of the area stays.
            std::int64_t damaged = 0;
            for (std::int64_t row = 0; row < area.rows(); ++row)
                for (int col = 0; col < area.columns; ++col) damaged += changed(row, col);
            if (damaged * 4 > area.rows() * area.columns * 3) {
                regions.push_back(area.rect);
                continue;
            }
            moves_.push_back({area.rect, static_cast<int>(dy)});
            add_spans(regions, area.rows(), area.columns, changed, tile_rect);
        }

        for (const DamageRect& r : forced)
            if (const DamageRect in = intersection(r, whole); !in.empty()) regions.push_back(in);
        if (regions.size() > kMostRegions) {
            std::vector<Box> boxes;
            for (const DamageRect& r : regions) add_box(boxes, {r.x0, r.y0, r.x1, r.y1}, kMostRegions);
            regions.clear();
            for (const Box& b : boxes) regions.push_back({b.x0, b.y0, b.x1, b.y1});
        }
    }
    tiles_.swap(previous_);
    areas_.swap(previous_areas_);
    width_ = whole.x1;
    height_ = whole.y1;
    salt_ = salt;
    valid_ = data != nullptr;
    return regions;
}

}  // namespace kv
