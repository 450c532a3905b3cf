#include "gui/cell_image.hpp"

#include <GL/gl.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

namespace kv {

namespace {

constexpr int kPieceWidth = 32;
constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}
inline std::uint64_t pair(int a, int b) {
    return std::uint64_t{static_cast<std::uint32_t>(a)} << 32 | static_cast<std::uint32_t>(b);
}

inline int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The pixels [first, end) whose centres lie inside [v0, v1), with the
// vertices snapped to 1/256 pixel as the rasteriser does.
inline void covered(double v0, double v1, int& first, int& end) {
    const long s0 = std::lround(v0 * 256.0), s1 = std::lround(v1 * 256.0);
    first = static_cast<int>(floor_div(static_cast<int>(s0 - 128 + 255), 256));
    end = static_cast<int>(floor_div(static_cast<int>(s1 - 128 + 255), 256));
}

inline bool whole(double v) { return v == std::floor(v) && std::abs(v) < 1.0e7; }

// A colour's red and blue change places: the pixels are kept blue first, as
// the window keeps its own, and the blending treats every channel alike.
inline std::uint32_t swap_red_blue(std::uint32_t v) {
    return (v & 0xFF00FF00U) | ((v & 0xFFU) << 16) | ((v >> 16) & 0xFFU);
}

// x * y / 255 as the software renderer's 8-bit blending rounds it (x the
// product): (p + (p >> 8) + 128) >> 8.
inline std::uint32_t times(std::uint32_t x) { return (x + (x >> 8) + 128) >> 8; }

// "Source alpha over" of one RGBA pixel: each channel
// times(s * a) + times(d * (255 - a)), which never passes 255.
inline std::uint32_t over(std::uint32_t dst, std::uint32_t colour, std::uint32_t alpha) {
    const std::uint32_t inverse = 255 - alpha;
    const std::uint32_t r = times((colour & 0xFF) * alpha) + times((dst & 0xFF) * inverse);
    const std::uint32_t g = times(((colour >> 8) & 0xFF) * alpha) + times(((dst >> 8) & 0xFF) * inverse);
    const std::uint32_t b = times(((colour >> 16) & 0xFF) * alpha) + times(((dst >> 16) & 0xFF) * inverse);
    const std::uint32_t a = times(alpha * alpha) + times((dst >> 24) * inverse);
    return r | g << 8 | b << 16 | a << 24;
}

// The same for a run of pixels under one colour, each with its own alpha
// (a glyph's texels): two pixels at a time in 16-bit lanes. Alpha 0 leaves
// a pixel as it is and 255 gives the colour, with no case of their own.
void over_run(std::uint32_t* out, const unsigned char* alphas, int count, std::uint32_t colour) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i full = _mm_set1_epi16(255);
    // The colour's channels with the alpha lane set aside: the source of
    // the alpha channel is the alpha itself.
    const __m128i colour_lanes = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(colour & 0x00FFFFFFU)), zero);
    const __m128i alpha_lane = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    auto product = [&](__m128i p) {
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, _mm_srli_epi16(p, 8)), c128), 8);
    };
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const unsigned a0 = alphas[i], a1 = alphas[i + 1];
        if ((a0 | a1) == 0) continue;
        const __m128i a = _mm_set_epi16(static_cast<short>(a1), static_cast<short>(a1), static_cast<short>(a1),
                                        static_cast<short>(a1), static_cast<short>(a0), static_cast<short>(a0),
                                        static_cast<short>(a0), static_cast<short>(a0));
        const __m128i src = _mm_or_si128(_mm_andnot_si128(alpha_lane, colour_lanes), _mm_and_si128(alpha_lane, a));
        const __m128i dst = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + i)), zero);
        const __m128i sum = _mm_add_epi16(product(_mm_mullo_epi16(src, a)),
                                          product(_mm_mullo_epi16(dst, _mm_sub_epi16(full, a))));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sum, zero));
    }
    if (i < count && alphas[i] != 0) out[i] = over(out[i], colour, alphas[i]);
}

}  // namespace

std::uint32_t blue_first(std::uint32_t colour) { return swap_red_blue(colour); }

void draw_rects(std::uint32_t* pixels, const DamageRect& region, std::span<const FillRect> rects) {
    const int width = region.x1 - region.x0;
    for (const FillRect& r : rects) {
        int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        covered(std::min(r.x0, r.x1), std::max(r.x0, r.x1), x0, x1);
        covered(std::min(r.y0, r.y1), std::max(r.y0, r.y1), y0, y1);
        const DamageRect cut = intersection(intersection(region, r.clip), {x0, y0, x1, y1});
        if (cut.empty()) continue;
        const std::uint32_t colour = swap_red_blue(r.colour);
        const std::uint32_t alpha = colour >> 24;
        if (alpha == 0) continue;
        for (int y = cut.y0; y < cut.y1; ++y) {
            std::uint32_t* out = pixels + static_cast<std::size_t>(y - region.y0) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(cut.x0 - region.x0);
            if (alpha == 255) std::fill_n(out, cut.x1 - cut.x0, colour);
            else
                for (int x = cut.x0; x < cut.x1; ++x, ++out) *out = over(*out, colour, alpha);
        }
    }
}

