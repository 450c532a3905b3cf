// The terminal widget in a window of this process on a private X server: a
// screen that scrolls is shown by moving the window's kept pixels and
// drawing the new rows, and the window then shows exactly what a whole frame
// of the same screen shows, with a selection, the cursor, double-size lines
// and a sixel image in view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/cell_image.hpp"
#include "gui/screenshot.hpp"
#include "gui/window_manager.hpp"
#include "gui/xvfb.hpp"
#include "terminal/session_lists.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/paint.hpp"
#include "ui/terminal_view/terminal_view.hpp"

// Last: it brings Xlib.
#include "gui/shown_pixels.hpp"
#include <GL/gl.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 800, kHeight = 480;

// Font 12 is the monospace font's own size: its glyphs land on whole pixels
// and the rows are drawn as one picture; at 14 they are scaled and drawn
// through the toolkit.
TerminalTab quiet_tab(float font_size = 14) {
    SessionProfile p = default_session_profile();
    p.name = "scrolling";
    p.protocol = Protocol::Raw;
    p.hostname = "127.0.0.1";
    p.port = 9;
    p.rows = 24;
    p.columns = 80;
    p.resize_mode = ResizeMode::RetainGrid;
    p.cursor_blink = false;
    p.font_size = font_size;
    TabEnvironment env;
    env.start_connect = [](ConnectRequest, EventSender) {};
    auto tab = open_session_tab(p, {}, 80, 24, env);
    EXPECT_TRUE(tab) << tab.error();
    tab->state = TabState::Connected;
    return std::move(*tab);
}

// Numbered lines in changing colours, some of them double-size.
std::string lines(int first, int count, bool double_size = true) {
    std::string out;
    for (int n = first; n < first + count; ++n) {
        out += "\r\n";
        if (double_size && n % 9 == 4) out += "\x1b#6";
        if (double_size && n % 11 == 7) out += "\x1b#3";
        if (double_size && n % 11 == 8) out += "\x1b#4";
        out += "\x1b[3" + std::to_string(n % 7 + 1) + "m" + std::to_string(n) + " \x1b[0mline " + std::to_string(n) +
               " \x1b[7m inverse \x1b[0m " + std::string(static_cast<std::size_t>(n % 30), '=');
    }
    return out;
}

// A small red and green sixel image at the cursor.
const char* const kSixel = "\x1bPq#1;2;100;0;0#2;2;0;80;0#1~~~~~~~~#2~~~~~~~~-#2~~~~~~~~#1~~~~~~~~\x1b\\";

// The GL's renderer, as a window's frame found it.
std::string g_renderer;

// A window of its own that draws the tab under a line of text, and then
// `over` (a menu, a dialog) when given.
struct TerminalWindow {
    TerminalView view;
    Window* window = nullptr;
    std::function<void()> over;
    // Called in each frame as soon as the terminal is painted.
    std::function<void()> after_paint;

    // Where the terminal's rectangle starts in the window.
    ImVec2 rect_min;

    TerminalWindow(WindowManager& host, TerminalTab& tab, int x, std::function<void()> drawn_over = {},
                   ImVec2 terminal_min = ImVec2(6, 24))
        : over(std::move(drawn_over)), rect_min(terminal_min) {
        WindowOptions o;
        o.title = "kept frame " + std::to_string(x);
        o.width = kWidth;
        o.height = kHeight;
        o.position = std::pair{x, 0};
        o.on_frame = [this, &tab](Window&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("terminal", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
            if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) g_renderer = name;
            ImGui::TextUnformatted("Above the terminal");
            TerminalViewOptions options;
            options.rect_min = rect_min;
            options.rect_max = ImVec2(kWidth - 6, kHeight - 6);
            (void)paint_terminal(tab, view, options, {});
            if (after_paint) after_paint();
            ImGui::End();
            if (over) over();
        };
        auto opened = host.open_window(std::move(o));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        if (opened) window = *opened;
    }
};

class KeptFrame : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        auto host = WindowManager::create();
        ASSERT_TRUE(host) << host.error().message;
        host_ = std::move(*host);
    }
    void TearDown() override { host_.reset(); }

    const KeptRowDrawing kept_row_drawing_;  // the way each case chooses ends with it

    bool run_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host_->run_once(20ms);
        }
        return true;
    }
    // One more frame of the window, for what changed before it.
    bool next_frame(Window& w) {
        const std::uint64_t before = w.frame_count();
        w.request_repaint();
        return run_until([&] { return w.frame_count() > before; });
    }

    // Lines scroll in a window that keeps its frame; then the window shows
    // what a whole frame of the same screen shows.
    void scrolled_frames_match(float font_size, bool double_size);
    // The window's picture of a whole frame of the tab.
    // `as_picture` tells whether the rows were drawn as one picture.
    std::shared_ptr<const RgbaImage> whole_picture(TerminalTab& tab, const std::optional<Selection>& selection,
                                                   bool* as_picture = nullptr,
                                                   const std::function<void()>& over = {},
                                                   const std::optional<FindMatch>& found = std::nullopt,
                                                   const std::function<void(TerminalView&)>& setup = {});

    // Where whole_picture() lays the terminal out.
    ImVec2 terminal_min_{6, 24};
    test::Xvfb xvfb_{1800, 600};
    std::unique_ptr<WindowManager> host_;
};

