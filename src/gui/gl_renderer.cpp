/*
 * Draws the toolkit's draw lists with fixed-function OpenGL, whole or only inside damaged
 * rectangles, and keeps a window's last frame so that the next one need only redraw what changed.
 * Texture uploads pass through one record of facts and numbered changes, which tells later frames
 * what to redraw and lets draws skip blending, smoothing or whatever lies under an opaque picture.
 * Pictures shown texel for pixel are copied through a framebuffer object instead of drawn; once
 * such a copy fails, drawing takes over. For the kept frame the order is bind, scroll or draw,
 * then present, with swapped() told of each buffer swap. GL calls need the right context current,
 * and rectangles count from the top while GL counts rows from the bottom.
 */
#include "gui/gl_renderer.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/boxes.hpp"
#include "gui/cell_image.hpp"

namespace kv {

namespace {

// Framebuffer objects are core in OpenGL 3.0 and an extension before; the
// entry points are looked up once, with the first context that asks.
struct FramebufferCalls {
    PFNGLGENFRAMEBUFFERSPROC gen = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC remove = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC attach = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit = nullptr;
    // The copy paths need all six together, so a set with one entry point missing counts as having
    // none.
    bool complete() const { return gen && remove && bind && attach && status && blit; }
};

// A context has to be current at the first call: the result is static, so a set left empty then
// stays empty for the rest of the process, and copies through framebuffers report failure from
// there on.
const FramebufferCalls& framebuffer_calls() {
    static const FramebufferCalls calls = [] {
        FramebufferCalls c;
        if (!glfwGetCurrentContext()) return c;
        GLint major = 0;
        // Contexts older than 3.0 do not know GL_MAJOR_VERSION: the query raises an error and
        // leaves major at 0, so the extension decides. The loop after it takes that error off the
        // queue, or the next glGetError check would blame an unrelated call.
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        while (glGetError() != GL_NO_ERROR) {
        }
        if (major < 3 && !glfwExtensionSupported("GL_ARB_framebuffer_object")) return c;
        c.gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers"));
        c.remove = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers"));
        c.bind = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer"));
        c.attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(glfwGetProcAddress("glFramebufferTexture2D"));
        c.status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(glfwGetProcAddress("glCheckFramebufferStatus"));
        c.blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(glfwGetProcAddress("glBlitFramebuffer"));
        return c;
    }();
    return calls;
}

}  // namespace

// Tells from the renderer's name whether Mesa draws on the CPU, where small updates are cheaper
// without the GL. Needs a current context; without one glGetString gives null and the answer is
// false.
bool software_renderer() {
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (!name) return false;
    const std::string_view renderer(name);
    return renderer.find("llvmpipe") != std::string_view::npos || renderer.find("softpipe") != std::string_view::npos ||
           renderer.find("swrast") != std::string_view::npos;
}

// Numbers the change and appends it, which keeps changes_ sorted by generation. When an entry
// falls off the front, its number becomes forgotten_generation_. With generations 1 to 513
// recorded, number 1 is dropped: a caller that last saw 0 can no longer be answered, while one
// that last saw 1 still gets its full list.
void GlRenderer::note_change(TextureChange change) {
    ++texture_generation_;
    // Enough for the changes between two frames of every window; a window
    // that missed more draws all of its picture again.
    constexpr std::size_t kKeptChanges = 512;
    changes_.emplace_back(texture_generation_, change);
    while (changes_.size() > kKeptChanges) {
        forgotten_generation_ = changes_.front().first;
        changes_.pop_front();
    }
}

// Gathers what changed after `generation`, merged per texture. False means that some of those
// changes are no longer kept, and the caller has to treat everything as changed. True with an
// empty `out` is possible too: some calls raise the generation without recording a change.
bool GlRenderer::texture_changes_since(std::uint64_t generation, std::vector<TextureChange>& out) const {
    out.clear();
    if (generation < forgotten_generation_) return false;
    // Per texture: all of it, or a few rectangles that hold its changes.
    struct Changed {
        // The newest change of the texture, as the walk goes backwards. It supplies the id and the
        // texture's size for the parts given out below.
        TextureChange first;
        bool whole = false;
        std::vector<Box> parts;
    };
    std::vector<Changed> textures;
    constexpr std::size_t kPartsPerTexture = 16;
    // From newest to oldest, so the walk can stop at the first entry the caller has already seen.
    for (auto it = changes_.rbegin(); it != changes_.rend() && it->first > generation; ++it) {
        const TextureChange& c = it->second;
        auto same = std::find_if(textures.begin(), textures.end(),
                                 [&](const Changed& t) { return t.first.texture == c.texture; });
        if (same == textures.end()) {
            // push_back may move the vector's storage, so `same` is taken again from the end and
            // not kept from the search.
            textures.push_back({c, c.whole, {}});
            same = textures.end() - 1;
        }
        // One whole change outweighs the rectangles: the flag stays set for the rest of the walk,
        // and parts gathered before it are passed over in the output.
        same->whole = same->whole || c.whole;
        if (!same->whole)
            add_box(same->parts,
                    {static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y),
                     static_cast<std::int32_t>(c.x + c.width), static_cast<std::int32_t>(c.y + c.height)},
                    kPartsPerTexture);
    }
    for (const Changed& t : textures) {
        if (t.whole) {
            // TextureChange is whole by default, so the id is all that is needed here.
            out.push_back({.texture = t.first.texture});
            continue;
        }
        for (const Box& b : t.parts) {
            TextureChange part = t.first;
            // Back from edges to origin and size: a change at x 10 of width 5 went in as 10 to 15
            // and, if nothing was merged with it, comes out as 10 and 5 again.
            part.x = static_cast<std::uint32_t>(b.x0);
            part.y = static_cast<std::uint32_t>(b.y0);
            part.width = static_cast<std::uint32_t>(b.x1 - b.x0);
            part.height = static_cast<std::uint32_t>(b.y1 - b.y0);
            out.push_back(part);
        }
    }
    return true;
}

// Makes the font texture, or fills it again under the same name, so the id the atlas already has
// stays good. False when the atlas has no pixels or the GL reports an error. This has to run
// before compose_on_cpu, as that needs the texture, the white texel and the renderer check made
// here.
bool GlRenderer::upload_font_atlas(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels || width <= 0 || height <= 0) return false;
    // The texel that solid rectangles take their coverage from. fill_region draws with it, and
    // solid_quad recognises the toolkit's rectangles by exactly this coordinate, so it has to be
    // read again with each atlas.
    white_uv_ = atlas.TexUvWhitePixel;
    if (ensure_context_) ensure_context_();
    while (glGetError() != GL_NO_ERROR) {
    }
    // Asked once, while a context is current; 0 stands for not known yet. The renderer check
    // shares the condition and so is made at the same time.
    if (max_texture_size_ == 0) {
        GLint size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        max_texture_size_ = size > 0 ? static_cast<std::uint32_t>(size) : 0;
        software_ = software_renderer();
    }
    if (font_texture_ == 0) glGenTextures(1, &font_texture_);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Rows of one-byte texels follow each other without padding. With the default alignment of 4,
    // a row of 513 texels would be read as 516 bytes and each row would start further off.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // One alpha channel: with GL_MODULATE a glyph takes its colour from the
    // vertex and its coverage from the texture.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, width, height, 0, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
    note_change({.texture = font_texture_});
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_)));
    return glGetError() == GL_NO_ERROR;
}

// Frees the font texture and the staging texture of draw_pixels; textures made through
// make_texture are left to destroy_texture and framebuffers to forget_context. Names go back to 0,
// so a second call does nothing and a later use makes them anew.
void GlRenderer::release() {
    if (font_texture_ != 0) {
        if (ensure_context_) ensure_context_();
        glDeleteTextures(1, &font_texture_);
        font_texture_ = 0;
    }
    if (staging_texture_ != 0) {
        if (ensure_context_) ensure_context_();
        // The facts go with the name, since the GL may give the same name to another texture.
        textures_.erase(staging_texture_);
        glDeleteTextures(1, &staging_texture_);
        staging_texture_ = 0;
        staging_width_ = staging_height_ = 0;
    }
}

