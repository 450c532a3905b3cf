#include "gui/gl_renderer.hpp"

#include <GL/gl.h>

#include <cstddef>
#include <cstring>

namespace kv {

bool GlRenderer::upload_font_atlas(ImFontAtlas& atlas) {
    ++texture_generation_;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels || width <= 0 || height <= 0) return false;
    if (ensure_context_) ensure_context_();
    while (glGetError() != GL_NO_ERROR) {
    }
    if (max_texture_size_ == 0) {
        GLint size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        max_texture_size_ = size > 0 ? static_cast<std::uint32_t>(size) : 0;
    }
    if (font_texture_ == 0) glGenTextures(1, &font_texture_);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // One alpha channel: with GL_MODULATE a glyph takes its colour from the
    // vertex and its coverage from the texture.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_)));
    return glGetError() == GL_NO_ERROR;
}

void GlRenderer::release() {
    if (font_texture_ != 0) {
        if (ensure_context_) ensure_context_();
        glDeleteTextures(1, &font_texture_);
        font_texture_ = 0;
    }
}

void GlRenderer::setup_state(const ImDrawData* data, int framebuffer_width, int framebuffer_height) {
    glViewport(0, 0, framebuffer_width, framebuffer_height);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_LIGHTING);
    glDisable(GL_COLOR_MATERIAL);
    glEnable(GL_SCISSOR_TEST);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glEnable(GL_TEXTURE_2D);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glShadeModel(GL_SMOOTH);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const ImVec2 pos = data->DisplayPos;
    const ImVec2 size = data->DisplaySize;
    glOrtho(pos.x, pos.x + size.x, pos.y + size.y, pos.y, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void GlRenderer::render(const ImDrawData* data, int framebuffer_width, int framebuffer_height) {
    if (!data || framebuffer_width <= 0 || framebuffer_height <= 0) return;
    setup_state(data, framebuffer_width, framebuffer_height);
    const ImVec2 clip_off = data->DisplayPos;
    const ImVec2 clip_scale = data->FramebufferScale;
    constexpr GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;

    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const ImDrawIdx* indices = list->IdxBuffer.Data;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState)
                    setup_state(data, framebuffer_width, framebuffer_height);
                else
                    cmd.UserCallback(list, &cmd);
                continue;
            }
            const float x0 = (cmd.ClipRect.x - clip_off.x) * clip_scale.x;
            const float y0 = (cmd.ClipRect.y - clip_off.y) * clip_scale.y;
            const float x1 = (cmd.ClipRect.z - clip_off.x) * clip_scale.x;
            const float y1 = (cmd.ClipRect.w - clip_off.y) * clip_scale.y;
            if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
            glScissor(static_cast<GLint>(x0), static_cast<GLint>(framebuffer_height - y1),
                      static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
            // Each command's indices count from its own vertex offset, so a
            // list may hold any number of vertices with 16-bit indices.
            const ImDrawVert* base = vertices + cmd.VtxOffset;
            const auto* bytes = reinterpret_cast<const unsigned char*>(base);
            glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, pos));
            glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, uv));
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, col));
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), index_type, indices + cmd.IdxOffset);
        }
    }
    glDisable(GL_SCISSOR_TEST);
}

TextureHandle GlRenderer::create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                         bool smooth) {
    ++texture_generation_;
    if (width == 0 || height == 0 || !rgba) return 0;
    if (ensure_context_) ensure_context_();
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (width > static_cast<std::uint32_t>(max_size) || height > static_cast<std::uint32_t>(max_size)) return 0;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // A smoothly scaled picture (a sixel image) samples its own edge pixels
    // at its border, never the border colour, so it gets no dark seam.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

void GlRenderer::update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                std::uint32_t height, const std::uint8_t* rgba) {
    ++texture_generation_;
    if (texture == 0 || width == 0 || height == 0 || !rgba) return;
    if (ensure_context_) ensure_context_();
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

std::uint32_t GlRenderer::max_texture_size() { return max_texture_size_; }

void GlRenderer::destroy_texture(TextureHandle texture) {
    ++texture_generation_;
    if (texture == 0) return;
    if (ensure_context_) ensure_context_();
    const auto name = static_cast<GLuint>(texture);
    glDeleteTextures(1, &name);
}

RgbaImage GlRenderer::read_back_buffer(int width, int height) {
    RgbaImage image;
    if (width <= 0 || height <= 0) return image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t row = std::size_t(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * std::size_t(height));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    image.pixels.resize(bottom_up.size());
    for (int y = 0; y < height; ++y)
        std::memcpy(image.pixels.data() + std::size_t(y) * row, bottom_up.data() + std::size_t(height - 1 - y) * row,
                    row);
    // The window is shown opaque whatever the framebuffer's alpha holds.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

}  // namespace kv
