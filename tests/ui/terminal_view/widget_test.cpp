// The widget in the headless toolkit harness: typing, clipboard chords,
// fitting to the window, the wheel, painting and a real shell's size.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "gui/cell_image.hpp"
#include "gui/cursor_blink.hpp"
#include "harness.hpp"
#include "support/drawn_text.hpp"
#include "terminal/tab.hpp"
#include "transport/connection.hpp"
#include "ui/terminal_view/find.hpp"
#include "ui/terminal_view/fitting.hpp"
#include "ui/terminal_view/selection.hpp"
#include "ui/terminal_view/colours.hpp"
#include "ui/terminal_view/paint.hpp"
#include "ui/terminal_view/terminal_view.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

SessionProfile raw_profile() {
    SessionProfile p = default_session_profile();
    p.name = "box";
    p.protocol = Protocol::Raw;
    p.hostname = "127.0.0.1";
    p.port = 9;
    return p;
}

TerminalTab idle_tab(SessionProfile profile = raw_profile()) {
    TabEnvironment env;
    env.start_connect = [](ConnectRequest, EventSender) {};
    auto tab = open_session_tab(profile, {}, 80, 24, env);
    EXPECT_TRUE(tab) << tab.error();
    return std::move(*tab);
}

// A tab drawn by the widget in a harness window of 814 x 378 points; the
// actions of every frame are collected.
struct WidgetFixture {
    TerminalTab tab;
    TerminalView view;
    TerminalViewOptions options;
    TerminalActions actions;
    std::unique_ptr<test::TerminalHarness> harness;

    explicit WidgetFixture(TerminalTab t, float width = 814, float height = 378) : tab(std::move(t)) {
        options.is_active = true;
        auto made = test::TerminalHarness::create(
            [this](const ViewEvents& events) {
                TerminalActions frame = paint_terminal(tab, view, options, events);
                actions.insert(actions.end(), frame.begin(), frame.end());
            },
            width, height);
        EXPECT_TRUE(made) << made.error();
        harness = std::move(*made);
        harness->frame();
    }
    TerminalActions take() { return std::exchange(actions, {}); }
};

TerminalAction typed(std::string s) { return {TerminalAction::SendTyped{Bytes(s.begin(), s.end())}}; }

constexpr Key kEnter = Key::Enter, kC = Key::C, kV = Key::V, kUp = Key::ArrowUp;
const ViewModifiers kCtrl{false, true, false, false};
const ViewModifiers kCtrlShift{true, true, false, false};

TEST(TerminalWidget, TypingAndClipboardChordsBecomeActions) {
    WidgetFixture f(idle_tab());
    f.take();
    f.harness->type_text("ls");
    f.harness->press_key(kEnter);
    f.harness->press_key(kC, kCtrl);
    f.harness->press_key(kC, kCtrlShift);
    f.harness->press_key(kV, kCtrlShift);
    f.harness->press_key(kUp);
    const TerminalActions actions = f.take();
    ASSERT_EQ(actions.size(), 6u);
    EXPECT_EQ(actions[0], (TerminalAction{TerminalAction::SendText{"ls"}}));
    EXPECT_EQ(actions[1], typed("\r"));
    EXPECT_EQ(actions[2], typed("\x03"));
    EXPECT_EQ(actions[3], (TerminalAction{TerminalAction::CopySelection{}}));
    EXPECT_TRUE(std::holds_alternative<TerminalAction::Paste>(actions[4].value));
    EXPECT_EQ(actions[5], typed("\x1b[A"));
}

TEST(TerminalWidget, KeysGoElsewhereWhileADialogHasThem) {
    WidgetFixture f(idle_tab());
    // The terminal had the keys (clicked), then a dialog, a menu or a
    // question took them: nothing typed reaches the host, a click on the
    // terminal does not change that, and Escape is not sent either.
    f.harness->click(ViewButton::Primary, 100, 100);
    f.options.focus_elsewhere = true;
    f.harness->frame();
    f.take();
    f.harness->type_text("x");
    f.harness->press_key(Key::Escape);
    f.harness->press_key(kC, kCtrl);
    EXPECT_TRUE(f.take().empty());
    f.harness->click(ViewButton::Primary, 100, 100);
    f.take();
    f.harness->type_text("y");
    EXPECT_TRUE(f.take().empty());
    // Once it is gone the terminal has the keys again.
    f.options.focus_elsewhere = false;
    f.harness->type_text("z");
    EXPECT_EQ(f.take(), TerminalActions{{TerminalAction::SendText{"z"}}});
}

