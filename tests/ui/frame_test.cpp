// The main window's frame on the headless harness: the panel layout, the
// Activity panel's buttons, the toast, the title, the window state, the
// repaint schedule and the screenshot steps.
#include "ui/frame.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/app_start.hpp"
#include "app/connect.hpp"
#include "app/signals.hpp"
#include "app/status.hpp"
#include "app/support.hpp"
#include "gui/headless.hpp"
#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "support/drawn_text.hpp"
#include "ui/panels/activity.hpp"
#include "ui/panels/bars.hpp"
#include "ui/screenshot_step.hpp"
#include "ui/window_steps.hpp"
#include "ui/wiring.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeWindow : public FrameWindow {
public:
    std::vector<std::chrono::milliseconds> delays;
    int repaints = 0, closes = 0, minimizes = 0, screenshots = 0;
    std::vector<std::string> titles;
    WindowGeometry geo;

    void request_repaint() override { ++repaints; }
    void request_repaint_after(std::chrono::milliseconds delay) override { delays.push_back(delay); }
    void request_close() override { ++closes; }
    void minimize() override { ++minimizes; }
    void focus() override {}
    void set_title(std::string_view title) override { titles.emplace_back(title); }
    WindowGeometry geometry() const override { return geo; }
    void request_screenshot() override { ++screenshots; }
};

struct FrameFixture {
    test::AppFixture f;
    UiState ui;
    FakeWindow window;
    std::unique_ptr<HeadlessUi> harness;

    FrameFixture() {
        auto made = HeadlessUi::create([this] { update_frame(f.app, ui, window); }, 1120, 760);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) harness = std::move(*made);
    }
    AppState& app() { return f.app; }
    void frame() { harness->frame(); }
};

struct Rect {
    float x, y, w, h;
    bool operator==(const Rect&) const = default;
};

std::optional<Rect> panel(HeadlessUi& ui, const char* id) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui.context());
    ImGuiWindow* w = ImGui::FindWindowByName(id);
    std::optional<Rect> r;
    if (w && w->Active) r = Rect{w->Pos.x, w->Pos.y, w->Size.x, w->Size.y};
    ImGui::SetCurrentContext(previous);
    return r;
}

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

TEST(Frame, PanelsTakeTheirSidesInOrder) {
    struct Case {
        bool toolbar, status, command, manager, tabs, activity;
        std::vector<std::pair<const char*, std::optional<Rect>>> expected;
    };
    const Case cases[] = {
        {true, true, false, true, true, false,
         {{"menubar", Rect{0, 0, 1120, 26}},
          {"toolbar", Rect{0, 26, 1120, 38}},
          {"statusbar", Rect{0, 736, 1120, 24}},
          {"command-window", std::nullopt},
          {"activity", std::nullopt},
          {"sessions", Rect{0, 64, 240, 672}},
          {"tabs", Rect{240, 64, 880, 28}},
          {"central", Rect{240, 92, 880, 644}}}},
        {false, false, true, false, false, true,
         {{"menubar", Rect{0, 0, 1120, 26}},
          {"toolbar", std::nullopt},
          {"statusbar", std::nullopt},
          {"command-window", Rect{0, 672, 1120, 88}},
          {"activity", Rect{0, 542, 1120, 130}},
          {"sessions", std::nullopt},
          {"tabs", std::nullopt},
          {"central", Rect{0, 26, 1120, 516}}}},
    };
    for (const Case& c : cases) {
        FrameFixture fx;
        ASSERT_TRUE(fx.harness);
        Settings& s = fx.app().settings;
        s.show_toolbar = c.toolbar;
        s.show_status = c.status;
        s.show_command = c.command;
        s.show_manager = c.manager;
        s.show_tabs = c.tabs;
        fx.app().activity().activity_show = c.activity;
        fx.frame();
        fx.frame();
        for (const auto& [id, rect] : c.expected) EXPECT_EQ(panel(*fx.harness, id), rect) << id;
    }
}