namespace {

void draw_callback(const ImDrawList*, const ImDrawCmd* cmd);

}  // namespace

namespace {

// The living pictures by their numbers (GUI thread).
std::unordered_map<std::uint64_t, CellImage*>& living() {
    static std::unordered_map<std::uint64_t, CellImage*> images;
    return images;
}

}  // namespace

CellImage::CellImage() {
    static std::uint64_t next = 0;
    id_ = ++next;
    living().emplace(id_, this);
}

CellImage::~CellImage() {
    reset();
    living().erase(id_);
}

void CellImage::reset() {
    ++version_;
    // A texture of a host that is gone went with it.
    if (texture_ != 0 && host_ && host_ == texture_host()) host_->destroy_texture(texture_);
    texture_ = 0;
    host_ = nullptr;
    texture_width_ = texture_height_ = 0;
    pixels_.clear();
    pieces_.clear();
    left_out_rows_.clear();
    forget_rows();
    pending_rows_.clear();
    ring_ = 0;
}

void CellImage::forget_rows() {
    rows_.clear();
    row_shapes_.clear();
    all_pieces_.clear();
    piece_columns_ = 0;
    changes_.clear();
    changes_known_ = false;
    // The pixels follow rows no longer known: the next picture draws them all.
    pixels_.clear();
}

bool CellImage::holds_row(int top, int bottom, std::uint64_t key, int scrolled) const {
    // A picture of another texture host (the window's renderer was made
    // anew) is made anew too.
    if (key == 0 || host_ != texture_host()) return false;
    const auto at = std::lower_bound(rows_.begin(), rows_.end(), top + scrolled,
                                     [](const RowState& r, int t) { return r.top < t; });
    return at != rows_.end() && at->top == top + scrolled && at->bottom == bottom + scrolled && at->key == key &&
           at->reusable;
}

bool CellImage::unchanged(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                          DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled) const {
    if (texture_ == 0 || host_ != texture_host() || scrolled != 0 || area != area_ || background != background_ ||
        atlas.alpha != atlas_pixels_ || atlas.width != atlas_width_ || atlas.height != atlas_height_ ||
        offset.x != display_offset_.x || offset.y != display_offset_.y || scale.x != display_scale_.x ||
        scale.y != display_scale_.y || rows.size() != rows_.size() || !left_out_rows_.empty() ||
        pixels_.size() != static_cast<std::size_t>(area.x1 - area.x0) * static_cast<std::size_t>(area.y1 - area.y0))
        return false;
    for (const ImDrawCmd& cmd : list.CmdBuffer)
        if (cmd.ElemCount != 0 || cmd.UserCallback) return false;
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (!rows[r].kept || rows[r].top != rows_[r].top || rows[r].bottom != rows_[r].bottom || rows[r].key != rows_[r].key ||
            !rows_[r].reusable)
            return false;
    return true;
}

bool CellImage::compose(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                        DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled) {
    if (unchanged(list, rows, atlas, area, background, offset, scale, scrolled)) {
        changes_.clear();
        changes_known_ = true;
        return true;
    }
    ++version_;
    if (compose_rows(list, rows, atlas, area, background, offset, scale, scrolled)) return true;
    forget_rows();
    return false;
}

