// Which parts of a window's picture a frame changes. The framebuffer is cut
// into tiles; every triangle of the frame's draw lists adds its vertices,
// texture and clip rectangle to the running hash of each tile its bounding
// box (within its clip rectangle) touches, in drawing order. A tile whose hash
// differs from the last frame's is damaged: everything else would be drawn
// with exactly the same pixels again.
#pragma once

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace kv {

// A rectangle of framebuffer pixels, top-left origin, [x0, x1) x [y0, y1).
struct DamageRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

class FrameDamage {
public:
    static constexpr int kTileWidth = 32;
    static constexpr int kTileHeight = 16;

    // The regions of this frame that differ from the last one given, as a few
    // disjoint rectangles; the whole framebuffer after invalidate(), a size
    // change or a change of `salt` (what else decides the pixels: textures,
    // the clear colour).
    std::vector<DamageRect> update(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                                  std::uint64_t salt);
    // The next update reports everything.
    void invalidate() { valid_ = false; }
    // The next update reports the tiles under `rect` (their pixels were
    // changed behind the last frame's back).
    void forget(const DamageRect& rect);

private:
    std::vector<std::uint64_t> tiles_;
    std::vector<std::uint64_t> previous_;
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
