#include "ui/terminal_view/paint.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "emulator/screen.hpp"
#include "gui/cell_image.hpp"
#include "gui/cursor_blink.hpp"
#include "gui/palette.hpp"
#include "gui/picture_show.hpp"
#include "gui/scrolled_area.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/box_drawing.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/find.hpp"
#include "ui/terminal_view/missing_glyphs.hpp"
#include "ui/terminal_view/row_plan.hpp"
#include "ui/terminal_view/vga_font.hpp"

namespace kv {

namespace {

using std::chrono::milliseconds;

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Each phase of a blinking cursor.
constexpr milliseconds kCursorBlink(530);

void sooner(RepaintDelay& delay, milliseconds ms) {
    if (!delay || ms < *delay) delay = ms;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The font's glyph for a character; a character the font lacks is noted
// and drawn with the font's replacement glyph. Characters above U+FFFF are
// beyond the toolkit's 16-bit characters and always take the replacement.
const ImFontGlyph* glyph_of(ImFont* font, char32_t c, MissingGlyphs* missing) {
    if (c <= 0xFFFF)
        if (const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c))) return glyph;
    if (missing) missing->note(c);
    return font->FallbackGlyph;
}

void note_missing(ImFont* font, std::string_view text, MissingGlyphs* missing) {
    if (!missing) return;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = next_code_point(text, at);
        if (c >= 0x80) (void)glyph_of(font, c, missing);
    }
}

// Draws text laid out as on a normal row, then stretches its vertices: twice
// as wide, and on double-height halves twice as high showing one half.
void draw_double_text(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                      std::uint8_t line_size, float cell_height, MissingGlyphs* missing) {
    note_missing(font, text, missing);
    const int first = dl->VtxBuffer.Size;
    dl->AddText(font, size, pos, colour, text.data(), text.data() + text.size());
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
        ImDrawVert& v = dl->VtxBuffer[i];
        v.pos.x = pos.x + 2.0F * (v.pos.x - pos.x);
        if (line_size == kLineDoubleTop) v.pos.y = pos.y + 2.0F * (v.pos.y - pos.y);
        else if (line_size == kLineDoubleBottom) v.pos.y = pos.y - cell_height + 2.0F * (v.pos.y - pos.y);
    }
}

// Lays out text as the toolkit does (glyph advances from the pen position,
// rounded down to whole units) and writes its glyph quads straight into the
// draw list: one reservation for the run instead of the toolkit's per-call
// work, which counts when every cell has a colour of its own.
struct QuadWriter {
    ImDrawList* dl;
    ImDrawVert* vtx;
    ImDrawIdx* idx;
    unsigned int base;
    int reserved;
    int used = 0;

    QuadWriter(ImDrawList* list, int quads) : dl(list), reserved(quads) {
        dl->PrimReserve(quads * 6, quads * 4);
        vtx = dl->_VtxWritePtr;
        idx = dl->_IdxWritePtr;
        base = dl->_VtxCurrentIdx;
    }
    void quad(float x0, float y0, float x1, float y1, ImVec2 uv0, ImVec2 uv1, ImU32 colour) {
        vtx[0] = {ImVec2(x0, y0), uv0, colour};
        vtx[1] = {ImVec2(x1, y0), ImVec2(uv1.x, uv0.y), colour};
        vtx[2] = {ImVec2(x1, y1), uv1, colour};
        vtx[3] = {ImVec2(x0, y1), ImVec2(uv0.x, uv1.y), colour};
        idx[0] = static_cast<ImDrawIdx>(base);
        idx[1] = static_cast<ImDrawIdx>(base + 1);
        idx[2] = static_cast<ImDrawIdx>(base + 2);
        idx[3] = static_cast<ImDrawIdx>(base);
        idx[4] = static_cast<ImDrawIdx>(base + 2);
        idx[5] = static_cast<ImDrawIdx>(base + 3);
        vtx += 4;
        idx += 6;
        base += 4;
        ++used;
    }
    ~QuadWriter() {
        dl->_VtxWritePtr = vtx;
        dl->_IdxWritePtr = idx;
        dl->_VtxCurrentIdx = base;
        dl->PrimUnreserve((reserved - used) * 6, (reserved - used) * 4);
    }
};

// Lays out text as the toolkit does (glyph advances from the pen position,
// rounded down to whole units) and writes its glyph quads straight into the
// writer: one reservation for a whole row instead of the toolkit's per-call
// work, which counts when every cell has a colour of its own.
void add_glyphs(QuadWriter& out, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text) {
    const float scale = size / font->FontSize;
    float x = IM_FLOOR(pos.x);
    const float y = IM_FLOOR(pos.y);
    const char* s = text.data();
    const char* end = s + text.size();
    while (s < end) {
        unsigned int c = static_cast<unsigned char>(*s);
        if (c < 0x80) {
            ++s;
        } else {
            s += ImTextCharFromUtf8(&c, s, end);
            if (c == 0) break;
        }
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        if (!glyph) continue;
        if (glyph->Visible)
            out.quad(x + glyph->X0 * scale, y + glyph->Y0 * scale, x + glyph->X1 * scale, y + glyph->Y1 * scale,
                     ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V1), colour);
        x += glyph->AdvanceX * scale;
    }
}

