// The window host on a real X server (a private Xvfb with software OpenGL):
// shared atlas across windows, closing windows, large draw lists, idle
// behaviour, wake-ups, event routing and screen capture.
#include <gtest/gtest.h>

#include "gui/shown_pixels.hpp"

#include <X11/keysym.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/wake.hpp"
#include "gui/cell_image.hpp"
#include "gui/cursor_blink.hpp"
#include "gui/embedded.hpp"
#include "gui/font_atlas.hpp"
#include "gui/icon_widgets.hpp"
#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"
#include "gui/style.hpp"
#include "gui/window_manager.hpp"
#include "gui/xvfb.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

class OnDisplay : public testing::Test {
protected:
    void SetUp() override {
        xvfb_ = std::make_unique<test::Xvfb>(2600, 1800);
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
        auto host = WindowManager::create();
        ASSERT_TRUE(host) << host.error().message;
        host_ = std::move(*host);
    }
    void TearDown() override {
        host_.reset();
        xvfb_.reset();
    }

    // Steps the loop until done() holds; generous limit for a loaded machine.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host_->run_once(50ms);
        }
        return true;
    }

    // Steps the loop for a while, whatever happens.
    void run_for(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) host_->run_once(end - std::chrono::steady_clock::now());
    }

    std::shared_ptr<const RgbaImage> capture(Window& window) {
        (void)take_screenshot();
        window.request_screenshot(ScreenshotReceiver(window.repaint_handle()));
        std::shared_ptr<const RgbaImage> image;
        EXPECT_TRUE(run_until([&] { return (image = take_screenshot()) != nullptr; }));
        return image;
    }

    Window* open(WindowOptions options) {
        auto window = host_->open_window(std::move(options));
        EXPECT_TRUE(window) << (window ? "" : window.error().message);
        return window ? *window : nullptr;
    }

    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<WindowManager> host_;
};

Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

std::size_t count_colour(const RgbaImage& image, Rgba colour) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) n += pixel(image, x, y) == colour;
    return n;
}

// A full-window panel with text in every style and an icon; only with
// characters a window's first frame has, when told.
void sample_content(const char* title, bool first_frame_characters = false) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(text_font(TextStyle::Heading));
    ImGui::TextUnformatted(first_frame_characters ? "Kelvaran \xE2\x80\x94 ÄÖÜ" : "Kelvaran ─ ÄÖÜ Ж");
    ImGui::PopFont();
    ImGui::TextUnformatted("Sessions share one font atlas.");
    ImGui::PushFont(text_font(TextStyle::Monospace));
    ImGui::TextUnformatted(first_frame_characters ? "user@host:~$ ls -la" : "user@host:~$ ls -la │ █▌");
    ImGui::PopFont();
    icon_image(Icon::SquareTerminal);
    ImGui::End();
}

WindowOptions sample_window(const char* title, int x) {
    WindowOptions o;
    o.title = title;
    o.width = 560;
    o.height = 300;
    o.position = std::pair{x, 0};
    o.on_frame = [title](Window&) { sample_content(title); };
    return o;
}

// The first window opens before the GL: its first frame is worked out on
// the CPU and put onto it while the GL is made, and the first frame the GL
// draws, the one captured, is drawn at the window's own size.
TEST_F(OnDisplay, TheFirstWindowsFirstFrameHasItsSize) {
    Window* a = open(sample_window("First", 0));
    ASSERT_TRUE(a);
    auto first = capture(*a);
    ASSERT_TRUE(first);
    EXPECT_EQ(a->frame_count(), 2u);
    EXPECT_EQ(first->width, 560u);
    EXPECT_EQ(first->height, 300u);
    EXPECT_GT(count_colour(*first, current_palette().text), 100u);
}

// The first window's first frame, worked out on the CPU, is on the window
// before the GL exists, and it is the frame the GL then draws but for a step
// of rounding at the edges of shapes: text, panels and the icon alike (the
// icon's texture, made before the GL, is the GL's afterwards).
TEST_F(OnDisplay, TheFirstFrameShownBeforeTheGlIsTheFrameTheGlDraws) {
    // Only characters the first frame has (see
    // TheCharactersTheFirstFrameLacksComeInTheNextFrame for the others).
    WindowOptions options = sample_window("First", 0);
    options.on_frame = [](Window&) { sample_content("First", true); };
    Window* a = open(std::move(options));
    ASSERT_TRUE(a);
    ASSERT_TRUE(run_until([&] { return a->frame_count() >= 1; }));
    ASSERT_EQ(a->frame_count(), 1u);
    XImage* cpu = test::shown_pixels(a->handle(), 560, 300);
    ASSERT_TRUE(cpu);
    auto gl = capture(*a);
    ASSERT_TRUE(gl);
    ASSERT_GE(a->frame_count(), 2u);
    std::size_t text = 0, near = 0, far = 0;
    const Rgba colour = current_palette().text;
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 560; ++x) {
            const unsigned long value = XGetPixel(cpu, int(x), int(y));
            const int shown[3] = {int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
            const Rgba drawn = pixel(*gl, x, y);
            const int want[3] = {drawn.r, drawn.g, drawn.b};
            int most = 0;
            for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(shown[c] - want[c]));
            near += most > 0 && most <= 24;
            far += most > 24;
            text += shown[0] == colour.r && shown[1] == colour.g && shown[2] == colour.b;
        }
    XDestroyImage(cpu);
    EXPECT_GT(text, 50u);
    EXPECT_LT(near, 560u * 300u / 50) << "pixels a little off";
    EXPECT_LT(far, 560u * 300u / 500) << "pixels far off";
}