TEST(Frame, ActivityPanelButtons) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    log_activity(fx.app().activity(), false, "script said hello");
    fx.frame();
    EXPECT_FALSE(panel(*fx.harness, "activity"));
    log_activity(fx.app().activity(), true, "script failed");
    fx.frame();
    ASSERT_TRUE(panel(*fx.harness, "activity"));
    EXPECT_EQ(test::runs_with(fx.harness->draw_data(), "script said hello").size(), 1u);

    ASSERT_TRUE(fx.harness->click("activity/Copy All"));
    EXPECT_STREQ(ImGui::GetClipboardText(), "script said hello\nscript failed");
    ASSERT_TRUE(fx.harness->click("activity/Clear"));
    EXPECT_TRUE(fx.app().activity().activity_lines.empty());
    fx.frame();
    EXPECT_TRUE(test::runs_with(fx.harness->draw_data(), "script").empty());
    ASSERT_TRUE(fx.harness->click("activity/Copy All"));
    EXPECT_STREQ(ImGui::GetClipboardText(), "");
    ASSERT_TRUE(fx.harness->click("activity/Hide"));
    EXPECT_FALSE(fx.app().activity().activity_show);
    fx.frame();
    EXPECT_FALSE(panel(*fx.harness, "activity"));
}

// Error lines are drawn once, in the theme's error colour; other lines in
// the text colour.
TEST(Frame, ActivityErrorLinesAreRed) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    log_activity(fx.app().activity(), false, "all is well");
    log_activity(fx.app().activity(), true, "it broke");
    fx.frame();
    fx.frame();
    ImGui::SetCurrentContext(fx.harness->context());
    const auto broke = test::runs_with(fx.harness->draw_data(), "it broke");
    ASSERT_EQ(broke.size(), 1u);
    EXPECT_EQ(broke[0].colour, to_imgui_colour(rgb(0xd23c3c)));  // Light
    const auto well = test::runs_with(fx.harness->draw_data(), "all is well");
    ASSERT_EQ(well.size(), 1u);
    EXPECT_EQ(well[0].colour, ImGui::GetColorU32(ImGuiCol_Text));
}

// A full log of long lines costs a frame what a short one does: only the
// lines in view are laid out, each cut to what a screen shows, and the
// whole text is put together only when it is copied.
TEST(Frame, ActivityDrawsOnlyTheLinesInViewCutShort) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    ActivityLog& log = fx.app().activity();
    for (int i = 0; i < 2000; ++i)
        log_activity(log, i % 7 == 0, "line " + std::to_string(i) + " " + std::string(8 * 1024, 'x'));
    for (int i = 0; i < 3; ++i) fx.frame();
    EXPECT_EQ(log.activity_text, "");  // not put together for drawing
    const auto runs = test::runs_with(fx.harness->draw_data(), "line");
    ASSERT_FALSE(runs.empty());
    EXPECT_LT(runs.size(), 20u);
    // The end of the log is in view; each line ends in an ellipsis after its first part.
    EXPECT_TRUE(runs.back().text.starts_with("line1999x")) << runs.back().text.substr(0, 20);
    for (const auto& run : runs) EXPECT_LE(run.text.size(), kActivityShownBytes);
    EXPECT_FALSE(test::runs_with(fx.harness->draw_data(), "\xE2\x80\xA6").empty());
    // Copy All still takes every line whole.
    ASSERT_TRUE(fx.harness->click("activity/Copy All"));
    std::size_t whole = 1999;  // the line feeds between the lines
    for (int i = 0; i < 2000; ++i) whole += ("line " + std::to_string(i) + " ").size() + 8 * 1024;
    const std::string_view copied = ImGui::GetClipboardText();
    EXPECT_EQ(copied.size(), whole);
    EXPECT_TRUE(copied.starts_with("line 0 xxx"));
    EXPECT_TRUE(copied.ends_with(std::string(100, 'x')));
}