void KeptFrame::scrolled_frames_match(float font_size, bool double_size) {
    TerminalTab tab = quiet_tab(font_size);
    feed_bytes(tab.screen, "top line" + lines(1, 23, double_size));
    TerminalWindow kept(*host_, tab, 0);
    ASSERT_TRUE(kept.window);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));

    // Lines come in: three, one, five at a time; a selection across the
    // moving rows; a sixel image that scrolls up with them; lines going up
    // past the selection and the image.
    auto select = [&](std::uint64_t first, std::uint64_t last) {
        const std::uint64_t dropped = active_grid(tab.screen).dropped_rows;
        kept.view.selection = Selection{first + dropped, 3, last + dropped, 17};
    };
    int next = 24, step = 0;
    for (const int count : {3, 1, 5, 2, 3, 4, 1}) {
        if (step == 4) select(line_count(tab.screen) - 12, line_count(tab.screen) - 6);
        if (step == 2) feed_bytes(tab.screen, std::string("\r\n   ") + kSixel);
        feed_bytes(tab.screen, lines(next, count, double_size));
        next += count;
        ++step;
        ASSERT_TRUE(next_frame(*kept.window));
    }
    ASSERT_FALSE(tab.screen.images.empty());
    // The rows were moved, not drawn again, in most of those frames.
    EXPECT_GE(kept.window->moved_frames(), 4U);
    // At the font's own size the rows are one picture, with the
    // double-size lines left out of it.
    if (font_size == 12) {
        EXPECT_TRUE(kept.view.row_picture && kept.view.row_picture->drawable());
    }

    XImage* shown = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
    ASSERT_NE(shown, nullptr);

    // The same screen drawn whole, straight to a window of its own (as
    // where the GL keeps no frame).
    kept.window->request_close();
    host_->run_once(0ms);
    ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
    TerminalWindow whole(*host_, tab, 900);
    ASSERT_TRUE(whole.window);
    whole.view.selection = kept.view.selection;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_frame(*whole.window));
    (void)take_screenshot();
    whole.window->request_screenshot(ScreenshotReceiver(whole.window->repaint_handle()));
    std::shared_ptr<const RgbaImage> drawn;
    ASSERT_TRUE(run_until([&] { return (drawn = take_screenshot()) != nullptr; }));
    ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");

    EXPECT_EQ(test::pixels_differing(shown, drawn.get(), kWidth, kHeight), 0U);
    XDestroyImage(shown);
    if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
        (void)write_png_file(std::filesystem::path(keep) / "kept-frame-scrolled.png", *drawn);
}

TEST_F(KeptFrame, ScrolledFramesShowWhatAWholeFrameShows) { scrolled_frames_match(14, true); }

TEST_F(KeptFrame, ScrolledRowPicturesShowWhatAWholeFrameShows) { scrolled_frames_match(12, false); }

TEST_F(KeptFrame, ScrolledRowPicturesWithDoubleSizeLinesShowWhatAWholeFrameShows) {
    scrolled_frames_match(12, true);
}

std::shared_ptr<const RgbaImage> KeptFrame::whole_picture(TerminalTab& tab, const std::optional<Selection>& selection,
                                                          bool* as_picture, const std::function<void()>& over,
                                                          const std::optional<FindMatch>& found,
                                                          const std::function<void(TerminalView&)>& setup) {
    ::setenv("KELVARAN_NO_OFFSCREEN_FRAME", "1", 1);
    std::shared_ptr<const RgbaImage> drawn;
    {
        TerminalWindow whole(*host_, tab, 900, over, terminal_min_);
        EXPECT_TRUE(whole.window);
        if (!whole.window) return nullptr;
        whole.view.selection = selection;
        whole.view.find_match = found;
        if (setup) setup(whole.view);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(next_frame(*whole.window));
        (void)take_screenshot();
        whole.window->request_screenshot(ScreenshotReceiver(whole.window->repaint_handle()));
        EXPECT_TRUE(run_until([&] { return (drawn = take_screenshot()) != nullptr; }));
        if (as_picture) *as_picture = whole.view.row_picture && whole.view.row_picture->drawable();
        whole.window->request_close();
        host_->run_once(0ms);
    }
    ::unsetenv("KELVARAN_NO_OFFSCREEN_FRAME");
    return drawn;
}

// Underlines in colours the host set (red, blue over a struck word, the
// palette's orange) and a line of text with a wide character.
const char* const kUnderlines =
    "\x1b[4;58;2;255;0;0mred\x1b[59m plain \x1b[58:2::0:0:255;9mblue\x1b[0m \x1b[4;58;5;208morange\x1b[0m";
const char* const kWideCursor = "\x1b[2 qab\xe6\x97\xa5\xe6\x9c\xac c";