TEST_F(OnDisplay, ClosingEitherOfTwoWindowsLeavesTheOtherDrawingTheSame) {
    Window* a = open(sample_window("First", 0));
    Window* b = open(sample_window("Second", 600));
    ASSERT_TRUE(a && b);
    const WindowId a_id = a->id();
    ASSERT_TRUE(run_until([&] { return a->frame_count() >= 2 && b->frame_count() >= 2; }));
    auto a_before = capture(*a);
    auto b_before = capture(*b);
    ASSERT_TRUE(a_before && b_before);
    ASSERT_EQ(a_before->width, 560u);
    // Text was drawn from the shared atlas in both.
    const Rgba text = current_palette().text;
    EXPECT_GT(count_colour(*a_before, text), 200u);
    EXPECT_GT(count_colour(*b_before, text), 200u);

    b->request_close();
    ASSERT_TRUE(run_until([&] { return host_->window_count() == 1; }));
    a = host_->find_window(a_id);
    ASSERT_NE(a, nullptr);
    auto a_after = capture(*a);
    ASSERT_TRUE(a_after);
    EXPECT_EQ(a_after->pixels, a_before->pixels);

    // The other way round: the oldest window goes, a newer one stays.
    Window* c = open(sample_window("Second", 600));
    ASSERT_TRUE(c);
    const WindowId c_id = c->id();
    ASSERT_TRUE(run_until([&] { return c->frame_count() >= 2; }));
    a->request_close();
    ASSERT_TRUE(run_until([&] { return host_->window_count() == 1; }));
    c = host_->find_window(c_id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(host_->main_window(), c);
    auto c_after = capture(*c);
    ASSERT_TRUE(c_after);
    EXPECT_EQ(c_after->pixels, b_before->pixels);
}

// A window keeps its place and size between frames rather than asking the
// server each frame; a change made from outside (a window manager, another
// client) or by the program itself still reaches the next frames.
TEST_F(OnDisplay, APlaceOrSizeChangedFromOutsideReachesTheFrames) {
    std::optional<WindowGeometry> seen;
    ImVec2 drawn_size;
    WindowOptions o = sample_window("Placed", 40);
    o.on_frame = [&](Window& w) {
        sample_content("Placed");
        seen = w.geometry();
        drawn_size = ImGui::GetIO().DisplaySize;
    };
    Window* w = open(o);
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return seen && seen->inner && seen->inner->x == 40; }));
    EXPECT_EQ(drawn_size.x, 560);

    ::Display* display = glfwGetX11Display();
    XMoveResizeWindow(display, glfwGetX11Window(w->handle()), 300, 200, 500, 260);
    XFlush(display);
    auto placed = [&](float x, float y, float width, float height) {
        return seen->inner->x == x && seen->inner->y == y && seen->inner->z == x + width &&
               seen->inner->w == y + height && drawn_size.x == width && drawn_size.y == height;
    };
    ASSERT_TRUE(run_until([&] { return placed(300, 200, 500, 260); }));
    auto image = capture(*w);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 500u);
    EXPECT_EQ(image->height, 260u);

    w->set_inner_size(420, 240);
    ASSERT_TRUE(run_until([&] { return placed(300, 200, 420, 240); }));
}

TEST_F(OnDisplay, AGridOfThirtyThousandGlyphsDrawsWithoutCorruption) {
    constexpr int kCols = 300, kRows = 100, kCellW = 8, kCellH = 14;
    int vertices = 0;
    WindowOptions o;
    o.title = "Grid";
    o.width = kCols * kCellW;
    o.height = kRows * kCellH;
    o.position = std::pair{0, 0};
    o.on_frame = [&](Window&) {
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        ImFont* font = text_font(TextStyle::Monospace);
        list->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(20, 20, 30, 255));
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const char ch = static_cast<char>(33 + (r * 7 + c) % 94);
                list->AddText(font, font->FontSize, ImVec2(float(c * kCellW), float(r * kCellH)),
                              IM_COL32(230, 230, 200, 255), &ch, &ch + 1);
            }
        vertices = list->VtxBuffer.Size;
    };
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return w->frame_count() >= 1; }));
    auto image = capture(*w);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, std::uint32_t(kCols * kCellW));
    ASSERT_EQ(image->height, std::uint32_t(kRows * kCellH));
    EXPECT_GT(vertices, 65536 * 1.5);

    // Every occurrence of a character is drawn pixel for pixel like its
    // first one, wherever it falls in the vertex buffer.
    auto cell = [&](int c, int r) {
        std::vector<std::uint8_t> out;
        for (int y = 0; y < kCellH; ++y) {
            const std::size_t start = ((std::size_t(r) * kCellH + y) * image->width + std::size_t(c) * kCellW) * 4;
            out.insert(out.end(), image->pixels.begin() + long(start), image->pixels.begin() + long(start + kCellW * 4));
        }
        return out;
    };
    std::map<char, std::vector<std::uint8_t>> first;
    int mismatches = 0, blank = 0;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            const char ch = static_cast<char>(33 + (r * 7 + c) % 94);
            auto pixels = cell(c, r);
            auto [it, inserted] = first.try_emplace(ch, pixels);
            if (inserted) {
                bool any = false;
                for (std::size_t i = 0; i < pixels.size(); i += 4) any |= pixels[i] > 100;
                blank += !any;
            } else if (it->second != pixels) {
                ++mismatches;
            }
        }
    EXPECT_EQ(first.size(), 94u);
    EXPECT_EQ(blank, 0);
    EXPECT_EQ(mismatches, 0);
}