// A connection that keeps the sizes the tab tells it.
struct SizeRecorder : Transport {
    std::shared_ptr<std::vector<std::pair<std::uint16_t, std::uint16_t>>> sizes =
        std::make_shared<std::vector<std::pair<std::uint16_t, std::uint16_t>>>();
    void resize(std::uint16_t columns, std::uint16_t rows) override { sizes->emplace_back(columns, rows); }
    void close() override {}
};

// The grid fills the window beside the scrollbar's room: every cell drawn
// lies inside it and one more column or row would not; the connection and
// the tab learn the size.
TEST(TerminalWidget, FitsTheGridToTheWindowAndStoresTheSize) {
    for (const auto& [width, height] : {std::pair{814.0F, 378.0F}, std::pair{433.0F, 251.0F}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        WidgetFixture f(idle_tab(), width, height);
        auto recorder = std::make_unique<SizeRecorder>();
        const auto sizes = recorder->sizes;
        auto [writer, written] = make_writer_channel();
        f.tab.connection.emplace(std::move(writer), std::move(recorder));
        f.tab.state = TabState::Connected;
        f.tab.connect_request.columns = 1;  // told anew
        f.harness->frame();
        const Grid& grid = active_grid(f.tab.screen);
        const std::uint16_t columns = grid.col_count, rows = grid.row_count;
        ASSERT_GT(columns, 20);
        ASSERT_GT(rows, 5);
        EXPECT_EQ(f.tab.connect_request.columns, columns);
        EXPECT_EQ(f.tab.connect_request.rows, rows);
        ASSERT_FALSE(sizes->empty());
        EXPECT_EQ(sizes->back(), std::make_pair(columns, rows));

        // Every cell holds a digit: each row is one run of glyphs.
        std::string fill;
        for (std::uint16_t r = 0; r < rows; ++r) {
            fill += "\x1b[" + std::to_string(r + 1) + ";1H";
            for (std::uint16_t c = 0; c < columns; ++c) fill += static_cast<char>('0' + (r + c) % 10);
        }
        feed_bytes(f.tab.screen, fill);
        f.harness->frame();
        std::vector<test::DrawnText> lines;
        for (test::DrawnText& run : test::drawn_texts(f.harness->draw_data()))
            if (run.text.size() == columns) lines.push_back(std::move(run));
        ASSERT_EQ(lines.size(), rows);
        const test::DrawnText& top = lines.front();
        const test::DrawnText& bottom = lines.back();
        const float cell_width = (top.lefts.back() - top.lefts.front()) / static_cast<float>(columns - 1);
        const float cell_height = (bottom.min.y - top.min.y) / static_cast<float>(rows - 1);
        const float room = width - kScrollbarGutter;
        // The last column ends inside the room; another would not fit.
        EXPECT_LE(top.lefts.front() + static_cast<float>(columns) * cell_width, room + 0.5F);
        EXPECT_GT(top.lefts.front() + static_cast<float>(columns + 1) * cell_width, room);
        // The same for the rows: the first row's cell starts at the top.
        const float glyph_offset = top.min.y;
        EXPECT_LE(bottom.min.y - glyph_offset + cell_height, height + 0.5F);
        EXPECT_GT(bottom.min.y - glyph_offset + 2 * cell_height, height);
        close_connection(*f.tab.connection);
    }
}

TEST(TerminalWidget, WheelScrollsBackOrSendsCursorKeysOnTheAlternateScreen) {
    WidgetFixture f(idle_tab());
    feed_bytes(f.tab.screen, std::string(100, '\n'));
    f.harness->move(200, 200);
    f.harness->wheel(1);
    // 50 points on 18.2-point rows: 2 lines back.
    EXPECT_EQ(f.view.scroll_offset, 2u);
    f.harness->wheel(-1);
    f.harness->wheel(-1);
    EXPECT_EQ(f.view.scroll_offset, 0u);
    f.take();

    // A full-screen program on a connected tab gets cursor keys instead.
    f.tab.state = TabState::Connected;
    feed_bytes(f.tab.screen, "\x1b[?1049h\x1b[?1h");
    f.view.wheel_remainder = 0;
    f.harness->wheel(1);
    const TerminalAction up{TerminalAction::SendBytes{Bytes{0x1b, 'O', 'A'}}};
    EXPECT_EQ(f.take(), (TerminalActions{up, up}));
    // With Shift held the view scrolls instead (nothing to scroll here).
    f.harness->wheel(1, {true, false, false, false});
    EXPECT_TRUE(f.take().empty());
}

TEST(TerminalWidget, MouseReportsGoToATrackingHostAndShiftSelects) {
    WidgetFixture f(idle_tab());
    f.tab.state = TabState::Connected;
    feed_bytes(f.tab.screen, "hello\x1b[?1000h\x1b[?1006h");
    f.harness->frame();
    f.take();
    f.harness->click(ViewButton::Primary, 3, 3);
    const TerminalActions reports = f.take();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (TerminalAction{TerminalAction::SendBytes{Bytes{'\x1b', '[', '<', '0', ';', '1', ';', '1', 'M'}}}));
    // A right click opens the context menu; Ctrl+right goes to the host.
    int menus = 0;
    f.options.context_menu = [&](TerminalActions&) { ++menus; };
    f.harness->click(ViewButton::Secondary, 3, 3);
    EXPECT_EQ(menus, 1);
    EXPECT_TRUE(f.take().empty());
    f.harness->click(ViewButton::Secondary, 3, 3, kCtrl);
    EXPECT_EQ(menus, 1);
    EXPECT_EQ(f.take().size(), 2u);
}

