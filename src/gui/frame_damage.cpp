#include "gui/frame_damage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kv {

namespace {

constexpr std::uint64_t kSeed = 0x243F6A8885A308D3ULL;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

inline std::uint64_t mix_vertex(std::uint64_t h, const ImDrawVert& v) {
    h = mix(h, (std::uint64_t{std::bit_cast<std::uint32_t>(v.pos.x)} << 32) | std::bit_cast<std::uint32_t>(v.pos.y));
    h = mix(h, (std::uint64_t{std::bit_cast<std::uint32_t>(v.uv.x)} << 32) | std::bit_cast<std::uint32_t>(v.uv.y));
    return mix(h, v.col);
}

}  // namespace

void FrameDamage::forget(const DamageRect& rect) {
    if (!valid_) return;
    const int columns = (width_ + kTileWidth - 1) / kTileWidth;
    const int rows = (height_ + kTileHeight - 1) / kTileHeight;
    if (previous_.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) return;
    const int x0 = std::max(rect.x0, 0), y0 = std::max(rect.y0, 0);
    const int x1 = std::min(rect.x1, width_), y1 = std::min(rect.y1, height_);
    if (x1 <= x0 || y1 <= y0) return;
    for (int ty = y0 / kTileHeight; ty <= (y1 - 1) / kTileHeight; ++ty)
        for (int tx = x0 / kTileWidth; tx <= (x1 - 1) / kTileWidth; ++tx) {
            // Unlike an empty tile (the seed) or any drawn one, in practice.
            previous_[static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(tx)] =
                ~kSeed;
        }
}

std::vector<DamageRect> FrameDamage::update(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                                           std::uint64_t salt) {
    const DamageRect whole{0, 0, std::max(framebuffer_width, 0), std::max(framebuffer_height, 0)};
    if (whole.empty()) {
        valid_ = false;
        return {};
    }
    const int columns = (whole.x1 + kTileWidth - 1) / kTileWidth;
    const int rows = (whole.y1 + kTileHeight - 1) / kTileHeight;
    tiles_.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), kSeed);
    bool everything = !valid_ || !data || whole.x1 != width_ || whole.y1 != height_ || salt != salt_;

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
                if (cmd.UserCallback) {
                    // A callback may draw anything anywhere.
                    if (cmd.UserCallback != ImDrawCallback_ResetRenderState) everything = true;
                    continue;
                }
                const float cx0 = std::max(std::floor((cmd.ClipRect.x - off.x) * scale.x), 0.0F);
                const float cy0 = std::max(std::floor((cmd.ClipRect.y - off.y) * scale.y), 0.0F);
                const float cx1 = std::min(std::ceil((cmd.ClipRect.z - off.x) * scale.x), width);
                const float cy1 = std::min(std::ceil((cmd.ClipRect.w - off.y) * scale.y), height);
                if (cx1 <= cx0 || cy1 <= cy0) continue;
                std::uint64_t base = mix(kSeed, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
                base = mix(base, (std::uint64_t{std::bit_cast<std::uint32_t>(cmd.ClipRect.x)} << 32) |
                                     std::bit_cast<std::uint32_t>(cmd.ClipRect.y));
                base = mix(base, (std::uint64_t{std::bit_cast<std::uint32_t>(cmd.ClipRect.z)} << 32) |
                                     std::bit_cast<std::uint32_t>(cmd.ClipRect.w));
                const ImDrawVert* vbase = vertices + cmd.VtxOffset;
                const ImDrawIdx* ibase = indices + cmd.IdxOffset;
                for (unsigned i = 0; i + 2 < cmd.ElemCount;) {
                    const ImDrawVert& a = vbase[ibase[i]];
                    const ImDrawVert& b = vbase[ibase[i + 1]];
                    const ImDrawVert& c = vbase[ibase[i + 2]];
                    float min_x = std::min(std::min(a.pos.x, b.pos.x), c.pos.x);
                    float max_x = std::max(std::max(a.pos.x, b.pos.x), c.pos.x);
                    float min_y = std::min(std::min(a.pos.y, b.pos.y), c.pos.y);
                    float max_y = std::max(std::max(a.pos.y, b.pos.y), c.pos.y);
                    std::uint64_t h = mix_vertex(mix_vertex(mix_vertex(base, a), b), c);
                    // The toolkit's rectangles (glyphs, fills) are two triangles
                    // over four vertices, taken as one.
                    const ImDrawIdx v = ibase[i];
                    if (i + 5 < cmd.ElemCount && ibase[i + 1] == v + 1 && ibase[i + 2] == v + 2 && ibase[i + 3] == v &&
                        ibase[i + 4] == v + 2 && ibase[i + 5] == v + 3) {
                        const ImDrawVert& d = vbase[v + 3];
                        min_x = std::min(min_x, d.pos.x);
                        max_x = std::max(max_x, d.pos.x);
                        min_y = std::min(min_y, d.pos.y);
                        max_y = std::max(max_y, d.pos.y);
                        h = mix_vertex(h, d);
                        i += 6;
                    } else {
                        i += 3;
                    }
                    const float x0 = std::max(std::floor((min_x - off.x) * scale.x), cx0);
                    const float x1 = std::min(std::ceil((max_x - off.x) * scale.x), cx1);
                    if (x1 <= x0) continue;
                    const float y0 = std::max(std::floor((min_y - off.y) * scale.y), cy0);
                    const float y1 = std::min(std::ceil((max_y - off.y) * scale.y), cy1);
                    if (y1 <= y0) continue;
                    const int tx0 = static_cast<int>(x0) / kTileWidth;
                    const int tx1 = (static_cast<int>(x1) - 1) / kTileWidth;
                    const int ty0 = static_cast<int>(y0) / kTileHeight;
                    const int ty1 = (static_cast<int>(y1) - 1) / kTileHeight;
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
        for (int ty = 0; ty < rows; ++ty) {
            int first = -1, last = -1;
            for (int tx = 0; tx < columns; ++tx) {
                const std::size_t t = static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(tx);
                if (tiles_[t] != previous_[t]) {
                    if (first < 0) first = tx;
                    last = tx;
                }
            }
            if (first < 0) continue;
            DamageRect span{first * kTileWidth, ty * kTileHeight, std::min((last + 1) * kTileWidth, whole.x1),
                           std::min((ty + 1) * kTileHeight, whole.y1)};
            // Rows of tiles that changed over the same columns make one rectangle.
            if (!regions.empty() && regions.back().y1 == span.y0 && regions.back().x0 == span.x0 &&
                regions.back().x1 == span.x1)
                regions.back().y1 = span.y1;
            else
                regions.push_back(span);
        }
        // Many scattered changes: one rectangle around them costs less than
        // drawing the lists again for each.
        constexpr std::size_t kMostRegions = 8;
        if (regions.size() > kMostRegions) {
            DamageRect box = regions.front();
            for (const DamageRect& r : regions) {
                box.x0 = std::min(box.x0, r.x0);
                box.y0 = std::min(box.y0, r.y0);
                box.x1 = std::max(box.x1, r.x1);
                box.y1 = std::max(box.y1, r.y1);
            }
            regions.assign(1, box);
        }
    }
    tiles_.swap(previous_);
    width_ = whole.x1;
    height_ = whole.y1;
    salt_ = salt;
    valid_ = data != nullptr;
    return regions;
}

}  // namespace kv