// A picture drawn larger than it is (a sixel image on a large font) keeps
// its own colour up to its edges: no border colour is blended in there.
TEST_F(OnDisplay, APictureScaledUpKeepsItsColourToItsEdges) {
    TextureHandle picture = 0;
    WindowOptions o;
    o.title = "Picture";
    o.width = 400;
    o.height = 400;
    o.position = std::pair{0, 0};
    o.on_frame = [&](Window&) {
        if (!picture) {
            const std::vector<std::uint8_t> white(2 * 2 * 4, 255);
            picture = texture_host()->create_texture(2, 2, white.data(), true);
        }
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(200, 0, 0, 255));
        list->AddImage(reinterpret_cast<ImTextureID>(picture), ImVec2(100, 100), ImVec2(300, 300));
    };
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return w->frame_count() >= 1; }));
    auto image = capture(*w);
    ASSERT_TRUE(image);
    ASSERT_NE(picture, 0U);
    const Rgba white = rgb(0xffffff);
    for (const auto& [x, y] : {std::pair{100U, 200U}, std::pair{299U, 200U}, std::pair{200U, 100U},
                               std::pair{200U, 299U}, std::pair{100U, 100U}, std::pair{200U, 200U}})
        EXPECT_EQ(pixel(*image, x, y), white) << x << "," << y;
    EXPECT_EQ(pixel(*image, 50, 50), rgb(0xc80000));
    texture_host()->destroy_texture(picture);
}

// Rows of text over a fill, a "cursor" block and a translucent box; `phase`
// changes a few rows and moves the cursor.
void changing_grid(int phase) {
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    ImFont* font = text_font(TextStyle::Monospace);
    list->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(20, 20, 30, 255));
    for (int r = 0; r < 20; ++r) {
        std::string text;
        for (int c = 0; c < 60; ++c) text.push_back(static_cast<char>(33 + (r * 7 + c + (r % 5 == 0 ? phase : 0)) % 94));
        list->AddText(font, font->FontSize, ImVec2(4, float(r * 15)), IM_COL32(230, 230, 200, 255), text.c_str());
    }
    const float x = float((phase * 37) % 500);
    list->AddRectFilled(ImVec2(x, 150), ImVec2(x + 8, 165), IM_COL32(200, 200, 200, 255));
    list->AddRectFilled(ImVec2(300, 40 + float(phase % 3) * 20), ImVec2(420, 90), IM_COL32(90, 160, 255, 120), 6.0F);
}