TEST(TerminalWidget, ShiftDragSelectsInAProgramThatTracksTheMouse) {
    WidgetFixture f(idle_tab());
    f.tab.state = TabState::Connected;
    feed_bytes(f.tab.screen, "hello world\x1b[?1002h\x1b[?1006h");
    f.harness->frame();
    f.take();
    const ViewModifiers shift{true, false, false, false};
    f.harness->hold_key(Key::LeftShift, true);
    f.harness->button(ViewButton::Primary, true, 2, 2, shift);
    f.harness->move(40, 4);
    f.harness->button(ViewButton::Primary, false, 40, 4, shift);
    f.harness->hold_key(Key::LeftShift, false);
    EXPECT_TRUE(f.take().empty());
    ASSERT_TRUE(f.view.selection);
    EXPECT_EQ(selection_text(f.tab.screen, f.view)->substr(0, 3), "hel");
}

TEST(TerminalWidget, PaintsTextRunsAndOneVgaMesh) {
    SessionProfile p = raw_profile();
    p.vga_font = true;
    p.font_size = 16;
    WidgetFixture f(idle_tab(p));
    f.options.vga_texture = build_vga_font();
    ASSERT_TRUE(f.options.vga_texture);
    feed_bytes(f.tab.screen, "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 BBS \xe4\xb8\xad\r\n\x1b[44m  \x1b[0m");
    f.harness->frame();
    ImDrawData* data = f.harness->draw_data();
    ASSERT_NE(data, nullptr);
    int vga_commands = 0;
    unsigned vga_elements = 0;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer)
            if (cmd.TextureId == *f.options.vga_texture) {
                ++vga_commands;
                vga_elements += cmd.ElemCount;
            }
    // Six glyphs (three box-drawing characters, "BBS") in one draw; the CJK character is text.
    EXPECT_EQ(vga_commands, 1);
    EXPECT_EQ(vga_elements, 6u * 6u);
}

// The bounds of what one texture's draw commands cover.
struct Bounds {
    float x0 = 1e9F, y0 = 1e9F, x1 = -1e9F, y1 = -1e9F;
    void take(ImVec2 p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
};
Bounds texture_bounds(ImDrawData* data, ImTextureID texture) {
    Bounds b;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId != texture) continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
                b.take(v.pos);
            }
        }
    }
    return b;
}

TEST(TerminalWidget, VgaGlyphsStretchOnDoubleWidthRows) {
    SessionProfile p = raw_profile();
    p.vga_font = true;
    p.font_size = 32;  // scale 2: cells of 16 x 32 points
    WidgetFixture f(idle_tab(p));
    f.options.vga_texture = build_vga_font();
    feed_bytes(f.tab.screen, "\x1b#6A");
    f.harness->frame();
    const Bounds wide = texture_bounds(f.harness->draw_data(), *f.options.vga_texture);
    EXPECT_FLOAT_EQ(wide.x1 - wide.x0, 32.0F);
    EXPECT_FLOAT_EQ(wide.y1 - wide.y0, 32.0F);
    feed_bytes(f.tab.screen, "\x1b#5");
    f.harness->frame();
    const Bounds normal = texture_bounds(f.harness->draw_data(), *f.options.vga_texture);
    EXPECT_FLOAT_EQ(normal.x1 - normal.x0, 16.0F);
}

TEST(TerminalWidget, SixelTexturesAreMadeOnceAndDroppedWithTheirImages) {
    WidgetFixture f(idle_tab());
    const std::size_t before = f.harness->textures_made();
    // A 2 x 6 red sixel image.
    feed_bytes(f.tab.screen, "\x1bPq#1;2;100;0;0#1~~\x1b\\");
    f.harness->frame();
    f.harness->frame();
    EXPECT_EQ(f.harness->textures_made(), before + 1);
    EXPECT_EQ(f.view.image_textures.size(), 1u);
    // A full reset drops the images; their textures follow.
    feed_bytes(f.tab.screen, "\x1b" "c");
    f.tab.screen.images.clear();
    f.harness->frame();
    EXPECT_TRUE(f.view.image_textures.empty());
}