// Puts finished pixels into the framebuffer now bound for drawing. pixels[i] holds the rows of
// regions[i], top row first and without gaps, as blue-first words. Each region is uploaded into
// the top-left corner of one staging texture and copied from there before the next overwrites it.
// False may come after some regions were already copied, so the caller has to draw them all
// another way; true also when there was nothing to draw.
bool GlRenderer::draw_pixels(std::span<const DamageRect> regions, std::span<const std::uint32_t* const> pixels,
                             int framebuffer_height) {
    if (regions.size() != pixels.size() || blits_failed_ || !framebuffer_calls().complete()) return false;
    int width = 0, height = 0;
    for (const DamageRect& r : regions) {
        // Width and height are taken apart from each other: regions of 100 x 10 and 20 x 50 need a
        // staging texture of 100 x 50.
        width = std::max(width, r.x1 - r.x0);
        height = std::max(height, r.y1 - r.y0);
    }
    if (width <= 0 || height <= 0) return true;
    while (glGetError() != GL_NO_ERROR) {
    }
    if (staging_texture_ == 0 || width > staging_width_ || height > staging_height_) {
        if (staging_texture_ != 0) {
            textures_.erase(staging_texture_);
            glDeleteTextures(1, &staging_texture_);
        }
        // The staging texture only grows, which avoids making it anew when sizes alternate: from
        // 200 x 20, a request for 50 x 40 leads to 200 x 40.
        staging_width_ = std::max(width, staging_width_);
        staging_height_ = std::max(height, staging_height_);
        glGenTextures(1, &staging_texture_);
        glBindTexture(GL_TEXTURE_2D, staging_texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, staging_width_, staging_height_, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        if (glGetError() != GL_NO_ERROR) {
            glDeleteTextures(1, &staging_texture_);
            staging_texture_ = 0;
            staging_width_ = staging_height_ = 0;
            return false;
        }
        // copy_picture refuses textures it has no facts for, so this one is entered as a picture
        // too. Its new serial makes the blit sources attach it even if the GL reused the old name.
        textures_[staging_texture_] = {static_cast<std::uint32_t>(staging_width_),
                                       static_cast<std::uint32_t>(staging_height_), false, true, true, ++next_serial_};
    }
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const DamageRect& r = regions[i];
        if (r.empty()) continue;
        glBindTexture(GL_TEXTURE_2D, staging_texture_);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // Rows of 32-bit pixels are multiples of four bytes, so this alignment adds no padding
        // whatever the width.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r.x1 - r.x0, r.y1 - r.y0, GL_BGRA, GL_UNSIGNED_BYTE, pixels[i]);
        const PictureCopy copy{0, 0, r};
        // copy_picture switches the scissor test back on for the draws that usually follow it.
        // None follow here, so both ways out switch it off.
        if (glGetError() != GL_NO_ERROR ||
            !copy_picture(static_cast<TextureHandle>(staging_texture_), std::span(&copy, 1), framebuffer_height)) {
            glDisable(GL_SCISSOR_TEST);
            return false;
        }
    }
    glDisable(GL_SCISSOR_TEST);
    return true;
}

namespace {

// The vertex arrays read the toolkit's vertices from here.
void point_at(const ImDrawVert* vertices) {
    // These are client arrays: GL reads the memory when a draw call is made, not now. The vertices
    // therefore have to stay alive and in place until then.
    const auto* bytes = reinterpret_cast<const unsigned char*>(vertices);
    glVertexPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, pos));
    glTexCoordPointer(2, GL_FLOAT, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, uv));
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(ImDrawVert), bytes + offsetof(ImDrawVert, col));
}

}  // namespace

// Sets all the state the draws here rely on, as callbacks and copies may have changed it. It
// switches the scissor test on but sets no rectangle: callers do that before they draw.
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
    // Bottom and top are given the other way round because the toolkit's y grows downwards: with a
    // display 600 high at 0, y = 0 lands on the top edge and y = 600 on the bottom one.
    glOrtho(pos.x, pos.x + size.x, pos.y + size.y, pos.y, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// Draws the whole picture over what the framebuffer holds, without clearing it first. The scissor
// test is switched off at the end because it would also cut the clears and blits of whoever comes
// next.
void GlRenderer::render(const ImDrawData* data, int framebuffer_width, int framebuffer_height) {
    if (!data || framebuffer_width <= 0 || framebuffer_height <= 0) return;
    setup_state(data, framebuffer_width, framebuffer_height);
    draw_lists(data, framebuffer_width, framebuffer_height, nullptr);
    glDisable(GL_SCISSOR_TEST);
}

namespace {

// A command's scissor rectangle in framebuffer pixels, top-left origin.
DamageRect scissor_of(const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale) {
    // The size is truncated on its own, not taken from the truncated far edge: x from 10.6 to 20.4
    // gives 10 to 19, as the width 9.8 becomes 9. The choice of covers and the glScissor calls
    // both use this result, so they agree to the pixel.
    const float x0 = (cmd.ClipRect.x - off.x) * scale.x, y0 = (cmd.ClipRect.y - off.y) * scale.y;
    const float x1 = (cmd.ClipRect.z - off.x) * scale.x, y1 = (cmd.ClipRect.w - off.y) * scale.y;
    // An inverted or empty clip rectangle becomes the empty rectangle, which callers skip; a
    // negative size would be an error to glScissor.
    if (x1 <= x0 || y1 <= y0) return {};
    const int sx = static_cast<int>(x0), sy = static_cast<int>(y0);
    return {sx, sy, sx + static_cast<int>(x1 - x0), sy + static_cast<int>(y1 - y0)};
}

// The regions cut where a terminal's picture begins and ends: the part of
// a region over a picture starts drawing at the picture, which hides what
// lies under it, and the rest draws as before.
std::vector<DamageRect> cut_at_pictures(const ImDrawData* data, const std::vector<DamageRect>& regions) {
    // Each region is split by one picture after another, and the pieces of one step are the input
    // of the next. The result covers the same pixels as the regions did, and no piece is partly
    // over a drawable picture and partly beside it, so last_cover can find the picture for each
    // piece over it.
    std::vector<DamageRect> pictures;
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& cmd : data->CmdLists[n]->CmdBuffer)
            if (const CellImage* image = cell_image_of(cmd); image && image->drawable()) pictures.push_back(image->area());
    if (pictures.empty()) return regions;
    std::vector<DamageRect> out;
    for (const DamageRect& region : regions) {
        std::vector<DamageRect> pending{region};
        for (const DamageRect& picture : pictures) {
            std::vector<DamageRect> next;
            for (const DamageRect& r : pending) {
                const DamageRect in{std::max(r.x0, picture.x0), std::max(r.y0, picture.y0), std::min(r.x1, picture.x1),
                                    std::min(r.y1, picture.y1)};
                // A piece the picture does not reach, or one wholly over it, stays in one part.
                if (in.empty() || in == r) {
                    next.push_back(r);
                    continue;
                }
                // Above, below, left and right of the part over the picture.
                const DamageRect parts[] = {{r.x0, r.y0, r.x1, in.y0}, {r.x0, in.y1, r.x1, r.y1},
                                            {r.x0, in.y0, in.x0, in.y1}, {in.x1, in.y0, r.x1, in.y1}, in};
                // For a region of 0,0 to 100,100 and a picture of 20,30 to 60,70 the parts are
                // rows 0 to 30 and 70 to 100 in full width, then columns 0 to 20 and 60 to 100 of
                // rows 30 to 70, then the picture itself. Where the picture reaches an edge of the
                // region, that side's part is empty and dropped.
                for (const DamageRect& part : parts)
                    if (!part.empty()) next.push_back(part);
            }
            pending.swap(next);
        }
        out.insert(out.end(), pending.begin(), pending.end());
    }
    return out;
}

}  // namespace