TEST(Frame, ToastShowsUntilItsTimeAndAsksForARepaintThen) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    show_copy_toast(fx.app(), "Copied 12 characters");
    fx.f.clock.advance(2s);
    fx.frame();
    EXPECT_TRUE(panel(*fx.harness, "copy-toast"));
    EXPECT_NE(std::find(fx.window.delays.begin(), fx.window.delays.end(), 3000ms), fx.window.delays.end());
    fx.f.clock.advance(3s);
    fx.frame();
    EXPECT_FALSE(panel(*fx.harness, "copy-toast"));
    EXPECT_FALSE(fx.app().toast_text);
}

TEST(Frame, TitleRepaintScheduleAndQuit) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.frame();
    EXPECT_EQ(fx.window.titles, (std::vector<std::string>{"Kelvaran"}));
    EXPECT_TRUE(fx.window.delays.empty());  // no tabs: nothing to draw until something happens

    fx.f.open_tab("router");
    fx.frame();
    EXPECT_EQ(fx.window.titles.back(), "router - Kelvaran");
    EXPECT_EQ(fx.window.delays.back(), 20ms);  // still connecting

    auto [handle, link] = test::fake_connection();
    fx.f.sender_of(0).send(ConnectionEvent::Connected{std::move(handle)});
    fx.f.sender_of(0).send(ConnectionEvent::Data{Bytes{'\x1b', ']', '2', ';', 'v', 'i', 'm', '\x07'}});
    const int repaints = fx.window.repaints;
    fx.frame();
    EXPECT_GT(fx.window.repaints, repaints);  // the tab had events
    EXPECT_EQ(fx.window.titles.back(), "router - vim - Kelvaran");
    // Connected and idle: no frame is asked for; a status message asks for
    // one when it ends, an open dialog for one every 500 ms. (A steady
    // cursor: a blinking one asks for its own frames here.)
    fx.app().tabs[0].tab.profile.cursor_blink = false;
    fx.window.delays.clear();
    fx.frame();
    EXPECT_TRUE(fx.window.delays.empty());
    set_status(fx.app(), "Saved");
    fx.f.clock.advance(1s);
    fx.frame();
    EXPECT_EQ(fx.window.delays, (std::vector{kStatusTime - 1s + 1ms}));
    fx.f.clock.advance(kStatusTime);
    fx.window.delays.clear();
    fx.frame();
    EXPECT_TRUE(fx.window.delays.empty());
    fx.app().open_dialog = DialogKind::About;
    fx.frame();
    EXPECT_EQ(fx.window.delays, (std::vector{500ms}));
    fx.app().open_dialog.reset();
    const std::size_t titles = fx.window.titles.size();
    fx.frame();
    EXPECT_EQ(fx.window.titles.size(), titles);  // sent only when it changes
    fx.app().tabs[0].tab.profile.ignore_title = true;
    fx.frame();
    EXPECT_EQ(fx.window.titles.back(), "router - Kelvaran");

    set_termination_requested(true);
    fx.frame();
    set_termination_requested(false);
    EXPECT_TRUE(fx.app().quit_requested);
    EXPECT_EQ(fx.window.closes, 1);
}

TEST(Frame, WindowStateRecording) {
    struct Case {
        WindowGeometry geometry;
        WindowState expected;
    };
    WindowState before;
    before.width = 1000;
    before.height = 700;
    before.x = 5;
    before.y = 6;
    const Case cases[] = {
        {{ImVec4(10, 20, 1210, 820), ImVec4(12, 50, 1208, 818), false, false, false, 1},
         {1196, 768, 10.0F, 20.0F, false, false, false}},
        {{std::nullopt, ImVec4(12, 50, 1208, 818), false, false, false, 1},
         {1196, 768, std::nullopt, std::nullopt, false, false, false}},
        // Maximized: the last normal size and position stay; only the flags change.
        {{ImVec4(0, 0, 1920, 1080), ImVec4(0, 30, 1920, 1080), true, false, false, 1},
         {1000, 700, 5.0F, 6.0F, true, false, false}},
        {{ImVec4(0, 0, 1, 1), ImVec4(0, 0, 0, 0), false, true, false, 1}, {1000, 700, 5.0F, 6.0F, false, true, false}},
        {{std::nullopt, std::nullopt, false, false, true, 1}, {1000, 700, 5.0F, 6.0F, false, false, true}},
    };
    for (const Case& c : cases) {
        WindowState state = before;
        record_window_state(state, c.geometry);
        EXPECT_EQ(state, c.expected);
    }

    // A screenshot run records nothing; a normal frame records the window.
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.window.geo = cases[0].geometry;
    fx.app().screenshot = fs::path("/nonexistent/x.png");
    fx.frame();
    EXPECT_EQ(fx.app().settings.window, WindowState{});
    fx.app().screenshot.reset();
    fx.frame();
    EXPECT_EQ(fx.app().settings.window.width, 1196);
}