// Polls the tab while drawing frames until the condition holds, for at most 10 s.
bool draw_until(WidgetFixture& f, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        poll_tab(f.tab);
        f.harness->frame();
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool screen_has_row(const TerminalTab& tab, const std::string& wanted) {
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (row == wanted) return true;
    }
    return false;
}

TEST(TerminalWidget, TheShellLearnsTheFittedSize) {
    SessionProfile p = default_session_profile();
    p.name = "shell";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/bash";
    p.shell_args = "--norc --noprofile";
    auto opened = open_session_tab(p, {}, 80, 24);
    ASSERT_TRUE(opened) << opened.error();
    WidgetFixture f(std::move(*opened), 614, 300);
    ASSERT_TRUE(draw_until(f, [&] { return f.tab.state == TabState::Connected; })) << f.tab.status_text;
    const Grid& grid = active_grid(f.tab.screen);
    const std::string size = std::to_string(grid.row_count) + " " + std::to_string(grid.col_count);
    EXPECT_NE(size, "24 80");
    send_text(f.tab, "stty size\r");
    EXPECT_TRUE(draw_until(f, [&] { return screen_has_row(f.tab, size); })) << size;
    disconnect_tab(f.tab);
}

int vertex_count(ImDrawData* data) {
    int n = 0;
    for (int l = 0; l < data->CmdListsCount; ++l) n += data->CmdLists[l]->VtxBuffer.Size;
    return n;
}

TEST(TerminalWidget, CursorOnlyWhenConnectedAtTheBottomAndShown) {
    SessionProfile p = raw_profile();
    p.cursor_blink = false;
    WidgetFixture f(idle_tab(p));
    feed_bytes(f.tab.screen, std::string(60, '\n') + "prompt");
    f.harness->frame();
    const int without = vertex_count(f.harness->draw_data());
    f.tab.state = TabState::Connected;
    f.harness->frame();
    const int with = vertex_count(f.harness->draw_data());
    EXPECT_GT(with, without);
    // Scrolled back: the same picture as without a connection.
    f.view.scroll_offset = 3;
    f.harness->frame();
    const int scrolled = vertex_count(f.harness->draw_data());
    f.tab.state = TabState::Closed;
    f.harness->frame();
    EXPECT_EQ(vertex_count(f.harness->draw_data()), scrolled);
    f.tab.state = TabState::Connected;
    f.view.scroll_offset = 0;
    feed_bytes(f.tab.screen, "\x1b[?25l");
    f.harness->frame();
    EXPECT_EQ(vertex_count(f.harness->draw_data()), without);
}

