// The OpenGL 2 renderer of the toolkit's draw lists. One renderer serves every
// window: the windows' GL contexts share their objects, so the font texture
// and every picture's texture are made once. Draw lists larger than 65,536
// vertices are drawn through the commands' vertex offsets.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/cell_image.hpp"
#include "gui/frame_damage.hpp"
#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"
#include "gui/window_put.hpp"

struct GLFWwindow;

namespace kv {

class CellImage;

// Whether the current context draws with Mesa's software rasterisers.
bool software_renderer();

// A place in a frame's draw lists: a command and the list it is in.
struct DrawListPlace {
    int list = 0;
    int command = 0;
};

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
    // Clears each region to `clear` (0xAABBGGRR) and draws there, and only
    // there, what the lists draw; the rest of the framebuffer is kept. A
    // region is cut where a terminal's picture lies: over the picture,
    // drawing starts with it.
    void render_regions(const ImDrawData* data, int framebuffer_width, int framebuffer_height,
                        const std::vector<DamageRect>& regions, std::uint32_t clear);
    // Deletes the font texture (a context of the group must be current).
    void release();

    // Works out on the CPU the pixels the lists draw in `region`
    // (framebuffer pixels), as rows of its width, blue first: where each
    // part of it shows a terminal's picture, or the clear colour, with
    // nothing drawn over it but rectangles of one colour (a cursor, the
    // backgrounds around the rows). False where anything else is drawn
    // there; only a software renderer's pixels are worked out so.
    bool compose_on_cpu(const ImDrawData* data, const DamageRect& region, std::uint32_t clear,
                        std::vector<std::uint32_t>& pixels) const;
    // The rectangles the list's commands from `from_command` on draw in
    // `region`, in order; false when they draw anything else there.
    bool rects_over(const ImDrawList& list, int from_command, ImVec2 offset, ImVec2 scale, const DamageRect& region,
                    std::vector<FillRect>& out) const;
    // Copies pixels worked out on the CPU (rows of each region's width, blue
    // first, top row first) onto the framebuffer being drawn, one to one;
    // false when the GL cannot (then nothing more is copied).
    bool draw_pixels(std::span<const DamageRect> regions, std::span<const std::uint32_t* const> pixels,
                     int framebuffer_height);
    // Where the draws after each terminal's picture lie over it, other than
    // the rectangles of one colour its own list draws there (a few boxes,
    // framebuffer pixels).
    std::vector<DamageRect> drawn_over_pictures(const ImDrawData* data) const;


    TextureHandle create_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                                 bool smooth) override;
    void update_texture(TextureHandle texture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height, const std::uint8_t* rgba, std::uint32_t row_pixels) override;
    void destroy_texture(TextureHandle texture) override;
    void mark_opaque(TextureHandle texture) override;
    // Kept in the window's order of colours (blue first) and copied with a
    // framebuffer blit where it shows untinted pixel for pixel: a software
    // renderer copies such a blit row by row, where drawing the same
    // rectangle costs it many times that.
    TextureHandle create_picture(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                                 PixelOrder order = PixelOrder::Rgba) override;
    // Makes a texture under the name it had before the GL existed (see
    // cpu_textures.hpp), as create_texture (not a picture) or create_picture
    // (given blue first or not) made it: false when the GL refuses. Only
    // before the GL has made any texture of its own, whose names these
    // could be.
    bool adopt_texture(TextureHandle name, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       bool smooth, bool picture, bool given_blue_first, bool opaque);
    // The current context's objects of the renderer go (the context is
    // about to be destroyed; it is current).
    void forget_context(GLFWwindow* context);
    // Asked of the GL when the font atlas is first uploaded (with a context
    // current) and kept, so any caller can read it without touching the GL.
    std::uint32_t max_texture_size() override;
    // Asked of the GL with the font atlas's first upload, as the above.
    bool rasterises_in_software() const override { return software_; }

    // Grows whenever a texture's pixels change, so a frame that draws the
    // same lists with changed textures is rendered again.
    std::uint64_t texture_generation() const { return texture_generation_; }
    // The changes of textures after `generation` (a texture made, changed in
    // part or destroyed): one entry for a texture made or destroyed, a few
    // that hold its changed parts otherwise. False when so many came since
    // that they are no longer known.
    bool texture_changes_since(std::uint64_t generation, std::vector<TextureChange>& out) const;

    // The current context's back buffer, rows top to bottom, fully opaque.
    static RgbaImage read_back_buffer(int width, int height);