// Redraws only the damaged regions, each from the lowest thing that can still be seen in it.
// Pixels outside them are kept, so the framebuffer has to hold the last frame already, with moved
// areas moved. `clear` has red in its lowest byte and alpha in its highest.
void GlRenderer::render_regions(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                                const std::vector<DamageRect>& damaged, std::uint32_t clear) {
    if (!data || framebuffer_width <= 0 || framebuffer_height <= 0) return;
    const std::vector<DamageRect> regions = cut_at_pictures(data, damaged);
    for (const DamageRect& region : regions) {
        const DamageRect r{std::max(region.x0, 0), std::max(region.y0, 0), std::min(region.x1, framebuffer_width),
                          std::min(region.y1, framebuffer_height)};
        if (r.empty()) continue;
        // Set up anew for each region, since a callback in the one before may have left other
        // state behind.
        setup_state(data, framebuffer_width, framebuffer_height);
        // Also limits the clear or fill below. In a framebuffer 600 high, rows 10 to 30 from the
        // top begin at 570 from the bottom.
        glScissor(r.x0, framebuffer_height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        // Under an opaque picture that covers the region (a remote
        // desktop's update) nothing drawn before it shows: drawing starts
        // with the picture.
        const std::optional<DrawListPlace> cover = last_cover(data, r);
        // Nothing to clear: the cover itself writes over all of the region's pixels.
        if (cover) {
        } else if ((clear >> 24) == 0xFF && font_texture_ != 0) {
            // A fully opaque colour blends to exactly itself, so a plain rectangle gives the same
            // pixels as a clear. A colour with less alpha would mix with the last frame, so it
            // takes glClear, which does not blend.
            fill_region(data, r, clear);
        } else {
            glClearColor(static_cast<float>(clear & 0xFF) / 255.0F, static_cast<float>((clear >> 8) & 0xFF) / 255.0F,
                         static_cast<float>((clear >> 16) & 0xFF) / 255.0F, static_cast<float>(clear >> 24) / 255.0F);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        // Without a limit, draw_lists hands GL the toolkit's own index buffers; picking out
        // triangles would gain nothing when the region is the whole picture.
        const bool whole = r.x0 == 0 && r.y0 == 0 && r.x1 == framebuffer_width && r.y1 == framebuffer_height;
        draw_lists(data, framebuffer_width, framebuffer_height, whole ? nullptr : &r, cover.value_or(DrawListPlace{}));
    }
    glDisable(GL_SCISSOR_TEST);
}

namespace {

// Whether the quad (as shape_at() finds one) over the four vertices from
// `v` is one of the toolkit's upright rectangles of one colour from the
// texel `white`.
bool solid_quad(const ImDrawVert* vertices, ImDrawIdx v, ImVec2 white) {
    // The corners are expected in the order top left, top right, bottom right, bottom left. Exact
    // comparison of floats is right here: the corners of one rectangle share the same numbers, and
    // a slip to false only means that the GL draws it.
    const ImDrawVert& a = vertices[v];
    const ImDrawVert& b = vertices[v + 1];
    const ImDrawVert& c = vertices[v + 2];
    const ImDrawVert& d = vertices[v + 3];
    if (a.pos.y != b.pos.y || c.pos.y != d.pos.y || a.pos.x != d.pos.x || b.pos.x != c.pos.x) return false;
    if (a.col != b.col || a.col != c.col || a.col != d.col) return false;
    for (const ImDrawVert* p : {&a, &b, &c, &d})
        if (p->uv.x != white.x || p->uv.y != white.y) return false;
    return true;
}

// The box of the pixels a triangle (or the quad whose first three vertices
// are given, with its fourth) may touch, framebuffer pixels.
struct PixelBox {
    // The edges stay fractional; whoever needs whole pixels rounds them.
    float x0, y0, x1, y1;
};
PixelBox box_of(std::initializer_list<const ImDrawVert*> vertices, ImVec2 off, ImVec2 scale) {
    // Starts inside out, so that the first vertex sets all four edges.
    PixelBox b{1e30F, 1e30F, -1e30F, -1e30F};
    for (const ImDrawVert* v : vertices) {
        const float x = (v->pos.x - off.x) * scale.x, y = (v->pos.y - off.y) * scale.y;
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
    }
    return b;
}

// The shape that starts at index `i` of a command's `count` indices: a quad
// (two triangles over four vertices in order, as the toolkit adds
// rectangles and glyphs) or a triangle, with the pixels it may touch.
struct Shape {
    // Also tells callers how far to step: six indices after a quad, three after a triangle.
    bool quad;
    PixelBox box;
};
Shape shape_at(const ImDrawVert* vertices, const ImDrawIdx* indices, unsigned i, unsigned count, ImVec2 off,
               ImVec2 scale) {
    // Indices 8, 9, 10, 8, 10, 11 are a quad over vertices 8 to 11. The bound is tested first, so
    // a command's last triangle does not read indices beyond its end.
    const bool quad = i + 5 < count && indices[i + 3] == indices[i] && indices[i + 4] == indices[i + 2] &&
                      indices[i + 1] == indices[i] + 1 && indices[i + 2] == indices[i] + 2 &&
                      indices[i + 5] == indices[i] + 3;
    const ImDrawVert* a = &vertices[indices[i]];
    const ImDrawVert* b = &vertices[indices[i + 1]];
    const ImDrawVert* c = &vertices[indices[i + 2]];
    return {quad, quad ? box_of({a, b, c, &vertices[indices[i] + 3]}, off, scale) : box_of({a, b, c}, off, scale)};
}

}  // namespace

// Collects, in drawing order, the rectangles of one colour that lie over the region from
// `from_command` on. False as soon as something else reaches into it (text, a texture, another
// callback), since then only the GL can draw it right. It adds to `out` and may have added some
// before it fails, so the caller clears it first.
bool GlRenderer::rects_over(const ImDrawList& list, int from_command, ImVec2 off, ImVec2 scale,
                            const DamageRect& region, std::vector<FillRect>& out) const {
    const auto font = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_));
    for (int k = std::max(from_command, 0); k < list.CmdBuffer.Size; ++k) {
        const ImDrawCmd& cmd = list.CmdBuffer[k];
        const DamageRect scissor = scissor_of(cmd, off, scale);
        const DamageRect cut = intersection(scissor, region);
        if (cmd.UserCallback) {
            // Resetting state draws nothing, so it is no obstacle.
            if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
            // Another picture over this one is drawn by the GL.
            if (const CellImage* image = cell_image_of(cmd)) {
                if (image->drawable() && !intersection(cut, image->area()).empty()) return false;
                continue;
            }
            if (!cut.empty()) return false;
            continue;
        }
        if (cut.empty() || cmd.ElemCount == 0) continue;
        const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
        const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
        for (unsigned i = 0; i + 2 < cmd.ElemCount;) {
            const auto [quad, box] = shape_at(vertices, indices, i, cmd.ElemCount, off, scale);
            // Shapes that stay outside the region may be of any kind.
            if (touches(cut, box.x0, box.y0, box.x1, box.y1)) {
                if (!quad || cmd.TextureId != font || !solid_quad(vertices, indices[i], white_uv_)) return false;
                // The rectangle goes with its command's whole scissor, not with the part inside
                // the region, which draw_rects is given separately.
                out.push_back({box.x0, box.y0, box.x1, box.y1, scissor, vertices[indices[i]].col});
            }
            i += quad ? 6 : 3;
        }
    }
    return true;
}

// Computes a region's pixels without the GL: the picture or clear colour at the bottom, then the
// solid rectangles above it. Used with software renderers only. The result is blue-first words,
// top row first, without gaps, as draw_pixels takes them. On false, `pixels` may be filled in part
// and the region has to be drawn by the GL.
bool GlRenderer::compose_on_cpu(const ImDrawData* data, const DamageRect& region, std::uint32_t clear,
                                std::vector<std::uint32_t>& pixels) const {
    if (!data || region.empty() || !software_ || font_texture_ == 0) return false;
    const int width = region.x1 - region.x0;
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(region.y1 - region.y0), 0);
    const ImVec2 off = data->DisplayPos;
    const ImVec2 scale = data->FramebufferScale;
    // Kept from call to call to save allocations; one per thread, so that calls on two threads do
    // not share them.
    static thread_local std::vector<std::uint32_t> part_pixels;
    static thread_local std::vector<FillRect> rects;
    for (const DamageRect& part : cut_at_pictures(data, {region})) {
        const std::optional<DrawListPlace> cover = last_cover(data, part);
        const int part_width = part.x1 - part.x0;
        // Where no picture covers the part, the clear colour is what lies lowest. It is turned to
        // blue first like everything else in the buffer.
        part_pixels.assign(static_cast<std::size_t>(part_width) * static_cast<std::size_t>(part.y1 - part.y0),
                           blue_first(clear));
        DrawListPlace from;
        if (cover) {
            const CellImage* image = cell_image_of(data->CmdLists[cover->list]->CmdBuffer[cover->command]);
            // last_cover may also name an opaque texture's command, whose texels are not at hand
            // here.
            if (!image || !image->drawable()) return false;
            image->copy_pixels(part, part_pixels.data());
            // The picture is already copied, so drawing goes on with the command after it. If it
            // was the list's last, the loop over that list finds nothing and the next list starts
            // at 0.
            from = {cover->list, cover->command + 1};
        }
        rects.clear();
        for (int n = from.list; n < data->CmdListsCount; ++n)
            if (!rects_over(*data->CmdLists[n], n == from.list ? from.command : 0, off, scale, part, rects)) return false;
        draw_rects(part_pixels.data(), part, rects);
        // Puts the part at its place in the region: with the region starting at x 10 and the part
        // at x 40, its rows begin 30 pixels into the region's rows.
        for (int y = part.y0; y < part.y1; ++y)
            std::copy_n(part_pixels.data() + static_cast<std::size_t>(y - part.y0) * static_cast<std::size_t>(part_width),
                        part_width,
                        pixels.data() + static_cast<std::size_t>(y - region.y0) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(part.x0 - region.x0));
    }
    return true;
}