TEST(TerminalWidget, RepaintsFollowBlinkingAndTheBell) {
    struct Case {
        const char* name;
        std::function<void(TerminalTab&)> setup;
        std::optional<std::chrono::milliseconds> soonest;
    };
    const Case cases[] = {
        {"still screen", [](TerminalTab& t) { t.profile.cursor_blink = false; }, std::nullopt},
        {"blinking text", [](TerminalTab& t) { t.profile.cursor_blink = false; feed_bytes(t.screen, "\x1b[5mx"); },
         530ms},
        {"blinking text with iCE colours",
         [](TerminalTab& t) {
             t.profile.cursor_blink = false;
             t.profile.ice_colours = true;
             feed_bytes(t.screen, "\x1b[5mx");
         },
         std::nullopt},
        {"blinking cursor", [](TerminalTab& t) { t.state = TabState::Connected; }, 530ms},
        {"steady cursor by the host", [](TerminalTab& t) { t.state = TabState::Connected; feed_bytes(t.screen, "\x1b[2 q"); },
         std::nullopt},
        {"bell flash", [](TerminalTab& t) { t.profile.cursor_blink = false; t.flash_until = t.now() + 10s; }, 30ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WidgetFixture f(idle_tab());
        c.setup(f.tab);
        std::optional<std::chrono::milliseconds> soonest;
        f.options.request_repaint = [&](std::chrono::milliseconds delay) {
            if (delay.count() > 0 && (!soonest || delay < *soonest)) soonest = delay;
        };
        f.harness->frame();
        f.harness->frame();
        EXPECT_EQ(soonest, c.soonest);
    }
    // A bell whose time has passed is cleared.
    WidgetFixture f(idle_tab());
    f.tab.flash_until = f.tab.now() - 1s;
    f.harness->frame();
    EXPECT_FALSE(f.tab.flash_until);
}

// A window that blinks cursors itself gets the cursor in both phases (the
// hidden one transparent) and asks for no frame for the blinking.
TEST(TerminalWidget, ABlinkingCursorIsHandedToAWindowThatBlinksIt) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden phase" : "shown phase");
        WidgetFixture f(idle_tab());
        f.tab.state = TabState::Connected;
        // 600 ms after the last change the cursor is in its second, hidden phase.
        f.tab.last_change = f.tab.now() - (hidden ? 600ms : 100ms);
        bool asked = false;
        f.options.request_repaint = [&](std::chrono::milliseconds delay) { asked = asked || delay.count() > 0; };
        std::vector<BlinkingCursor> cursors;
        collect_blinking_cursors(&cursors);
        const auto before = std::chrono::steady_clock::now();
        f.harness->frame();
        const auto after = std::chrono::steady_clock::now();
        collect_blinking_cursors(nullptr);
        ASSERT_EQ(cursors.size(), 1u);
        const BlinkingCursor& cursor = cursors[0];
        EXPECT_EQ(cursor.visible, !hidden);
        EXPECT_FALSE(asked);
        // The next change comes when the phase ends: 430 ms after 100 ms, 460 after 600.
        const auto phase_left = hidden ? 460ms : 430ms;
        EXPECT_LE(cursor.next_change - after, phase_left);
        EXPECT_GT(cursor.next_change - before, phase_left - 150ms);
        ASSERT_GT(cursor.end_vertex, cursor.first_vertex);
        const ImDrawVert* vertices = cursor.list->VtxBuffer.Data;
        int opaque_vertices = 0;
        for (int i = cursor.first_vertex; i < cursor.end_vertex; ++i)
            opaque_vertices += (vertices[i].col & IM_COL32_A_MASK) != 0;
        if (hidden)
            EXPECT_EQ(opaque_vertices, 0);
        else
            EXPECT_GT(opaque_vertices, 0);
        EXPECT_LT(cursor.min.x, cursor.max.x);
        EXPECT_LT(cursor.min.y, cursor.max.y);
    }
}

// The textures a frame drew with.
std::set<ImTextureID> textures_in(ImDrawData* data) {
    std::set<ImTextureID> out;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer)
            if (cmd.ElemCount > 0) out.insert(cmd.TextureId);
    return out;
}

// Whether a shape of the frame has the colour, or (the rows drawn as one
// picture) a pixel of the view's picture shows it.
bool has_colour(ImDrawData* data, Rgba colour, const TerminalView& view) {
    const ImU32 wanted = IM_COL32(colour.r, colour.g, colour.b, colour.a);
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == wanted) return true;
    if (colour.a != 255 || !view.row_picture || !view.row_picture->drawable()) return false;
    const DamageRect& area = view.row_picture->area();
    for (int y = 0; y < area.y1 - area.y0; ++y)
        for (int x = 0; x < area.x1 - area.x0; ++x)
            if (view.row_picture->pixel(x, y) == wanted) return true;
    return false;
}