// The rows drawn as one picture show exactly what the toolkit's draw lists
// show, for screens with each kind of content (those the picture cannot
// reproduce, double-size lines among them, are drawn by the toolkit over it).
// The picture blends as llvmpipe rounds; on another renderer (softpipe, as
// CTest runs this case a second time) a blended pixel may come out one level
// apart on a channel, on a few pixels, and no further.
TEST_F(KeptFrame, RowPictureIsTheToolkitsPicture) {
    struct Screen {
        const char* name;
        std::string bytes;
        bool select = false;
        bool picture = true;  // drawn as one picture, not by the toolkit
    };
    const Screen screens[] = {
        {"plain", "plain text" + lines(1, 22, false)},
        {"attributes and selection",
         "\x1b[1mbold\x1b[0m \x1b[4munder\x1b[0m \x1b[4:3mcurly\x1b[0m \x1b[21mdouble\x1b[0m \x1b[9mstrike\x1b[0m "
         "\x1b[2mfaint\x1b[0m \x1b[7mreverse\x1b[0m \x1b[38;2;200;100;50;48;5;22mtrue colour\x1b[0m" +
             lines(1, 20, false),
         true, true},
        {"cursor block", "\x1b[2 qblock cursor"},
        {"cursor underline", "\x1b[4 qunderline cursor"},
        {"cursor bar", "\x1b[6 qbar cursor"},
        {"box drawing", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\xac\xe2\x94\x80\xe2\x94\x90\r\n\xe2\x94\x82 "
                        "\xe2\x94\x82 \xe2\x94\x82\r\n\xe2\x94\x94\xe2\x94\x80\xe2\x94\xb4\xe2\x94\x80\xe2\x94\x98 "
                        "\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93\xe2\x96\x88"},
        {"diagonals", "\xe2\x95\xb1\xe2\x95\xb2\xe2\x95\xb3" + lines(1, 4, false)},
        {"wide and combining", "wide \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e e\xcc\x81 a\xcc\x88\xcc\x81 "
                               "\xef\xbc\xa1\xef\xbc\xa2 end" + lines(1, 5, false)},
        {"sixel", std::string("image ") + kSixel + lines(1, 4, false)},
        {"double size", "\x1b#6wide line\r\n\x1b#3tall\r\n\x1b#4tall" + lines(1, 4, false)},
        {"underline colours", std::string(kUnderlines) + lines(1, 5, false), true, true},
        {"cursor on a wide character", std::string(kWideCursor) + "\x1b[1;3H"},
        {"cursor on a wide character's right half", std::string(kWideCursor) + "\x1b[1;4H"},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, screen.bytes);
        std::optional<Selection> selection;
        if (screen.select) {
            const std::uint64_t dropped = active_grid(tab.screen).dropped_rows;
            selection = Selection{dropped + 0, 3, dropped + 4, 30};
        }
        set_row_drawing(RowDrawing::Toolkit);
        const auto toolkit = whole_picture(tab, selection);
        set_row_drawing(RowDrawing::Picture);
        bool as_picture = false;
        const auto picture = whole_picture(tab, selection, &as_picture);
        if (screen.picture) {
            EXPECT_TRUE(as_picture);
        }
        ASSERT_TRUE(toolkit && picture);
        ASSERT_EQ(toolkit->width, picture->width);
        ASSERT_EQ(toolkit->height, picture->height);
        std::size_t differing = 0;
        int furthest = 0;
        for (std::size_t i = 0; i < toolkit->pixels.size(); i += 4) {
            differing += std::memcmp(&toolkit->pixels[i], &picture->pixels[i], 3) != 0;
            for (std::size_t c = 0; c < 3; ++c)
                furthest = std::max(furthest, std::abs(int{toolkit->pixels[i + c]} - int{picture->pixels[i + c]}));
        }
        SCOPED_TRACE("renderer " + g_renderer);
        if (g_renderer.find("llvmpipe") != std::string::npos) {
            EXPECT_EQ(differing, 0U);
        } else {
            EXPECT_LE(furthest, 1);
            EXPECT_LE(differing, toolkit->pixels.size() / 4 / 1000);
        }
    }
}

// The box of the picture's pixels near a colour (each channel within 40),
// and how many there are.
struct ColourBox {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
    int width() const { return x1 - x0 + 1; }
};
ColourBox colour_box(const RgbaImage& image, Rgba colour) {
    ColourBox box;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
            if (std::abs(p[0] - colour.r) > 40 || std::abs(p[1] - colour.g) > 40 || std::abs(p[2] - colour.b) > 40)
                continue;
            box.x0 = std::min(box.x0, static_cast<int>(x));
            box.y0 = std::min(box.y0, static_cast<int>(y));
            box.x1 = std::max(box.x1, static_cast<int>(x));
            box.y1 = std::max(box.y1, static_cast<int>(y));
            ++box.count;
        }
    return box;
}