// Finds where something is drawn over a terminal's picture, as a few boxes in framebuffer pixels.
// Solid rectangles from the picture's own list are left out; the same rectangles from a later list
// count. Only commands after the picture matter, since earlier ones are hidden by it.
std::vector<DamageRect> GlRenderer::drawn_over_pictures(const ImDrawData* data) const {
    std::vector<Box> boxes;
    if (!data) return {};
    const ImVec2 off = data->DisplayPos;
    const ImVec2 scale = data->FramebufferScale;
    const auto font = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_));
    constexpr std::size_t kMostBoxes = 16;
    auto add = [&](const DamageRect& r) {
        if (!r.empty()) add_box(boxes, {r.x0, r.y0, r.x1, r.y1}, kMostBoxes);
    };
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* own = data->CmdLists[n];
        for (int k = 0; k < own->CmdBuffer.Size; ++k) {
            const CellImage* picture = cell_image_of(own->CmdBuffer[k]);
            if (!picture || !picture->drawable()) continue;
            // Only the part of the picture its clip rectangle lets through can be drawn over.
            const DamageRect area = intersection(picture->area(), scissor_of(own->CmdBuffer[k], off, scale));
            // Begins in the picture's own list just after the picture, then takes the later lists
            // from their start.
            for (int m = n; m < data->CmdListsCount; ++m) {
                const ImDrawList* list = data->CmdLists[m];
                for (int j = m == n ? k + 1 : 0; j < list->CmdBuffer.Size; ++j) {
                    const ImDrawCmd& cmd = list->CmdBuffer[j];
                    const DamageRect cut = intersection(scissor_of(cmd, off, scale), area);
                    if (cmd.UserCallback) {
                        if (cmd.UserCallback == ImDrawCallback_ResetRenderState) continue;
                        // Another picture hides only its own area; any other callback may draw
                        // anywhere in its clip rectangle, so all of that counts.
                        if (const CellImage* other = cell_image_of(cmd)) add(intersection(cut, other->area()));
                        else add(cut);
                        continue;
                    }
                    if (cut.empty() || cmd.ElemCount == 0) continue;
                    const ImDrawVert* vertices = list->VtxBuffer.Data + cmd.VtxOffset;
                    const ImDrawIdx* indices = list->IdxBuffer.Data + cmd.IdxOffset;
                    for (unsigned i = 0; i + 2 < cmd.ElemCount;) {
                        const auto [quad, box] = shape_at(vertices, indices, i, cmd.ElemCount, off, scale);
                        const bool own_rect = m == n && quad && cmd.TextureId == font &&
                                              solid_quad(vertices, indices[i], white_uv_);
                        // Rounded outwards, so pixels that are only partly covered are held too:
                        // 10.2 to 20.7 becomes 10 to 21.
                        if (!own_rect && touches(cut, box.x0, box.y0, box.x1, box.y1))
                            add(intersection(cut, {static_cast<int>(std::floor(box.x0)), static_cast<int>(std::floor(box.y0)),
                                                   static_cast<int>(std::ceil(box.x1)), static_cast<int>(std::ceil(box.y1))}));
                        i += quad ? 6 : 3;
                    }
                }
            }
        }
    }
    std::vector<DamageRect> out;
    for (const Box& b : boxes) out.push_back({b.x0, b.y0, b.x1, b.y1});
    return out;
}