TEST_F(OnDisplay, AFrameRedrawnWhereItChangedShowsWhatAWholeFrameShows) {
    int phase = 0;
    WindowOptions o;
    o.title = "Pieces";
    o.width = 560;
    o.height = 320;
    o.position = std::pair{0, 0};
    float drawn_width = 0;
    o.on_frame = [&](Window&) {
        changing_grid(phase);
        drawn_width = ImGui::GetIO().DisplaySize.x;
    };
    Window* pieces = open(o);
    ASSERT_TRUE(pieces);
    ASSERT_TRUE(run_until([&] { return pieces->frame_count() >= 2; }));
    for (phase = 1; phase <= 6; ++phase) {
        const std::uint64_t before = pieces->frame_count();
        pieces->request_repaint();
        ASSERT_TRUE(run_until([&] { return pieces->frame_count() > before; }));
    }
    // What the window shows came onto it piece by piece: the pixels that
    // differ from a whole frame's.
    auto differing_from_whole = [&](std::uint32_t width, std::uint32_t height,
                                    std::shared_ptr<const RgbaImage>& whole) {
        XImage* shown = test::shown_pixels(pieces->handle(), width, height);
        if (!shown) return std::size_t{1};
        whole = capture(*pieces);
        const std::size_t differing = test::pixels_differing(shown, whole.get(), width, height);
        XDestroyImage(shown);
        return differing;
    };
    phase = 6;
    std::shared_ptr<const RgbaImage> drawn_in_pieces;
    EXPECT_EQ(differing_from_whole(560, 320, drawn_in_pieces), 0u);

    // So after the window took a new size, and changed piece by piece again.
    pieces->set_inner_size(500, 300);
    ASSERT_TRUE(run_until([&] { return drawn_width == 500; }));
    for (phase = 1; phase <= 6; ++phase) {
        const std::uint64_t before = pieces->frame_count();
        pieces->request_repaint();
        ASSERT_TRUE(run_until([&] { return pieces->frame_count() > before; }));
    }
    phase = 6;
    std::shared_ptr<const RgbaImage> resized;
    EXPECT_EQ(differing_from_whole(500, 300, resized), 0u);

    // A new window draws its first frame whole; so does one that draws
    // straight to the window (as where the GL has no framebuffer objects).
    o.position = std::pair{600, 0};
    Window* whole = open(o);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(run_until([&] { return whole->frame_count() >= 1; }));
    auto drawn_whole = capture(*whole);
    ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
    o.position = std::pair{0, 400};
    Window* direct = open(o);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(run_until([&] { return direct->frame_count() >= 1; }));
    auto drawn_direct = capture(*direct);
    ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");
    ASSERT_TRUE(drawn_in_pieces && drawn_whole && drawn_direct);
    EXPECT_EQ(drawn_in_pieces->pixels, drawn_whole->pixels);
    EXPECT_EQ(drawn_in_pieces->pixels, drawn_direct->pixels);
}

// Rows of coloured cells and text as one picture (a terminal's rows), the
// only thing in the window: `phase` changes the colour of one row's cell and
// the text of another, which leaves the window's draw lists as they were.
void rows_picture(CellImage& image, int phase) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImFontAtlas& fonts = *io.Fonts;
    const DamageRect area{0, 0, 400, 160};
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRect(ImVec2(0, 0), ImVec2(400, 160));
    list.PushTextureID(fonts.TexID);
    std::vector<CellImageRow> rows;
    for (int row = 0; row < 10; ++row) {
        const float top = static_cast<float>(row * 16);
        rows.push_back({list.IdxBuffer.Size, 0, row * 16, (row + 1) * 16});
        const int shade = row == 3 ? phase * 50 : row * 20;
        list.AddRectFilled(ImVec2(40, top), ImVec2(120, top + 16), IM_COL32(shade % 256, 90, 160, 255));
        const std::string text = row == 6 ? "line " + std::to_string(phase) : "line " + std::to_string(row);
        list.AddText(ImVec2(140, top + 1), IM_COL32(230, 230, 230, 255), text.c_str());
        rows.back().end_index = list.IdxBuffer.Size;
    }
    const CellImageAtlas atlas{fonts.TexPixelsAlpha8, fonts.TexWidth, fonts.TexHeight, fonts.TexID,
                               fonts.TexUvWhitePixel};
    ASSERT_TRUE(image.compose(list, rows, atlas, area, IM_COL32(20, 20, 30, 255), ImVec2(0, 0), ImVec2(1, 1)));
    image.add_to(ImGui::GetBackgroundDrawList());
}

// Drawn straight to the window (as where the GL has neither framebuffer
// objects nor a copy of part of the back buffer), a frame whose only change
// lies inside the rows' picture is drawn: after each change the window shows
// what a whole frame drawn afresh shows.
TEST_F(OnDisplay, AChangeInsideTheRowsPictureAloneIsDrawnWithoutAKeptFrame) {
    ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
    int phase = 0;
    auto image = std::make_unique<CellImage>();
    WindowOptions o;
    o.title = "Rows";
    o.width = 400;
    o.height = 160;
    o.position = std::pair{0, 0};
    o.on_frame = [&](Window&) { rows_picture(*image, phase); };
    Window* w = open(o);
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return w->frame_count() >= 3; }));
    for (phase = 1; phase <= 3; ++phase) {
        SCOPED_TRACE(phase);
        const std::uint64_t before = w->frame_count();
        w->request_repaint();
        ASSERT_TRUE(run_until([&] { return w->frame_count() > before; }));
        XImage* shown = test::shown_pixels(w->handle(), 400, 160);
        const auto whole = capture(*w);
        ASSERT_TRUE(shown && whole);
        EXPECT_EQ(test::pixels_differing(shown, whole.get(), 400, 160), 0u);
        XDestroyImage(shown);
    }
    ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");
    w->request_close();
    host_->run_once(0ms);
    image.reset();
}

