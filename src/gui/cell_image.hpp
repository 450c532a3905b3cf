// A terminal's rows drawn as one picture. The rows' shapes (the same
// rectangles and glyph quads the toolkit would draw) are rasterised here, on
// the CPU, into a texture of the terminal's area with the pixel rules and the
// blending arithmetic of the software renderer (a pixel is covered when its
// centre lies inside, 8-bit "source alpha over" as llvmpipe rounds it), kept
// blue first as the window's pixels are, and the GL renderer copies that
// texture onto the window with a framebuffer blit (where the GL has none, it
// is drawn as one opaque quad). A software renderer spends most of a
// terminal frame on thousands of tiny blended quads, and even one opaque
// textured quad over the terminal costs it milliseconds, where a blit of
// pixels in the window's own order is a copy of rows. The CPU work follows
// the rows that changed: only their pixels are composed and uploaded again.
//
// A row with shapes the picture cannot reproduce exactly (a glyph scaled or
// placed off whole pixels, a slanted line, another texture or clip
// rectangle: double-size lines, diagonal box drawing, wide characters from
// a font of another size) is left out of it, and the caller draws that row
// through the toolkit over the picture, which holds the rest. That is exact
// while no row below reaches the pixel rows the row left out reaches;
// otherwise compose() fails, and the caller draws every row through the
// toolkit as before.
//
// The window's damage tracking sees the picture as pieces: each row cut
// into 32-pixel columns, with the hash of the shapes drawn there (relative to
// the row's top, so a row that only moved hashes as it did).
//
// Most frames change a few rows, or none (a host that writes the same cells
// again): the painter names each row by a key of what decides its shapes,
// and a row the last picture holds with the same key is not painted at all.
// The picture keeps every row's shapes for that, so it can still compose
// the pixels a changed neighbour reaches into.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <imgui.h>

#include "gui/frame_damage.hpp"
#include "gui/image_cache.hpp"

namespace kv {

// One row's shapes in the list handed to compose(): its indices and where
// its cells start (framebuffer pixels).
struct CellImageRow {
    int first_index = 0;
    int end_index = 0;
    int top = 0;
    int bottom = 0;
    // What decides the row's shapes, as its painter tells it: rows of one
    // key draw the same shapes relative to their tops. 0: not told.
    std::uint64_t key = 0;
    // The painter may name the row by its key next time instead of painting
    // it (nothing it draws changes by itself, as a blinking cell does).
    bool reusable = false;
    // The row's shapes are not in the list: it shows what the last
    // picture's row of its key showed (holds_row() said it holds one).
    bool kept = false;
};

// A part of the picture for damage tracking: framebuffer pixels, the hash of
// what is drawn there and the row top it was drawn relative to.
struct CellImagePiece {
    DamageRect pixels;
    std::uint64_t hash = 0;
    int anchor_y = 0;
};

// A rectangle of one colour drawn over pixels (a cursor, a cell's
// background): its corners in framebuffer pixels, the scissor it is drawn
// under and its colour as the toolkit gives it (0xAABBGGRR).
struct FillRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    DamageRect clip;
    std::uint32_t colour = 0;
};

// Draws the rectangles, in order, over the pixels of `region` (rows of the
// region's width, blue first as the window keeps its own) as the software
// renderer covers and blends them.
void draw_rects(std::uint32_t* pixels, const DamageRect& region, std::span<const FillRect> rects);
// A colour as those pixels hold it.
std::uint32_t blue_first(std::uint32_t colour);

// The glyph texture's pixels as the GL renderer holds them.
struct CellImageAtlas {
    const unsigned char* alpha = nullptr;
    int width = 0, height = 0;
    ImTextureID texture = nullptr;
    ImVec2 white_uv;
};

class CellImage {
public:
    CellImage();
    CellImage(const CellImage&) = delete;
    CellImage& operator=(const CellImage&) = delete;
    // Gives the texture back to the texture host. A frame drawn before
    // (a window draws its last frame's lists again to blink a cursor) then
    // shows nothing in its place.
    ~CellImage();

    // Composes the picture of `rows` (shapes of `list`, all under one clip
    // rectangle) over `background` (0xAABBGGRR) filling `area` (framebuffer
    // pixels), for a window whose display starts at `offset` with `scale`
    // pixels per unit; the pixels that changed wait for upload(). `scrolled`: how
    // far the rows' content moved up since the last picture (pixels); rows
    // that only moved keep their pixels. The rows' clip rectangle is the
    // list's current one. False when the picture cannot show the rows
    // exactly (left_out_rows() tells which rows the caller draws itself) or
    // the texture cannot be made.
    bool compose(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                 DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled = 0);

    // Draws the picture at this point of the list (a callback the GL
    // renderer runs with its scissor set).
    void add_to(ImDrawList* list);

    // Draws the picture with the GL renderer's state (its projection, its
    // scissor): one opaque quad, texel for texel (where it cannot be
    // copied).
    void draw() const;
    // The texture and the texture row that holds the picture's top row (the
    // rows below it follow, wrapping round to the texture's first row).
    TextureHandle texture() const { return texture_; }
    int ring_row() const { return ring_; }