// Both ways of drawing the rows show each underline in its colour, one
// pixel high under its word, and the block cursor over both cells of a wide
// character, from either half.
TEST_F(KeptFrame, UnderlineColoursAndTheCursorOnAWideCharacter) {
    const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, orange{255, 135, 0, 255}, green{0, 200, 90, 255};
    for (const RowDrawing drawing : {RowDrawing::Toolkit, RowDrawing::Picture}) {
        SCOPED_TRACE(drawing == RowDrawing::Toolkit ? "toolkit" : "picture");
        set_row_drawing(drawing);
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, kUnderlines);
        const auto underlines = whole_picture(tab, std::nullopt);
        ASSERT_TRUE(underlines);
        const std::string way = drawing == RowDrawing::Toolkit ? "toolkit" : "picture";
        if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
            (void)write_png_file(std::filesystem::path(keep) / ("underline-colours-" + way + ".png"), *underlines);
        const ColourBox r = colour_box(*underlines, red), b = colour_box(*underlines, blue),
                        o = colour_box(*underlines, orange);
        ASSERT_GT(r.count, 0);
        ASSERT_GT(b.count, 0);
        ASSERT_GT(o.count, 0);
        EXPECT_EQ(r.y1, r.y0);
        EXPECT_EQ(r.count, r.width());
        EXPECT_EQ(b.y0, r.y0);
        EXPECT_EQ(o.y0, r.y0);
        // "red" has three cells, "blue" four, "orange" six.
        EXPECT_NEAR(b.width(), r.width() * 4 / 3, 2);
        EXPECT_NEAR(o.width(), r.width() * 2, 2);
        EXPECT_GT(b.x0, r.x1);
        EXPECT_GT(o.x0, b.x1);

        auto cursor_box = [&](const std::string& move) {
            TerminalTab cursor_tab = quiet_tab(12);
            cursor_tab.profile.cursor_color = Rgb{green.r, green.g, green.b};
            feed_bytes(cursor_tab.screen, kWideCursor + move);
            const auto picture = whole_picture(cursor_tab, std::nullopt);
            if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"); keep && picture)
                (void)write_png_file(std::filesystem::path(keep) / ("wide-cursor-" + way + "-" + move.substr(4) + ".png"),
                                     *picture);
            return picture ? colour_box(*picture, green) : ColourBox{};
        };
        const ColourBox narrow = cursor_box("\x1b[1;2H");
        const ColourBox head = cursor_box("\x1b[1;3H");
        const ColourBox half = cursor_box("\x1b[1;4H");
        ASSERT_GT(narrow.count, 0);
        EXPECT_NEAR(head.x0, narrow.x1 + 1, 1);
        EXPECT_NEAR(head.width(), 2 * narrow.width(), 2);
        EXPECT_EQ(head.y0, narrow.y0);
        EXPECT_EQ(head.y1, narrow.y1);
        EXPECT_EQ(half.x0, head.x0);
        EXPECT_EQ(half.x1, head.x1);
    }
    set_row_drawing(RowDrawing::Picture);
}

// A wide character is painted as one character over its two cells, by
// both ways of drawing the rows: its background, inverse, selection and find
// highlight cover its right half too, and its glyph shows whole on them,
// pixel for pixel as the same character on the plain colours.
TEST_F(KeptFrame, AWideCharacterTakesItsColoursAcrossBothCells) {
    const Rgba red{205, 49, 49, 255}, blue{0, 86, 156, 255}, black{0, 0, 0, 255}, white{255, 255, 255, 255};
    struct Wide {
        int row, column;
        int reference;  // its column in the plain row
        Rgba background;
    };
    // Row 0 as `printf '\e[41m漢字\e[0m|\e[7m漢字\e[0m|\e[44;37m 表示 \e[0m'`
    // prints it; row 1 selected up to the second character's left half and
    // found at the third's; row 2 the characters on the plain colours.
    const Wide wides[] = {
        {0, 0, 0, red}, {0, 2, 2, red}, {0, 5, 0, black}, {0, 7, 2, black}, {0, 11, 4, blue}, {0, 13, 6, blue},
        {1, 0, 0, kSelectionBackground}, {1, 2, 2, kSelectionBackground}, {1, 5, 0, kFindBackground},
    };
    const std::string bytes =
        "\x1b[41m\xe6\xbc\xa2\xe5\xad\x97\x1b[0m|\x1b[7m\xe6\xbc\xa2\xe5\xad\x97\x1b[0m|\x1b[44;37m "
        "\xe8\xa1\xa8\xe7\xa4\xba \x1b[0m\r\n"
        "\xe6\xbc\xa2\xe5\xad\x97 \xe6\xbc\xa2\xe5\xad\x97\r\n"
        "\xe6\xbc\xa2\xe5\xad\x97\xe8\xa1\xa8\xe7\xa4\xba";
    for (const RowDrawing drawing : {RowDrawing::Toolkit, RowDrawing::Picture}) {
        const std::string way = drawing == RowDrawing::Toolkit ? "toolkit" : "picture";
        SCOPED_TRACE(way);
        set_row_drawing(drawing);
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, bytes + "\x1b[?25l");
        const std::uint64_t dropped = active_grid(tab.screen).dropped_rows;
        const auto picture = whole_picture(tab, Selection{dropped + 1, 0, dropped + 1, 2}, nullptr, {},
                                           FindMatch{dropped + 1, 5, 1, {}});
        ASSERT_TRUE(picture);
        if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
            (void)write_png_file(std::filesystem::path(keep) / ("wide-colours-" + way + ".png"), *picture);
        // The cells lie from (6, 24) at the font's own width; each row starts
        // floor(row x 15.6) pixels down, so 15 pixel rows are in every row.
        const int cell_width = tab.screen.cell_pixel_width, height = 15;
        auto pixel = [&](int x, int y) {
            const std::uint8_t* p = &picture->pixels[(static_cast<std::size_t>(y) * picture->width + x) * 4];
            return Rgba{p[0], p[1], p[2], 255};
        };
        // Which pixels of a character's two cells differ from a colour.
        auto ink = [&](int row, int column, Rgba background) {
            std::vector<char> mask;
            const int x0 = 6 + column * cell_width, y0 = 24 + static_cast<int>(std::floor(row * 15.6));
            for (int y = y0; y < y0 + height; ++y)
                for (int x = x0; x < x0 + 2 * cell_width; ++x) mask.push_back(!(pixel(x, y) == background));
            return mask;
        };
        for (const Wide& w : wides) {
            SCOPED_TRACE("row " + std::to_string(w.row) + " column " + std::to_string(w.column));
            const std::vector<char> shown = ink(w.row, w.column, w.background);
            // On the plain colours the glyph is dark on white; inverse swaps
            // them, which leaves the same pixels off the background.
            const std::vector<char> plain = ink(2, w.reference, white);
            std::size_t right_half = 0, right_ink = 0;
            for (int y = 0; y < height; ++y)
                for (int x = cell_width; x < 2 * cell_width; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y * 2 * cell_width + x);
                    right_half += shown[i] == 0;
                    right_ink += plain[i] != 0;
                }
            EXPECT_GT(right_ink, 0U) << "the glyph reaches into its right half";
            EXPECT_GT(right_half, static_cast<std::size_t>(height * cell_width / 3)) << "the right half's background";
            std::size_t differing = 0;
            for (std::size_t i = 0; i < shown.size(); ++i) differing += shown[i] != plain[i];
            EXPECT_EQ(differing, 0U) << "the glyph shows whole on its colours";
        }
    }
    set_row_drawing(std::nullopt);
}

