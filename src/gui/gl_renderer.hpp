// The OpenGL 2 renderer of the toolkit's draw lists. One renderer serves every
// window: the windows' GL contexts share their objects, so the font texture
// and every picture's texture are made once. Draw lists larger than 65,536
// vertices are drawn through the commands' vertex offsets.
#pragma once

#include <cstdint>
#include <functional>

#include <imgui.h>

#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"

namespace kv {

class GlRenderer final : public TextureHost {
public:
    // ensure_context makes some context of the shared group current when
    // none is (textures may be made between frames).
    explicit GlRenderer(std::function<void()> ensure_context) : ensure_context_(std::move(ensure_context)) {}
    GlRenderer(const GlRenderer&) = delete;
    GlRenderer& operator=(const GlRenderer&) = delete;

    // (Re)creates the font texture from the atlas's pixels and gives the
    // atlas its id. Needs a current context.
    bool upload_font_atlas(ImFontAtlas& atlas);
    // Draws a frame's lists into the current context's framebuffer.
    void render(const ImDrawData* data, int framebuffer_width, int framebuffer_height);
    // Deletes the font texture (a context of the group must be current).
    void release();

    TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 bool smooth) override;
    void update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, const std::uint8_t* rgba) override;
    void destroy_texture(TextureHandle texture) override;
    // Asked of the GL when the font atlas is first uploaded (with a context
    // current) and kept, so any caller can read it without touching the GL.
    std::uint32_t max_texture_size() override;

    // Grows whenever a texture's pixels change, so a frame that draws the
    // same lists with changed textures is rendered again.
    std::uint64_t texture_generation() const { return texture_generation_; }

    // The current context's back buffer, rows top to bottom, fully opaque.
    static RgbaImage read_back_buffer(int width, int height);

private:
    void setup_state(const ImDrawData* data, int framebuffer_width, int framebuffer_height);

    std::function<void()> ensure_context_;
    unsigned font_texture_ = 0;
    std::uint64_t texture_generation_ = 0;
    std::uint32_t max_texture_size_ = 0;
};

}  // namespace kv