TEST(TerminalWidget, PaintsAwkwardScreensInEveryMode) {
    // Wide characters cut by the margin and by double-size lines, combining
    // marks, characters above U+FFFF, images and every attribute, painted
    // with and without the VGA font, a selection and a find match across
    // them, keywords, scrolled back and at the bottom. The sanitizers watch,
    // and each frame shows what it must.
    const std::string screens[] = {
        "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87\r\n\x1b#3\xe4\xb8\xad\x1b[1;4;5;7;9m"
        "x\xf0\x9f\x98\x80\r\n\x1b#4\xe4\xb8\xad e\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86\x1b[0mv",
        "\x1bPq#1;2;0;100;0#1~~~~-~~~~\x1b\\\x1b[200C\xe4\xb8\xad\x1b[2;1H\x1b#6\x1b[41m\xe2\x96\x88\xe2\x94\x80",
        std::string(3000, 'x') + "\x1b[?5h\x1b[8mhidden\x1b[0m\x1b[2mfaint\x1b[38;5;255;48;2;1;2;3mrgb",
    };
    for (bool vga : {false, true}) {
        for (std::size_t n = 0; n < std::size(screens); ++n) {
            SCOPED_TRACE(std::string(vga ? "VGA, " : "text font, ") + "screen " + std::to_string(n));
            SessionProfile p = raw_profile();
            p.vga_font = vga;
            p.keywords = "x\tred\n.\tblue\t1";
            WidgetFixture f(idle_tab(p), 300, 200);
            f.tab.keywords = parse_keyword_lines(f.tab.profile.keywords, f.tab.profile);
            if (vga) f.options.vga_texture = build_vga_font();
            f.tab.state = TabState::Connected;
            feed_bytes(f.tab.screen, screens[n]);
            f.view.selection = Selection{0, 3, 400, 2};
            f.view.find_match = FindMatch{1, 0, 500};
            f.harness->frame();
            ImDrawData* data = f.harness->draw_data();
            const std::set<ImTextureID> textures = textures_in(data);
            const ImTextureID atlas = ImGui::GetIO().Fonts->TexID;
            // The selection is shaded wherever it shows; the find match on
            // the second line, unless the output scrolled it away.
            EXPECT_TRUE(has_colour(data, kSelectionBackground, f.view));
            EXPECT_EQ(has_colour(data, kFindBackground, f.view), n != 2);
            // (Each screen holds a steady character of the VGA font: the
            // blinking ones are not drawn in half of the blink cycle.)
            if (vga) {
                ASSERT_TRUE(f.options.vga_texture);
                EXPECT_TRUE(textures.contains(*f.options.vga_texture)) << "glyphs of the VGA font";
            }
            std::set<ImTextureID> pictures = textures;
            pictures.erase(atlas);
            if (f.options.vga_texture) pictures.erase(*f.options.vga_texture);
            EXPECT_EQ(pictures.size(), n == 1 ? 1u : 0u) << "the sixel image";
            if (n == 2 && !vga) {
                EXPECT_FALSE(test::runs_with(data, "faint").empty());
                EXPECT_FALSE(test::runs_with(data, "rgb").empty());
                EXPECT_TRUE(test::runs_with(data, "hidden").empty()) << "concealed text shows";
            }
            f.view.scroll_offset = 2;
            f.harness->frame();
            f.view.scroll_offset = 0;
            feed_bytes(f.tab.screen, "\x1b[?1049h\x1b#8");
            f.harness->frame();
            // The alternate screen filled with "E" by the alignment test.
            if (!vga) EXPECT_FALSE(test::runs_with(f.harness->draw_data(), "EEEEEEEEEE").empty());
        }
    }
}

// The bounds of the frame's vertices of one colour.
Bounds colour_bounds(ImDrawData* data, Rgba colour) {
    const ImU32 wanted = IM_COL32(colour.r, colour.g, colour.b, colour.a);
    Bounds b;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == wanted) b.take(v.pos);
    return b;
}

// Underlines are drawn in the colour the host set for them, the text and
// the other lines in the text's, whichever way the rows are drawn.
TEST(TerminalWidget, UnderlinesTakeTheColourTheHostSet) {
    const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, amber{255, 135, 0, 255};
    const KeptRowDrawing kept;
    for (const RowDrawing drawing : {RowDrawing::Toolkit, RowDrawing::Picture}) {
        SCOPED_TRACE(drawing == RowDrawing::Toolkit ? "toolkit" : "picture");
        set_row_drawing(drawing);
        SessionProfile p = raw_profile();
        p.cursor_blink = false;
        WidgetFixture f(idle_tab(p));
        feed_bytes(f.tab.screen, "\x1b[4;58;2;255;0;0mred\x1b[59m plain \x1b[58:2::0:0:255;9mblue\x1b[0m "
                                 "\x1b[58;5;208mnot underlined\x1b[4m amber\x1b[0m");
        f.harness->frame();
        ImDrawData* data = f.harness->draw_data();
        for (const Rgba colour : {red, blue, amber}) EXPECT_TRUE(has_colour(data, colour, f.view));
        if (drawing == RowDrawing::Toolkit) {
            // Three cells of red line under "red", none under the rest.
            const Bounds line = colour_bounds(data, red);
            const Bounds blue_line = colour_bounds(data, blue);
            EXPECT_GT(line.x1 - line.x0, 0);
            EXPECT_NEAR((blue_line.x1 - blue_line.x0) / (line.x1 - line.x0), 4.0 / 3.0, 0.01);
            EXPECT_NEAR(line.y1 - line.y0, 1.0, 0.01);
        }
    }
}

