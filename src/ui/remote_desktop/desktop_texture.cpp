#include "ui/remote_desktop/desktop_texture.hpp"

#include <cstring>

#include "remote_desktop/remote_desktop.hpp"

namespace kv {

RemoteDesktopTexture& RemoteDesktopTexture::operator=(RemoteDesktopTexture&& other) noexcept {
    if (this != &other) {
        release();
        handle = std::exchange(other.handle, 0);
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        attempt = other.attempt;
        staging = std::move(other.staging);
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
    bool whole = false;
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    {
        std::lock_guard lock(handle.shared->mutex);
        DesktopFrame& frame = handle.shared->frame;
        if (frame.width == 0 || frame.height == 0) return std::nullopt;
        if (texture.handle && texture.width == frame.width && texture.height == frame.height) {
            if (frame.dirty) {
                const DesktopRect r = *frame.dirty;
                x = r.left;
                y = r.top;
                w = r.right - r.left;
                h = r.bottom - r.top;
                texture.staging.resize(std::size_t(w) * h * 4);
                const std::size_t stride = std::size_t(frame.width) * 4;
                for (std::uint32_t row = 0; row < h; ++row)
                    std::memcpy(texture.staging.data() + std::size_t(row) * w * 4,
                                frame.pixels.data() + (std::size_t(y) + row) * stride + std::size_t(x) * 4,
                                std::size_t(w) * 4);
            }
        } else {
            whole = true;
            w = frame.width;
            h = frame.height;
            texture.staging = frame.pixels;
        }
        frame.dirty.reset();
    }
    if (whole) {
        if (texture.handle) host.destroy_texture(texture.handle);
        texture.handle = 0;
        texture.handle = host.create_texture(w, h, texture.staging.data(), true);
        if (!texture.handle) return std::nullopt;
        texture.width = w;
        texture.height = h;
        std::vector<std::uint8_t>().swap(texture.staging);
    } else if (w && h) {
        host.update_texture(texture.handle, x, y, w, h, texture.staging.data());
    }
    return ShownTexture{texture.handle, texture.width, texture.height};
}

}  // namespace kv
