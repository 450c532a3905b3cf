// Pictures the GUI paints, registered as file bytes under an address and
// decoded into a texture the first time they are painted. Textures come from
// the texture host of the running window host (the GL renderer, or a stand-in
// without GL in tests).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using TextureHandle = std::uintptr_t;  // 0 names no texture

class TextureHost {
public:
    virtual ~TextureHost() = default;
    // A texture from RGBA pixels, rows top to bottom; 0 on failure. smooth
    // selects linear filtering, else nearest.
    virtual TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                         bool smooth) = 0;
    // Replaces a rectangle of a texture's pixels, taken from rows of
    // `row_pixels` pixels each (the rectangle's width when 0).
    virtual void update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) = 0;
    virtual void destroy_texture(TextureHandle texture) = 0;
    // Tells that every pixel of the texture is and stays opaque: drawn
    // untinted it hides what lies below, and needs no blending with it.
    virtual void mark_opaque(TextureHandle /*texture*/) {}
    // A smooth texture for an opaque picture that is mostly shown untinted
    // at its own size and changed in parts (a remote desktop, a terminal's
    // rows), marked opaque. A host may keep it in the window's own order of
    // colours, so that it is copied where it shows pixel for pixel instead
    // of drawn. With PixelOrder::BlueFirst its pixels, here and at every
    // update_texture(), come in that order (BGRA bytes), as a caller that
    // makes them itself can give them at no cost; a host that keeps every
    // texture alike (the stand-ins of tests) takes them as they come.
    enum class PixelOrder { Rgba, BlueFirst };
    virtual TextureHandle create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                         PixelOrder /*order*/ = PixelOrder::Rgba) {
        const TextureHandle texture = create_texture(width, height, pixels, true);
        mark_opaque(texture);
        return texture;
    }
    // The longest side a texture may have; 0 when there is no known limit.
    virtual std::uint32_t max_texture_size() { return 0; }
    // Whether the renderer rasterises on the CPU (Mesa's software
    // renderers), where a picture the program composes itself and copies
    // costs less than having the renderer draw the shapes it shows. False
    // for a GPU, and while it is not known.
    virtual bool rasterises_in_software() const { return false; }
};

// The texture host in force (GUI thread); null when there is none.
TextureHost* texture_host();
// Installed by the window host; the image cache forgets its textures when
// the host changes.
void set_texture_host(TextureHost* host);

struct CachedTexture {
    TextureHandle handle = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class ImageCache {
public:
    // Registers file bytes (kept by reference: they must live as long as the
    // cache) under an address. A second registration of an address keeps the
    // first bytes; returns whether this one was new.
    bool register_bytes(std::string_view address, std::span<const std::uint8_t> bytes);
    bool contains(std::string_view address) const { return entries_.find(address) != entries_.end(); }
    std::size_t size() const { return entries_.size(); }

    // The texture of a registered picture, decoded and uploaded on first use;
    // none when the address is unknown, the bytes do not decode or there is no
    // texture host. A failed decode is not tried again.
    std::optional<CachedTexture> texture(std::string_view address);

    // Drops every texture (their host is gone); the registrations stay.
    void forget_textures();

private:
    struct Entry {
        std::span<const std::uint8_t> bytes;
        CachedTexture texture;
        bool failed = false;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache the icon painter uses (GUI thread).
ImageCache& image_cache();

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes PNG (or another format stb_image reads) bytes to RGBA.
std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace kv