// The block cursor on a wide character, on either of its halves, covers
// both its cells; the bar stands at the character's left edge.
TEST(TerminalWidget, TheCursorCoversBothCellsOfAWideCharacter) {
    const Rgba cursor{0, 200, 90, 255};
    SessionProfile p = raw_profile();
    p.cursor_blink = false;
    p.cursor_color = Rgb{cursor.r, cursor.g, cursor.b};
    WidgetFixture f(idle_tab(p));
    f.tab.state = TabState::Connected;
    feed_bytes(f.tab.screen, "ab\xe6\x97\xa5" "c");
    auto drawn_at = [&](const char* moves) {
        feed_bytes(f.tab.screen, moves);
        f.harness->frame();
        return colour_bounds(f.harness->draw_data(), cursor);
    };
    const Bounds first = drawn_at("\x1b[1;1H");
    const Bounds narrow = drawn_at("\x1b[1;2H");
    const float cell = narrow.x0 - first.x0;
    ASSERT_GT(cell, 2.0F);
    for (const char* move : {"\x1b[1;3H", "\x1b[1;4H"}) {
        SCOPED_TRACE(move);
        const Bounds wide = drawn_at(move);
        EXPECT_NEAR(wide.x0, narrow.x0 + cell, 0.01);
        EXPECT_NEAR(wide.x1 - wide.x0, narrow.x1 - narrow.x0 + cell, 0.01);
        EXPECT_NEAR(wide.y1 - wide.y0, narrow.y1 - narrow.y0, 0.01);
    }
    EXPECT_NEAR(drawn_at("\x1b[1;5H").x0, narrow.x0 + 3.0F * cell, 0.01);  // the "c" after it
    const Bounds bar = drawn_at("\x1b[6 q\x1b[1;2H");
    const Bounds wide_bar = drawn_at("\x1b[1;4H");
    EXPECT_NEAR(wide_bar.x0, bar.x0 + cell, 0.01);
    EXPECT_NEAR(wide_bar.x1 - wide_bar.x0, bar.x1 - bar.x0, 0.01);
}

// A find highlight stays on its text while it is there, wherever it moved,
// and leaves with it: cleared away, or written over, in every frame after.
TEST(TerminalWidget, AFindHighlightLeavesWithItsText) {
    struct Case {
        const char* name;
        const char* after;
        bool stays;
    };
    const Case cases[] = {
        {"new lines", "\r\nmore\r\n\r\n", true},
        {"written again", "\r\x1b[2Cneedle", true},
        {"clear", "\x1b[H\x1b[2J", false},
        {"clear with the history", "\x1b[H\x1b[2J\x1b[3J", false},
        {"written over", "\r\x1b[2CNEEDLX", false},
        {"reset", "\x1b" "c", false},
    };
    const KeptRowDrawing kept;
    for (const RowDrawing drawing : {RowDrawing::Toolkit, RowDrawing::Picture}) {
        set_row_drawing(drawing);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (drawing == RowDrawing::Toolkit ? ", toolkit" : ", picture"));
            WidgetFixture f(idle_tab());
            feed_bytes(f.tab.screen, "a\r\nb needle c");
            const std::optional<ScreenMatch> m = find_next_in_screen(f.tab.screen, "Needle", std::nullopt);
            ASSERT_TRUE(m);
            const std::uint64_t dropped = active_grid(f.tab.screen).dropped_rows;
            f.view.find_match = FindMatch{m->line + dropped, m->column, m->length, pattern_keys("Needle")};
            f.harness->frame();
            EXPECT_TRUE(has_colour(f.harness->draw_data(), kFindBackground, f.view));
            feed_bytes(f.tab.screen, c.after);
            for (int frame = 0; frame < 2; ++frame) {
                f.harness->frame();
                EXPECT_EQ(has_colour(f.harness->draw_data(), kFindBackground, f.view), c.stays) << frame;
                EXPECT_EQ(f.view.find_match.has_value(), c.stays) << frame;
            }
        }
    }
}