void GlRenderer::fill_region(const ImDrawData* data, const DamageRect& r, std::uint32_t colour) {
    // Framebuffer pixels back to the toolkit's units, which the projection
    // set up for the lists maps to the framebuffer.
    const ImVec2 off = data->DisplayPos;
    // With a display offset of 100 and a scale of 2, pixel 40 becomes 40 / 2 + 100 = 120. A scale
    // of zero or less is taken as 1 to avoid dividing by it.
    const ImVec2 scale = data->FramebufferScale;
    const float sx = scale.x > 0 ? scale.x : 1.0F, sy = scale.y > 0 ? scale.y : 1.0F;
    const float x0 = static_cast<float>(r.x0) / sx + off.x, x1 = static_cast<float>(r.x1) / sx + off.x;
    const float y0 = static_cast<float>(r.y0) / sy + off.y, y1 = static_cast<float>(r.y1) / sy + off.y;
    const ImDrawVert corners[6] = {{{x0, y0}, white_uv_, colour}, {{x1, y0}, white_uv_, colour},
                                   {{x1, y1}, white_uv_, colour}, {{x0, y0}, white_uv_, colour},
                                   {{x1, y1}, white_uv_, colour}, {{x0, y1}, white_uv_, colour}};
    // The font's white texel gives full coverage, so the vertex colour comes out as it is and
    // texturing need not be switched off and on around this draw.
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    point_at(corners);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

// Whether blending would change nothing: the texture is marked opaque and no vertex lowers the
// alpha. The vertices have to be checked as well, since a faded picture multiplies its texels'
// alpha by theirs.
bool GlRenderer::draws_opaque(const ImDrawList* list, const ImDrawCmd& cmd) const {
    if (!opaque_textures_.contains(reinterpret_cast<TextureHandle>(cmd.TextureId))) return false;
    const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
    const ImDrawIdx* indices = list->IdxBuffer.Data + cmd.IdxOffset;
    for (unsigned i = 0; i < cmd.ElemCount; ++i)
        if ((base[indices[i]].col & IM_COL32_A_MASK) != IM_COL32_A_MASK) return false;
    return true;
}

// Whether the command is a single upright rectangle that shows each texel on exactly one pixel.
// Textures that are not smooth are refused: they are sampled by the nearest texel anyway, so
// nothing is to be gained. blit_picture relies on the shape and the one-to-one scale found here.
bool GlRenderer::pixel_for_pixel(const ImDrawList* list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale) const {
    const auto facts = textures_.find(reinterpret_cast<TextureHandle>(cmd.TextureId));
    if (facts == textures_.end() || !facts->second.smooth || cmd.ElemCount != 6) return false;
    const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
    const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawIdx v = idx[0];
    if (idx[1] != v + 1 || idx[2] != v + 2 || idx[3] != v || idx[4] != v + 2 || idx[5] != v + 3) return false;
    const ImDrawVert& a = base[v];
    const ImDrawVert& b = base[v + 1];
    const ImDrawVert& c = base[v + 2];
    const ImDrawVert& d = base[v + 3];
    if (a.pos.y != b.pos.y || c.pos.y != d.pos.y || a.pos.x != d.pos.x || b.pos.x != c.pos.x || a.uv.y != b.uv.y ||
        c.uv.y != d.uv.y || a.uv.x != d.uv.x || b.uv.x != c.uv.x)
        return false;
    // Whole pixels from whole texels, one to one, the right way round.
    auto whole = [](double v) { return v == std::floor(v); };
    const double x0 = (double(a.pos.x) - off.x) * scale.x, x1 = (double(c.pos.x) - off.x) * scale.x;
    const double y0 = (double(a.pos.y) - off.y) * scale.y, y1 = (double(c.pos.y) - off.y) * scale.y;
    const double u0 = double(a.uv.x) * facts->second.width, u1 = double(c.uv.x) * facts->second.width;
    const double v0 = double(a.uv.y) * facts->second.height, v1 = double(c.uv.y) * facts->second.height;
    // The far texture edges need no test of their own: they are a whole start plus a length equal
    // to a whole number of pixels. Requiring x1 > x0 and y1 > y0 rules out mirrored pictures,
    // whose texels run the other way.
    return whole(x0) && whole(x1) && whole(y0) && whole(y1) && whole(u0) && whole(v0) && x1 - x0 == u1 - u0 &&
           y1 - y0 == v1 - v0 && x1 > x0 && y1 > y0;
}

// Undoes what draw_lists changed for one command. The filters belong to the texture, not to the
// context, and are set on the one bound now, so this has to run before another is bound.
void GlRenderer::restore_sampling(bool unsmoothed) {
    glEnable(GL_BLEND);
    if (!unsmoothed) return;
    // Only a smooth texture is ever unsmoothed.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

std::optional<DrawListPlace> GlRenderer::last_cover(const ImDrawData* data, const DamageRect& region) const {
    const ImVec2 off = data->DisplayPos;
    const ImVec2 scale = data->FramebufferScale;
    // Overwritten by each later cover, so the last one wins: that hides the most and leaves the
    // least to draw.
    std::optional<DrawListPlace> found;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        for (int k = 0; k < list->CmdBuffer.Size; ++k) {
            const ImDrawCmd& cmd = list->CmdBuffer[k];
            // A callback may draw anything or change the state.
            if (cmd.UserCallback) {
                // A terminal's picture is opaque over all of its rectangle.
                if (const CellImage* image = cell_image_of(cmd)) {
                    const DamageRect scissor = scissor_of(cmd, off, scale);
                    const DamageRect& area = image->area();
                    if (image->drawable() && region.x0 >= std::max(scissor.x0, area.x0) &&
                        region.y0 >= std::max(scissor.y0, area.y0) && region.x1 <= std::min(scissor.x1, area.x1) &&
                        region.y1 <= std::min(scissor.y1, area.y1))
                        found = DrawListPlace{n, k};
                    continue;
                }
                // Drawing from a later cover would leave this callback out, along with whatever it
                // changes for the draws after it. So one such callback in any list means drawing
                // from the start.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) return std::nullopt;
                continue;
            }
            const DamageRect scissor = scissor_of(cmd, off, scale);
            // The clip rectangle has to let the whole region through, or part of it would still
            // show what lies below.
            if (region.x0 < scissor.x0 || region.y0 < scissor.y0 || region.x1 > scissor.x1 || region.y1 > scissor.y1 ||
                !draws_opaque(list, cmd))
                continue;
            // One of the toolkit's rectangles over the whole region.
            const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
            const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
            // Looks at whole rectangles only and stops at the first other shape. Giving up early
            // costs no more than some drawing that could have been saved; the picture stays right.
            for (unsigned i = 0; i + 5 < cmd.ElemCount; i += 6) {
                const ImDrawIdx v = idx[i];
                if (idx[i + 1] != v + 1 || idx[i + 2] != v + 2 || idx[i + 3] != v || idx[i + 4] != v + 2 ||
                    idx[i + 5] != v + 3)
                    break;
                const ImDrawVert& a = base[v];
                const ImDrawVert& b = base[v + 1];
                const ImDrawVert& c = base[v + 2];
                const ImDrawVert& d = base[v + 3];
                if (a.pos.y != b.pos.y || c.pos.y != d.pos.y || a.pos.x != d.pos.x || b.pos.x != c.pos.x) continue;
                // Minimum and maximum, as a mirrored rectangle covers just as well.
                const float x0 = (std::min(a.pos.x, c.pos.x) - off.x) * scale.x;
                const float x1 = (std::max(a.pos.x, c.pos.x) - off.x) * scale.x;
                const float y0 = (std::min(a.pos.y, c.pos.y) - off.y) * scale.y;
                const float y1 = (std::max(a.pos.y, c.pos.y) - off.y) * scale.y;
                // Both sides have to reach the region's edges: 9.5 to 20 covers a region of 10 to
                // 20, but 10.5 to 20 leaves part of its first column open.
                if (x0 <= static_cast<float>(region.x0) && y0 <= static_cast<float>(region.y0) &&
                    x1 >= static_cast<float>(region.x1) && y1 >= static_cast<float>(region.y1)) {
                    found = DrawListPlace{n, k};
                    break;
                }
            }
        }
    }
    return found;
}

void GlRenderer::draw_lists(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                            const DamageRect* limit, DrawListPlace from) {
    const ImVec2 clip_off = data->DisplayPos;
    const ImVec2 clip_scale = data->FramebufferScale;
    // The size of ImDrawIdx is chosen when the toolkit is built, so the GL type follows from it.
    constexpr GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;

    // `from` applies to its own list only; the lists after it are drawn from their first command.
    // The default place is the very start.
    for (int n = from.list; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const ImDrawVert* vertices = list->VtxBuffer.Data;
        const ImDrawIdx* indices = list->IdxBuffer.Data;
        for (int k = n == from.list ? from.command : 0; k < list->CmdBuffer.Size; ++k) {
            const ImDrawCmd& cmd = list->CmdBuffer[k];
            if (cmd.UserCallback) {
                if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    // This leaves the scissor rectangle as it was; the commands that follow set
                    // their own before drawing.
                    setup_state(data, framebuffer_width, framebuffer_height);
                    continue;
                }
                // A callback draws within its clip rectangle and the region.
                DamageRect cut = scissor_of(cmd, clip_off, clip_scale);
                if (limit)
                    cut = {std::max(cut.x0, limit->x0), std::max(cut.y0, limit->y0), std::min(cut.x1, limit->x1),
                           std::min(cut.y1, limit->y1)};
                if (cut.empty()) continue;
                // A terminal's picture is copied where the GL can, in its
                // place among the draws (what is drawn later lies over it).
                if (const CellImage* image = cell_image_of(cmd);
                    image && blit_cell_image(*image, cut, framebuffer_height))
                    continue;
                // Reached when the command is no terminal's picture or its copy was refused; the
                // callback then draws it.
                glScissor(cut.x0, framebuffer_height - cut.y1, cut.x1 - cut.x0, cut.y1 - cut.y0);
                cmd.UserCallback(list, &cmd);
                continue;
            }
            const DamageRect scissor = scissor_of(cmd, clip_off, clip_scale);
            if (scissor.empty() || cmd.ElemCount == 0) continue;
            GLint sx = scissor.x0, sy = scissor.y0, sx1 = scissor.x1, sy1 = scissor.y1;
            if (limit) {
                sx = std::max(sx, limit->x0);
                sy = std::max(sy, limit->y0);
                sx1 = std::min(sx1, limit->x1);
                sy1 = std::min(sy1, limit->y1);
                // Nothing of the command can show in the region; going on would pass glScissor a
                // negative size.
                if (sx1 <= sx || sy1 <= sy) continue;
            }
            glScissor(sx, framebuffer_height - sy1, sx1 - sx, sy1 - sy);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
            // The same pixels as blended, for less; and a picture shown
            // pixel for pixel is sampled at its texels' centres, where the
            // nearest texel is what smoothing would give, exactly.
            const bool unblended = !opaque_textures_.empty() && draws_opaque(list, cmd);
            const bool unsmoothed = unblended && pixel_for_pixel(list, cmd, clip_off, clip_scale);
            // Tried before blending and filters are changed, so that a copy that succeeds leaves
            // nothing to restore.
            if (unsmoothed && blit_picture(list, cmd, clip_off, clip_scale, DamageRect{sx, sy, sx1, sy1},
                                           framebuffer_height))
                continue;
            if (unblended) glDisable(GL_BLEND);
            if (unsmoothed) {
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            }
            // Each command's indices count from its own vertex offset, so a
            // list may hold any number of vertices with 16-bit indices.
            const ImDrawVert* base = vertices + cmd.VtxOffset;
            const ImDrawIdx* first = indices + cmd.IdxOffset;
            if (!limit) {
                point_at(base);
                // GL reads the toolkit's arrays directly; the scissor cuts what reaches outside.
                glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), index_type, first);
                if (unblended) restore_sampling(unsmoothed);
                continue;
            }
            // Only the triangles that reach into the region are sent, as
            // copies of their own vertices: the rasteriser would otherwise
            // set up every triangle, and fetch and transform every vertex
            // between the lowest and the highest index drawn.
            kept_vertices_.clear();
            // The test uses the triangle's bounding box, so a slanted one may be sent without
            // touching the region. That costs a little time and no wrong pixels, since the scissor
            // still cuts.
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                const ImDrawVert& a = base[first[i]];
                const ImDrawVert& b = base[first[i + 1]];
                const ImDrawVert& c = base[first[i + 2]];
                const float tx0 = (std::min(std::min(a.pos.x, b.pos.x), c.pos.x) - clip_off.x) * clip_scale.x;
                const float tx1 = (std::max(std::max(a.pos.x, b.pos.x), c.pos.x) - clip_off.x) * clip_scale.x;
                const float ty0 = (std::min(std::min(a.pos.y, b.pos.y), c.pos.y) - clip_off.y) * clip_scale.y;
                const float ty1 = (std::max(std::max(a.pos.y, b.pos.y), c.pos.y) - clip_off.y) * clip_scale.y;
                if (!touches(*limit, tx0, ty0, tx1, ty1)) continue;
                kept_vertices_.push_back(a);
                kept_vertices_.push_back(b);
                kept_vertices_.push_back(c);
            }
            if (!kept_vertices_.empty()) {
                // Called only once the vector is complete, as growing it could move the vertices
                // the pointers refer to. The copies lie in drawing order, three to a triangle, so
                // no indices are needed.
                point_at(kept_vertices_.data());
                glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(kept_vertices_.size()));
            }
            if (unblended) restore_sampling(unsmoothed);
        }
    }
}

// For images that may be see-through: the texels stay red first and the texture is not marked
// opaque, so it is blended and not copied.
TextureHandle GlRenderer::create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                         bool smooth) {
    return make_texture(width, height, rgba, smooth, Kept::Rgba);
}

// For opaque pictures that may be copied to the window. Pixels that come blue first go to the GL
// as they are; others have red and blue exchanged on the way. If the upload fails the handle is 0,
// which mark_opaque ignores.
TextureHandle GlRenderer::create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                         PixelOrder order) {
    const TextureHandle texture =
        make_texture(width, height, pixels, true, order == PixelOrder::BlueFirst ? Kept::GivenBlueFirst : Kept::BlueFirst);
    mark_opaque(texture);
    return texture;
}

// Fills a texture whose name was handed out before it could be made, so that holders of the name
// need not learn a new one. False when the texture could not be made under that name.
bool GlRenderer::adopt_texture(TextureHandle name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                               bool smooth, bool picture, bool given_blue_first, bool opaque) {
    const Kept kept = !picture ? Kept::Rgba : given_blue_first ? Kept::GivenBlueFirst : Kept::BlueFirst;
    const TextureHandle texture = make_texture(width, height, pixels, smooth, kept, static_cast<unsigned>(name));
    if (texture != name) return false;
    if (opaque) mark_opaque(texture);
    return true;
}

