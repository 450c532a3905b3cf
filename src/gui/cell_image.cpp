#include "gui/cell_image.hpp"

#include <GL/gl.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

namespace kv {

namespace {

constexpr int kPieceWidth = 32;
constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}
inline std::uint64_t bits(float a, float b) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(a)} << 32 | std::bit_cast<std::uint32_t>(b);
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

// x * y / 255 as the software renderer's 8-bit blending rounds it.
inline std::uint32_t times(std::uint32_t x) { return (x + (x >> 8) + 128) >> 8; }

// "Source alpha over" of one RGBA pixel (the sum never passes 255).
inline std::uint32_t over(std::uint32_t dst, std::uint32_t colour, std::uint32_t alpha) {
    const std::uint32_t inverse = 255 - alpha;
    const std::uint32_t r = times((colour & 0xFF) * alpha) + times((dst & 0xFF) * inverse);
    const std::uint32_t g = times(((colour >> 8) & 0xFF) * alpha) + times(((dst >> 8) & 0xFF) * inverse);
    const std::uint32_t b = times(((colour >> 16) & 0xFF) * alpha) + times(((dst >> 16) & 0xFF) * inverse);
    const std::uint32_t a = times(alpha * alpha) + times((dst >> 24) * inverse);
    return r | g << 8 | b << 16 | a << 24;
}

// One shape in framebuffer pixels: the pixels it covers and, for a glyph,
// the texel under its first pixel.
struct Shape {
    int x0, y0, x1, y1;
    int u = -1, v = -1;  // -1: a fill of one colour
    std::uint32_t colour;
    int row;
};

void draw_callback(const ImDrawList*, const ImDrawCmd* cmd);

}  // namespace

CellImage::~CellImage() { reset(); }

void CellImage::reset() {
    if (texture_ != 0)
        if (TextureHost* host = texture_host()) host->destroy_texture(texture_);
    texture_ = 0;
    texture_width_ = texture_height_ = 0;
    pixels_.clear();
    rows_.clear();
    pieces_.clear();
}