// A remote desktop's picture, opaque, shown pixel for pixel (copied, not
// drawn) and scaled down, with a translucent box over it: parts of it change
// from frame to frame, and the window shows what the same pictures drawn
// whole from a plain texture show, blended and smoothed as any picture; so
// does a second window (a context of its own) that shows the picture too.
TEST_F(OnDisplay, AnOpaquePictureChangedInPartsShowsWhatItShowsDrawnWhole) {
    constexpr std::uint32_t kSide = 160;
    std::vector<std::uint8_t> pixels(kSide * kSide * 4);
    auto paint = [&](int phase) {
        for (std::uint32_t y = 0; y < kSide; ++y)
            for (std::uint32_t x = 0; x < kSide; ++x) {
                std::uint8_t* p = &pixels[(y * kSide + x) * 4];
                p[0] = static_cast<std::uint8_t>(x * 3 + y + phase * 40);
                p[1] = static_cast<std::uint8_t>((x ^ y) * 5);
                p[2] = static_cast<std::uint8_t>(y * 7 - x + phase * 11);
                p[3] = 255;
            }
    };
    struct Scene {
        TextureHandle picture = 0;
        Window* window = nullptr;
        int phase = 0;
    };
    auto scene_window = [&](Scene& scene, int x, const char* title) {
        WindowOptions o;
        o.title = title;
        o.width = 420;
        o.height = 260;
        o.position = std::pair{x, 0};
        o.on_frame = [&scene](Window&) {
            ImDrawList* list = ImGui::GetBackgroundDrawList();
            list->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(38, 41, 44, 255));
            // Text beside the pictures changes too.
            const std::string text = "Update " + std::to_string(scene.phase);
            list->AddText(ImVec2(8, 4), IM_COL32(230, 230, 230, 255), text.c_str());
            list->AddText(ImVec2(230, 120 + 10.0F * static_cast<float>(scene.phase)), IM_COL32(230, 230, 230, 255),
                          text.c_str());
            const ImTextureID id = reinterpret_cast<ImTextureID>(scene.picture);
            // Each picture its own command: the box between them.
            list->AddImage(id, ImVec2(20, 30), ImVec2(20 + kSide, 30 + kSide));
            list->AddRectFilled(ImVec2(60, 60), ImVec2(140, 100), IM_COL32(0, 0, 0, 150), 4.0F);
            list->AddImage(id, ImVec2(230, 30), ImVec2(230 + kSide / 2.0F, 30 + kSide / 2.0F));
        };
        scene.window = open(std::move(o));
        ASSERT_TRUE(scene.window);
    };

    Scene kept;
    paint(0);
    kept.picture = texture_host()->create_picture(kSide, kSide, pixels.data());
    ASSERT_NE(kept.picture, 0U);
    scene_window(kept, 0, "Kept");
    ASSERT_TRUE(run_until([&] { return kept.window->frame_count() >= 2; }));
    // Parts change, as a remote desktop's updates do, each shown in a frame.
    const struct Part {
        std::uint32_t x, y, w, h;
    } parts[] = {{10, 10, 40, 20}, {100, 0, 60, 160}, {0, 120, 160, 40}, {70, 70, 8, 8}};
    int phase = 0;
    for (const Part& part : parts) {
        paint(++phase);
        texture_host()->update_texture(kept.picture, part.x, part.y, part.w, part.h,
                                       pixels.data() + (part.y * kSide + part.x) * 4, kSide);
        kept.phase = phase;
        const std::uint64_t before = kept.window->frame_count();
        kept.window->request_repaint();
        ASSERT_TRUE(run_until([&] { return kept.window->frame_count() > before; }));
    }
    XImage* shown = test::shown_pixels(kept.window->handle(), 420, 260);
    ASSERT_NE(shown, nullptr);
    Scene again;
    again.picture = kept.picture;
    again.phase = phase;
    scene_window(again, 0, "Again");
    ASSERT_TRUE(run_until([&] { return again.window->frame_count() >= 2; }));
    XImage* shown_again = test::shown_pixels(again.window->handle(), 420, 260);
    ASSERT_NE(shown_again, nullptr);

    // The same pixels in a picture not known to be opaque, drawn whole.
    std::vector<std::uint8_t> final_pixels(kSide * kSide * 4);
    phase = 0;
    for (const Part& part : parts) {
        paint(++phase);
        for (std::uint32_t y = part.y; y < part.y + part.h; ++y)
            std::memcpy(&final_pixels[(y * kSide + part.x) * 4], &pixels[(y * kSide + part.x) * 4], part.w * 4);
    }
    paint(0);
    for (std::uint32_t i = 0; i < kSide * kSide * 4; i += 4)
        if (final_pixels[i + 3] == 0) std::memcpy(&final_pixels[i], &pixels[i], 4);
    Scene whole;
    whole.picture = texture_host()->create_texture(kSide, kSide, final_pixels.data(), true);
    whole.phase = phase;
    ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
    scene_window(whole, 500, "Whole");
    ASSERT_TRUE(run_until([&] { return whole.window->frame_count() >= 1; }));
    auto drawn = capture(*whole.window);
    ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");
    ASSERT_TRUE(drawn);
    EXPECT_EQ(test::pixels_differing(shown, drawn.get(), 420, 260), 0u);
    EXPECT_EQ(test::pixels_differing(shown_again, drawn.get(), 420, 260), 0u);
    XDestroyImage(shown);
    XDestroyImage(shown_again);
    texture_host()->destroy_texture(kept.picture);
    texture_host()->destroy_texture(whole.picture);
}