TEST(Frame, StartMinimizedFromTheThirdFrame) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.app().start_minimized = true;
    fx.frame();
    fx.frame();
    EXPECT_EQ(fx.window.minimizes, 0);
    fx.frame();
    fx.frame();
    EXPECT_EQ(fx.window.minimizes, 1);
}

class ScreenshotFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-shot-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

RgbaImage small_image() {
    RgbaImage image;
    image.width = 3;
    image.height = 2;
    image.pixels.assign(3 * 2 * 4, 200);
    return image;
}

TEST_F(ScreenshotFiles, SaveRules) {
    EXPECT_TRUE(save_screenshot(dir / "a" / "b" / "shot.png", small_image()));
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / "shot.png"));

    RgbaImage empty;
    EXPECT_EQ(save_screenshot(dir / "e.png", empty).error(), "the renderer returned an empty image");
    RgbaImage short_buffer = small_image();
    short_buffer.pixels.resize(10);
    EXPECT_EQ(save_screenshot(dir / "s.png", short_buffer).error(), "invalid RGBA image dimensions");
    auto bad = save_screenshot(dir / "shot.xyz", small_image());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("cannot save " + (dir / "shot.xyz").string() + ": ")) << bad.error();
    std::ofstream(dir / "file") << "x";
    auto blocked = save_screenshot(dir / "file" / "shot.png", small_image());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("cannot create " + (dir / "file").string() + ": ")) << blocked.error();

    // A bare file name is written in the working folder.
    const fs::path here = fs::current_path();
    fs::current_path(dir);
    EXPECT_TRUE(save_screenshot("bare.png", small_image()));
    fs::current_path(here);
    EXPECT_TRUE(fs::exists(dir / "bare.png"));
}

