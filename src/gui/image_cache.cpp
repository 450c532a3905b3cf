#include "gui/image_cache.hpp"

#include <climits>
#include <stb_image.h>

namespace kv {

namespace {

TextureHost* g_texture_host = nullptr;

}  // namespace

TextureHost* texture_host() { return g_texture_host; }

void set_texture_host(TextureHost* host) {
    if (host == g_texture_host) return;
    image_cache().forget_textures();
    g_texture_host = host;
}

bool ImageCache::register_bytes(std::string_view address, std::span<const std::uint8_t> bytes) {
    if (contains(address)) return false;
    entries_.emplace(std::string(address), Entry{bytes, {}, false});
    return true;
}

std::optional<CachedTexture> ImageCache::texture(std::string_view address) {
    auto it = entries_.find(address);
    if (it == entries_.end() || it->second.failed) return std::nullopt;
    Entry& entry = it->second;
    if (entry.texture.handle != 0) return entry.texture;
    TextureHost* host = texture_host();
    if (!host) return std::nullopt;
    auto image = decode_image(entry.bytes);
    if (!image) {
        entry.failed = true;
        return std::nullopt;
    }
    const TextureHandle handle = host->create_texture(image->width, image->height, image->rgba.data(), true);
    if (handle == 0) return std::nullopt;
    entry.texture = {handle, image->width, image->height};
    return entry.texture;
}

void ImageCache::forget_textures() {
    for (auto& [address, entry] : entries_) entry.texture = {};
}

ImageCache& image_cache() {
    static ImageCache cache;
    return cache;
}

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!data) return std::nullopt;
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(data, data + std::size_t(w) * std::size_t(h) * 4);
    stbi_image_free(data);
    return image;
}

}  // namespace kv