// A selection lasts while its text does: the host erasing or writing over
// it (a `clear`, the other screen) takes it away, shading and copy alike;
// new lines, the same text written again and a screen cleared after the
// text scrolled into the history keep it.
TEST(TerminalWidget, ASelectionLeavesWithItsText) {
    const std::string scrolled(30, '\n');
    struct Case {
        const char* name;
        std::string after;
        bool stays;
        bool shown = stays;  // on the screen, scrolled to the bottom
    };
    const Case cases[] = {
        {"new lines", "\r\nmore\r\n\r\n", true},
        {"written again", "\r\x1b[2Cneedle", true},
        {"coloured again", "\r\x1b[2C\x1b[41mneedle\x1b[0m", true},
        {"clear", "\x1b[H\x1b[2J", false},
        {"clear with the history", "\x1b[H\x1b[2J\x1b[3J", false},
        {"written over", "\r\x1b[2CNEEDLX", false},
        {"blanked", "\r\x1b[K", false},
        {"reset", "\x1b" "c", false},
        {"the other screen", "\x1b[?1049h", false},
        {"cleared once in the history", scrolled + "\x1b[H\x1b[2J", true, false},
        {"the history cleared", scrolled + "\x1b[3J", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WidgetFixture f(idle_tab());
        feed_bytes(f.tab.screen, "a\r\nb needle c");
        const std::uint64_t line = active_grid(f.tab.screen).dropped_rows + 1;
        f.view.selection = Selection{line, 2, line, 7};
        f.harness->frame();
        EXPECT_TRUE(has_colour(f.harness->draw_data(), kSelectionBackground, f.view));
        ASSERT_EQ(selection_text(f.tab.screen, f.view), "needle");
        feed_bytes(f.tab.screen, c.after);
        for (int frame = 0; frame < 2; ++frame) {
            f.harness->frame();
            EXPECT_EQ(has_colour(f.harness->draw_data(), kSelectionBackground, f.view), c.shown) << frame;
            EXPECT_EQ(selection_text(f.tab.screen, f.view),
                      c.stays ? std::optional<std::string>("needle") : std::nullopt)
                << frame;
        }
    }
}

// A texture host that says what kind of renderer it stands for.
struct RendererHost final : TextureHost {
    explicit RendererHost(bool software) : software(software) {}
    TextureHandle create_texture(std::uint32_t, std::uint32_t, const std::uint8_t*, bool) override { return next++; }
    void update_texture(TextureHandle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const std::uint8_t*,
                        std::uint32_t) override {}
    void destroy_texture(TextureHandle) override {}
    bool rasterises_in_software() const override { return software; }
    bool software;
    TextureHandle next = 100;
};

// The rows are one picture on a software renderer and the toolkit's draw
// lists on a GPU, unless KELVARAN_TOOLKIT_ROWS (by its value) or a bench
// says otherwise.
TEST(TerminalWidget, EachRendererGetsItsWayOfDrawingTheRows) {
    const struct {
        const char* value;
        std::optional<RowDrawing> forced;
    } values[] = {{nullptr, std::nullopt},          {"0", RowDrawing::Picture}, {"1", RowDrawing::Toolkit},
                  {"", std::nullopt},               {"yes", std::nullopt},      {"10", std::nullopt}};
    for (const auto& v : values)
        EXPECT_EQ(row_drawing_override(v.value), v.forced) << (v.value ? v.value : "(unset)");

    const KeptRowDrawing kept;
    set_row_drawing(std::nullopt);
    RendererHost software(true), gpu(false);
    EXPECT_EQ(row_drawing_for(&software), RowDrawing::Picture);
    EXPECT_EQ(row_drawing_for(&gpu), RowDrawing::Toolkit);
    EXPECT_EQ(row_drawing_for(nullptr), RowDrawing::Toolkit);
    for (const RowDrawing forced : {RowDrawing::Picture, RowDrawing::Toolkit}) {
        set_row_drawing(forced);
        EXPECT_EQ(row_drawing_for(&software), forced);
        EXPECT_EQ(row_drawing_for(&gpu), forced);
    }
    set_row_drawing(std::nullopt);

    // The widget asks the renderer in force: plain text at the font's own
    // size is one picture in software, and the toolkit's text on a GPU.
    for (const bool on_gpu : {false, true}) {
        SCOPED_TRACE(on_gpu ? "GPU" : "software");
        SessionProfile p = raw_profile();
        p.font_size = 12;
        WidgetFixture f(idle_tab(p));
        RendererHost host(!on_gpu);
        TextureHost* before = texture_host();
        set_texture_host(&host);
        feed_bytes(f.tab.screen, "plain words");
        f.harness->frame();
        set_texture_host(before);
        bool picture = false;
        const ImDrawData* data = f.harness->draw_data();
        for (int l = 0; l < data->CmdListsCount; ++l)
            for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) picture = picture || draws_cell_image(cmd);
        EXPECT_EQ(picture, !on_gpu);
        EXPECT_EQ(test::runs_with(f.harness->draw_data(), "plain words").empty(), !on_gpu);
    }
}

TEST(TerminalWidget, EmptyPanePlaceholderDraws) {
    auto made = test::TerminalHarness::create(
        [](const ViewEvents&) { empty_pane_placeholder(ImVec2(0, 0), ImVec2(300, 200)); }, 300, 200);
    ASSERT_TRUE(made) << made.error();
    (*made)->frame();
    ImDrawData* data = (*made)->draw_data();
    ASSERT_GT(data->CmdListsCount, 0);
    EXPECT_GT(data->CmdLists[0]->VtxBuffer.Size, 4 + 4 * 10);  // the fill and the two texts
}

}  // namespace
}  // namespace kv