TEST_F(ScreenshotFiles, StepsAskAtFrame120AndGiveUpAt136) {
    test::AppFixture f;
    FakeWindow window;
    f.app.screenshot = dir / "out.png";
    (void)take_screenshot();
    f.app.frame_count = 119;
    EXPECT_EQ(screenshot_step(f.app, window), ScreenshotProgress::Waiting);
    EXPECT_EQ(window.screenshots, 0);
    EXPECT_EQ(window.delays.back(), 16ms);
    f.app.frame_count = 120;
    screenshot_step(f.app, window);
    EXPECT_EQ(window.screenshots, 1);
    f.app.frame_count = 121;
    EXPECT_EQ(screenshot_step(f.app, window), ScreenshotProgress::Waiting);
    put_screenshot(std::make_shared<RgbaImage>(small_image()));
    EXPECT_EQ(screenshot_step(f.app, window), ScreenshotProgress::Saved);
    EXPECT_TRUE(f.app.screenshot_done);
    EXPECT_EQ(window.closes, 1);
    EXPECT_TRUE(fs::exists(dir / "out.png"));

    test::AppFixture g;
    g.app.screenshot = dir / "never.png";
    g.app.frame_count = 120;
    screenshot_step(g.app, window);
    g.app.frame_count = 135;
    EXPECT_EQ(screenshot_step(g.app, window), ScreenshotProgress::Waiting);
    g.app.frame_count = 136;
    EXPECT_EQ(screenshot_step(g.app, window), ScreenshotProgress::Failed);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(TabStrip, Captions) {
    struct Case {
        std::string title;
        TabState state;
        std::string caption;
    };
    const std::string thirty_one(31, 'x'), thirty_two = std::string(31, 'x') + "é";
    const Case cases[] = {
        {thirty_one, TabState::Connected, thirty_one},
        {thirty_two, TabState::Connected, std::string(30, 'x') + "\xE2\x80\xA6"},
        {"box", TabState::Closed, "box (closed)"},
        {std::string(40, 'y'), TabState::Closed, std::string(30, 'y') + "\xE2\x80\xA6 (closed)"},
    };
    for (const Case& c : cases) {
        test::TabFixture fx;
        fx.t().title = c.title;
        fx.t().state = c.state;
        EXPECT_EQ(tab_caption(fx.t()), c.caption);
    }
}

// The window whose name begins with the text (child windows carry their
// parent's name and a suffix).
std::string window_named(HeadlessUi& ui, std::string_view start) {
    ImGuiContext& g = *ui.context();
    for (ImGuiWindow* w : g.Windows)
        if (std::string_view(w->Name).starts_with(start)) return w->Name;
    return {};
}

// Where a widget of a child window is: the pointer moves down the window's
// middle until the toolkit reports the widget under it.
std::optional<ImVec2> find_by_hover(HeadlessUi& ui, const std::string& window_name,
                                    std::initializer_list<std::string_view> parts) {
    ImGuiContext& g = *ui.context();
    ImGuiWindow* window = ImGui::FindWindowByName(window_name.c_str());
    if (!window) return std::nullopt;
    ImGuiID id = window->ID;
    for (std::string_view part : parts) id = ImHashStr(part.data(), part.size(), id);
    const float x = window->Pos.x + 40;
    for (float y = window->Pos.y + 2; y < window->Pos.y + window->Size.y; y += 4) {
        ui.push(PointerMoveEvent{x, y});
        ui.frame();
        ui.frame();
        if (g.HoveredIdPreviousFrame == id || g.HoveredId == id) return ImVec2(x, y);
    }
    return std::nullopt;
}

TEST(SessionManager, DoubleClickOpensATabAndTheStripClosesIt) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.app().settings.sessions = {test::raw_profile(), test::raw_profile()};
    fx.app().settings.sessions[0].id = 11;
    fx.app().settings.sessions[0].name = "alpha";
    fx.app().settings.sessions[1].id = 12;
    fx.app().settings.sessions[1].name = "beta";
    fx.frame();
    const std::string tree = window_named(*fx.harness, "sessions/session-tree");
    ASSERT_FALSE(tree.empty());

    // One click selects; a double click connects.
    auto beta = find_by_hover(*fx.harness, tree, {"12", "##session"});
    ASSERT_TRUE(beta);
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, beta->x, beta->y});
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, beta->x, beta->y});
    fx.harness->settle();
    EXPECT_EQ(fx.app().selected_sessions, (std::vector<std::uint64_t>{12}));
    EXPECT_TRUE(fx.app().tabs.empty());
    // Far enough in time from the first click not to count as its double.
    fx.harness->push(PointerMoveEvent{1000, 700});
    for (int i = 0; i < 40; ++i) fx.harness->frame();
    auto alpha = find_by_hover(*fx.harness, tree, {"11", "##session"});
    ASSERT_TRUE(alpha);
    const float x = alpha->x, y = alpha->y;
    for (int i = 0; i < 2; ++i) {
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
    }
    fx.harness->settle();
    ASSERT_EQ(fx.app().tabs.size(), 1U);
    EXPECT_EQ(fx.app().tabs[0].tab.profile.name, "alpha");
    EXPECT_EQ(fx.app().settings.last_profile, 11U);

    // The first click of the double click selected alpha.
    EXPECT_EQ(fx.app().selected_sessions, (std::vector<std::uint64_t>{11}));
    click_session(fx.app(), 12, false);
    ASSERT_TRUE(fx.harness->click("sessions/Connect"));
    ASSERT_EQ(fx.app().tabs.size(), 2U);
    EXPECT_EQ(fx.app().tabs[1].tab.profile.name, "beta");
    EXPECT_EQ(fx.app().active_tab, 1U);

    // A click on the first tab activates it; its close box closes it.
    const std::string first_tab = "tabs/" + std::to_string(fx.app().tabs[0].id) + "/tab";
    ASSERT_TRUE(fx.harness->click(first_tab));
    EXPECT_EQ(fx.app().active_tab, 0U);
    // The first tab starts at the strip's inner margin (5, 3) and is 200 x 23;
    // its close box is centred 12 points left of its right edge.
    auto strip = panel(*fx.harness, "tabs");
    ASSERT_TRUE(strip);
    const float cx = strip->x + 5 + 200 - 12, cy = strip->y + 3 + 11.5F;
    fx.harness->push(PointerMoveEvent{cx, cy});
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, cx, cy});
    fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, cx, cy});
    fx.harness->settle();
    ASSERT_EQ(fx.app().tabs.size(), 1U);
    EXPECT_EQ(fx.app().tabs[0].tab.profile.name, "beta");

    // The plus button opens Quick Connect.
    ASSERT_TRUE(fx.harness->click("tabs/+##new-tab"));
    EXPECT_EQ(fx.app().open_dialog, DialogKind::QuickConnect);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(TabStrip, ReportsDragAndDrop) {
    test::AppFixture f;
    f.open_tab("one");
    f.open_tab("two");
    std::vector<TabStripOutput> outputs;
    auto made = HeadlessUi::create(
        [&] {
            PanelLayout layout(ImVec2(0, 0), ImGui::GetIO().DisplaySize);
            outputs.push_back(draw_tab_strip_panel(f.app, layout));
        },
        800, 600);
    ASSERT_TRUE(made);
    HeadlessUi& ui = **made;
    ui.frame();
    const float x = 5 + 100, y = 3 + 11;  // the middle of the first tab
    outputs.clear();
    ui.push(PointerMoveEvent{x, y});
    ui.push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
    ui.frame();
    for (int step = 1; step <= 6; ++step) {
        ui.push(PointerMoveEvent{x + 10.0F * step, y + 15.0F * step});
        ui.frame();
    }
    ui.push(PointerButtonEvent{PointerButton::Primary, false, {}, x + 60, y + 90});
    ui.settle();
    std::optional<std::size_t> dragged, dropped, activated;
    std::optional<ImVec2> last_position;
    for (const TabStripOutput& out : outputs) {
        if (out.dragged) dragged = out.dragged;
        if (out.drag_position) last_position = out.drag_position;
        if (out.dropped) dropped = out.dropped;
        if (out.activate) activated = out.activate;
    }
    EXPECT_EQ(activated, 0U);  // the press itself selects the tab
    EXPECT_EQ(dragged, 0U);
    EXPECT_EQ(dropped, 0U);
    ASSERT_TRUE(last_position);
    EXPECT_EQ(last_position->y, y + 90);
    EXPECT_EQ(f.app.tabs.size(), 2U);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Only the rows in view are drawn, yet the list keeps the height of all of
// them, so the scroll range does not change with the scroll position.
TEST(SessionManager, LongListsKeepTheirFullHeightWhileDrawingOnlyVisibleRows) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.app().settings.sessions.clear();
    for (std::uint64_t id = 1; id <= 300; ++id) {
        SessionProfile p = test::raw_profile();
        p.id = id;
        p.name = "host " + std::to_string(1000 + id);
        p.folder = id <= 150 ? "A" : "B";
        fx.app().settings.sessions.push_back(p);
    }
    fx.frame();
    fx.frame();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(fx.harness->context());
    ImGuiWindow* tree = ImGui::FindWindowByName(window_named(*fx.harness, "sessions/session-tree").c_str());
    ASSERT_TRUE(tree);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float heading = 4 + spacing + ImGui::GetTextLineHeight() + spacing;
    const float expected = 2 * heading + 300 * 27 - spacing;
    const float top_height = tree->ContentSize.y;
    tree->ScrollTarget.y = 150 * 27;
    ImGui::SetCurrentContext(previous);
    fx.frame();
    fx.frame();
    ImGui::SetCurrentContext(fx.harness->context());
    EXPECT_NEAR(top_height, expected, 1.5);
    EXPECT_NEAR(tree->ContentSize.y, expected, 1.5);
    EXPECT_GT(tree->Scroll.y, 0);
    ImGui::SetCurrentContext(previous);
    // A row far down the list is drawn once scrolled to.
    auto row = find_by_hover(*fx.harness, window_named(*fx.harness, "sessions/session-tree"), {"155", "##session"});
    EXPECT_TRUE(row);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

std::optional<Rect> widget(HeadlessUi& ui, const std::string& path) {
    auto r = ui.locate(path);
    if (!r) return std::nullopt;
    return Rect{r->x, r->y, r->width, r->height};
}

bool inside(const Rect& inner, const Rect& outer) {
    return inner.x >= outer.x - 0.5F && inner.x + inner.w <= outer.x + outer.w + 0.5F;
}

// More tabs than the strip holds: the active one and the plus button stay
// in sight, whichever tab is active.
TEST(TabStrip, TheActiveTabAndThePlusButtonStayInSight) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    for (int i = 0; i < 7; ++i) fx.f.open_tab("tab " + std::to_string(i));
    for (std::size_t active : {std::size_t{6}, std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(active);
        fx.app().active_tab = active;
        fx.frame();
        fx.frame();
        const std::optional<Rect> strip = panel(*fx.harness, "tabs");
        ASSERT_TRUE(strip);
        const auto tab = widget(*fx.harness, "tabs/" + std::to_string(fx.app().tabs[active].id) + "/tab");
        ASSERT_TRUE(tab);
        EXPECT_TRUE(inside(*tab, *strip)) << *tab << " in " << *strip;
        const auto plus = widget(*fx.harness, "tabs/+##new-tab");
        ASSERT_TRUE(plus);
        EXPECT_TRUE(inside(*plus, *strip)) << *plus << " in " << *strip;
        EXPECT_GE(plus->x, tab->x + tab->w);
    }
}

// With more tabs than fit, each side with tabs out of sight has a mark;
// a click on it brings the next tab on that side into sight.
TEST(TabStrip, TabsOutOfSightAreMarkedOnBothSides) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    for (int i = 0; i < 12; ++i) fx.f.open_tab("tab " + std::to_string(i));
    auto marks = [&] {
        fx.frame();
        fx.frame();
        return std::pair{fx.harness->locate("tabs/##more-left").has_value(),
                         fx.harness->locate("tabs/##more-right").has_value()};
    };
    struct Case {
        std::size_t active;
        bool left, right;
    };
    for (const Case c : {Case{0, false, true}, Case{11, true, false}, Case{6, true, true}}) {
        SCOPED_TRACE(c.active);
        fx.app().active_tab = c.active;
        EXPECT_EQ(marks(), std::pair(c.left, c.right));
    }

    // From the last tab, the left mark scrolls back one tab at a time.
    fx.app().active_tab = 11;
    (void)marks();
    // The first tab wholly in sight (the strip's margin is 5 points).
    auto first_shown = [&] {
        fx.frame();
        const auto strip = panel(*fx.harness, "tabs");
        for (std::size_t i = 0; i < fx.app().tabs.size(); ++i) {
            const auto tab = widget(*fx.harness, "tabs/" + std::to_string(fx.app().tabs[i].id) + "/tab");
            if (strip && tab && tab->x >= strip->x + 5 - 0.5F) return i;
        }
        return fx.app().tabs.size();
    };
    const std::size_t before = first_shown();
    ASSERT_TRUE(fx.harness->click("tabs/##more-left"));
    EXPECT_EQ(first_shown() + 1, before);
    EXPECT_EQ(fx.app().active_tab, 11U) << "the mark scrolls, it does not switch tabs";
}