// Pixels of two pictures of the window that differ.
std::size_t images_differing(XImage* a, XImage* b) {
    if (!a || !b) return 1;
    std::size_t differing = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) differing += (XGetPixel(a, x, y) & 0xFFFFFF) != (XGetPixel(b, x, y) & 0xFFFFFF);
    return differing;
}

// A typed key's echo (a character at the cursor, the cursor a cell on) is on
// the window as soon as the terminal has painted it, before the rest of its
// frame is drawn, straight from the CPU, and it is what a whole frame shows;
// under a window drawn over the rows (a menu) it waits for the frame's end,
// and the menu keeps its place.
TEST_F(KeptFrame, AnEchoIsOnTheWindowAsSoonAsTheTerminalHasPaintedIt) {
    for (const bool covered : {false, true}) {
        SCOPED_TRACE(covered ? "under a menu" : "with nothing over it");
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, "top line\r\n$ ");
        auto menu = [covered] {
            if (!covered) return;
            ImGui::SetNextWindowPos(ImVec2(4, 30));
            ImGui::SetNextWindowSize(ImVec2(140, 60));
            ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::TextUnformatted("Copy");
            ImGui::End();
        };
        std::shared_ptr<const RgbaImage> whole;
        XImage *before = nullptr, *during = nullptr, *after = nullptr;
        std::uint64_t from_cpu = 0;
        {
            TerminalWindow kept(*host_, tab, 0, menu);
            ASSERT_TRUE(kept.window);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
            ASSERT_TRUE(kept.view.row_picture && kept.view.row_picture->drawable());
            before = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
            from_cpu = kept.window->regions_from_cpu();
            kept.after_paint = [&] {
                if (!during) during = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
            };
            feed_bytes(tab.screen, "x");
            ASSERT_TRUE(next_frame(*kept.window));
            kept.after_paint = {};
            after = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
            if (!covered) EXPECT_GT(kept.window->regions_from_cpu(), from_cpu);
            kept.window->request_close();
            host_->run_once(0ms);
        }
        whole = whole_picture(tab, std::nullopt, nullptr, menu);
        ASSERT_TRUE(whole && before && during && after);
        EXPECT_EQ(test::pixels_differing(after, whole.get(), kWidth, kHeight), 0U);
        if (covered)
            EXPECT_EQ(images_differing(during, before), 0U) << "something showed over the menu";
        else
            EXPECT_EQ(test::pixels_differing(during, whole.get(), kWidth, kHeight), 0U) << "the echo waited";
        for (XImage* image : {before, during, after}) XDestroyImage(image);
    }
}