// A cursor that blinks by itself over text: each change of phase is drawn
// over the kept frame alone, without a frame, and the window then shows what
// a whole frame in that phase shows.
TEST_F(OnDisplay, ABlinkingCursorChangesPhaseWithoutAFrame) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    constexpr auto period = 500ms;
    auto phase_at = [&](Clock::time_point t) { return (t - start) / period; };
    WindowOptions o;
    o.title = "Blink";
    o.width = 400;
    o.height = 200;
    o.position = std::pair{0, 0};
    o.on_frame = [&](Window&) {
        changing_grid(0);
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        const Clock::time_point now = Clock::now();
        const auto index = phase_at(now);
        const int first = list->VtxBuffer.Size;
        list->AddRectFilled(ImVec2(100, 45), ImVec2(109, 60), IM_COL32(250, 250, 250, 255));
        note_blinking_cursor(list, first, index % 2 == 0, start + (index + 1) * period - now, period);
    };
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return w->frame_count() >= 1; }));
    run_for(1500ms);  // start-up: mapping, exposure, focus

    ::Display* display = glfwGetX11Display();
    const ::Window x_window = glfwGetX11Window(w->handle());
    auto cursor_lit = [&] {
        XSync(display, False);
        XImage* image = XGetImage(display, x_window, 104, 52, 1, 1, AllPlanes, ZPixmap);
        if (!image) return false;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return (value & 0xFFFFFF) == 0xFAFAFA;
    };
    // A stray frame (focus, exposure) or a phase that ends during the
    // capture spoils a round; one clean round is the proof.
    bool compared = false;
    for (int round = 0; round < 8 && !compared; ++round) {
        const bool lit = cursor_lit();
        const std::uint64_t frames = w->frame_count();
        ASSERT_TRUE(run_until([&] { return cursor_lit() != lit; }, 10s));
        if (w->frame_count() != frames) continue;
        const auto index = phase_at(Clock::now());
        XImage* shown = XGetImage(display, x_window, 0, 0, 400, 200, AllPlanes, ZPixmap);
        ASSERT_NE(shown, nullptr);
        auto whole = capture(*w);
        if (!whole || phase_at(Clock::now()) != index) {
            XDestroyImage(shown);
            continue;
        }
        compared = true;
        EXPECT_EQ(test::pixels_differing(shown, whole.get(), 400, 200), 0u) << "phase " << index;
        XDestroyImage(shown);
    }
    EXPECT_TRUE(compared);
}

TEST_F(OnDisplay, AnIdleWindowDrawsNothingAndAWakeDrawsOneFrame) {
    WindowOptions o = sample_window("Idle", 0);
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return w->frame_count() >= 1; }));
    run_for(1500ms);  // start-up: mapping, exposure, focus
    const std::uint64_t settled = w->frame_count();
    run_for(5000ms);
    EXPECT_LE(w->frame_count() - settled, 3u);

    ASSERT_TRUE(host_->register_wake_hook());
    const std::uint64_t before_wake = w->frame_count();
    std::thread([] { wake_ui(); }).join();
    ASSERT_TRUE(run_until([&] { return w->frame_count() > before_wake; }));
    run_for(1000ms);
    EXPECT_EQ(w->frame_count(), before_wake + 1);

    // A capture asked of an idle window arrives and is followed by a frame.
    const std::uint64_t before_capture = w->frame_count();
    auto image = capture(*w);
    ASSERT_TRUE(image);
    run_for(500ms);
    EXPECT_EQ(w->frame_count(), before_capture + 2);

    // Repaint requests after a delay come due on their own.
    w->request_repaint_after(300ms);
    const std::uint64_t before_timer = w->frame_count();
    run_for(1000ms);
    EXPECT_EQ(w->frame_count(), before_timer + 1);

    // Workers may still wake the GUI after it is gone.
    auto later = w->repaint_handle();
    host_.reset();
    std::thread([&] {
        wake_ui();
        later();
    }).join();
}