bool CellImage::compose(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                        DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale) {
    TextureHost* host = texture_host();
    if (area.empty() || !host || !atlas.alpha || atlas.width <= 0 || atlas.height <= 0) return false;
    const int width = area.x1 - area.x0, height = area.y1 - area.y0;
    if (static_cast<std::uint32_t>(std::max(width, height)) > host->max_texture_size() && host->max_texture_size() > 0)
        return false;

    static thread_local std::vector<Shape> shapes;
    static thread_local std::vector<std::uint64_t> row_hashes;
    static thread_local std::vector<RowState> row_states;
    static thread_local std::vector<CellImagePiece> pieces;
    shapes.clear();
    pieces.clear();
    row_hashes.assign(rows.size(), mix(kSeed, background));
    row_states.assign(rows.size(), RowState{});
    const int columns = (width + kPieceWidth - 1) / kPieceWidth;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        row_states[r].y0 = std::clamp(rows[r].top, area.y0, area.y1);
        row_states[r].y1 = std::clamp(rows[r].bottom, area.y0, area.y1);
        for (int c = 0; c < columns; ++c) {
            const int x0 = area.x0 + c * kPieceWidth;
            pieces.push_back({DamageRect{x0, rows[r].top, std::min(x0 + kPieceWidth, area.x1), rows[r].bottom},
                              mix(kSeed, background), rows[r].top});
        }
    }

    // Every shape: one of the toolkit's upright rectangles of one colour,
    // a fill or a glyph shown texel for texel, under the one clip rectangle.
    const ImVec4* clip = nullptr;
    DamageRect scissor;
    std::size_t row = 0;
    const double sx = scale.x, sy = scale.y;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.ElemCount == 0) continue;
        if (cmd.UserCallback || cmd.TextureId != atlas.texture) return false;
        if (!clip) {
            clip = &cmd.ClipRect;
            // As the GL renderer cuts its scissor.
            const float cx0 = (clip->x - offset.x) * scale.x, cy0 = (clip->y - offset.y) * scale.y;
            const float cx1 = (clip->z - offset.x) * scale.x, cy1 = (clip->w - offset.y) * scale.y;
            if (cx1 <= cx0 || cy1 <= cy0) return false;
            const int x = static_cast<int>(cx0), y = static_cast<int>(cy0);
            scissor = {x, y, x + static_cast<int>(cx1 - cx0), y + static_cast<int>(cy1 - cy0)};
            scissor = {std::max(scissor.x0, area.x0), std::max(scissor.y0, area.y0), std::min(scissor.x1, area.x1),
                       std::min(scissor.y1, area.y1)};
        } else if (cmd.ClipRect.x != clip->x || cmd.ClipRect.y != clip->y || cmd.ClipRect.z != clip->z ||
                   cmd.ClipRect.w != clip->w) {
            return false;
        }
        if (cmd.ElemCount % 6 != 0) return false;
        const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
        const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
        for (unsigned i = 0; i < cmd.ElemCount; i += 6) {
            const int at = static_cast<int>(cmd.IdxOffset + i);
            while (row < rows.size() && at >= rows[row].end_index) ++row;
            if (row >= rows.size() || at < rows[row].first_index) return false;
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
            Shape shape{};
            shape.colour = a.col;
            shape.row = static_cast<int>(row);
            const bool solid = a.uv.x == atlas.white_uv.x && a.uv.y == atlas.white_uv.y && b.uv.x == a.uv.x &&
                               b.uv.y == a.uv.y && c.uv.x == a.uv.x && c.uv.y == a.uv.y && d.uv.x == a.uv.x &&
                               d.uv.y == a.uv.y;
            if (solid) {
                covered(std::min(x0, x1), std::max(x0, x1), shape.x0, shape.x1);
                covered(std::min(y0, y1), std::max(y0, y1), shape.y0, shape.y1);
            } else {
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
            }
            if (shape.x1 <= shape.x0 || shape.y1 <= shape.y0) continue;
            // The hash of the shape where it lies in its row.
            const float top = static_cast<float>(rows[row].top);
            std::uint64_t h = mix(kSeed, bits(static_cast<float>(x0), static_cast<float>(y0) - top));
            h = mix(h, bits(static_cast<float>(x1), static_cast<float>(y1) - top));
            h = mix(h, bits(a.uv.x, a.uv.y));
            h = mix(mix(h, bits(c.uv.x, c.uv.y)), a.col);
            row_hashes[row] = mix(row_hashes[row], h);
            RowState& state = row_states[row];
            const int cy0 = std::max(shape.y0, scissor.y0), cy1 = std::min(shape.y1, scissor.y1);
            if (cy1 > cy0) {
                state.y0 = std::min(state.y0, cy0);
                state.y1 = std::max(state.y1, cy1);
            }
            const int first = std::max(0, (shape.x0 - area.x0) / kPieceWidth);
            const int last = std::min(columns - 1, std::max(0, (shape.x1 - 1 - area.x0)) / kPieceWidth);
            for (int col = first; col <= last; ++col) {
                CellImagePiece& piece = pieces[row * static_cast<std::size_t>(columns) + col];
                piece.hash = mix(piece.hash, h);
                piece.pixels.x0 = std::max(std::min(piece.pixels.x0, shape.x0), area.x0 + col * kPieceWidth);
                piece.pixels.x1 =
                    std::min(std::max(piece.pixels.x1, shape.x1), std::min(area.x0 + (col + 1) * kPieceWidth, area.x1));
                piece.pixels.y0 = std::min(piece.pixels.y0, shape.y0);
                piece.pixels.y1 = std::max(piece.pixels.y1, shape.y1);
            }
            shapes.push_back(shape);
        }
    }
    if (!clip) {
        scissor = area;
    }
    for (std::size_t r = 0; r < rows.size(); ++r) row_states[r].hash = row_hashes[r];

    // The pixel rows to compose again: those of rows that changed, where
    // they lay and where they lie.
    const bool fresh = pixels_.size() != static_cast<std::size_t>(width) * height || area != area_ ||
                       background != background_ || offset.x != display_offset_.x || offset.y != display_offset_.y ||
                       scale.x != display_scale_.x || scale.y != display_scale_.y || rows_.size() != rows.size();
    static thread_local std::vector<char> dirty;
    dirty.assign(static_cast<std::size_t>(height), fresh ? 1 : 0);
    auto mark = [&](int y0, int y1) {
        for (int y = std::max(y0, area.y0); y < std::min(y1, area.y1); ++y) dirty[static_cast<std::size_t>(y - area.y0)] = 1;
    };
    if (!fresh)
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (rows_[r].hash != row_states[r].hash || rows_[r].y0 != row_states[r].y0 ||
                rows_[r].y1 != row_states[r].y1) {
                mark(rows_[r].y0, rows_[r].y1);
                mark(row_states[r].y0, row_states[r].y1);
            }
    int dirty_first = height, dirty_end = 0;
    for (int y = 0; y < height; ++y)
        if (dirty[static_cast<std::size_t>(y)]) {
            dirty_first = std::min(dirty_first, y);
            dirty_end = y + 1;
        }

    if (fresh) pixels_.assign(static_cast<std::size_t>(width) * height, background | 0xFF000000U);
    const std::uint32_t base = background | 0xFF000000U;
    for (int y = dirty_first; y < dirty_end; ++y)
        if (dirty[static_cast<std::size_t>(y)])
            std::fill_n(pixels_.data() + static_cast<std::size_t>(y) * width, width, base);
    if (dirty_end > dirty_first) {
        for (const Shape& s : shapes) {
            const int x0 = std::max(s.x0, scissor.x0), x1 = std::min(s.x1, scissor.x1);
            const int y0 = std::max(s.y0, std::max(scissor.y0, area.y0 + dirty_first));
            const int y1 = std::min(s.y1, std::min(scissor.y1, area.y0 + dirty_end));
            if (x1 <= x0 || y1 <= y0) continue;
            const std::uint32_t colour = s.colour;
            const std::uint32_t alpha = colour >> 24;
            for (int y = y0; y < y1; ++y) {
                if (!dirty[static_cast<std::size_t>(y - area.y0)]) continue;
                std::uint32_t* out = pixels_.data() + static_cast<std::size_t>(y - area.y0) * width + (x0 - area.x0);
                if (s.u < 0) {
                    if (alpha == 255) std::fill_n(out, x1 - x0, colour);
                    else if (alpha != 0)
                        for (int x = x0; x < x1; ++x, ++out) *out = over(*out, colour, alpha);
                    continue;
                }
                const unsigned char* texels =
                    atlas.alpha + static_cast<std::size_t>(s.v + y - s.y0) * atlas.width + (s.u + x0 - s.x0);
                for (int x = x0; x < x1; ++x, ++out, ++texels) {
                    const std::uint32_t t = *texels;
                    if (t == 0) continue;
                    // The vertex's alpha times the texel's, as the renderer's
                    // fixed function stage rounds it.
                    const std::uint32_t a = alpha == 255 ? t : (alpha * t + 127) / 255;
                    *out = a == 255 ? colour : over(*out, colour, a);
                }
            }
        }
    }

    // The texture follows.
    const bool remake = texture_ == 0 || texture_width_ != width || texture_height_ != height;
    if (remake) {
        if (texture_ != 0) host->destroy_texture(texture_);
        texture_ = host->create_texture(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                        reinterpret_cast<const std::uint8_t*>(pixels_.data()), false);
        texture_width_ = texture_ ? width : 0;
        texture_height_ = texture_ ? height : 0;
        if (!texture_) {
            pixels_.clear();
            rows_.clear();
            return false;
        }
    } else if (dirty_end > dirty_first) {
        host->update_texture(texture_, 0, static_cast<std::uint32_t>(dirty_first), static_cast<std::uint32_t>(width),
                             static_cast<std::uint32_t>(dirty_end - dirty_first),
                             reinterpret_cast<const std::uint8_t*>(pixels_.data() + static_cast<std::size_t>(dirty_first) * width),
                             static_cast<std::uint32_t>(width));
    }
    area_ = area;
    background_ = background;
    display_offset_ = offset;
    display_scale_ = scale;
    rows_.assign(row_states.begin(), row_states.end());
    pieces_.assign(pieces.begin(), pieces.end());
    return true;
}