private:
    void setup_state(const ImDrawData* data, int framebuffer_width, int framebuffer_height);
    // Draws the lists from `from` on with every scissor cut to `limit` (all
    // of the framebuffer when null); triangles outside it are not sent.
    void draw_lists(const ImDrawData* data, int framebuffer_width, int framebuffer_height, const DamageRect* limit,
                    DrawListPlace from = {});
    // The last command that draws an opaque picture over all of the
    // region, which hides everything drawn before it there.
    std::optional<DrawListPlace> last_cover(const ImDrawData* data, const DamageRect& region) const;
    // Whether the command draws an opaque texture untinted: it needs no
    // blending.
    bool draws_opaque(const ImDrawList* list, const ImDrawCmd& cmd) const;
    // Whether the command draws one rectangle of its smooth texture's whole
    // texels onto as many whole pixels.
    bool pixel_for_pixel(const ImDrawList* list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale) const;
    // Blending on again, and smoothing when it was set aside.
    static void restore_sampling(bool unsmoothed);
    // Copies the part of a picture's untinted pixel-for-pixel rectangle that
    // lies inside the scissor (framebuffer pixels, top-left origin) to the
    // framebuffer being drawn; false when it cannot (it is drawn then).
    bool blit_picture(const ImDrawList* list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale,
                      const DamageRect& scissor, int framebuffer_height);
    // The same for the part of a terminal's picture inside `cut`: one copy,
    // or two where its ring of rows wraps.
    bool blit_cell_image(const CellImage& image, const DamageRect& cut, int framebuffer_height);
    // Texels of a picture from (u, v) (top-left origin) copied one to one
    // onto each rectangle `to` of the framebuffer being drawn; false when
    // the GL cannot.
    struct PictureCopy {
        int u = 0, v = 0;
        DamageRect to;
    };
    bool copy_picture(TextureHandle texture, std::span<const PictureCopy> copies, int framebuffer_height);
    // How a texture's pixels are kept and handed over: RGBA; blue first,
    // turned from the RGBA pixels given; blue first as given.
    enum class Kept { Rgba, BlueFirst, GivenBlueFirst };
    TextureHandle make_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, bool smooth,
                               Kept kept, unsigned name = 0);
    // A picture's pixels (RGBA rows) in the order it is kept in, in `staged_`.
    const std::uint8_t* stage_picture_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t row_pixels);
    // Fills the region (framebuffer pixels, the scissor set to it) with an
    // opaque colour: a rectangle drawn in the state the lists are drawn in,
    // from the font texture's white pixel, with blending that an opaque
    // colour turns into a plain copy. A scissored clear costs a software
    // renderer a change of programs and back, many times the rectangle.
    void fill_region(const ImDrawData* data, const DamageRect& r, std::uint32_t colour);

    // Counts the change and keeps it for the windows that draw the texture.
    void note_change(TextureChange change);

    std::function<void()> ensure_context_;
    unsigned font_texture_ = 0;
    std::uint64_t texture_generation_ = 0;
    // The latest changes, each with the generation it made, and the latest
    // generation whose change is no longer kept.
    std::deque<std::pair<std::uint64_t, TextureChange>> changes_;
    std::uint64_t forgotten_generation_ = 0;
    struct TextureFacts {
        std::uint32_t width = 0, height = 0;
        bool smooth = false;
        bool picture = false;           // kept blue first (create_picture)
        bool given_blue_first = false;  // its updates come blue first
        std::uint64_t serial = 0;  // tells apart textures that had one name
    };
    std::unordered_map<TextureHandle, TextureFacts> textures_;
    std::uint64_t next_serial_ = 0;
    // Per context (framebuffer objects are not shared between contexts):
    // the framebuffer object pictures are blitted from, and the texture it
    // holds now.
    struct BlitSource {
        GLFWwindow* context = nullptr;
        unsigned framebuffer = 0;
        std::uint64_t serial = 0;
    };
    std::vector<BlitSource> blit_sources_;
    bool blits_failed_ = false;
    std::vector<std::uint8_t> staged_;
    std::unordered_set<TextureHandle> opaque_textures_;
    std::uint32_t max_texture_size_ = 0;
    bool software_ = false;
    std::vector<ImDrawVert> kept_vertices_;
    // The texture draw_pixels() hands its pixels to the GL through: a
    // picture no draw list shows, so its changes are no texture's changes
    // to the windows.
    unsigned staging_texture_ = 0;
    int staging_width_ = 0, staging_height_ = 0;
    ImVec2 white_uv_{0, 0};
};

