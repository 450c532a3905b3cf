// Textures before the GL exists: the main window's first frame is drawn on
// the CPU while the GL is made (see cpu_frame.hpp), and what that frame
// makes textures of (icons, a terminal's picture) is kept here in memory.
// When the GL is there, each texture goes to it under the name it was given
// here, so whoever holds a texture keeps it; the GL then makes every other
// texture. TextureRouter is the texture host the program sees throughout:
// first these, then the GL's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <imgui.h>

#include "gui/cpu_frame.hpp"
#include "gui/image_cache.hpp"

namespace kv {

class CpuTextures final : public TextureHost {
public:
    // How the pixels came, and so how the GL is to keep them.
    enum class Kind : std::uint8_t {
        Texture,              // create_texture: RGBA
        Picture,              // create_picture from RGBA
        PictureGivenBlueFirst,  // create_picture from blue-first pixels
    };
    struct Texture {
        std::uint32_t width = 0, height = 0;
        std::vector<std::uint8_t> pixels;  // four bytes a pixel, as given
        bool smooth = true;
        bool opaque = false;
        Kind kind = Kind::Texture;
    };

    TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 bool smooth) override;
    void update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) override;
    void destroy_texture(TextureHandle texture) override;
    void mark_opaque(TextureHandle texture) override;
    TextureHandle create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                 PixelOrder order = PixelOrder::Rgba) override;
    // What any GL this program runs on takes.
    std::uint32_t max_texture_size() override { return 8192; }

    // The font atlas's coverage, read where the atlas keeps it (it must
    // outlive its use); the name the atlas draws with.
    ImTextureID show_atlas(const std::uint8_t* alpha, int width, int height);

    // The texture a draw command names, for the CPU picture.
    std::optional<CpuTextureView> view(ImTextureID texture) const;

    // Hands every texture but the atlas over under its name, in the order
    // they were made, and forgets them.
    void hand_over(const std::function<void(TextureHandle, const Texture&)>& take);

    std::size_t size() const { return textures_.size(); }

private:
    TextureHandle add(Texture texture);

    // Names from 1 up, as a GL that has made no texture yet would give them.
    TextureHandle next_ = 1;
    std::map<TextureHandle, Texture> textures_;
    TextureHandle atlas_ = 0;
    CpuTextureView atlas_view_;
};

// Forwards every call to the host in force.
class TextureRouter final : public TextureHost {
public:
    explicit TextureRouter(TextureHost* target) : target_(target) {}
    void set_target(TextureHost* target) { target_ = target; }
    TextureHost* target() const { return target_; }

    TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 bool smooth) override {
        return target_->create_texture(width, height, rgba, smooth);
    }
    void update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) override {
        target_->update_texture(texture, x, y, width, height, rgba, row_pixels);
    }
    void destroy_texture(TextureHandle texture) override { target_->destroy_texture(texture); }
    void mark_opaque(TextureHandle texture) override { target_->mark_opaque(texture); }
    TextureHandle create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                 PixelOrder order = PixelOrder::Rgba) override {
        return target_->create_picture(width, height, pixels, order);
    }
    std::uint32_t max_texture_size() override { return target_->max_texture_size(); }
    bool rasterises_in_software() const override { return target_->rasterises_in_software(); }

private:
    TextureHost* target_;
};

}  // namespace kv