bool CellImage::compose_rows(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                             DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled) {
    TextureHost* host = texture_host();
    if (area.empty() || !host || !atlas.alpha || atlas.width <= 0 || atlas.height <= 0) return false;
    // A new texture host: the texture of the last one went with it.
    if (host != host_) {
        texture_ = 0;
        texture_width_ = texture_height_ = 0;
        pixels_.clear();
    }
    const int width = area.x1 - area.x0, height = area.y1 - area.y0;
    if (host->max_texture_size() > 0 && static_cast<std::uint32_t>(std::max(width, height)) > host->max_texture_size())
        return false;
    static thread_local std::vector<RowState> row_states;
    static thread_local std::vector<CellImagePiece> pieces;
    // This picture's shapes, row by row; a kept row's are the last
    // picture's, handed over.
    static thread_local std::vector<std::vector<Shape>> shapes;
    static thread_local std::vector<int> kept_from;  // the last picture's row a kept row is, or -1
    pieces.clear();
    row_states.assign(rows.size(), RowState{});
    kept_from.assign(rows.size(), -1);
    if (shapes.size() < rows.size()) shapes.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) shapes[r].clear();
    const int columns = (width + kPieceWidth - 1) / kPieceWidth;
    // A kept row's shapes are worth only what they were drawn from: the same
    // glyph texels and the same place of the display.
    const bool same_source = atlas.alpha == atlas_pixels_ && atlas.width == atlas_width_ &&
                             atlas.height == atlas_height_ && offset.x == display_offset_.x &&
                             offset.y == display_offset_.y && scale.x == display_scale_.x &&
                             scale.y == display_scale_.y && host == host_;
    std::size_t old = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        RowState& state = row_states[r];
        state.hash = mix(kSeed, background);
        state.top = rows[r].top;
        state.bottom = rows[r].bottom;
        state.key = rows[r].key;
        state.reusable = rows[r].reusable && rows[r].key != 0;
        if (!rows[r].kept) continue;
        while (old < rows_.size() && rows_[old].top - scrolled < state.top) ++old;
        if (!same_source || old >= rows_.size() || old >= row_shapes_.size() || rows_[old].top - scrolled != state.top ||
            rows_[old].bottom - scrolled != state.bottom || rows_[old].key != state.key || state.key == 0 ||
            !rows_[old].reusable || rows[r].first_index != rows[r].end_index)
            return false;
        shapes[r].swap(row_shapes_[old]);
        state.reusable = true;
        state.hash = rows_[old].hash;
        state.reach_y0 = rows_[old].reach_y0;
        state.reach_y1 = rows_[old].reach_y1;
        kept_from[r] = static_cast<int>(old);
    }

    // Every shape: one of the toolkit's upright rectangles of one colour,
    // a fill or a glyph shown texel for texel, under the rows' clip
    // rectangle. A row with anything else (a slanted stroke, a glyph scaled
    // or off whole pixels, a clip rectangle of its own) is left out of the
    // picture, for the toolkit to draw over it.
    const ImVec4 clip = list._CmdHeader.ClipRect;
    DamageRect scissor = area;
    {
        // As the GL renderer cuts its scissor.
        const float cx0 = (clip.x - offset.x) * scale.x, cy0 = (clip.y - offset.y) * scale.y;
        const float cx1 = (clip.z - offset.x) * scale.x, cy1 = (clip.w - offset.y) * scale.y;
        if (!(cx1 > cx0) || !(cy1 > cy0)) return false;
        const int x = static_cast<int>(cx0), y = static_cast<int>(cy0);
        scissor = {std::max(x, area.x0), std::max(y, area.y0), std::min(x + static_cast<int>(cx1 - cx0), area.x1),
                   std::min(y + static_cast<int>(cy1 - cy0), area.y1)};
    }
    static thread_local std::vector<char> left_out;
    // Per row, the pixel rows its shapes reach, and the boxes of the
    // triangles the picture leaves to the toolkit (for the order of drawing).
    static thread_local std::vector<std::pair<int, int>> reach;
    struct Box {
        int row;
        DamageRect pixels;
    };
    static thread_local std::vector<Box> boxes;
    left_out.assign(rows.size(), 0);
    reach.assign(rows.size(), {area.y1, area.y0});
    boxes.clear();
    auto reaches = [&](std::size_t r, int y0, int y1) {
        if (y1 <= y0) return;
        reach[r].first = std::min(reach[r].first, y0);
        reach[r].second = std::max(reach[r].second, y1);
    };
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].kept && row_states[r].reach_y1 > row_states[r].reach_y0)
            reaches(r, std::max(rows[r].top + row_states[r].reach_y0, scissor.y0),
                    std::min(rows[r].top + row_states[r].reach_y1, scissor.y1));
    std::size_t row = 0;
    const double sx = scale.x, sy = scale.y;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.ElemCount == 0) continue;
        if (cmd.UserCallback) return false;
        const bool ours = cmd.TextureId == atlas.texture && cmd.ClipRect.x == clip.x && cmd.ClipRect.y == clip.y &&
                          cmd.ClipRect.z == clip.z && cmd.ClipRect.w == clip.w;
        // Where a triangle of the command can reach: its clip rectangle,
        // in whole pixels all round, within the area.
        const DamageRect cut = intersection(
            area, {static_cast<int>(std::floor((cmd.ClipRect.x - offset.x) * scale.x)),
                   static_cast<int>(std::floor((cmd.ClipRect.y - offset.y) * scale.y)),
                   static_cast<int>(std::ceil((cmd.ClipRect.z - offset.x) * scale.x)),
                   static_cast<int>(std::ceil((cmd.ClipRect.w - offset.y) * scale.y))});
        const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
        const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
        // The shape of the rectangle whose indices start at i, its y still
        // on the framebuffer; false when it is none the picture reproduces.
        auto rectangle = [&](unsigned i, Shape& shape) {
            const ImDrawIdx n = indices[i];
            if (indices[i + 1] != n + 1 || indices[i + 2] != n + 2 || indices[i + 3] != n || indices[i + 4] != n + 2 ||
                indices[i + 5] != n + 3)
                return false;
            const ImDrawVert& a = vertices[n];
            const ImDrawVert& b = vertices[n + 1];
            const ImDrawVert& c = vertices[n + 2];
            const ImDrawVert& d = vertices[n + 3];
            if (a.pos.y != b.pos.y || c.pos.y != d.pos.y || a.pos.x != d.pos.x || b.pos.x != c.pos.x ||
                a.col != b.col || a.col != c.col || a.col != d.col)
                return false;
            const double x0 = (double(a.pos.x) - offset.x) * sx, x1 = (double(c.pos.x) - offset.x) * sx;
            const double y0 = (double(a.pos.y) - offset.y) * sy, y1 = (double(c.pos.y) - offset.y) * sy;
            shape = Shape{};
            shape.colour = swap_red_blue(a.col);
            const bool solid = a.uv.x == atlas.white_uv.x && a.uv.y == atlas.white_uv.y && b.uv.x == a.uv.x &&
                               b.uv.y == a.uv.y && c.uv.x == a.uv.x && c.uv.y == a.uv.y && d.uv.x == a.uv.x &&
                               d.uv.y == a.uv.y;
            if (solid) {
                covered(std::min(x0, x1), std::max(x0, x1), shape.x0, shape.x1);
                covered(std::min(y0, y1), std::max(y0, y1), shape.y0, shape.y1);
                return true;
            }
            if (a.uv.y != b.uv.y || c.uv.y != d.uv.y || a.uv.x != d.uv.x || b.uv.x != c.uv.x) return false;
            const double u0 = double(a.uv.x) * atlas.width, u1 = double(c.uv.x) * atlas.width;
            const double v0 = double(a.uv.y) * atlas.height, v1 = double(c.uv.y) * atlas.height;
            if (!whole(x0) || !whole(x1) || !whole(y0) || !whole(y1) || !whole(u0) || !whole(v0) ||
                x1 - x0 != u1 - u0 || y1 - y0 != v1 - v0 || x1 <= x0 || y1 <= y0 || u0 < 0 || v0 < 0 ||
                u1 > atlas.width || v1 > atlas.height)
                return false;
            shape.x0 = static_cast<int>(x0);
            shape.x1 = static_cast<int>(x1);
            shape.y0 = static_cast<int>(y0);
            shape.y1 = static_cast<int>(y1);
            shape.u = static_cast<int>(u0);
            shape.v = static_cast<int>(v0);
            return true;
        };
        for (unsigned i = 0; i + 2 < cmd.ElemCount;) {
            const int at = static_cast<int>(cmd.IdxOffset + i);
            while (row < rows.size() && at >= rows[row].end_index) ++row;
            if (row >= rows.size() || at < rows[row].first_index) return false;
            Shape shape;
            if (ours && !left_out[row] && i + 5 < cmd.ElemCount && rectangle(i, shape)) {
                i += 6;
                if (shape.x1 <= shape.x0 || shape.y1 <= shape.y0) continue;
                reaches(row, std::max(shape.y0, scissor.y0), std::min(shape.y1, scissor.y1));
                shape.y0 -= rows[row].top;
                shape.y1 -= rows[row].top;
                shapes[row].push_back(shape);
                continue;
            }
            // A triangle the picture does not reproduce: its row goes to the
            // toolkit, and reaches where the triangle does within its clip.
            left_out[row] = 1;
            ImVec2 lo = vertices[indices[i]].pos, hi = lo;
            for (unsigned k = 1; k < 3; ++k) {
                const ImVec2 p = vertices[indices[i + k]].pos;
                lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
            }
            // Every pixel whose centre the triangle covers lies in its box.
            const DamageRect box = intersection(cut, {static_cast<int>(std::floor((lo.x - offset.x) * scale.x)),
                                                      static_cast<int>(std::floor((lo.y - offset.y) * scale.y)),
                                                      static_cast<int>(std::ceil((hi.x - offset.x) * scale.x)),
                                                      static_cast<int>(std::ceil((hi.y - offset.y) * scale.y))});
            if (!box.empty()) {
                reaches(row, box.y0, box.y1);
                boxes.push_back({static_cast<int>(row), box});
            }
            i += 3;
        }
    }
    // The toolkit draws the rows left out after the picture, where it drew
    // them before the rows below: the picture is exact only while no shape
    // of a row below one left out touches what that one draws.
    std::size_t left = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) left += left_out[r] ? 1 : 0;
    if (left > 0 && left == rows.size()) return false;
    if (left > 0) {
        // Each row's boxes: [first, end) of the list, which holds them row
        // by row.
        static thread_local std::vector<std::size_t> boxes_at;
        boxes_at.assign(rows.size() + 1, 0);
        for (const Box& box : boxes) ++boxes_at[static_cast<std::size_t>(box.row) + 1];
        for (std::size_t r = 0; r < rows.size(); ++r) boxes_at[r + 1] += boxes_at[r];
        auto clipped = [&](const Shape& shape, int top) {
            return intersection(scissor, {shape.x0, shape.y0 + top, shape.x1, shape.y1 + top});
        };
        auto overlap = [](const DamageRect& a, const DamageRect& b) { return !intersection(a, b).empty(); };
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (!left_out[r]) continue;
            for (std::size_t below = r + 1; below < rows.size(); ++below) {
                if (left_out[below] || reach[below].first >= reach[r].second || reach[r].first >= reach[below].second)
                    continue;
                for (const Shape& shape : shapes[below]) {
                    const DamageRect mine = clipped(shape, rows[below].top);
                    if (mine.empty() || mine.y0 >= reach[r].second || mine.y1 <= reach[r].first) continue;
                    for (const Shape& other : shapes[r])
                        if (overlap(mine, clipped(other, rows[r].top))) return false;
                    for (std::size_t j = boxes_at[r]; j < boxes_at[r + 1]; ++j)
                        if (overlap(mine, boxes[j].pixels)) return false;
                }
            }
        }
    }
    left_out_rows_.clear();
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (left_out[r]) {
            left_out_rows_.push_back(static_cast<int>(r));
            row_states[r].hash = mix(row_states[r].hash, 0x4C454654ULL);
            row_states[r].reusable = false;
            shapes[r].clear();
        }

    // Each row's pieces, and the hash, pixel rows and reach of each row the
    // painter drew: from the hashes of its shapes' pixels where they lie in
    // the row (the pixels they cover, their texels and their colour).
    // A kept row takes the last picture's, moved with it.
    const bool same_pieces = area == area_ && piece_columns_ == columns &&
                             all_pieces_.size() == rows_.size() * static_cast<std::size_t>(columns);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        RowState& state = row_states[r];
        const int top = rows[r].top;
        const std::size_t first_piece = pieces.size();
        const int from = kept_from[r];
        if (from >= 0 && same_pieces) {
            const int moved = top - rows_[static_cast<std::size_t>(from)].top;
            for (int c = 0; c < columns; ++c) {
                CellImagePiece piece =
                    all_pieces_[static_cast<std::size_t>(from) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)];
                piece.pixels.y0 += moved;
                piece.pixels.y1 += moved;
                piece.anchor_y += moved;
                pieces.push_back(piece);
            }
        } else {
            for (int c = 0; c < columns; ++c) {
                const int x0 = area.x0 + c * kPieceWidth;
                pieces.push_back({DamageRect{x0, top, std::min(x0 + kPieceWidth, area.x1), rows[r].bottom},
                                  mix(kSeed, background), top});
            }
            const bool fresh_row = from < 0;
            if (fresh_row) state.reach_y0 = state.reach_y1 = 0;
            for (const Shape& shape : shapes[r]) {
                std::uint64_t h = mix(kSeed, pair(shape.x0, shape.y0));
                h = mix(h, pair(shape.x1, shape.y1));
                h = mix(mix(h, pair(shape.u, shape.v)), shape.colour);
                if (fresh_row) {
                    state.hash = mix(state.hash, h);
                    if (state.reach_y1 <= state.reach_y0) {
                        state.reach_y0 = shape.y0;
                        state.reach_y1 = shape.y1;
                    } else {
                        state.reach_y0 = std::min(state.reach_y0, shape.y0);
                        state.reach_y1 = std::max(state.reach_y1, shape.y1);
                    }
                }
                const int first = std::max(0, (shape.x0 - area.x0) / kPieceWidth);
                const int last = std::min(columns - 1, std::max(0, shape.x1 - 1 - area.x0) / kPieceWidth);
                for (int col = first; col <= last; ++col) {
                    CellImagePiece& piece = pieces[first_piece + static_cast<std::size_t>(col)];
                    piece.hash = mix(piece.hash, h);
                    piece.pixels.x0 = std::max(std::min(piece.pixels.x0, shape.x0), area.x0 + col * kPieceWidth);
                    piece.pixels.x1 =
                        std::min(std::max(piece.pixels.x1, shape.x1), std::min(area.x0 + (col + 1) * kPieceWidth, area.x1));
                    piece.pixels.y0 = std::min(piece.pixels.y0, shape.y0 + top);
                    piece.pixels.y1 = std::max(piece.pixels.y1, shape.y1 + top);
                }
            }
        }
        // The pixel rows the row touches: its cells', and where its shapes
        // reach within the scissor.
        state.y0 = std::clamp(top, area.y0, area.y1);
        state.y1 = std::clamp(rows[r].bottom, area.y0, area.y1);
        if (state.reach_y1 > state.reach_y0) {
            const int cy0 = std::max(top + state.reach_y0, scissor.y0), cy1 = std::min(top + state.reach_y1, scissor.y1);
            if (cy1 > cy0) {
                state.y0 = std::min(state.y0, cy0);
                state.y1 = std::max(state.y1, cy1);
            }
        }
    }

    // The pixel rows to compose again (picture rows, top to bottom): all of
    // them for a new picture; else those of rows that changed, where they
    // lay and where they lie. After a scroll the ring turns with the
    // content, and a row that only moved finds its old self `scrolled`
    // pixels further down.
    const bool fresh = pixels_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) ||
                       area != area_ || background != background_ || offset.x != display_offset_.x ||
                       offset.y != display_offset_.y || scale.x != display_scale_.x || scale.y != display_scale_.y ||
                       std::abs(scrolled) >= height || atlas.alpha != atlas_pixels_ ||
                       atlas.width != atlas_width_ || atlas.height != atlas_height_;
    static thread_local std::vector<char> dirty;
    dirty.assign(static_cast<std::size_t>(height), fresh ? 1 : 0);
    auto mark = [&](int y0, int y1) {
        for (int y = std::max(y0, area.y0); y < std::min(y1, area.y1); ++y)
            dirty[static_cast<std::size_t>(y - area.y0)] = 1;
    };
    if (fresh) {
        ring_ = 0;
    } else {
        if (scrolled != 0) {
            ring_ = ((ring_ + scrolled) % height + height) % height;
            // What comes into view from below (or above) is new.
            if (scrolled > 0) mark(area.y1 - scrolled, area.y1);
            else mark(area.y0, area.y0 - scrolled);
        }
        std::size_t before = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const RowState& now = row_states[r];
            // The old row that now lies here: the one that started
            // `scrolled` pixels lower.
            while (before < rows_.size() && rows_[before].top - scrolled < now.top) ++before;
            const bool same = before < rows_.size() && rows_[before].top - scrolled == now.top &&
                              rows_[before].hash == now.hash && rows_[before].y0 - scrolled == now.y0 &&
                              rows_[before].y1 - scrolled == now.y1;
            if (!same) mark(now.y0, now.y1);
        }
        // Where old rows that are gone or changed drew.
        std::size_t next = 0;
        for (const RowState& gone : rows_) {
            while (next < row_states.size() && row_states[next].top < gone.top - scrolled) ++next;
            const bool kept = next < row_states.size() && row_states[next].top == gone.top - scrolled &&
                              row_states[next].hash == gone.hash && row_states[next].y0 == gone.y0 - scrolled &&
                              row_states[next].y1 == gone.y1 - scrolled;
            if (!kept) mark(gone.y0 - scrolled, gone.y1 - scrolled);
        }
    }
    // What changed where the rows stayed: the pieces whose hash changed,
    // over the pixel rows their row touched before and touches now.
    changes_.clear();
    changes_known_ = !fresh && scrolled == 0 && piece_columns_ == columns &&
                     all_pieces_.size() == rows_.size() * static_cast<std::size_t>(columns);
    if (changes_known_) {
        const std::uint64_t empty_piece = mix(kSeed, background);
        auto add = [&](int c0, int c1, int y0, int y1) {
            const DamageRect r{area.x0 + c0 * kPieceWidth, y0, std::min(area.x0 + c1 * kPieceWidth, area.x1), y1};
            if (!r.empty()) changes_.push_back(r);
        };
        std::vector<char> matched(rows_.size(), 0);
        std::size_t before = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const RowState& now = row_states[r];
            while (before < rows_.size() && rows_[before].top < now.top) ++before;
            const bool has_old = before < rows_.size() && rows_[before].top == now.top;
            if (has_old) matched[before] = 1;
            if (has_old && rows_[before].hash == now.hash && rows_[before].y0 == now.y0 && rows_[before].y1 == now.y1)
                continue;
            const int y0 = has_old ? std::min(now.y0, rows_[before].y0) : now.y0;
            const int y1 = has_old ? std::max(now.y1, rows_[before].y1) : now.y1;
            int run = -1;
            for (int c = 0; c <= columns; ++c) {
                bool differs = false;
                if (c < columns) {
                    const std::uint64_t h = pieces[r * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)].hash;
                    const std::uint64_t then =
                        has_old
                            ? all_pieces_[before * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)].hash
                            : empty_piece;
                    differs = h != then || (has_old && (rows_[before].y0 != now.y0 || rows_[before].y1 != now.y1) &&
                                            (h != empty_piece || then != empty_piece));
                }
                if (differs && run < 0) run = c;
                if (!differs && run >= 0) {
                    add(run, c, y0, y1);
                    run = -1;
                }
            }
        }
        // Rows that are gone from where they were.
        for (std::size_t k = 0; k < rows_.size(); ++k)
            if (!matched[k]) add(0, columns, rows_[k].y0, rows_[k].y1);
    }

    int dirty_first = height, dirty_end = 0;
    for (int y = 0; y < height; ++y)
        if (dirty[static_cast<std::size_t>(y)]) {
            dirty_first = std::min(dirty_first, y);
            dirty_end = y + 1;
        }

    const std::uint32_t base = swap_red_blue(background) | 0xFF000000U;
    if (fresh) pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), base);
    auto line = [&](int y) {  // picture row y (from the area's top) in the ring
        int t = y + ring_;
        if (t >= height) t -= height;
        return pixels_.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(width);
    };
    for (int y = dirty_first; y < dirty_end; ++y)
        if (dirty[static_cast<std::size_t>(y)]) std::fill_n(line(y), width, base);
    const int draw_y0 = std::max(scissor.y0, area.y0 + dirty_first), draw_y1 = std::min(scissor.y1, area.y0 + dirty_end);
    for (std::size_t r = 0; r < rows.size() && draw_y1 > draw_y0; ++r) {
        const int top = rows[r].top;
        // Rows whose shapes reach none of the pixel rows drawn again.
        if (row_states[r].reach_y1 <= row_states[r].reach_y0 || top + row_states[r].reach_y1 <= draw_y0 ||
            top + row_states[r].reach_y0 >= draw_y1)
            continue;
        for (const Shape& s : shapes[r]) {
            const int x0 = std::max(s.x0, scissor.x0), x1 = std::min(s.x1, scissor.x1);
            const int y0 = std::max(s.y0 + top, draw_y0);
            const int y1 = std::min(s.y1 + top, draw_y1);
            if (x1 <= x0 || y1 <= y0) continue;
            const std::uint32_t colour = s.colour;
            const std::uint32_t alpha = colour >> 24;
            for (int y = y0; y < y1; ++y) {
                if (!dirty[static_cast<std::size_t>(y - area.y0)]) continue;
                std::uint32_t* out = line(y - area.y0) + (x0 - area.x0);
                if (s.u < 0) {
                    if (alpha == 255) std::fill_n(out, x1 - x0, colour);
                    else if (alpha != 0)
                        for (int x = x0; x < x1; ++x, ++out) *out = over(*out, colour, alpha);
                    continue;
                }
                const unsigned char* texels = atlas.alpha +
                                              static_cast<std::size_t>(s.v + y - (s.y0 + top)) * static_cast<std::size_t>(atlas.width) +
                                              static_cast<std::size_t>(s.u + x0 - s.x0);
                if (alpha == 255) {
                    over_run(out, texels, x1 - x0, colour);
                    continue;
                }
                // The vertex's alpha times the texel's, as the fixed function
                // stage rounds it.
                for (int x = x0; x < x1; ++x, ++out, ++texels)
                    if (*texels != 0) *out = over(*out, colour, (alpha * *texels + 127) / 255);
            }
        }
    }

    // The texture follows: the ring rows that changed.
    const bool remake = texture_ == 0 || texture_width_ != width || texture_height_ != height;
    if (remake) {
        if (texture_ != 0) host->destroy_texture(texture_);
        texture_ = host->create_picture(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                        reinterpret_cast<const std::uint8_t*>(pixels_.data()),
                                        TextureHost::PixelOrder::BlueFirst);
        texture_width_ = texture_ ? width : 0;
        texture_height_ = texture_ ? height : 0;
        host_ = texture_ ? host : nullptr;
        if (!texture_) {
            pieces_.clear();
            return false;
        }
        pending_rows_.assign(static_cast<std::size_t>(height), 0);
    } else if (dirty_end > dirty_first) {
        // The ring rows that changed wait for upload().
        pending_rows_.resize(static_cast<std::size_t>(height), 0);
        for (int y = dirty_first; y < dirty_end; ++y) {
            int t = y + ring_;
            if (t >= height) t -= height;
            pending_rows_[static_cast<std::size_t>(t)] = 1;
        }
    }
    area_ = area;
    background_ = background;
    atlas_pixels_ = atlas.alpha;
    atlas_width_ = atlas.width;
    atlas_height_ = atlas.height;
    display_offset_ = offset;
    display_scale_ = scale;
    rows_.assign(row_states.begin(), row_states.end());
    shapes.resize(rows.size());
    row_shapes_.swap(shapes);
    all_pieces_.assign(pieces.begin(), pieces.end());
    piece_columns_ = columns;
    // A piece where no shape lies shows the background, which the
    // terminal's own fill under the picture already tells: it is left out.
    const std::uint64_t empty = mix(kSeed, background);
    pieces_.clear();
    for (const CellImagePiece& piece : pieces)
        if (piece.hash != empty) pieces_.push_back(piece);
    return true;
}

