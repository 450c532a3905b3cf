#include "ui/remote_desktop/desktop_texture.hpp"

#include <vector>

#include "remote_desktop/remote_desktop.hpp"

namespace kv {

RemoteDesktopTexture& RemoteDesktopTexture::operator=(RemoteDesktopTexture&& other) noexcept {
    if (this != &other) {
        release();
        handle = std::exchange(other.handle, 0);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        attempt = other.attempt;
    }
    return *this;
}

void RemoteDesktopTexture::release() {
    if (handle)
        if (TextureHost* host = texture_host()) host->destroy_texture(handle);
    handle = 0;
    width = height = 0;
}

std::optional<ShownTexture> upload_desktop_texture(RemoteDesktop& handle, RemoteDesktopTexture& texture,
                                                   TextureHost& host) {
    if (texture.attempt != handle.attempt) {
        texture.release();
        texture.attempt = handle.attempt;
    }
    std::vector<std::uint8_t> pixels;
    std::uint32_t w = 0, h = 0;
    {
        std::lock_guard lock(handle.shared->mutex);
        DesktopFrame& frame = handle.shared->frame;
        if (frame.width == 0 || frame.height == 0) return std::nullopt;
        if (texture.handle && texture.width == frame.width && texture.height == frame.height) {
            // The changed rectangles go to the texture straight from the
            // frame: one copy, as long as one copy out of it would take.
            for (const DesktopRect& r : take_dirty(frame))
                if (r.right > r.left && r.bottom > r.top)
                    host.update_texture(texture.handle, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                        frame.pixels.data() + (std::size_t(r.top) * frame.width + r.left) * 4,
                                        frame.width);
        } else {
            w = frame.width;
            h = frame.height;
            pixels = frame.pixels;
            (void)take_dirty(frame);
        }
    }
    if (!pixels.empty()) {
        if (texture.handle) host.destroy_texture(texture.handle);
        texture.handle = 0;
        // A desktop's pixels are opaque: its picture hides what lies below.
        texture.handle = host.create_picture(w, h, pixels.data());
        if (!texture.handle) return std::nullopt;
        texture.width = w;
        texture.height = h;
    }
    return ShownTexture{texture.handle, texture.width, texture.height};
}

}  // namespace kv
