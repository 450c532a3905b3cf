// Which parts of a window's picture a frame changes. The framebuffer is cut
// into tiles; every triangle of the frame's draw lists adds its vertices,
// texture and clip rectangle to the running hash of each tile its bounding
// box (within its clip rectangle) touches, in drawing order. A tile whose hash
// differs from the last frame's is damaged: everything else would be drawn
// with exactly the same pixels again.
//
// A view may tell that the content of an area of the picture moved up or
// down since the last frame (a terminal whose screen scrolled). The area has
// tiles of its own that move with its content: a triangle inside it counts
// where it lies within its tile, so the rows that only moved hash as they
// did, and only what is new in the area is damaged once the kept pixels were
// moved the same way.
//
// A terminal's rows drawn as one picture (cell_image.hpp) count by the
// picture's pieces: each a part of a row with the hash of what it shows.
//
// Textures whose texels changed since the last frame damage what shows the
// changed texels (the rectangle of a remote desktop's update), not the whole
// picture.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <imgui.h>

namespace kv {

class CellImage;

// A rectangle of framebuffer pixels, top-left origin, [x0, x1) x [y0, y1).
struct DamageRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

inline DamageRect intersection(const DamageRect& a, const DamageRect& b) {
    return {a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1, a.y1 < b.y1 ? a.y1 : b.y1};
}

// An area of the picture whose content moved `dy` framebuffer pixels up
// since the last frame (down when negative).
struct ScrolledArea {
    DamageRect area;
    int dy = 0;
    friend bool operator==(const ScrolledArea&, const ScrolledArea&) = default;
};

// Texels of a texture whose pixels changed; all of them when `whole`.
struct TextureChange {
    std::uintptr_t texture = 0;  // the toolkit's texture id
    bool whole = true;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t texture_width = 0, texture_height = 0;
};

class FrameDamage {
public:
    static constexpr int kTileWidth = 32;
    static constexpr int kTileHeight = 16;

    // The regions of this frame that differ from the last one given, as a few
    // disjoint rectangles; the whole framebuffer after invalidate(), a size
    // change or a change of `salt` (what else decides the pixels, such as
    // the clear colour).
    //
    // `scrolled` are the areas whose content moved since the last frame
    // (areas that do not overlap; one whose place or size changed is drawn
    // again whole). Unless the frame draws most of such an area anyway, the
    // regions assume its kept pixels were moved first, as moves() tells.
    // `textures` are the texture changes since the last frame.
    std::vector<DamageRect> update(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                                   std::uint64_t salt, std::span<const ScrolledArea> scrolled = {},
                                   std::span<const TextureChange> textures = {});
    // The moves of kept pixels the last update's regions assume, to be made,
    // in order, before the regions are drawn.
    const std::vector<ScrolledArea>& moves() const { return moves_; }
    // The tiles that hold `rect` as the last update cut the picture: each
    // moving area's own inside it (they follow its content), the window's
    // elsewhere. A change of pixels there alone makes the next update report
    // rectangles inside these, while the areas stay where they were.
    std::vector<DamageRect> tiles_around(const DamageRect& rect) const;
    // The next update reports everything.
    void invalidate() { valid_ = false; }
    // The next update reports the tiles under `rect` (their pixels were
    // changed behind the last frame's back).
    void forget(const DamageRect& rect);

private:
    // The pieces of a terminal's picture drawn under a clip rectangle
    // (framebuffer pixels) into the tiles; `base` holds the command's own.
    void add_pieces(const CellImage& image, std::uint64_t base, const float clip[4], int columns);

    // An area whose tiles move with its content: tile row r covers content
    // rows [r * kTileHeight, (r + 1) * kTileHeight), and the area's top row
    // shows content row `offset`.
    struct Area {
        DamageRect rect;
        std::int64_t offset = 0;
        int columns = 0;
        std::int64_t first_row = 0;
        std::vector<std::uint64_t> tiles;
        bool matched = false;  // the last frame had the same area
        std::int64_t rows() const;
        // The tile rows wholly inside the area.
        std::int64_t first_whole_row() const;
        std::int64_t end_whole_row() const;
    };

    // Visits the tiles of a moving area that `in` (inside it) touches, with
    // each tile's top-left pixel.
    template <class Visit>
    static void for_each_tile(Area& area, const DamageRect& in, Visit visit);

    std::vector<std::uint64_t> tiles_;
    std::vector<std::uint64_t> previous_;
    std::vector<Area> areas_;
    std::vector<Area> previous_areas_;
    std::vector<ScrolledArea> moves_;
    int width_ = 0, height_ = 0;
    std::uint64_t salt_ = 0;
    bool valid_ = false;
};

// Whether a triangle whose vertices span x0..x1, y0..y1 (framebuffer pixels)
// may touch pixels of `rect`. The rectangle's edges are whole pixels, so it
// does when its box starts before the far edge and ends after the near one.
inline bool touches(const DamageRect& rect, float x0, float y0, float x1, float y1) {
    return x0 < static_cast<float>(rect.x1) && x1 > static_cast<float>(rect.x0) && y0 < static_cast<float>(rect.y1) &&
           y1 > static_cast<float>(rect.y0);
}

}  // namespace kv