// Draws the character of one cell (with its combining marks when
// `stacked`) inside the span of its cells: a glyph narrower than the span
// is centred in it (a wide character's two cells, or a glyph from a
// fall-back font), a wider one squeezed into it; marks are centred over
// the cell.
void add_cell_glyphs(QuadWriter& out, ImFont* font, float size, ImVec2 pos, float span, ImU32 colour,
                     std::string_view text, bool stacked, MissingGlyphs* missing) {
    const float scale = size / font->FontSize;
    const float y = IM_FLOOR(pos.y);
    std::size_t at = 0;
    const ImFontGlyph* base = glyph_of(font, next_code_point(text, at), missing);
    if (!base) return;
    const float advance = base->AdvanceX * scale;
    float squeeze = 1;
    float x = IM_FLOOR(pos.x);
    if (advance > span + 1) squeeze = span / advance;
    else if (advance < span) x = IM_FLOOR(pos.x + (span - advance) / 2);
    if (base->Visible)
        out.quad(x + base->X0 * scale * squeeze, y + base->Y0 * scale, x + base->X1 * scale * squeeze,
                 y + base->Y1 * scale, ImVec2(base->U0, base->V0), ImVec2(base->U1, base->V1), colour);
    while (stacked && at < text.size()) {
        const ImFontGlyph* mark = glyph_of(font, next_code_point(text, at), missing);
        if (!mark || !mark->Visible) continue;
        const float width = (mark->X1 - mark->X0) * scale;
        const float mx = IM_FLOOR(pos.x + (span - width) / 2);
        out.quad(mx, y + mark->Y0 * scale, mx + width, y + mark->Y1 * scale, ImVec2(mark->U0, mark->V0),
                 ImVec2(mark->U1, mark->V1), colour);
    }
}

// The box-drawing and block characters of a row as filled shapes spanning
// their cells, in whole pixels.
void add_box_cells(ImDrawList* dl, const RowPlan& plan, float left, float top, float bottom, float cw,
                   float pixels_x, float pixels_y, int light) {
    if (!(pixels_x > 0) || !(pixels_y > 0)) pixels_x = pixels_y = 1;
    struct Stroke {
        BoxStroke stroke;
        ImVec2 origin;
        ImU32 colour;
    };
    std::vector<Stroke> strokes;
    {
        QuadWriter out(dl, static_cast<int>(plan.boxes.size()) * static_cast<int>(BoxShape{}.rects.size()));
        const ImVec2 white = dl->_Data->TexUvWhitePixel;
        const float y0 = snap_to_pixel(top, pixels_y);
        const int height = static_cast<int>(std::lround((snap_to_pixel(bottom, pixels_y) - y0) * pixels_y));
        for (const BoxCell& box : plan.boxes) {
            const float x0 = snap_to_pixel(left + static_cast<float>(box.column) * cw, pixels_x);
            const float x1 = snap_to_pixel(left + static_cast<float>(box.column + box.cells) * cw, pixels_x);
            const int width = static_cast<int>(std::lround((x1 - x0) * pixels_x));
            const BoxShape shape = box_shape(box.ch, width, height, light);
            for (int i = 0; i < shape.rect_count; ++i) {
                const BoxRect& r = shape.rects[i];
                Rgba colour = box.colour;
                colour.a = static_cast<std::uint8_t>(colour.a * r.alpha / 255);
                out.quad(x0 + static_cast<float>(r.x0) / pixels_x, y0 + static_cast<float>(r.y0) / pixels_y,
                         x0 + static_cast<float>(r.x1) / pixels_x, y0 + static_cast<float>(r.y1) / pixels_y, white,
                         white, to_u32(colour));
            }
            for (int i = 0; i < shape.stroke_count; ++i)
                strokes.push_back({shape.strokes[i], ImVec2(x0, y0), to_u32(box.colour)});
        }
    }
    const float thickness = static_cast<float>(light) / pixels_x;
    for (const Stroke& s : strokes) {
        const BoxStroke& b = s.stroke;
        if (b.arc) {
            dl->PathArcTo(ImVec2(s.origin.x + b.cx / pixels_x, s.origin.y + b.cy / pixels_y), b.radius / pixels_x,
                          b.from, b.to, 12);
            dl->PathStroke(s.colour, 0, thickness);
        } else {
            dl->AddLine(ImVec2(s.origin.x + b.x0 / pixels_x, s.origin.y + b.y0 / pixels_y),
                        ImVec2(s.origin.x + b.x1 / pixels_x, s.origin.y + b.y1 / pixels_y), s.colour, thickness);
        }
    }
}