void CellImage::draw() const {
    if (texture_ == 0 || area_.empty()) return;
    const float sx = display_scale_.x > 0 ? display_scale_.x : 1.0F, sy = display_scale_.y > 0 ? display_scale_.y : 1.0F;
    const float x0 = static_cast<float>(area_.x0) / sx + display_offset_.x;
    const float x1 = static_cast<float>(area_.x1) / sx + display_offset_.x;
    const float y0 = static_cast<float>(area_.y0) / sy + display_offset_.y;
    const float y1 = static_cast<float>(area_.y1) / sy + display_offset_.y;
    const ImU32 white = IM_COL32_WHITE;
    const ImDrawVert corners[6] = {{{x0, y0}, {0, 0}, white}, {{x1, y0}, {1, 0}, white}, {{x1, y1}, {1, 1}, white},
                                   {{x0, y0}, {0, 0}, white}, {{x1, y1}, {1, 1}, white}, {{x0, y1}, {0, 1}, white}};
    const auto* bytes = reinterpret_cast<const unsigned char*>(corners);
    glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, pos));
    glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, uv));
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, col));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_));
    // The pixels are final: copied, not blended.
    glDisable(GL_BLEND);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_BLEND);
}

void CellImage::add_to(ImDrawList* list) { list->AddCallback(draw_callback, this); }

const CellImage* cell_image_of(const ImDrawCmd& cmd) {
    return cmd.UserCallback == draw_callback ? static_cast<const CellImage*>(cmd.UserCallbackData) : nullptr;
}

namespace {

void draw_callback(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto* image = static_cast<const CellImage*>(cmd->UserCallbackData);
    if (!image) return;
    image->draw();
}

}  // namespace

}  // namespace kv