// Each frame's input is also handed over before that frame starts (ahead of
// the toolkit's NewFrame), to its own window only.
TEST_F(OnDisplay, EventsReachOnlyTheWindowTheyWereSentTo) {
    std::vector<InputEvent> seen_a, seen_b, handed_a, handed_b;
    std::vector<int> handed_for_b, frames_with_input_b;  // the toolkit's frame numbers
    int clicks_b = 0;
    WindowOptions oa = sample_window("A", 0);
    oa.on_input = [&](Window& w) { handed_a.insert(handed_a.end(), w.events().begin(), w.events().end()); };
    oa.on_frame = [&](Window& w) {
        seen_a.insert(seen_a.end(), w.events().begin(), w.events().end());
        sample_content("A");
    };
    WindowOptions ob = sample_window("B", 600);
    ob.on_input = [&](Window& w) {
        handed_b.insert(handed_b.end(), w.events().begin(), w.events().end());
        handed_for_b.push_back(ImGui::GetFrameCount() + 1);
    };
    ob.on_frame = [&](Window& w) {
        seen_b.insert(seen_b.end(), w.events().begin(), w.events().end());
        if (!w.events().empty()) frames_with_input_b.push_back(ImGui::GetFrameCount());
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("B", nullptr, ImGuiWindowFlags_NoDecoration);
        if (ImGui::Button("Press", ImVec2(200, 100))) ++clicks_b;
        ImGui::End();
    };
    Window* a = open(std::move(oa));
    Window* b = open(std::move(ob));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(run_until([&] { return a->frame_count() >= 2 && b->frame_count() >= 2; }));
    run_for(500ms);
    seen_a.clear();
    seen_b.clear();
    handed_a.clear();
    handed_b.clear();
    handed_for_b.clear();
    frames_with_input_b.clear();

    ::Display* dpy = glfwGetX11Display();
    const ::Window target = glfwGetX11Window(b->handle());
    auto send = [&](XEvent event, long mask) {
        event.xany.window = target;
        event.xany.display = dpy;
        XSendEvent(dpy, target, False, mask, &event);
        XFlush(dpy);
    };
    XEvent motion{};
    motion.type = MotionNotify;
    motion.xmotion.x = 60;
    motion.xmotion.y = 40;
    motion.xmotion.same_screen = True;
    send(motion, PointerMotionMask);
    XEvent press{};
    press.type = ButtonPress;
    press.xbutton.button = Button1;
    press.xbutton.x = 60;
    press.xbutton.y = 40;
    press.xbutton.same_screen = True;
    send(press, ButtonPressMask);
    XEvent release = press;
    release.type = ButtonRelease;
    send(release, ButtonReleaseMask);
    XEvent key{};
    key.type = KeyPress;
    key.xkey.keycode = XKeysymToKeycode(dpy, XK_c);
    key.xkey.state = ControlMask;
    key.xkey.same_screen = True;
    send(key, KeyPressMask);

    ASSERT_TRUE(run_until([&] { return clicks_b == 1; }));
    ASSERT_TRUE(run_until([&] {
        return std::any_of(seen_b.begin(), seen_b.end(),
                           [](const InputEvent& e) { return std::holds_alternative<CopyEvent>(e); });
    }));
    run_for(300ms);
    EXPECT_TRUE(seen_a.empty());
    // In order: the move, the press, the release, the key, then the copy it means.
    std::vector<std::size_t> kinds;
    for (const InputEvent& e : seen_b)
        if (!std::holds_alternative<FocusEvent>(e)) kinds.push_back(e.index());
    const std::vector<std::size_t> expected = {InputEvent(PointerMoveEvent{}).index(),
                                               InputEvent(PointerButtonEvent{}).index(),
                                               InputEvent(PointerButtonEvent{}).index(), InputEvent(KeyEvent{}).index(),
                                               InputEvent(CopyEvent{}).index()};
    EXPECT_EQ(kinds, expected);
    const auto* k = std::get_if<KeyEvent>(&seen_b[3]);
    if (k) {
        EXPECT_EQ(k->key, Key::C);
        EXPECT_TRUE(k->mods.ctrl);
    }
    EXPECT_TRUE(handed_a.empty());
    ASSERT_EQ(handed_b.size(), seen_b.size());
    for (std::size_t i = 0; i < seen_b.size(); ++i) EXPECT_EQ(handed_b[i].index(), seen_b[i].index()) << i;
    EXPECT_EQ(handed_for_b, frames_with_input_b);
}

TEST_F(OnDisplay, FontsRebuiltDuringAFrameServeTheNextFrames) {
    ImFont* big = nullptr;
    bool asked = false;
    WindowOptions o = sample_window("Fonts", 0);
    o.on_frame = [&](Window& w) {
        sample_content("Fonts");
        if (!std::exchange(asked, true)) {
            auto rebuilt = w.host().rebuild_fonts([&](ImFontAtlas& atlas, float ppp) {
                ImFontConfig config;
                config.FontDataOwnedByAtlas = false;
                const auto data = embedded_asset("fonts/DejaVuSansMono.ttf");
                big = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data.data()), int(data.size()), 40 * ppp,
                                                 &config);
            });
            EXPECT_TRUE(rebuilt);
        } else if (big) {
            ImGui::GetForegroundDrawList()->AddText(big, 40, ImVec2(300, 200), IM_COL32(255, 0, 0, 255), "WWW");
        }
    };
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return big != nullptr && w->frame_count() >= 2; }));
    EXPECT_EQ(host_->font_atlas().Fonts.Size, 5);
    (void)take_screenshot();
    w->request_screenshot(host_->screenshot_receiver());
    std::shared_ptr<const RgbaImage> image;
    ASSERT_TRUE(run_until([&] { return (image = take_screenshot()) != nullptr; }));
    EXPECT_GT(count_colour(*image, Rgba{255, 0, 0, 255}), 100u);
    EXPECT_GT(count_colour(*image, current_palette().text), 200u);
}