// A rectangle's outline, `thickness` wide inside it, as four filled
// rectangles: shapes the rows' picture and the window can draw on the CPU
// exactly as the renderer does.
void add_outline(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour, float thickness) {
    dl->AddRectFilled(a, ImVec2(b.x, a.y + thickness), colour);
    dl->AddRectFilled(ImVec2(a.x, b.y - thickness), b, colour);
    dl->AddRectFilled(ImVec2(a.x, a.y + thickness), ImVec2(a.x + thickness, b.y - thickness), colour);
    dl->AddRectFilled(ImVec2(b.x - thickness, a.y + thickness), ImVec2(b.x, b.y - thickness), colour);
}

struct VgaQuad {
    ImVec2 a, b;
    GlyphUv uv;
    ImU32 colour;
};

std::optional<RowDrawing> g_row_drawing = row_drawing_override(std::getenv("KELVARAN_TOOLKIT_ROWS"));

// Paints the rows into a list of their own and draws them as one picture
// made of its shapes, with the rows it leaves out drawn over it; false,
// drawing nothing, when the picture cannot show them exactly as the toolkit
// would.
// `dy`: how far the rows' content moved up since the last picture, in
// framebuffer pixels.
template <class PaintRows>
bool draw_rows_as_picture(ImDrawList* dl, TerminalView& view, ImFont* font, Rgba background, int dy,
                          PaintRows& paint_rows) {
    ImFontAtlas* atlas = font ? font->ContainerAtlas : nullptr;
    if (!atlas || !atlas->TexPixelsAlpha8 || !texture_host()) return false;
    // The rows the picture holds already are not painted again.
    if (!view.row_picture) view.row_picture = std::make_unique<CellImage>();
    static thread_local ImDrawList scratch(nullptr);
    scratch._Data = dl->_Data;
    scratch._ResetForNewFrame();
    scratch.Flags = dl->Flags;
    const ImVec4 clip = dl->_CmdHeader.ClipRect;
    scratch.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), false);
    scratch.PushTextureID(dl->_CmdHeader.TextureId);
    static thread_local std::vector<CellImageRow> marks;
    marks.clear();
    paint_rows(&scratch, &marks);

    // The picture covers the clip rectangle's pixels as the renderer cuts
    // them; the terminal's background lies under all of them.
    const ImVec2 offset = ImGui::GetMainViewport()->Pos;
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    const float x0 = (clip.x - offset.x) * scale.x, y0 = (clip.y - offset.y) * scale.y;
    const float x1 = (clip.z - offset.x) * scale.x, y1 = (clip.w - offset.y) * scale.y;
    if (!(x1 > x0) || !(y1 > y0)) return false;
    const int ax = static_cast<int>(x0), ay = static_cast<int>(y0);
    const DamageRect area{ax, ay, ax + static_cast<int>(x1 - x0), ay + static_cast<int>(y1 - y0)};
    const CellImageAtlas glyphs{atlas->TexPixelsAlpha8, atlas->TexWidth, atlas->TexHeight, atlas->TexID,
                                atlas->TexUvWhitePixel};
    if (!view.row_picture->compose(scratch, marks, glyphs, area, to_u32(background), offset, scale, dy)) return false;
    view.row_picture->add_to(dl);
    // The rows the picture leaves out are drawn over it.
    if (const std::vector<int>& left = view.row_picture->left_out_rows(); !left.empty()) paint_rows(dl, nullptr, &left);
    return true;
}

}  // namespace

std::optional<RowDrawing> row_drawing_override(const char* value) {
    if (!value) return std::nullopt;
    const std::string_view v(value);
    if (v == "0") return RowDrawing::Picture;
    if (v == "1") return RowDrawing::Toolkit;
    return std::nullopt;
}

void set_row_drawing(std::optional<RowDrawing> drawing) { g_row_drawing = drawing; }

KeptRowDrawing::KeptRowDrawing() : before_(g_row_drawing) {}
KeptRowDrawing::~KeptRowDrawing() { g_row_drawing = before_; }

// A software rasteriser spends most of a terminal frame on thousands of
// small blended quads; the picture turns them into a copy of rows. With
// llvmpipe (terminal_view_bench) a whole 160 x 50 frame costs 0.14 times
// the toolkit's way (full_frame_us against toolkit_full_frame_us) and a
// whole 3840 x 2160 one 0.12 times (21 against 172 ms). A GPU rasterises the
// toolkit's vertex lists by itself, while the picture is composed and
// uploaded on the CPU on top of the same lists, which both ways build: at
// 3840 x 2160 that painting took 15.4 ms against 0.7 ms (paint_4k_us,
// toolkit_paint_4k_us), about 15 ms a frame that a GPU does not need. No GPU
// can be measured here; that difference decides: a GPU gets the toolkit's
// way.
RowDrawing row_drawing_for(const TextureHost* host) {
    if (g_row_drawing) return *g_row_drawing;
    return host && host->rasterises_in_software() ? RowDrawing::Picture : RowDrawing::Toolkit;
}