// A kept frame of rows drawn as one picture, which paints only the rows
// whose cells changed, shows after each change of what else decides the
// rows' pixels what a whole frame of the same screen shows: a selection
// made, moved and dropped, a found text, reverse video, the profile's
// colours, the view scrolled back and down again, a keyword highlight, a
// font size, the host writing a row again as it was, and the screen
// cleared.
TEST_F(KeptFrame, EveryChangeOfWhatTheRowsShowIsDrawn) {
    const std::string text = "top line" + lines(1, 40, false);
    struct Change {
        const char* name;
        std::function<void(TerminalTab&)> tab;
        std::function<void(TerminalView&, const TerminalTab&)> view;
    };
    auto absolute = [](const TerminalTab& t, std::uint64_t row) {
        return active_grid(t.screen).dropped_rows + scrollback_length(t.screen) + row;
    };
    const Change changes[] = {
        {"a selection", {}, [&](TerminalView& v, const TerminalTab& t) { v.selection = Selection{absolute(t, 3), 4, absolute(t, 6), 20}; }},
        {"the selection moved", {}, [&](TerminalView& v, const TerminalTab& t) { v.selection = Selection{absolute(t, 4), 2, absolute(t, 4), 30}; }},
        {"no selection", {}, [](TerminalView& v, const TerminalTab&) { v.selection.reset(); }},
        {"a found text", {}, [&](TerminalView& v, const TerminalTab& t) { v.find_match = FindMatch{absolute(t, 8), 3, 4, {}}; }},
        {"nothing found", {}, [](TerminalView& v, const TerminalTab&) { v.find_match.reset(); }},
        {"reverse video", [](TerminalTab& t) { feed_bytes(t.screen, "\x1b[?5h"); }, {}},
        {"normal video", [](TerminalTab& t) { feed_bytes(t.screen, "\x1b[?5l"); }, {}},
        {"the profile's colours", [](TerminalTab& t) {
             t.profile.background = Rgb{20, 24, 40};
             t.profile.foreground = Rgb{230, 220, 200};
         }, {}},
        {"scrolled back", {}, [](TerminalView& v, const TerminalTab&) { v.scroll_offset = 5; }},
        {"at the bottom again", {}, [](TerminalView& v, const TerminalTab&) { v.scroll_offset = 0; }},
        {"a keyword", [](TerminalTab& t) { t.keywords = parse_keyword_lines("inverse\t#ff0000", t.profile); }, {}},
        {"a status line", [](TerminalTab& t) { feed_bytes(t.screen, "\x1b[5;1H\x1b[31;42mstatus\x1b[0m 12:00"); }, {}},
        {"the status line written again as it was",
         [](TerminalTab& t) { feed_bytes(t.screen, "\x1b[5;1H\x1b[31;42mstatus\x1b[0m 12:00"); }, {}},
        {"a font size", [](TerminalTab& t) { t.profile.font_size = 13; }, {}},
        {"the font size back", [](TerminalTab& t) { t.profile.font_size = 12; }, {}},
        {"the screen cleared", [](TerminalTab& t) { feed_bytes(t.screen, "\x1b[2J\x1b[H$ "); }, {}},
    };
    std::vector<XImage*> shown;
    {
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, text);
        TerminalWindow kept(*host_, tab, 0);
        ASSERT_TRUE(kept.window);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
        for (const Change& c : changes) {
            if (c.tab) c.tab(tab);
            if (c.view) c.view(kept.view, tab);
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_frame(*kept.window));
            shown.push_back(test::shown_pixels(kept.window->handle(), kWidth, kHeight));
        }
        kept.window->request_close();
        host_->run_once(0ms);
    }
    // Each step again, on a tab of its own drawn whole.
    for (std::size_t k = 0; k < std::size(changes); ++k) {
        SCOPED_TRACE(changes[k].name);
        TerminalTab tab = quiet_tab(12);
        feed_bytes(tab.screen, text);
        for (std::size_t i = 0; i <= k; ++i)
            if (changes[i].tab) changes[i].tab(tab);
        const auto whole = whole_picture(tab, std::nullopt, nullptr, {}, std::nullopt, [&](TerminalView& v) {
            for (std::size_t i = 0; i <= k; ++i)
                if (changes[i].view) changes[i].view(v, tab);
        });
        ASSERT_TRUE(whole && shown[k]);
        EXPECT_EQ(test::pixels_differing(shown[k], whole.get(), kWidth, kHeight), 0U);
    }
    for (XImage* image : shown) XDestroyImage(image);
}