// The first frame comes before the atlas holds every character: it has the
// interface's own (Latin, punctuation); the others (Cyrillic, box drawing)
// are there from the next frame on, which comes without any input, in every
// text style.
TEST_F(OnDisplay, TheCharactersTheFirstFrameLacksComeInTheNextFrame) {
    struct Seen {
        bool latin = true;
        bool cyrillic = true;
        bool box = true;
    };
    std::vector<Seen> frames;
    WindowOptions o = sample_window("Glyphs", 0);
    o.on_frame = [&](Window&) {
        sample_content("Glyphs");
        Seen seen;
        for (TextStyle style : {TextStyle::Small, TextStyle::Body, TextStyle::Heading, TextStyle::Monospace}) {
            const ImFont* font = text_font(style);
            ASSERT_NE(font, nullptr);
            seen.latin = seen.latin && font->FindGlyphNoFallback(U'\u00C4') && font->FindGlyphNoFallback(U'\u2026');
            seen.cyrillic = seen.cyrillic && font->FindGlyphNoFallback(U'\u0416');
            seen.box = seen.box && font->FindGlyphNoFallback(U'\u2500');
        }
        frames.push_back(seen);
    };
    Window* w = open(std::move(o));
    ASSERT_TRUE(w);
    ASSERT_TRUE(run_until([&] { return frames.size() >= 2; }));
    EXPECT_TRUE(frames[0].latin);
    EXPECT_FALSE(frames[0].cyrillic);
    EXPECT_FALSE(frames[0].box);
    EXPECT_TRUE(frames[1].latin);
    EXPECT_TRUE(frames[1].cyrillic);
    EXPECT_TRUE(frames[1].box);
}

// The window's icon (the window manager's, beside the window) as its width
// and height; nothing when the window has none.
std::optional<std::pair<unsigned long, unsigned long>> window_icon_size(GLFWwindow* handle) {
    ::Display* display = glfwGetX11Display();
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, glfwGetX11Window(handle), icon, 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::pair<unsigned long, unsigned long>> size;
    if (data && format == 32 && count == 2) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        // The rest of the property holds the pixels, 32 bits each.
        if (after == values[0] * values[1] * 4) size = std::pair{values[0], values[1]};
    }
    if (data) XFree(data);
    return size;
}

// The icon is not part of the first picture and comes right after it; a
// window opened later has it from the start.
TEST_F(OnDisplay, EveryWindowGetsTheProgramsIconOnceTheFirstFrameIsShown) {
    Window* a = open(sample_window("First", 0));
    ASSERT_TRUE(a);
    EXPECT_FALSE(window_icon_size(a->handle()));
    ASSERT_TRUE(run_until([&] { return a->frame_count() >= 1; }));
    host_->run_once(0ms);
    const auto size = window_icon_size(a->handle());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair<unsigned long, unsigned long>{256, 256}));
    Window* b = open(sample_window("Second", 600));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frame_count(), 0u);
    EXPECT_EQ(window_icon_size(b->handle()), size);
}

// A display without OpenGL: the main window still opens and shows its first
// frame, from the CPU; the GL is found missing after it, which ends the loop
// with an OpenGL failure (the program may start again with another renderer).
TEST(GlMissing, TheMainWindowShowsItsFirstFrameThenTheFailureIsTold) {
    test::Xvfb xvfb(1200, 800, {"-extension", "GLX"});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto host = WindowManager::create();
    ASSERT_TRUE(host) << host.error().message;
    auto window = (*host)->open_window(sample_window("First", 0));
    ASSERT_TRUE(window) << window.error().message;
    for (int turn = 0; turn < 100 && (*window)->frame_count() == 0; ++turn) ASSERT_TRUE((*host)->run_once(50ms));
    ASSERT_EQ((*window)->frame_count(), 1u);
    XImage* shown = test::shown_pixels((*window)->handle(), 560, 300);
    ASSERT_TRUE(shown);
    std::size_t text = 0;
    const Rgba colour = current_palette().text;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 560; ++x) {
            const unsigned long v = XGetPixel(shown, x, y);
            text += ((v >> 16) & 0xFF) == colour.r && ((v >> 8) & 0xFF) == colour.g && (v & 0xFF) == colour.b;
        }
    XDestroyImage(shown);
    EXPECT_GT(text, 50u);
    EXPECT_FALSE((*host)->run_once(50ms));
    ASSERT_TRUE((*host)->gl_failure());
    EXPECT_EQ((*host)->gl_failure()->kind, HostFailureKind::OpenGl);
    EXPECT_TRUE((*host)->gl_failure()->message.starts_with("OpenGL 2 is not available")) << (*host)->gl_failure()->message;
    host->reset();
}

TEST(DisplayMissing, StartingWithoutADisplayIsNotAnOpenGlFailure) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    setenv("DISPLAY", ":65000", 1);  // nothing listens there
    auto host = WindowManager::create();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().kind, HostFailureKind::NoDisplay);
    EXPECT_NE(host.error().message.find("There is no display"), std::string::npos) << host.error().message;
    if (saved)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kv