// The common end of all the ways to make a texture. `name` 0 asks the GL for a new name. Returns 0
// when there are no pixels, when a side is longer than the GL takes or when the GL reports an
// error; otherwise the facts are recorded and the whole texture counts as changed.
TextureHandle GlRenderer::make_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                       bool smooth, Kept kept, unsigned name) {
    const bool picture = kept != Kept::Rgba;
    if (width == 0 || height == 0 || !rgba) {
        // Moves the generation on without a recorded change: a caller comparing generations sees
        // that something happened, but texture_changes_since lists nothing for it.
        ++texture_generation_;
        return 0;
    }
    if (ensure_context_) ensure_context_();
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (width > static_cast<std::uint32_t>(max_size) || height > static_cast<std::uint32_t>(max_size)) return 0;
    // A name given before the GL existed makes its texture by being bound.
    GLuint texture = name;
    if (texture == 0) glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // A texture with no mipmaps needs a filter that does not use them; GL's default would leave it
    // incomplete and drawn as if untextured.
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // A smoothly scaled picture (a sixel image) samples its own edge pixels
    // at its border, never the border colour, so it gets no dark seam.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Unpack settings belong to the context and other uploads here set them differently, so they
    // are set again before each one.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A picture's pixels are handed over blue first with an unsized format,
    // which lets the GL keep them in that order, as the window's are.
    const std::uint8_t* pixels = kept == Kept::BlueFirst ? stage_picture_rows(rgba, width, height, width) : rgba;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
                 picture ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &texture);
        ++texture_generation_;
        return 0;
    }
    // A new texture may take the name of one destroyed before: what showed
    // that one shows the new one's pixels now.
    textures_[texture] = {width, height, smooth, picture, kept == Kept::GivenBlueFirst, ++next_serial_};
    // A name used before may still be marked opaque. Opacity has to be claimed anew for the new
    // pixels, which is why callers mark the texture after this returns.
    opaque_textures_.erase(texture);
    note_change({.texture = texture});
    return texture;
}

// Replaces a rectangle of texels. `rgba` points at the rectangle's first pixel and `row_pixels` is
// the distance between its rows in pixels, 0 when they follow without gaps: a 10 x 5 update taken
// from an image 1920 wide passes 1920. The channel order has to be the one the texture was made
// with.
void GlRenderer::update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) {
    if (texture == 0 || width == 0 || height == 0 || !rgba) {
        ++texture_generation_;
        return;
    }
    const auto facts = textures_.find(texture);
    // Without facts the texture's size is not known, so the change is reported as all of it.
    if (facts == textures_.end())
        note_change({.texture = texture});
    else
        note_change({.texture = texture, .whole = false, .x = x, .y = y, .width = width, .height = height,
                     .texture_width = facts->second.width, .texture_height = facts->second.height});
    if (ensure_context_) ensure_context_();
    const bool picture = facts != textures_.end() && facts->second.picture;
    // The staged copy has its rows close together, so the caller's row distance no longer applies.
    // Pixels given blue first are uploaded from where they are, with their distance.
    if (picture && !facts->second.given_blue_first) {
        rgba = stage_picture_rows(rgba, width, height, row_pixels);
        row_pixels = 0;
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_pixels));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), picture ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // Back to the default, or a later upload that does not set it would skip pixels between its
    // rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Copies the rows into staged_ without gaps and with red and blue exchanged: the word 0xFF332211
// becomes 0xFF112233, while alpha and green stay. The returned pointer is good until the next
// call, which reuses the buffer.
const std::uint8_t* GlRenderer::stage_picture_rows(const std::uint8_t* rgba, std::uint32_t width,
                                                   std::uint32_t height, std::uint32_t row_pixels) {
    if (row_pixels == 0) row_pixels = width;
    staged_.resize(std::size_t(width) * height * 4);
    std::uint8_t* out = staged_.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rgba + std::size_t(y) * row_pixels * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t v;
            // Byte pointers promise no alignment, so the word is copied out and not read in place.
            std::memcpy(&v, row + std::size_t(x) * 4, 4);
            // Red and blue change places (pixels are little-endian words).
            v = (v & 0xFF00FF00U) | ((v & 0xFFU) << 16) | ((v >> 16) & 0xFFU);
            std::memcpy(out, &v, 4);
            out += 4;
        }
    }
    return staged_.data();
}

// Copies a picture's rectangle instead of drawing it. Expects a command that pixel_for_pixel
// accepted. True means the command is done; false means nothing may be taken as drawn, and the
// caller draws it.
bool GlRenderer::blit_picture(const ImDrawList* list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale,
                              const DamageRect& scissor, int framebuffer_height) {
    const auto texture = reinterpret_cast<TextureHandle>(cmd.TextureId);
    const auto facts = textures_.find(texture);
    if (facts == textures_.end() || !facts->second.picture) return false;
    // Untinted: a tint would change the colours a copy keeps as they are.
    const ImDrawVert* base = list->VtxBuffer.Data + cmd.VtxOffset;
    const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
    for (unsigned i = 0; i < cmd.ElemCount; ++i)
        if (base[idx[i]].col != IM_COL32_WHITE) return false;
    // The rectangle (whole pixels of whole texels, one to one, as
    // pixel_for_pixel found) and the part of it inside the scissor.
    const ImDrawVert& a = base[idx[0]];
    const ImDrawVert& c = base[idx[2]];
    // pixel_for_pixel worked in doubles and found whole numbers; the same sums in float may end a
    // hair beside them, so they are rounded and not truncated.
    const int x0 = static_cast<int>(std::lround((a.pos.x - off.x) * scale.x));
    const int y0 = static_cast<int>(std::lround((a.pos.y - off.y) * scale.y));
    const int x1 = static_cast<int>(std::lround((c.pos.x - off.x) * scale.x));
    const int y1 = static_cast<int>(std::lround((c.pos.y - off.y) * scale.y));
    const int u0 = static_cast<int>(std::lround(double(a.uv.x) * facts->second.width));
    const int v0 = static_cast<int>(std::lround(double(a.uv.y) * facts->second.height));
    const DamageRect d{std::max(x0, scissor.x0), std::max(y0, scissor.y0), std::min(x1, scissor.x1),
                       std::min(y1, scissor.y1)};
    // Nothing visible is as good as copied, unless copies are given up; then the caller takes the
    // drawing path as for any other picture.
    if (d.empty()) return !blits_failed_;
    // What the scissor cuts off on the left and top is skipped in the texture too: a picture from
    // x 100 cut at x 130 is read from texel u0 + 30.
    const PictureCopy copy{u0 + (d.x0 - x0), v0 + (d.y0 - y0), d};
    return copy_picture(texture, std::span(&copy, 1), framebuffer_height);
}

bool GlRenderer::blit_cell_image(const CellImage& image, const DamageRect& cut, int framebuffer_height) {
    // Comes first: the texture, its facts and the ring row are read only after the upload.
    image.upload();
    const TextureHandle texture = image.texture();
    const auto facts = textures_.find(texture);
    if (!image.drawable() || facts == textures_.end() || !facts->second.picture) return false;
    // The texture is a ring of the picture's rows: from ring row `ring`
    // down it holds the picture's top, above that its bottom.
    const DamageRect& area = image.area();
    const int height = area.y1 - area.y0, ring = image.ring_row();
    const DamageRect shown = intersection(area, cut);
    // With 100 rows and ring row 30, picture rows 0 to 70 lie at texture rows 30 to 100 and rows
    // 70 to 100 at 0 to 30. So the top part adds 30 to its row and the bottom part takes away 70.
    // With ring row 0 the bottom part is empty and one copy does it all.
    const DamageRect top = intersection(shown, {area.x0, area.y0, area.x1, area.y1 - ring});
    const DamageRect bottom = intersection(shown, {area.x0, area.y1 - ring, area.x1, area.y1});
    PictureCopy copies[2];
    std::size_t count = 0;
    if (!top.empty()) copies[count++] = {top.x0 - area.x0, top.y0 - area.y0 + ring, top};
    if (!bottom.empty()) copies[count++] = {bottom.x0 - area.x0, bottom.y0 - area.y0 - (height - ring), bottom};
    if (count == 0) return !blits_failed_;
    return copy_picture(texture, std::span(copies, count), framebuffer_height);
}

// Copies parts of a picture texture into the framebuffer bound for drawing, by attaching it to a
// framebuffer of its own and blitting from there. False when the copy could not be made. The
// scissor test is off during the copies, so callers have to cut the parts to what may be written.
bool GlRenderer::copy_picture(TextureHandle texture, std::span<const PictureCopy> copies, int framebuffer_height) {
    const auto facts = textures_.find(texture);
    const FramebufferCalls& gl = framebuffer_calls();
    if (blits_failed_ || facts == textures_.end() || !facts->second.picture || !gl.complete()) return false;
    GLFWwindow* context = glfwGetCurrentContext();
    auto source = std::find_if(blit_sources_.begin(), blit_sources_.end(),
                               [&](const BlitSource& s) { return s.context == context; });
    // Framebuffer objects are not shared between contexts as textures can be, so each context that
    // copies gets its own.
    if (source == blit_sources_.end()) {
        GLuint framebuffer = 0;
        gl.gen(1, &framebuffer);
        if (framebuffer == 0) return false;
        blit_sources_.push_back({context, framebuffer, 0});
        source = blit_sources_.end() - 1;
    }
    // The reading side may be bound to a frame kept elsewhere; it is put back at the end so that
    // code does not notice.
    GLint read_binding = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_binding);
    gl.bind(GL_READ_FRAMEBUFFER, source->framebuffer);
    // Attaching and checking are skipped when this picture is attached already. The serial is
    // compared and not the name, as a destroyed texture's name may come back for another one.
    if (source->serial != facts->second.serial) {
        gl.attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, static_cast<GLuint>(texture), 0);
        // 0 marks that nothing usable is attached. Serials are counted up before use, so no
        // texture recorded here should match it, and the next copy tries again.
        source->serial = gl.status(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE ? facts->second.serial : 0;
    }
    bool copied = false;
    if (source->serial != 0) {
        // The texture's first row is the picture's top, and the GL counts
        // rows from the bottom: the copy turns the rows over, which the
        // window's own buffer (kept top row first) takes as a plain copy.
        // A scissored blit would not be one.
        while (glGetError() != GL_NO_ERROR) {
        }
        glDisable(GL_SCISSOR_TEST);
        for (const PictureCopy& c : copies) {
            const DamageRect& d = c.to;
            // The source rows are given from last to first. For rows 10 to 30 of a framebuffer 600
            // high and v = 0, source rows 20 down to 0 go to GL rows 570 up to 590, which puts
            // texture row 0 at the top.
            gl.blit(c.u, c.v + (d.y1 - d.y0), c.u + (d.x1 - d.x0), c.v, d.x0, framebuffer_height - d.y1, d.x1,
                    framebuffer_height - d.y0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        // draw_lists goes on to scissored draws after a copy, so the test is switched on again
        // here.
        glEnable(GL_SCISSOR_TEST);
        copied = glGetError() == GL_NO_ERROR;
        // A GL that refuses such copies draws pictures from then on.
        if (!copied) blits_failed_ = true;
    }
    gl.bind(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_binding));
    return copied;
}