// Echoes put on the window straight from the CPU are kept in the window's
// frame as well: a picture of the whole kept frame taken after them (as a
// screenshot or an uncovered window takes it), and the window after the
// screen scrolled, show what a whole frame shows.
TEST_F(KeptFrame, EchoesShownFromTheCpuAreInTheKeptFrame) {
    TerminalTab tab = quiet_tab(12);
    feed_bytes(tab.screen, "top line" + lines(1, 20, false) + "\r\n$ ");
    std::shared_ptr<const RgbaImage> kept_picture;
    XImage* scrolled = nullptr;
    {
        TerminalWindow kept(*host_, tab, 0);
        ASSERT_TRUE(kept.window);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
        const std::uint64_t from_cpu = kept.window->regions_from_cpu();
        for (const char* typed : {"l", "s", " ", "-", "l"}) {
            feed_bytes(tab.screen, typed);
            ASSERT_TRUE(next_frame(*kept.window));
        }
        EXPECT_GE(kept.window->regions_from_cpu(), from_cpu + 5);
        (void)take_screenshot();
        kept.window->request_screenshot(ScreenshotReceiver(kept.window->repaint_handle()));
        ASSERT_TRUE(run_until([&] { return (kept_picture = take_screenshot()) != nullptr; }));
        // More echoes, then lines that scroll the rows the echoes are on.
        for (const char* typed : {"a", "b"}) {
            feed_bytes(tab.screen, typed);
            ASSERT_TRUE(next_frame(*kept.window));
        }
        feed_bytes(tab.screen, lines(30, 3, false));
        ASSERT_TRUE(next_frame(*kept.window));
        ASSERT_TRUE(next_frame(*kept.window));
        scrolled = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
        kept.window->request_close();
        host_->run_once(0ms);
    }
    ASSERT_TRUE(kept_picture && scrolled);
    const auto whole = whole_picture(tab, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(test::pixels_differing(scrolled, whole.get(), kWidth, kHeight), 0U);
    XDestroyImage(scrolled);
    // The screen before the last echoes and lines, drawn whole.
    TerminalTab before = quiet_tab(12);
    feed_bytes(before.screen, "top line" + lines(1, 20, false) + "\r\n$ ls -l");
    const auto then = whole_picture(before, std::nullopt);
    ASSERT_TRUE(then);
    ASSERT_EQ(then->pixels.size(), kept_picture->pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < then->pixels.size(); i += 4)
        differing += std::memcmp(&then->pixels[i], &kept_picture->pixels[i], 3) != 0;
    EXPECT_EQ(differing, 0U);
}

// Lines that scroll while another window covers part of the terminal: the
// window moves its own pixels, and what they could not bring from under the
// other window is drawn again, so what the window shows outside the other
// one is what a whole frame shows; a picture of the whole kept frame taken
// after the scroll (what an uncovered window shows) is that too.
TEST_F(KeptFrame, LinesScrollingUnderAnotherWindowShowWhatAWholeFrameShows) {
    TerminalTab tab = quiet_tab(12);
    feed_bytes(tab.screen, "top line" + lines(1, 23, false));
    XImage* shown = nullptr;
    std::shared_ptr<const RgbaImage> kept_picture;
    int cx = 0, cy = 0;
    constexpr int kCoverWidth = 300, kCoverHeight = 120;
    {
        TerminalWindow kept(*host_, tab, 0);
        ASSERT_TRUE(kept.window);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
        ::Display* display = glfwGetX11Display();
        const ::Window own = glfwGetX11Window(kept.window->handle());
        ::Window child = 0;
        ASSERT_TRUE(XTranslateCoordinates(display, own, DefaultRootWindow(display), 150, 250, &cx, &cy, &child));
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xFF00FF;
        const ::Window cover = XCreateWindow(display, DefaultRootWindow(display), cx, cy, kCoverWidth, kCoverHeight, 0,
                                             CopyFromParent, InputOutput, CopyFromParent,
                                             CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, cover);
        XSync(display, False);
        int next = 24;
        for (const int count : {3, 1, 5, 2}) {
            feed_bytes(tab.screen, lines(next, count, false));
            next += count;
            ASSERT_TRUE(next_frame(*kept.window));
        }
        EXPECT_GE(kept.window->moved_frames(), 3U);
        shown = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
        (void)take_screenshot();
        kept.window->request_screenshot(ScreenshotReceiver(kept.window->repaint_handle()));
        ASSERT_TRUE(run_until([&] { return (kept_picture = take_screenshot()) != nullptr; }));
        XDestroyWindow(display, cover);
        XSync(display, False);
        kept.window->request_close();
        host_->run_once(0ms);
    }
    ASSERT_TRUE(shown && kept_picture);
    const auto whole = whole_picture(tab, std::nullopt);
    ASSERT_TRUE(whole);
    std::size_t differing = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (x >= 150 && x < 150 + kCoverWidth && y >= 250 && y < 250 + kCoverHeight) continue;
            const unsigned long value = XGetPixel(shown, x, y);
            const std::uint8_t* p = whole->pixels.data() + (static_cast<std::size_t>(y) * whole->width + x) * 4;
            differing += ((value >> 16) & 0xFF) != p[0] || ((value >> 8) & 0xFF) != p[1] || (value & 0xFF) != p[2];
        }
    XDestroyImage(shown);
    EXPECT_EQ(differing, 0U) << "outside the other window";
    ASSERT_EQ(whole->pixels.size(), kept_picture->pixels.size());
    differing = 0;
    for (std::size_t i = 0; i < whole->pixels.size(); i += 4)
        differing += std::memcmp(&whole->pixels[i], &kept_picture->pixels[i], 3) != 0;
    EXPECT_EQ(differing, 0U) << "the kept frame";
}

// A cursor blinking over the rows' picture changes phase without a frame,
// straight from the CPU, and each phase shows what a whole frame of the
// cursor shown or hidden shows.
TEST_F(KeptFrame, ABlinkingCursorOverTheRowsBlinksStraightFromTheCpu) {
    TerminalTab tab = quiet_tab(12);
    tab.profile.cursor_blink = true;
    feed_bytes(tab.screen, "top line\r\n$ ");
    const int cursor_x = 6 + 2 * 7 + 3, cursor_y = 24 + 20;  // inside the cursor's cell
    std::vector<XImage*> phases;
    {
        TerminalWindow kept(*host_, tab, 0);
        ASSERT_TRUE(kept.window);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
        ASSERT_TRUE(kept.view.row_picture && kept.view.row_picture->drawable());
        auto cell = [&] {
            XImage* image = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
            const unsigned long value = image ? XGetPixel(image, cursor_x, cursor_y) & 0xFFFFFF : 0;
            if (image) XDestroyImage(image);
            return value;
        };
        // A stray frame spoils a round; four clean ones (each phase twice:
        // the second time from what the first worked out) are the proof.
        for (int round = 0; round < 16 && phases.size() < 4; ++round) {
            const unsigned long shown = cell();
            const std::uint64_t frames = kept.window->frame_count();
            const std::uint64_t from_cpu = kept.window->regions_from_cpu();
            ASSERT_TRUE(run_until([&] { return cell() != shown; }));
            if (kept.window->frame_count() != frames) {
                for (XImage* image : phases) XDestroyImage(image);
                phases.clear();  // the phases since a frame come in turn
                continue;
            }
            EXPECT_GT(kept.window->regions_from_cpu(), from_cpu);
            phases.push_back(test::shown_pixels(kept.window->handle(), kWidth, kHeight));
        }
        kept.window->request_close();
        host_->run_once(0ms);
    }
    ASSERT_EQ(phases.size(), 4U);
    tab.profile.cursor_blink = false;
    const auto lit = whole_picture(tab, std::nullopt);
    feed_bytes(tab.screen, "\x1b[?25l");
    const auto dark = whole_picture(tab, std::nullopt);
    ASSERT_TRUE(lit && dark);
    const bool first_lit = test::pixels_differing(phases[0], lit.get(), kWidth, kHeight) == 0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        SCOPED_TRACE(i);
        const bool shown = (i % 2 == 0) == first_lit;
        EXPECT_EQ(test::pixels_differing(phases[i], (shown ? lit : dark).get(), kWidth, kHeight), 0U);
    }
    for (XImage* image : phases) XDestroyImage(image);
}