// A window's last frame kept so the next frame redraws only what changed.
// Where the window system can copy part of the back buffer onto the window
// (GLX_MESA_copy_sub_buffer), the frame is kept in the back buffer itself,
// which such copies leave as it is; otherwise in a texture behind a
// framebuffer object, copied to the back buffer and swapped. Every call needs
// the window's own context current (framebuffer objects are not shared
// between contexts).
class OffscreenFrame {
public:
    OffscreenFrame() = default;
    OffscreenFrame(const OffscreenFrame&) = delete;
    OffscreenFrame& operator=(const OffscreenFrame&) = delete;

    // Makes the frame the target of drawing, (re)made at this size. `fresh`
    // is set when its pixels are new (undefined). False when the frame can be
    // kept neither in the back buffer nor in a framebuffer object (the GL has
    // none, or making one failed): draw to the window instead.
    bool bind(GLFWwindow* window, int width, int height, bool& fresh);
    // Shows the whole frame. True when it is on the window now; false when
    // it has been copied to the back buffer, which is then to be swapped.
    bool present(GLFWwindow* window, int width, int height);
    // Shows only the regions, without a buffer swap (the rest of the window
    // keeps what it shows). False when the window system cannot; then
    // present() (and swap).
    bool present_regions(GLFWwindow* window, int width, int height, const std::vector<DamageRect>& regions);
    // Moves the frame's pixels in `area` up by dy rows (down when negative),
    // as the area's content moved; the rows left behind keep what they had.
    // False when the GL cannot copy within a framebuffer.
    bool scroll(const DamageRect& area, int dy);
    // Puts pixels worked out on the CPU (rows of each region's width, blue
    // first) straight onto the window, leaving the frame as it is; false,
    // having sent nothing, where the window cannot take them so (the frame
    // is kept, drawn by a software renderer, on a plain true colour X
    // visual).
    bool put_pixels(GLFWwindow* window, std::span<const DamageRect> regions,
                    std::span<const std::uint32_t* const> pixels);
    // Whether put_pixels() can work.
    bool can_put_pixels(GLFWwindow* window);
    // Whether scroll() can work.
    static bool can_scroll();
    // Whether move_on_window() can work: the frame is kept in the back
    // buffer of a software renderer whose window takes plain images.
    bool can_move_on_window(GLFWwindow* window);
    // Moves the window's own pixels in `area` as scroll() moves the
    // frame's, leaving the frame's pixels there as they were: they are
    // stale() until drawn again.
    bool move_on_window(GLFWwindow* window, const DamageRect& area, int dy);
    // Waits for the window's moves to be made; where they could not fill
    // the window (a window over it) is to be drawn and shown again.
    std::vector<DamageRect> missed_on_window(GLFWwindow* window);
    // Where the frame's pixels lag behind the window's (what the window
    // moved itself): to be drawn before the frame shows or moves them.
    const std::vector<DamageRect>& stale() const { return stale_; }
    bool stale_in(const DamageRect& area) const;
    // The regions were drawn into the frame: stale parts inside them are
    // not stale any more.
    void drawn(const std::vector<DamageRect>& regions);
    // Whether present_regions() copies only the regions onto the window,
    // whatever their size (the frame is kept in the back buffer).
    bool shows_regions_alone() const { return in_back_buffer_; }
    // Draws to the window's back buffer again, leaving the frame as it is.
    void unbind();
    // The window's buffers were swapped at this size: the back buffer no
    // longer holds the frame.
    void swapped(int width, int height);
    // Deletes the objects; false from then on when `disable` is set.
    void release(bool disable = false);
    bool available() const { return !unsupported_; }

private:
    unsigned framebuffer_ = 0;
    unsigned texture_ = 0;
    int width_ = 0, height_ = 0;
    bool unsupported_ = false;
    void* copy_ = nullptr;  // glXCopySubBufferMESA of the window's GLX, when it has one
    bool copy_looked_up_ = false;
    // A software renderer's small changes go out as plain images.
    bool software_ = false;
    WindowPut put_;
    // Kept in the back buffer: whether the mode was chosen, whether the back
    // buffer holds the last frame, and the size of the last swap (a software
    // renderer takes a new window size only at a swap).
    bool in_back_buffer_ = false;
    bool back_holds_frame_ = false;
    int swapped_width_ = 0, swapped_height_ = 0;
    std::vector<DamageRect> stale_;
};

}  // namespace kv
