/*
 * Keeps textures in memory under number names until another texture host can take them. The create
 * calls copy the caller's pixels, update_texture writes into that copy, and view lends it to the
 * CPU renderer. The font atlas is only pointed at, but draws its name from the same sequence, so
 * names never clash. hand_over ends the cycle by passing the stored textures on and emptying the
 * map.
 */
#include "gui/cpu_textures.hpp"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

ImTextureID as_id(TextureHandle handle) { return reinterpret_cast<ImTextureID>(handle); }

std::vector<std::uint8_t> copy_of(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
    const std::size_t size = std::size_t{width} * height * 4;
    return std::vector<std::uint8_t>(pixels, pixels + size);
}

}  // namespace

// Names only go up and are not reused after a destroy, so the map's key order is the order of
// creation that hand_over promises.
TextureHandle CpuTextures::add(Texture texture) {
    const TextureHandle handle = next_++;
    textures_.emplace(handle, std::move(texture));
    return handle;
}

TextureHandle CpuTextures::create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                          bool smooth) {
    // 0 stands for failure; it cannot be a texture's name, as names start at 1.
    if (width == 0 || height == 0 || !rgba || width > max_texture_size() || height > max_texture_size()) return 0;
    return add({width, height, copy_of(rgba, width, height), smooth, false, Kind::Texture});
}

TextureHandle CpuTextures::create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                          PixelOrder order) {
    // The bytes are stored in the order given; only the kind records whether blue comes first.
    if (width == 0 || height == 0 || !pixels || width > max_texture_size() || height > max_texture_size()) return 0;
    return add({width, height, copy_of(pixels, width, height), true, true,
                order == PixelOrder::BlueFirst ? Kind::PictureGivenBlueFirst : Kind::Picture});
}

void CpuTextures::update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                 std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) {
    const auto it = textures_.find(texture);
    if (it == textures_.end() || !rgba) return;
    Texture& t = it->second;
    // Must come before the subtractions below, which would wrap round for an origin outside the
    // texture.
    if (x >= t.width || y >= t.height) return;
    const std::uint32_t w = std::min(width, t.width - x), h = std::min(height, t.height - y);
    // Source rows step by the full width even when the copy is cut: 10 pixels at x = 28 of a
    // 32-wide texture copy 4, but the next row still starts 10 further on.
    const std::size_t stride = std::size_t{row_pixels == 0 ? width : row_pixels} * 4;
    for (std::uint32_t row = 0; row < h; ++row)
        std::memcpy(t.pixels.data() + (std::size_t{y + row} * t.width + x) * 4, rgba + row * stride, std::size_t{w} * 4);
}

void CpuTextures::destroy_texture(TextureHandle texture) { textures_.erase(texture); }

void CpuTextures::mark_opaque(TextureHandle texture) {
    if (const auto it = textures_.find(texture); it != textures_.end()) it->second.opaque = true;
}

ImTextureID CpuTextures::show_atlas(const std::uint8_t* alpha, int width, int height) {
    // Named once, so showing a rebuilt atlas keeps the name that draw commands already use.
    if (atlas_ == 0) atlas_ = next_++;
    atlas_view_ = {alpha, width, height, CpuTextureView::Layout::Alpha, true};
    return as_id(atlas_);
}

std::optional<CpuTextureView> CpuTextures::view(ImTextureID texture) const {
    const auto handle = reinterpret_cast<TextureHandle>(texture);
    if (handle != 0 && handle == atlas_) return atlas_view_;
    const auto it = textures_.find(handle);
    if (it == textures_.end()) return std::nullopt;
    const Texture& t = it->second;
    // Points into the stored pixels, so it is valid only until the texture is destroyed or handed
    // over.
    return CpuTextureView{t.pixels.data(), static_cast<int>(t.width), static_cast<int>(t.height),
                          t.kind == Kind::PictureGivenBlueFirst ? CpuTextureView::Layout::BlueFirst
                                                                : CpuTextureView::Layout::Rgba,
                          t.smooth};
}

// The stored pixels go away after the loop, so the receiver must copy what it keeps. The atlas
// loses its view but not its name.
void CpuTextures::hand_over(const std::function<void(TextureHandle, const Texture&)>& take) {
    for (const auto& [handle, texture] : textures_) take(handle, texture);
    textures_.clear();
    atlas_view_ = {};
}

}  // namespace kv