// A closed tab's caption keeps " (closed)" in sight, however long its title.
TEST(TabStrip, ALongClosedCaptionStillSaysClosed) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.f.open_tab(std::string(40, 'W'));
    fx.f.sender_of(0).send(ConnectionEvent::Failed{"no route"});
    fx.frame();
    fx.frame();
    ASSERT_EQ(fx.app().tabs[0].tab.state, TabState::Closed);
    const auto closed = test::runs_with(fx.harness->draw_data(), "(closed)");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].text.starts_with("WWW")) << closed[0].text;
    const auto tab = widget(*fx.harness, "tabs/" + std::to_string(fx.app().tabs[0].id) + "/tab");
    ASSERT_TRUE(tab);
    EXPECT_LE(closed[0].max.x, tab->x + tab->w - 20);  // left of the close box

    // How it is cut: the title gives way, character by character.
    const auto measure = [](std::string_view text) { return static_cast<float>(text.size()) * 10.0F; };
    test::TabFixture t;
    t.t().title = "abcdefghij";
    t.t().state = TabState::Closed;
    EXPECT_EQ(fit_tab_caption(t.t(), 1000, measure), "abcdefghij (closed)");
    EXPECT_EQ(fit_tab_caption(t.t(), 160, measure), "abcd\xE2\x80\xA6 (closed)");  // "…" is 3 bytes here
    t.t().state = TabState::Connected;
    EXPECT_EQ(fit_tab_caption(t.t(), 60, measure), "abc\xE2\x80\xA6");
}