void CellImage::draw() const {
    if (texture_ == 0 || area_.empty()) return;
    const float sx = display_scale_.x > 0 ? display_scale_.x : 1.0F, sy = display_scale_.y > 0 ? display_scale_.y : 1.0F;
    const float height = static_cast<float>(area_.y1 - area_.y0);
    const float x0 = static_cast<float>(area_.x0) / sx + display_offset_.x;
    const float x1 = static_cast<float>(area_.x1) / sx + display_offset_.x;
    auto y_of = [&](float pixel) { return (static_cast<float>(area_.y0) + pixel) / sy + display_offset_.y; };
    // The ring's rows from `ring_` down show the picture's top, the rest its
    // bottom.
    const float split = height - static_cast<float>(ring_);
    const float v_ring = static_cast<float>(ring_) / height;
    const ImU32 white = IM_COL32_WHITE;
    ImDrawVert corners[12];
    int count = 0;
    auto quad = [&](float p0, float p1, float v0, float v1) {
        if (p1 <= p0) return;
        const float ya = y_of(p0), yb = y_of(p1);
        corners[count++] = {{x0, ya}, {0, v0}, white};
        corners[count++] = {{x1, ya}, {1, v0}, white};
        corners[count++] = {{x1, yb}, {1, v1}, white};
        corners[count++] = {{x0, ya}, {0, v0}, white};
        corners[count++] = {{x1, yb}, {1, v1}, white};
        corners[count++] = {{x0, yb}, {0, v1}, white};
    };
    quad(0, split, v_ring, 1);
    quad(split, height, 0, v_ring);
    const auto* bytes = reinterpret_cast<const unsigned char*>(corners);
    glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, pos));
    glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, uv));
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, col));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    // Texel for texel.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The pixels are final: copied, not blended (the renderer's modulation
    // by white vertices leaves each texel as it is).
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLES, 0, count);
    glEnable(GL_BLEND);
}