// To be called while that context is current and before it is destroyed, since framebuffers are
// deleted in the current context. Were the entry kept, a later window given the same pointer would
// be served a framebuffer its context does not have.
void GlRenderer::forget_context(GLFWwindow* context) {
    const auto source = std::find_if(blit_sources_.begin(), blit_sources_.end(),
                                     [&](const BlitSource& s) { return s.context == context; });
    if (source == blit_sources_.end()) return;
    const FramebufferCalls& gl = framebuffer_calls();
    if (gl.complete()) gl.remove(1, &source->framebuffer);
    blit_sources_.erase(source);
}

// The caller vouches that every texel has full alpha: draws of the texture then skip blending, and
// what lies under them may not be drawn at all. Unknown textures are ignored, as their name may be
// given to another one later.
void GlRenderer::mark_opaque(TextureHandle texture) {
    if (texture != 0 && textures_.contains(texture)) opaque_textures_.insert(texture);
}

// 0 until upload_font_atlas has asked the GL.
std::uint32_t GlRenderer::max_texture_size() { return max_texture_size_; }

void GlRenderer::destroy_texture(TextureHandle texture) {
    if (texture == 0) {
        ++texture_generation_;
        return;
    }
    // Read before the facts are erased, to find the blit source that still has this texture
    // attached.
    std::uint64_t serial = 0;
    if (const auto facts = textures_.find(texture); facts != textures_.end()) serial = facts->second.serial;
    textures_.erase(texture);
    opaque_textures_.erase(texture);
    note_change({.texture = texture});
    if (ensure_context_) ensure_context_();
    // The current context's blit source lets go of it; a source of another
    // context holds it until that context copies another picture.
    GLFWwindow* context = glfwGetCurrentContext();
    const FramebufferCalls& gl = framebuffer_calls();
    for (BlitSource& source : blit_sources_) {
        // Attachments can only be changed in the current context. Serial 0 is excluded, or a
        // texture without facts would match each source that has nothing attached.
        if (source.context != context || source.serial != serial || serial == 0 || !gl.complete()) continue;
        GLint read_binding = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_binding);
        gl.bind(GL_READ_FRAMEBUFFER, source.framebuffer);
        gl.attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        gl.bind(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_binding));
        source.serial = 0;
    }
    const auto name = static_cast<GLuint>(texture);
    glDeleteTextures(1, &name);
}

// Reads the window's back buffer as red-first pixels, top row first. The window's own framebuffer
// has to be bound and its frame not yet swapped away, as a swap may leave the back buffer with
// anything. A size of zero or less gives an empty image.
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
    // GL gives the bottom row first, so picture row 0 comes from the last row read.
    for (int y = 0; y < height; ++y)
        std::memcpy(image.pixels.data() + std::size_t(y) * row, bottom_up.data() + std::size_t(height - 1 - y) * row,
                    row);
    // The window is shown opaque whatever the framebuffer's alpha holds.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

namespace {



// GLX_MESA_copy_sub_buffer copies part of the back buffer onto the window.
// GLFW's X11 accessors are declared here with plain types, which spares the
// X11 and GLX headers.
extern "C" void* glfwGetX11Display(void);
extern "C" unsigned long glXGetCurrentDrawable(void);
extern "C" int XFlush(void* display);
using CopySubBuffer = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);

// Looked up for each window's frame, not once for the program: the entry
// point belongs to the GLX library GLFW loads, which a host's end unloads
// (a later host may load it elsewhere).
CopySubBuffer find_copy_sub_buffer() {
    // GLFW can only tell a context's extensions while one is current. Null means that frames reach
    // the window by swapping buffers.
    if (!glfwGetCurrentContext() || !glfwExtensionSupported("GLX_MESA_copy_sub_buffer")) return nullptr;
    return reinterpret_cast<CopySubBuffer>(glfwGetProcAddress("glXCopySubBufferMESA"));
}


}  // namespace