RowDrawing row_drawing() { return row_drawing_for(texture_host()); }

std::uint64_t first_shown_line(const TerminalTab& tab, std::uint64_t scroll_offset, std::uint16_t rows) {
    const std::uint64_t total = line_count(tab.screen);
    const std::uint64_t hidden = scroll_offset + rows;
    return total > hidden ? total - hidden : 0;
}

RepaintDelay paint_screen(ImDrawList* dl, TerminalTab& tab, TerminalView& view, const PaintGeometry& g,
                          const PaintResources& resources) {
    RepaintDelay repaint;
    const SessionProfile& profile = tab.profile;
    const EmulatorScreen& screen = tab.screen;
    const Grid& grid = active_grid(screen);
    ImFont* font = resources.font ? resources.font : ImGui::GetFont();
    dl->PushClipRect(g.min, g.max, true);

    RowPlanRules rules;
    rules.colours.foreground = opaque(profile.foreground);
    rules.colours.background = opaque(profile.background);
    rules.colours.ansi_bbs = profile.ansi_bbs;
    rules.colours.ice_colours = profile.ice_colours;
    rules.colours.reverse_video = screen.reverse_video;
    rules.colours.blink_hidden = (wall_ms() / 530) % 2 == 1;
    rules.vga_font = profile.vga_font && resources.vga_texture.has_value();
    if (view.selection) rules.selection = ordered(*view.selection);
    // A found text takes its highlight along when it leaves its cells
    // (erased, written over, gone from the history).
    if (const std::optional<FindMatch>& m = view.find_match; m && !m->keys.empty())
        if (m->line < grid.dropped_rows || !keys_at(screen, m->line - grid.dropped_rows, m->column, m->keys))
            view.find_match.reset();
    rules.find_match = view.find_match;
    rules.underline_colours = screen.underline_colours;

    const std::uint64_t dropped = grid.dropped_rows;
    const std::uint64_t total = line_count(screen);
    std::vector<std::optional<Rgba>> keyword_colours;
    std::vector<VgaQuad> quads;
    const float pixels_x = ImGui::GetIO().DisplayFramebufferScale.x;
    const float pixels_y = ImGui::GetIO().DisplayFramebufferScale.y;
    struct Slice {
        ImageSpan span;
        float top;
        float cell_width;
    };
    std::vector<Slice> slices;
    static thread_local Row decoded;
    const std::uint64_t history = scrollback_length(screen);
    static thread_local RowPlan plan;

    // Every line lies a whole number of pixels from every other, wherever it
    // is shown: line L (absolute) starts floor(L x cell height) pixels down
    // a strip of all lines. A screen scrolled by n lines then shows its rows
    // moved by whole pixels, which the window can move instead of drawing
    // them again.
    const double line_pixels = static_cast<double>(g.cell_height) * (pixels_y > 0 ? pixels_y : 1.0F);
    const std::uint64_t first_line = g.top_line + dropped;
    const double first_pixel = std::floor(static_cast<double>(first_line) * line_pixels);
    auto row_top = [&](std::uint64_t r) {
        const double pixel = std::floor(static_cast<double>(first_line + r) * line_pixels) - first_pixel;
        return g.min.y + static_cast<float>(pixel / (pixels_y > 0 ? pixels_y : 1.0F));
    };

    // How far the rows' content moved up since the last frame (framebuffer
    // pixels), when the rows lie where they lay.
    const TerminalView::PaintedRows painted{g.min.x, g.min.y, g.max.x, g.max.y, g.cell_height, first_line,
                                            alternate_screen_active(screen)};
    std::int64_t moved_pixels = 0;
    if (const auto& last = view.painted_rows) {
        TerminalView::PaintedRows same_place = *last;
        same_place.first_line = first_line;
        if (same_place == painted)
            moved_pixels = static_cast<std::int64_t>(first_pixel -
                                                     std::floor(static_cast<double>(last->first_line) * line_pixels));
    }

    const int picture_dy = moved_pixels > -65536 && moved_pixels < 65536 ? static_cast<int>(moved_pixels) : 0;

    // The rows, into a list of the window's or one whose shapes become the
    // rows' picture; with `marks`, where each row's shapes start and end.
    // With `only`, just those rows (ascending), whose images and VGA glyphs
    // were gathered already.
    const ImVec2 display_offset = ImGui::GetMainViewport()->Pos;
    auto fb_y = [&](float y) { return static_cast<int>(std::lround((y - display_offset.y) * pixels_y)); };
    // What decides every row's shapes besides its cells and its part of the
    // selection and the found text: each row's key for the picture starts
    // from it, so a change of any of it paints every row again.
    std::uint64_t salt = 0x6A09E667F3BCC908ULL;
    {
        auto mix_float = [&](float v) { salt = mix_key(salt, std::bit_cast<std::uint32_t>(v)); };
        for (const float v : {g.min.x, g.min.y, g.cell_width, g.cell_height, g.text_size, g.pixels_per_point, pixels_x,
                              pixels_y, display_offset.x, display_offset.y})
            mix_float(v);
        salt = mix_key(salt, std::uint64_t{g.columns});
        salt = mix_key(salt, reinterpret_cast<std::uintptr_t>(font));
        // A font rebuilt (glyphs added for characters it lacked) moves glyphs
        // in its texture.
        if (const ImFontAtlas* atlas = font->ContainerAtlas) {
            salt = mix_key(salt, reinterpret_cast<std::uintptr_t>(atlas->TexPixelsAlpha8));
            salt = mix_key(salt, std::uint64_t(atlas->TexWidth) << 32 | static_cast<std::uint32_t>(atlas->TexHeight));
        }
        salt = mix_key(salt, reinterpret_cast<std::uintptr_t>(font->Glyphs.Data));
        salt = mix_key(salt, static_cast<std::uint64_t>(font->Glyphs.Size));
        mix_float(font->FontSize);
        const CellColourRules& c = rules.colours;
        salt = mix_key(salt, std::uint64_t{c.foreground.r} | std::uint64_t{c.foreground.g} << 8 |
                                 std::uint64_t{c.foreground.b} << 16 | std::uint64_t{c.background.r} << 24 |
                                 std::uint64_t{c.background.g} << 32 | std::uint64_t{c.background.b} << 40);
        salt = mix_key(salt, std::uint64_t{c.ansi_bbs} | std::uint64_t{c.ice_colours} << 1 |
                                 std::uint64_t{c.reverse_video} << 2 | std::uint64_t{rules.vga_font} << 3);
        for (const Keyword& k : tab.keywords) {
            salt = mix_key(salt, reinterpret_cast<std::uintptr_t>(k.pattern.get()));
            salt = mix_key(salt, std::uint64_t{k.colour.r} | std::uint64_t{k.colour.g} << 8 | std::uint64_t{k.colour.b} << 16);
        }
        for (const CellColour& u : rules.underline_colours)
            salt = mix_key(salt, std::uint64_t{u.tag} | std::uint64_t{u.value[0]} << 8 | std::uint64_t{u.value[1]} << 16 |
                                     std::uint64_t{u.value[2]} << 24);
    }
    // A row's key: its cells, and where the selection and the found text
    // cover it.
    auto key_of = [&](const Row& row, std::uint64_t absolute) {
        std::uint64_t key = row_key(row, rules.columns, salt);
        if (const auto& s = rules.selection; s && absolute >= s->start_line && absolute <= s->end_line) {
            key = mix_key(key, absolute == s->start_line ? s->start_column + 1 : 0);
            key = mix_key(key, absolute == s->end_line ? s->end_column + 1 : ~std::uint64_t{0});
        }
        if (const auto& m = rules.find_match; m && m->line == absolute)
            key = mix_key(mix_key(key, m->column + 3), m->length + 5);
        return key;
    };
    auto paint_rows = [&](ImDrawList* target, std::vector<CellImageRow>* marks, const std::vector<int>* only = nullptr) {
        if (!only) {
            quads.clear();
            slices.clear();
        }
        for (std::uint16_t r = 0; r < g.rows; ++r) {
            const float top = row_top(r);
            const float bottom = row_top(r + 1);
            if (top > g.max.y) break;
            const std::uint64_t line = g.top_line + r;
            if (line >= total) break;
            if (only && !std::binary_search(only->begin(), only->end(), static_cast<int>(r))) continue;
            // Visible rows are read in place; scrollback rows are decoded.
            const Row* shown = line >= history ? grid_row(grid, static_cast<std::size_t>(line - history)) : nullptr;
            if (!shown) {
                if (!row_at_into(screen, line, decoded)) break;
                shown = &decoded;
            }
            const Row& row = *shown;
            const bool doubled = row.line_size != kLineSingle;
            const float cw = doubled ? g.cell_width * 2.0F : g.cell_width;
            rules.columns = doubled ? std::max<std::uint16_t>(1, g.columns / 2) : g.columns;
            rules.absolute_line = line + dropped;
            if (marks) {
                CellImageRow mark{target->IdxBuffer.Size, target->IdxBuffer.Size, fb_y(top), fb_y(bottom)};
                mark.key = key_of(row, rules.absolute_line);
                // A row the picture holds as it is now draws nothing new.
                mark.kept = view.row_picture && view.row_picture->holds_row(mark.top, mark.bottom, mark.key, picture_dy);
                marks->push_back(mark);
                if (mark.kept) {
                    for (const ImageSpan& span : row.image_spans) slices.push_back({span, top, cw});
                    continue;
                }
            }
            if (!tab.keywords.empty()) {
                keyword_columns(row, rules.columns, tab.keywords, keyword_colours);
                rules.keyword_colours = &keyword_colours;
            }
            plan_row(row, rules, plan);
            if (plan.has_blink && !profile.ice_colours) sooner(repaint, milliseconds(530));

            if (!plan.backgrounds.empty()) {
                QuadWriter out(target, static_cast<int>(plan.backgrounds.size()));
                const ImVec2 white = target->_Data->TexUvWhitePixel;
                for (const BackgroundRun& run : plan.backgrounds) {
                    const float x = g.min.x + static_cast<float>(run.first_column) * cw;
                    out.quad(x, top, x + static_cast<float>(run.cells) * cw, bottom, white, white, to_u32(run.colour));
                }
            }
            for (const LineMark& mark : plan.lines) {
                const float x = g.min.x + static_cast<float>(mark.column) * cw;
                const float w = static_cast<float>(mark.cells) * cw;
                const float thickness = g.pixels_per_point;
                if (mark.underline) {
                    const float y = top + g.cell_height - 2.0F * g.pixels_per_point;
                    target->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + thickness), to_u32(mark.underline_colour));
                }
                if (mark.strike) {
                    const float y = top + g.cell_height * 0.55F;
                    target->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + thickness), to_u32(mark.colour));
                }
            }
            if (!plan.runs.empty()) {
                if (!doubled) {
                    QuadWriter out(target, static_cast<int>(plan.text.size()));
                    for (const TextRun& run : plan.runs) {
                        const ImVec2 pos(g.min.x + static_cast<float>(run.first_column) * cw, top);
                        if (run.merged_kind)
                            add_glyphs(out, font, g.text_size, pos, to_u32(run.colour), run_text(plan, run));
                        else
                            add_cell_glyphs(out, font, g.text_size, pos, static_cast<float>(run.cells) * cw,
                                            to_u32(run.colour), run_text(plan, run), run.stacked_marks,
                                            resources.missing_glyphs);
                    }
                } else {
                    target->PushClipRect(ImVec2(g.min.x, top), ImVec2(g.max.x, bottom), true);
                    for (const TextRun& run : plan.runs) {
                        const ImVec2 pos(g.min.x + static_cast<float>(run.first_column) * cw, top);
                        draw_double_text(target, font, g.text_size, pos, to_u32(run.colour), run_text(plan, run),
                                         row.line_size, g.cell_height, resources.missing_glyphs);
                    }
                    target->PopClipRect();
                }
            }
            if (!plan.boxes.empty()) {
                // Double-height halves show their half of a cell twice as high;
                // shapes reach the next row's top, so lines run on unbroken.
                const float height = bottom - top;
                const float box_top = row.line_size == kLineDoubleBottom ? top - height : top;
                const float box_bottom = row.line_size == kLineDoubleTop ? top + 2.0F * height : bottom;
                if (doubled) target->PushClipRect(ImVec2(g.min.x, top), ImVec2(g.max.x, bottom), true);
                add_box_cells(target, plan, g.min.x, box_top, box_bottom, cw, pixels_x, pixels_y,
                              box_light_thickness(g.text_size * pixels_y));
                if (doubled) target->PopClipRect();
            }
            const GlyphHalf half = row.line_size == kLineDoubleTop      ? GlyphHalf::Top
                                   : row.line_size == kLineDoubleBottom ? GlyphHalf::Bottom
                                                                        : GlyphHalf::Whole;
            const float glyph_top = snap_to_pixel(top, pixels_y);
            const float glyph_bottom = snap_to_pixel(bottom, pixels_y);
            for (const GlyphCell& glyph : only ? std::span<const GlyphCell>() : std::span<const GlyphCell>(plan.glyphs)) {
                const float left = snap_to_pixel(g.min.x + static_cast<float>(glyph.column) * cw, pixels_x);
                const float right = snap_to_pixel(g.min.x + static_cast<float>(glyph.column + 1) * cw, pixels_x);
                const GlyphUv uv = vga_glyph_uv_on_pixels(glyph.glyph, half, (right - left) * pixels_x,
                                                          (glyph_bottom - glyph_top) * pixels_y);
                quads.push_back({ImVec2(left, glyph_top), ImVec2(right, glyph_bottom), uv, to_u32(glyph.colour)});
            }
            if (!only)
                for (const ImageSpan& span : row.image_spans) slices.push_back({span, top, cw});
            if (marks) {
                marks->back().end_index = target->IdxBuffer.Size;
                // VGA glyphs are drawn beside the picture, and blinking text
                // changes with the clock: such rows are painted every frame.
                marks->back().reusable = plan.glyphs.empty() && !plan.has_blink;
            }
        }
    };
    const bool as_picture = row_drawing() == RowDrawing::Picture &&
                            draw_rows_as_picture(dl, view, font, opaque(profile.background), picture_dy, paint_rows);
    if (!as_picture) paint_rows(dl, nullptr);

    // One mesh for every VGA glyph of the frame.
    if (!quads.empty() && resources.vga_texture) {
        dl->PushTextureID(*resources.vga_texture);
        dl->PrimReserve(static_cast<int>(quads.size()) * 6, static_cast<int>(quads.size()) * 4);
        for (const VgaQuad& q : quads)
            dl->PrimRectUV(q.a, q.b, ImVec2(q.uv.u0, q.uv.v0), ImVec2(q.uv.u1, q.uv.v1), q.colour);
        dl->PopTextureID();
    }

    // Sixel images, each slice scaled to its cells.
    for (const Slice& slice : slices) {
        auto image = image_by_id(screen, slice.span.image_id);
        if (!image || image->width == 0 || image->height == 0) continue;
        auto it = view.image_textures.find(slice.span.image_id);
        if (it == view.image_textures.end()) {
            TextureHost* host = texture_host();
            if (!host) continue;
            const TextureHandle handle = host->create_texture(image->width, image->height, image->rgba().data(), true);
            if (!handle) continue;
            it = view.image_textures.emplace(slice.span.image_id, ImageTexture{handle, image->width, image->height})
                     .first;
        }
        const float pw = std::max<float>(1, image->cell_width);
        const float ph = std::max<float>(1, image->cell_height);
        const float k = slice.span.image_row;
        if (k * ph >= static_cast<float>(image->height)) continue;
        const float y0 = k * ph;
        const float y1 = std::min((k + 1) * ph, static_cast<float>(image->height));
        const float x1 = std::min(static_cast<float>(image->width), static_cast<float>(slice.span.width) * pw);
        const float x = g.min.x + static_cast<float>(slice.span.first_col) * slice.cell_width;
        const ImVec2 a(x, slice.top);
        const ImVec2 b(x + x1 / pw * slice.cell_width, slice.top + (y1 - y0) / ph * g.cell_height);
        const float iw = static_cast<float>(image->width);
        const float ih = static_cast<float>(image->height);
        dl->AddImage(reinterpret_cast<ImTextureID>(it->second.handle), a, b, ImVec2(0, y0 / ih),
                     ImVec2(x1 / iw, y1 / ih));
    }

    // The cursor.
    std::optional<DamageRect> cursor_cell;
    const bool hidden = (screen.modes & kModeCursorHidden) != 0;
    if (view.scroll_offset == 0 && tab.state == TabState::Connected && !hidden) {
        const CursorPos cursor = grid.cursor;
        const std::uint64_t line = scrollback_length(screen) + cursor.row;
        if (line >= g.top_line && line < g.top_line + g.rows) {
            const float top = row_top(line - g.top_line);
            const bool doubled = visible_line_size(screen, cursor.row) != kLineSingle;
            const float cell_width = doubled ? g.cell_width * 2.0F : g.cell_width;
            std::uint16_t col = std::min<std::uint16_t>(cursor.col, g.columns > 0 ? g.columns - 1 : 0);
            // On a wide character (either half) the cursor takes its two cells.
            float cells = 1;
            if (const Row* row = grid_row(grid, cursor.row); row && col < row->cells.size()) {
                if (row->cells[col].is_wide() && col + 1u < row->cells.size()) {
                    cells = 2;
                } else if (row->cells[col].is_continuation() && col > 0 && row->cells[col - 1u].is_wide()) {
                    --col;
                    cells = 2;
                }
            }
            const float x = g.min.x + static_cast<float>(col) * cell_width;
            const float cw = cells * cell_width;
            const Rgba colour = opaque(profile.cursor_color.value_or(profile.foreground));
            CursorShape shape = profile.cursor_shape;
            bool blink = profile.cursor_blink;
            switch (screen.cursor_style) {
                case 1: shape = CursorShape::Block; blink = true; break;
                case 2: shape = CursorShape::Block; blink = false; break;
                case 3: shape = CursorShape::Underline; blink = true; break;
                case 4: shape = CursorShape::Underline; blink = false; break;
                case 5: shape = CursorShape::Bar; blink = true; break;
                case 6: shape = CursorShape::Bar; blink = false; break;
                default: break;
            }
            bool visible = true;
            milliseconds until_change(kCursorBlink);
            if (blink) {
                const auto since = std::chrono::duration_cast<milliseconds>(tab.now() - tab.last_change).count();
                visible = since < 0 || (since / kCursorBlink.count()) % 2 == 0;
                if (since >= 0) until_change = kCursorBlink - milliseconds(since % kCursorBlink.count());
            }
            // A blinking cursor is drawn in both phases: the window hides and
            // shows it by itself when it can, else a frame shows each phase.
            const bool window_blinks = blink && blinking_cursors_collected();
            const int first_vertex = dl->VtxBuffer.Size;
            if (visible || window_blinks) {
                const float ppp = g.pixels_per_point;
                switch (shape) {
                    case CursorShape::Block: {
                        Rgba fill = scaled_colour(colour, 0.38F);
                        fill.a = 97;
                        dl->AddRectFilled(ImVec2(x, top), ImVec2(x + cw, top + g.cell_height), to_u32(fill));
                        add_outline(dl, ImVec2(x, top), ImVec2(x + cw, top + g.cell_height), to_u32(colour), ppp);
                        break;
                    }
                    case CursorShape::Underline:
                        dl->AddRectFilled(ImVec2(x, top + g.cell_height - 2.5F * ppp),
                                          ImVec2(x + cw, top + g.cell_height), to_u32(colour));
                        break;
                    case CursorShape::Bar:
                        dl->AddRectFilled(ImVec2(x, top), ImVec2(x + 2.0F * ppp, top + g.cell_height), to_u32(colour));
                        break;
                }
            }
            if (window_blinks)
                note_blinking_cursor(dl, first_vertex, visible, until_change, kCursorBlink);
            else if (blink)
                sooner(repaint, kCursorBlink);
            if (dl->VtxBuffer.Size > first_vertex)
                cursor_cell = DamageRect{static_cast<int>(std::floor((x - display_offset.x) * pixels_x)) - 1,
                                         static_cast<int>(std::floor((top - display_offset.y) * pixels_y)) - 1,
                                         static_cast<int>(std::ceil((x + cw - display_offset.x) * pixels_x)) + 1,
                                         static_cast<int>(std::ceil((top + g.cell_height - display_offset.y) * pixels_y)) + 1};
        }
    }

    // The visual bell.
    if (tab.flash_until) {
        if (*tab.flash_until > tab.now()) {
            Rgba flash = scaled_colour(opaque(profile.foreground), 0.25F);
            flash.a = 64;
            dl->AddRectFilled(g.min, g.max, to_u32(flash));
            sooner(repaint, milliseconds(30));
        } else {
            tab.flash_until.reset();
        }
    }

    // The scrollbar.
    const ViewColours& colours = view_colours(current_theme());
    const float ppp = g.pixels_per_point;
    const float height = g.max.y - g.min.y;
    const ImVec2 track_min(g.max.x - 7.0F * ppp, g.min.y);
    const ImVec2 track_max(g.max.x - 3.0F * ppp, g.max.y);
    dl->AddRectFilled(track_min, track_max, to_u32(colours.track), 2.0F * ppp);
    const std::uint64_t scrollback = scrollback_length(screen);
    const float fraction =
        std::min(1.0F, static_cast<float>(g.rows) / static_cast<float>(std::max<std::uint64_t>(total, 1)));
    const float thumb = std::max(18.0F * ppp, height * fraction);
    const float p = scrollback == 0 ? 1.0F
                                    : 1.0F - static_cast<float>(view.scroll_offset) / static_cast<float>(scrollback);
    const float thumb_top = g.min.y + p * (height - thumb);
    dl->AddRectFilled(ImVec2(track_min.x, thumb_top), ImVec2(track_max.x, thumb_top + thumb), to_u32(colours.thumb),
                      2.0F * ppp);

    dl->PopClipRect();

    // What the picture changed, and the cells the cursor left and took, go
    // to the window now; the texture takes them in when the GL draws the
    // picture.
    if (as_picture) {
        std::vector<DamageRect> cursor_cells;
        if (cursor_cell != view.cursor_cell) {
            if (cursor_cell) cursor_cells.push_back(*cursor_cell);
            if (view.cursor_cell) cursor_cells.push_back(*view.cursor_cell);
        }
        show_picture_changes(*view.row_picture, *dl, cursor_cells);
    }
    view.cursor_cell = as_picture ? cursor_cell : std::nullopt;

    // The rows' area (the scrollbar aside, with the pixel its smoothed edge
    // reaches into) and how far its content moved since the last frame,
    // when the rows lie where they lay.
    const float moved = static_cast<float>(static_cast<double>(moved_pixels) / (pixels_y > 0 ? pixels_y : 1.0F));
    note_scrolled_area(g.min, ImVec2(track_min.x - ppp, g.max.y), moved);
    view.painted_rows = painted;

    // Textures of images that left the screen go.
    for (auto it = view.image_textures.begin(); it != view.image_textures.end();) {
        if (image_by_id(screen, it->first)) {
            ++it;
            continue;
        }
        if (TextureHost* host = texture_host()) host->destroy_texture(it->second.handle);
        it = view.image_textures.erase(it);
    }
    return repaint;
}

}  // namespace kv