std::uint32_t CellImage::pixel(int x, int y) const {
    const int width = area_.x1 - area_.x0, height = area_.y1 - area_.y0;
    if (x < 0 || y < 0 || x >= width || y >= height || pixels_.empty()) return 0;
    const int t = (y + ring_) % height;
    return swap_red_blue(pixels_[static_cast<std::size_t>(t) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]);
}

void CellImage::copy_pixels(const DamageRect& region, std::uint32_t* out) const {
    const int width = area_.x1 - area_.x0, height = area_.y1 - area_.y0;
    const DamageRect r = intersection(region, area_);
    const int out_width = region.x1 - region.x0;
    if (r.empty() || pixels_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return;
    for (int y = r.y0; y < r.y1; ++y) {
        int t = y - area_.y0 + ring_;
        if (t >= height) t -= height;
        std::copy_n(pixels_.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(r.x0 - area_.x0),
                    r.x1 - r.x0,
                    out + static_cast<std::size_t>(y - region.y0) * static_cast<std::size_t>(out_width) +
                        static_cast<std::size_t>(r.x0 - region.x0));
    }
}

bool CellImage::last_changes(std::vector<DamageRect>& out) const {
    out = changes_;
    return changes_known_;
}

void CellImage::upload() const {
    TextureHost* host = texture_host();
    if (pending_rows_.empty() || texture_ == 0 || !host || host != host_) {
        pending_rows_.clear();
        return;
    }
    const int width = area_.x1 - area_.x0;
    const int height = static_cast<int>(pending_rows_.size());
    for (int t = 0; t < height;) {
        if (!pending_rows_[static_cast<std::size_t>(t)]) {
            ++t;
            continue;
        }
        int end = t;
        while (end < height && pending_rows_[static_cast<std::size_t>(end)]) ++end;
        host->update_texture(texture_, 0, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(width),
                             static_cast<std::uint32_t>(end - t),
                             reinterpret_cast<const std::uint8_t*>(pixels_.data() +
                                                                  static_cast<std::size_t>(t) * static_cast<std::size_t>(width)),
                             static_cast<std::uint32_t>(width));
        t = end;
    }
    pending_rows_.clear();
}

void CellImage::add_to(ImDrawList* list) {
    list->AddCallback(draw_callback, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id_)));
}

const CellImage* cell_image_of(const ImDrawCmd& cmd) {
    if (cmd.UserCallback != draw_callback) return nullptr;
    const auto found = living().find(reinterpret_cast<std::uintptr_t>(cmd.UserCallbackData));
    return found == living().end() ? nullptr : found->second;
}

bool draws_cell_image(const ImDrawCmd& cmd) { return cmd.UserCallback == draw_callback; }

namespace {

void draw_callback(const ImDrawList*, const ImDrawCmd* cmd) {
    if (const CellImage* image = cell_image_of(*cmd)) {
        image->upload();
        image->draw();
    }
}

}  // namespace

}  // namespace kv
