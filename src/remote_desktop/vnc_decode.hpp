// The picture decoders of the VNC client. Each is called with a rectangle
// already checked to lie inside the framebuffer, reads exactly its encoding's
// data and writes only inside the rectangle.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>

#include "remote_desktop/vnc_client.hpp"

namespace kv {

struct RectHeader {
    std::uint16_t x = 0, y = 0, w = 0, h = 0;
};

// The window ZRLE data is inflated into, a little over one worst-case tile
// beyond what a read may keep, and the room past its end that lets a 3-byte
// pixel be read as a 4-byte word.
inline constexpr std::size_t kZrleWindow = 128 * 1024;
inline constexpr std::size_t kZrleWindowSlack = 8;

static_assert(std::endian::native == std::endian::little, "pixels are kept as little-endian RGBA words");

// An RGBA word (R in the lowest byte) with alpha 255.
inline std::uint32_t opaque_pixel_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | 0xFF000000U;
}
// A wire pixel R, G, B, X as an opaque RGBA word.
inline std::uint32_t opaque_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v | 0xFF000000U;
}
// n wire pixels to opaque RGBA pixels.
inline void copy_opaque_pixels(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, src + i * 4, 4);
        v |= 0xFF000000U;
        std::memcpy(dst + i * 4, &v, 4);
    }
}

void fill_rect(VncSession& s, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t pixel);

std::expected<void, VncError> decode_raw(VncSession& s, const RectHeader& rect);
std::expected<void, VncError> decode_copy_rect(VncSession& s, const RectHeader& rect);
std::expected<void, VncError> decode_rre(VncSession& s, const RectHeader& rect);
std::expected<void, VncError> decode_hextile(VncSession& s, const RectHeader& rect);
std::expected<void, VncError> vnc_decode_zrle(VncSession& s, const RectHeader& rect);

}  // namespace kv
