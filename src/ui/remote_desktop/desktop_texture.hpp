// The picture of a remote desktop on the GPU: one texture per tab, made when
// the desktop's size changes and otherwise rewritten only in the rectangle
// the session changed since the last frame, so an idle desktop costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "gui/image_cache.hpp"

namespace kv {

class RemoteDesktop;

// A tab's texture, tied to the connection attempt that filled it: a new
// attempt starts without a picture. Freed with the view (GUI thread).
class RemoteDesktopTexture {
public:
    RemoteDesktopTexture() = default;
    RemoteDesktopTexture(RemoteDesktopTexture&& other) noexcept { *this = std::move(other); }
    RemoteDesktopTexture& operator=(RemoteDesktopTexture&& other) noexcept;
    RemoteDesktopTexture(const RemoteDesktopTexture&) = delete;
    RemoteDesktopTexture& operator=(const RemoteDesktopTexture&) = delete;
    ~RemoteDesktopTexture() { release(); }

    void release();

    TextureHandle handle = 0;
    std::uint32_t width = 0, height = 0;
    std::uint64_t attempt = 0;
};

struct ShownTexture {
    TextureHandle handle = 0;
    std::uint32_t width = 0, height = 0;
};

// Brings the texture up to the session's frame: a new texture for a new size
// or attempt, else the changed rectangles only (nothing when nothing changed).
// None while the desktop has no picture, or when the texture cannot be made.
std::optional<ShownTexture> upload_desktop_texture(RemoteDesktop& handle, RemoteDesktopTexture& texture,
                                                   TextureHost& host);

}  // namespace kv