// Prepares the kept frame for drawing in one of two ways: in the window's back buffer, when parts
// of it can be copied onto the window without a swap, or else in a texture behind a framebuffer.
// `fresh` tells that nothing of the last frame is left and all has to be drawn. False means no
// frame is kept, and the caller draws without one.
bool OffscreenFrame::bind(GLFWwindow* window, int width, int height, bool& fresh) {
    fresh = false;
    if (unsupported_ || width <= 0 || height <= 0) return false;
    if (std::getenv("KELVARAN_NO_OFFSCREEN_FRAME")) {
        unsupported_ = true;
        return false;
    }
    if (!copy_looked_up_) {
        copy_looked_up_ = true;
        copy_ = reinterpret_cast<void*>(find_copy_sub_buffer());
        software_ = software_renderer();
    }
    // Once chosen, the back buffer stays the place for this object, whatever later calls pass. No
    // framebuffer is bound here, so the window's own has to be bound already.
    if (in_back_buffer_ || (framebuffer_ == 0 && window && copy_)) {
        in_back_buffer_ = true;
        if (width != width_ || height != height_) back_holds_frame_ = false;
        width_ = width;
        height_ = height;
        // The back buffer counts as holding a frame only after present() copied it out whole;
        // until then, and after a swap or a new size, each bind asks for a full drawing.
        fresh = !back_holds_frame_;
        if (fresh) stale_.clear();
        return true;
    }
    const FramebufferCalls& gl = framebuffer_calls();
    if (!gl.complete()) {
        unsupported_ = true;
        return false;
    }
    if (framebuffer_ != 0 && width == width_ && height == height_) {
        // Same size: the texture still has the last frame, so `fresh` stays false.
        gl.bind(GL_FRAMEBUFFER, framebuffer_);
        return true;
    }
    // A texture of another size cannot be kept; its frame is lost, which `fresh` reports once the
    // new one is made.
    release();
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.gen(1, &framebuffer_);
    gl.bind(GL_FRAMEBUFFER, framebuffer_);
    gl.attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (glGetError() != GL_NO_ERROR || gl.status(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        // A GL that cannot do this is not asked again on each frame.
        release(true);
        return false;
    }
    // Set only after success, as release() has put them to 0.
    width_ = width;
    height_ = height;
    fresh = true;
    return true;
}

namespace {

// Copies regions of the back buffer onto the window (y from the bottom) and
// sends the copies on their way.
bool copy_to_window(void* copy_call, GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions) {
    const auto copy = reinterpret_cast<CopySubBuffer>(copy_call);
    // False tells the caller that nothing reached the window and that it has to show the frame
    // another way.
    if (!copy || !window) return false;
    void* display = glfwGetX11Display();
    // What the window's context draws into: its GLX window (GLFW's, or the
    // one the main window has while the shared context draws it, see
    // gl_start.hpp).
    const unsigned long drawable = glXGetCurrentDrawable();
    if (!display || drawable == 0) return false;
    for (const DamageRect& r : regions) {
        const int x0 = std::max(r.x0, 0), x1 = std::min(r.x1, width);
        // Rows 10 to 30 of a window 600 high become 570 to 590 from the bottom. The regions are
        // cut to the window first, and what is empty then is skipped.
        const int y0 = height - std::min(r.y1, height), y1 = height - std::max(r.y0, 0);
        if (x1 > x0 && y1 > y0) copy(display, drawable, x0, y0, x1 - x0, y1 - y0);
    }
    // The copies may wait in the connection's output buffer (a software
    // renderer sends them as plain images) until the loop next talks to the
    // server: send them now.
    XFlush(display);
    return true;
}

}  // namespace

// Shows the whole kept frame. True means the window has it already and no swap may follow, as that
// would cost the back buffer its frame; false means the caller has to swap.
bool OffscreenFrame::present(GLFWwindow* window, int width, int height) {
    if (in_back_buffer_) {
        // After a new size only a swap makes the renderer take it.
        if (width != swapped_width_ || height != swapped_height_) return false;
        // A copy, unlike a swap, leaves the back buffer as it is, so the next frame can build on
        // it.
        back_holds_frame_ = copy_to_window(copy_, window, width, height, {DamageRect{0, 0, width, height}});
        return back_holds_frame_;
    }
    const FramebufferCalls& gl = framebuffer_calls();
    if (framebuffer_ == 0 || !gl.complete()) return false;
    glDisable(GL_SCISSOR_TEST);
    gl.bind(GL_READ_FRAMEBUFFER, framebuffer_);
    gl.bind(GL_DRAW_FRAMEBUFFER, 0);
    // The kept frame goes into the back buffer in full, and the swap that the false below asks for
    // brings it to the window.
    gl.blit(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.bind(GL_FRAMEBUFFER, 0);
    return false;
}

// Shows only the given regions. The rest of the window has to show the last frame already. False
// means the caller has to present the whole frame.
bool OffscreenFrame::present_regions(GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions) {
    if (in_back_buffer_) {
        // Without a whole frame shown before, regions alone would leave the rest of the window out
        // of date.
        if (!back_holds_frame_) return false;
        // Summed in 64 bits, so many or large regions do not overflow. Few pixels on a software
        // renderer are tried through put_ first; if that declines, the copy below does it.
        std::int64_t area = 0;
        for (const DamageRect& r : regions) area += std::int64_t{r.x1 - r.x0} * (r.y1 - r.y0);
        if (software_ && area <= WindowPut::kMostPixels && put_.put(window, width, height, regions)) return true;
        return copy_to_window(copy_, window, width, height, regions);
    }
    const FramebufferCalls& gl = framebuffer_calls();
    if (framebuffer_ == 0 || !gl.complete() || !window || !copy_) return false;
    glDisable(GL_SCISSOR_TEST);
    gl.bind(GL_READ_FRAMEBUFFER, framebuffer_);
    gl.bind(GL_DRAW_FRAMEBUFFER, 0);
    // The regions pass through the back buffer, since the copy onto the window can only read from
    // there.
    for (const DamageRect& r : regions) {
        const int x0 = std::max(r.x0, 0), x1 = std::min(r.x1, width);
        const int y0 = height - std::min(r.y1, height), y1 = height - std::max(r.y0, 0);
        if (x1 > x0 && y1 > y0) gl.blit(x0, y0, x1, y1, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    gl.bind(GL_FRAMEBUFFER, 0);
    return copy_to_window(copy_, window, width, height, regions);
}

// Needs a frame kept by an earlier bind(), since both places for it are unset before.
bool OffscreenFrame::can_put_pixels(GLFWwindow* window) {
    return !unsupported_ && (in_back_buffer_ || framebuffer_ != 0) && software_ && put_.fits(window);
}

// Puts the pixels straight onto the window, past the GL. Nothing is noted in stale_ here.
bool OffscreenFrame::put_pixels(GLFWwindow* window, std::span<const DamageRect> regions,
                                std::span<const std::uint32_t* const> pixels) {
    return can_put_pixels(window) && put_.put_pixels(window, regions, pixels);
}

bool OffscreenFrame::can_scroll() { return framebuffer_calls().complete(); }

// Only with the frame in the back buffer: the window then shows that same frame, so its own pixels
// can be moved in place.
bool OffscreenFrame::can_move_on_window(GLFWwindow* window) {
    return !unsupported_ && in_back_buffer_ && back_holds_frame_ && software_ && put_.fits(window);
}

// Moves pixels on the window alone. The back buffer still has them where they were, so the area is
// noted as stale until it is drawn again; reading it before that would bring back the old place.
bool OffscreenFrame::move_on_window(GLFWwindow* window, const DamageRect& area, int dy) {
    if (!can_move_on_window(window) || !put_.copy_area(window, area, dy)) return false;
    // An area inside one already noted adds nothing.
    if (std::none_of(stale_.begin(), stale_.end(), [&](const DamageRect& s) { return intersection(s, area) == area; }))
        stale_.push_back(area);
    return true;
}

std::vector<DamageRect> OffscreenFrame::missed_on_window(GLFWwindow* window) { return put_.missed_copies(window); }

bool OffscreenFrame::stale_in(const DamageRect& area) const {
    return std::any_of(stale_.begin(), stale_.end(), [&](const DamageRect& s) { return !intersection(s, area).empty(); });
}

// Strikes off the stale areas that a single region covers whole. One covered only by two regions
// together stays noted: it may then be drawn once more than needed, but not be taken for current
// too early.
void OffscreenFrame::drawn(const std::vector<DamageRect>& regions) {
    std::erase_if(stale_, [&](const DamageRect& s) {
        return std::any_of(regions.begin(), regions.end(), [&](const DamageRect& r) { return intersection(r, s) == s; });
    });
}

// Moves the kept pixels of an area by `dy` rows, up when positive, before the new rows are drawn.
// The rows that come free keep their old pixels and have to be drawn by the caller. True also when
// nothing is left to move, as when the step is as high as the area.
bool OffscreenFrame::scroll(const DamageRect& area, int dy) {
    const FramebufferCalls& gl = framebuffer_calls();
    if (!gl.complete() || (!in_back_buffer_ && framebuffer_ == 0)) return false;
    const DamageRect r{std::max(area.x0, 0), std::max(area.y0, 0), std::min(area.x1, width_),
                       std::min(area.y1, height_)};
    const int step = std::abs(dy);
    if (r.empty() || step == 0 || step >= r.y1 - r.y0) return true;
    glDisable(GL_SCISSOR_TEST);
    // 0 is the window's own framebuffer, where the kept frame is the back buffer.
    const unsigned target = in_back_buffer_ ? 0 : framebuffer_;
    gl.bind(GL_READ_FRAMEBUFFER, target);
    gl.bind(GL_DRAW_FRAMEBUFFER, target);
    if (in_back_buffer_) {
        glReadBuffer(GL_BACK);
        glDrawBuffer(GL_BACK);
    }
    // A copy within one framebuffer is defined only between rectangles that
    // do not overlap: bands of `step` rows, each read before a later band
    // writes over it. GL counts rows from the bottom.
    auto copy = [&](int from, int to, int rows) {
        gl.blit(r.x0, height_ - from - rows, r.x1, height_ - from, r.x0, height_ - to - rows, r.x1, height_ - to,
                GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
    if (dy > 0) {
        // Moving up goes from the top down. For rows 0 to 100 and a step of 30: 30 to 60 goes to
        // 0, 60 to 90 to 30 and the last ten from 90 to 60. Rows 70 to 100 are left to be drawn.
        for (int to = r.y0; to < r.y1 - step; to += step) copy(to + step, to, std::min(step, r.y1 - step - to));
    } else {
        // Moving down goes from the bottom up, so that a band is read before it is written over.
        // With the same numbers: rows 40 to 70 go to 70, 10 to 40 go to 40 and 0 to 10 go to 30,
        // which leaves rows 0 to 30.
        for (int end = r.y1; end > r.y0 + step; end -= step) {
            const int rows = std::min(step, end - step - r.y0);
            copy(end - step - rows, end - rows, rows);
        }
    }
    // Both sides are left on the kept frame, ready for the drawing that follows.
    gl.bind(GL_FRAMEBUFFER, target);
    return true;
}

void OffscreenFrame::unbind() {
    // With the frame in the back buffer there is no framebuffer of its own and so nothing to
    // unbind.
    if (framebuffer_ == 0) return;
    const FramebufferCalls& gl = framebuffer_calls();
    if (gl.complete()) gl.bind(GL_FRAMEBUFFER, 0);
}

// To be called after each swap with the size drawn. A swap leaves the back buffer's content
// undefined, so the next bind asks for everything, and stale areas lose their meaning with it. The
// size lets present() copy instead of swap while it stays the same.
void OffscreenFrame::swapped(int width, int height) {
    back_holds_frame_ = false;
    stale_.clear();
    swapped_width_ = width;
    swapped_height_ = height;
}

// Needs the context current that made the objects. The choice of the back buffer and the copy call
// found for it are kept, so a later bind() goes on the same way, unless `disable` ends the use of
// kept frames for good.
void OffscreenFrame::release(bool disable) {
    if (framebuffer_ != 0) {
        const FramebufferCalls& gl = framebuffer_calls();
        if (gl.complete()) {
            // The window's framebuffer is bound before ours is deleted, and the texture goes last,
            // when nothing is attached to it any more.
            gl.bind(GL_FRAMEBUFFER, 0);
            gl.remove(1, &framebuffer_);
        }
    }
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    framebuffer_ = 0;
    texture_ = 0;
    width_ = height_ = 0;
    back_holds_frame_ = false;
    stale_.clear();
    put_.release();
    if (disable) unsupported_ = true;
}

}  // namespace kv