// What is drawn after the rows (a menu, a dialog) lies over their picture,
// in a kept frame whose rows scroll under it and move past it, as in a whole
// frame of the toolkit's rows; a second window of its own shows the same
// rows at the same time.
TEST_F(KeptFrame, WhatIsDrawnAfterTheRowsPictureLiesOverIt) {
    TerminalTab tab = quiet_tab(12);
    feed_bytes(tab.screen, "top line" + lines(1, 23, false));
    ImVec2 menu_at(120, 90);
    auto menu = [&menu_at] {
        ImGui::SetNextWindowPos(menu_at);
        ImGui::SetNextWindowSize(ImVec2(260, 150));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("Copy");
        ImGui::TextUnformatted("Paste");
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(menu_at.x + 20, menu_at.y + 60),
                                                  ImVec2(menu_at.x + 200, menu_at.y + 100), IM_COL32(200, 40, 40, 140));
        ImGui::End();
    };
    TerminalWindow kept(*host_, tab, 0, menu);
    ASSERT_TRUE(kept.window);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
    // A second window with its own context, drawn between the first's frames.
    TerminalWindow other(*host_, tab, 900);
    ASSERT_TRUE(other.window);
    int next = 24;
    for (const int count : {3, 1, 5, 2}) {
        feed_bytes(tab.screen, lines(next, count, false));
        next += count;
        menu_at.y += 7;
        ASSERT_TRUE(next_frame(*kept.window));
        ASSERT_TRUE(next_frame(*other.window));
    }
    ASSERT_TRUE(kept.view.row_picture && kept.view.row_picture->drawable());
    EXPECT_GE(kept.window->moved_frames(), 3U);
    XImage* shown = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
    ASSERT_NE(shown, nullptr);
    XImage* shown_other = test::shown_pixels(other.window->handle(), kWidth, kHeight);
    ASSERT_NE(shown_other, nullptr);
    kept.window->request_close();
    other.window->request_close();
    host_->run_once(0ms);

    set_row_drawing(RowDrawing::Toolkit);
    const auto toolkit = whole_picture(tab, std::nullopt, nullptr, menu);
    const auto toolkit_alone = whole_picture(tab, std::nullopt);
    set_row_drawing(RowDrawing::Picture);
    ASSERT_TRUE(toolkit && toolkit_alone);
    EXPECT_EQ(test::pixels_differing(shown, toolkit.get(), kWidth, kHeight), 0U);
    EXPECT_EQ(test::pixels_differing(shown_other, toolkit_alone.get(), kWidth, kHeight), 0U);
    XDestroyImage(shown);
    XDestroyImage(shown_other);
}

// Diagonal strokes, smoothed at their edges and where they cross, scroll
// with the rows (three lines, then one): the window then shows what a whole
// frame shows, also where the terminal lies so that the rasteriser rounds
// their smoothed pixels a level apart at their first place and their last.
TEST_F(KeptFrame, DiagonalsScrolledShowWhatAWholeFrameShows) {
    const struct Case {
        float top;
        int font_size;
    } cases[] = {{90, 12}, {90, 14}, {101, 12}, {101, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "top " << c.top << ", font " << c.font_size);
        terminal_min_ = ImVec2(6, c.top);
        TerminalTab tab = quiet_tab(static_cast<float>(c.font_size));
        feed_bytes(tab.screen, "\x1b[10;5H\xe2\x95\xb1\xe2\x95\xb2\xe2\x95\xb3 crossed\x1b[24;1H$ ");
        XImage* shown = nullptr;
        {
            TerminalWindow kept(*host_, tab, 0, {}, terminal_min_);
            ASSERT_TRUE(kept.window);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_frame(*kept.window));
            for (const char* feed : {"\r\n\r\n\r\n", "\r\n"}) {
                feed_bytes(tab.screen, feed);
                ASSERT_TRUE(next_frame(*kept.window));
            }
            ASSERT_TRUE(next_frame(*kept.window));
            shown = test::shown_pixels(kept.window->handle(), kWidth, kHeight);
            kept.window->request_close();
            host_->run_once(0ms);
        }
        ASSERT_TRUE(shown);
        const auto whole = whole_picture(tab, std::nullopt);
        ASSERT_TRUE(whole);
        EXPECT_EQ(test::pixels_differing(shown, whole.get(), kWidth, kHeight), 0U);
        XDestroyImage(shown);
    }
}

}  // namespace
}  // namespace kv