// Session names are the user's text: "##" and "%" in them are drawn as
// they are, not read as a widget label.
TEST(SessionTree, NamesAreDrawnWhole) {
    FrameFixture fx;
    ASSERT_TRUE(fx.harness);
    Settings& s = fx.app().settings;
    for (const char* name : {"web##prod", "100% up %s %n"}) {
        SessionProfile p = default_session_profile();
        p.id = s.sessions.size() + 1;
        p.name = name;
        p.protocol = Protocol::Telnet;
        s.sessions.push_back(p);
    }
    fx.frame();
    fx.frame();
    EXPECT_EQ(test::runs_with(fx.harness->draw_data(), "web##prod").size(), 1u);
    EXPECT_EQ(test::runs_with(fx.harness->draw_data(), "100% up %s %n").size(), 1u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The key-pair demo scene draws the key-pair window over Session Options;
// the options scene draws Session Options alone.
TEST(ScreenshotScene, KeysSceneDrawsTheKeyPairWindowOverSessionOptions) {
    for (const char* option : {"--screenshot-options", "--screenshot-keys"}) {
        SCOPED_TRACE(option);
        test::AppFixture f;
        // The demo tab waits for its connection: connect it at once.
        f.app.env.tabs.start_connect = [](ConnectRequest, EventSender events) {
            auto [handle, link] = test::fake_connection();
            events.send(ConnectionEvent::Connected{std::move(handle)});
        };
        StartOptions start;
        start.args = {"kelvaran", option, "o.png"};
        start.screenshot = "o.png";
        AppState app = build_app_state(LoadedSettings{default_settings(), std::nullopt}, start, f.app.env);
        UiState ui;
        wire_window_services(app, ui);
        FakeWindow window;
        auto harness = HeadlessUi::create([&] { update_frame(app, ui, window); }, 1120, 760);
        ASSERT_TRUE(harness) << harness.error();
        for (int i = 0; i < 3; ++i) (*harness)->frame();
        ImGui::SetCurrentContext((*harness)->context());
        const bool keys = std::string_view(option) == "--screenshot-keys";
        EXPECT_FALSE(test::runs_with((*harness)->draw_data(), "SessionOptions").empty());
        EXPECT_EQ(test::runs_with((*harness)->draw_data(), "GenerateSSHKeyPair").empty(), !keys);
        EXPECT_EQ(app.session_options.page, keys ? 1U : 0U);
        if (keys) {
            // In front, where the user sees it.
            ImGuiWindow* key_pair = ImGui::FindWindowByName("Generate SSH Key Pair");
            ImGuiWindow* options = ImGui::FindWindowByName("Session Options");
            ASSERT_TRUE(key_pair && options);
            EXPECT_GT(ImGui::FindWindowDisplayIndex(key_pair), ImGui::FindWindowDisplayIndex(options));
        }
        app.tabs.clear();
    }
}

}  // namespace
}  // namespace kv