    // Whether the last picture holds a reusable row of this key that lies
    // at [top, bottom) once its content moved up `scrolled` pixels: the next
    // compose() with the same `scrolled` may then take the row as kept.
    bool holds_row(int top, int bottom, std::uint64_t key, int scrolled) const;

    const std::vector<CellImagePiece>& pieces() const { return pieces_; }
    // The rows (indices into compose()'s rows) the picture leaves out, to
    // be drawn through the toolkit after it, in order.
    const std::vector<int>& left_out_rows() const { return left_out_rows_; }
    // A pixel of the picture (RGBA), x and y from the area's top left.
    std::uint32_t pixel(int x, int y) const;
    // The pixels of `region` (inside the area) as rows of its width, blue
    // first, as the window shows the picture there.
    void copy_pixels(const DamageRect& region, std::uint32_t* out) const;
    // Where the last compose() changed what the picture shows, in whole
    // pieces; false when it cannot tell (the picture was made anew or its
    // rows moved).
    bool last_changes(std::vector<DamageRect>& out) const;
    // Hands the texture the rows compose() changed since the last upload.
    // The GL renderer does so before it draws the picture: a picture shown
    // straight from the CPU (the rows that changed, a scroll moved on the
    // window) needs no upload until the GL draws it.
    void upload() const;
    const DamageRect& area() const { return area_; }
    // Whether draw() shows a picture (it has a texture).
    bool drawable() const { return texture_ != 0 && !area_.empty(); }

    // Forgets the kept pixels: the next compose draws them all.
    void reset();

    // Grows with every change of what draw() shows (a compose that changed
    // anything, a reset): a frame that draws the picture is the last one
    // only while this stands where it stood then, whatever its draw lists.
    std::uint64_t version() const { return version_; }

private:
    DamageRect area_;
    std::uint32_t background_ = 0;
    // The pixels (BGRA) as the texture holds them: a ring of rows, the
    // picture's top row at row `ring_`, so that a scroll moves the ring
    // instead of the pixels.
    std::vector<std::uint32_t> pixels_;
    int ring_ = 0;
    // What draw lists name the picture by: a number, never reused, that
    // finds it while it lives.
    std::uint64_t id_ = 0;
    std::uint64_t version_ = 0;
    TextureHost* host_ = nullptr;  // the host the texture belongs to
    // The glyph texels the pixels were made from (a rebuilt atlas draws
    // everything again).
    const unsigned char* atlas_pixels_ = nullptr;
    int atlas_width_ = 0, atlas_height_ = 0;
    TextureHandle texture_ = 0;
    int texture_width_ = 0, texture_height_ = 0;
    // One shape a row draws in framebuffer pixels, its y relative to the
    // row's top: the pixels it covers and, for a glyph, the texel under its
    // first pixel.
    struct Shape {
        int x0, y0, x1, y1;
        int u = -1, v = -1;  // -1: a fill of one colour
        std::uint32_t colour;
    };
    // Per row of the last picture: its hash, where it starts and ends, the
    // pixel rows it touched, its painter's key and whether that names it.
    struct RowState {
        std::uint64_t hash = 0;
        int top = 0, bottom = 0;
        int y0 = 0, y1 = 0;
        // The rows its shapes reach, relative to its top (empty: none).
        int reach_y0 = 0, reach_y1 = 0;
        std::uint64_t key = 0;
        bool reusable = false;
    };
    bool compose_rows(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                      DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled);
    // Whether every row is kept where it lay and nothing else changed: the
    // picture stays as it is (a host that wrote its cells again as they
    // were).
    bool unchanged(const ImDrawList& list, std::span<const CellImageRow> rows, const CellImageAtlas& atlas,
                   DamageRect area, std::uint32_t background, ImVec2 offset, ImVec2 scale, int scrolled) const;
    // The rows are no longer known (a compose failed part way).
    void forget_rows();

    std::vector<RowState> rows_;
    // Each row's shapes (none for a row left out), as rows_.
    std::vector<std::vector<Shape>> row_shapes_;
    std::vector<CellImagePiece> pieces_;
    // Every piece of the last picture, row by row, empty ones too.
    std::vector<CellImagePiece> all_pieces_;
    int piece_columns_ = 0;
    // What the last compose changed, and the ring rows it left for upload().
    std::vector<DamageRect> changes_;
    bool changes_known_ = false;
    mutable std::vector<char> pending_rows_;  // ring rows that upload() hands over
    std::vector<int> left_out_rows_;
    ImVec2 display_offset_;
    ImVec2 display_scale_{1, 1};
};

// Whether a command of a draw list draws a cell image, and which (null as
// well for the picture of one that is gone).
const CellImage* cell_image_of(const ImDrawCmd& cmd);
// Whether the command is a cell image's, living or gone.
bool draws_cell_image(const ImDrawCmd& cmd);

}  // namespace kv
