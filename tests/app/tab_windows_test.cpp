// Tabs in windows of their own: opening and refusing, the main window keeping
// its own tabs, docking, the tab strip's drag rules and the small texts.
#include "app/tab_windows.hpp"

#include <gtest/gtest.h>

#include "app/panes.hpp"
#include "app/support.hpp"

namespace kv {
namespace {

// Tabs named by letters; their order as one string.
struct Tabs {
    test::AppFixture f;
    explicit Tabs(std::string_view names) {
        for (char c : names) f.open_tab(std::string(1, c));
        f.app.active_tab = 0;
        f.app.native_windows = true;
    }
    AppState& app() { return f.app; }
    std::string order() const {
        std::string out;
        for (const TabEntry& e : f.app.tabs) out += e.tab.profile.name;
        return out;
    }
    std::size_t at(char name) const {
        for (std::size_t i = 0; i < f.app.tabs.size(); ++i)
            if (f.app.tabs[i].tab.profile.name == std::string(1, name)) return i;
        return 99;
    }
    std::uint64_t id(char name) const { return f.app.tabs[at(name)].id; }
    char active() const {
        return f.app.active_tab < f.app.tabs.size() ? f.app.tabs[f.app.active_tab].tab.profile.name[0] : '-';
    }
    void detach(std::string_view names) {
        for (char c : names) f.app.detached_windows.push_back(DetachedWindow{.tab_id = id(c)});
    }
};

TEST(TabWindows, MovingATabRefusesWithAReasonOrOpensAtTheRememberedSize) {
    Tabs t("ABC");
    AppState& app = t.app();
    move_tab_to_window(app, 3, std::nullopt);
    EXPECT_EQ(app.status_text, "Open a session first");
    move_tab_to_window(app, 1, std::nullopt);
    ASSERT_EQ(app.detached_windows.size(), 1U);
    const DetachedWindow& w = app.detached_windows[0];
    EXPECT_EQ(w.tab_id, t.id('B'));
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(820.0F, 540.0F));
    EXPECT_FALSE(w.position_given);
    EXPECT_TRUE(w.focus_on_open);
    move_tab_to_window(app, 1, std::nullopt);
    EXPECT_EQ(app.status_text, "This tab already has its own window");
    EXPECT_EQ(app.detached_windows.size(), 1U);

    app.native_windows = false;
    move_tab_to_window(app, 2, std::nullopt);
    EXPECT_EQ(app.status_text, "Tabs cannot be moved to new windows on this system");
    EXPECT_EQ(app.detached_windows.size(), 1U);

    // A window remembers its last size; a position in pixels becomes points.
    app.native_windows = true;
    app.pixels_per_point = 2;
    app.tab_window_sizes[t.id('C')] = {900, 600};
    move_tab_to_window(app, 2, std::pair(400.0F, 300.0F));
    const DetachedWindow& c = app.detached_windows.back();
    EXPECT_EQ(std::pair(c.width, c.height), std::pair(900.0F, 600.0F));
    EXPECT_TRUE(c.position_given && c.position_pending);
    EXPECT_EQ(std::pair(c.x, c.y), std::pair(200.0F, 150.0F));
    EXPECT_EQ(std::pair(c.target_x, c.target_y), std::pair(400.0F, 300.0F));
}

TEST(TabWindows, MovingTheActiveTabActivatesTheNextMainWindowTab) {
    struct Case {
        const char* tabs;
        const char* detached;
        char moved;
        char active_after;
    };
    const Case cases[] = {
        {"ABC", "", 'B', 'C'},   // its right neighbour
        {"ABC", "", 'C', 'B'},   // the last: its left neighbour
        {"ABC", "C", 'B', 'A'},  // the right one is in a window already
        {"A", "", 'A', 'A'},     // none left: the index stays
    };
    for (const Case& c : cases) {
        Tabs t(c.tabs);
        t.detach(c.detached);
        t.app().active_tab = t.at(c.moved);
        move_tab_to_window(t.app(), t.at(c.moved), std::nullopt);
        EXPECT_EQ(t.active(), c.active_after) << c.tabs << " moving " << c.moved;
    }
}

TEST(TabWindows, TheMainWindowKeepsItsActiveTabInItself) {
    struct Case {
        const char* detached;
        std::optional<char> main_tab;
        char active_after;  // '-': none for the frame
    };
    // Tabs A, B, C with B active.
    const Case cases[] = {
        {"B", 'C', 'C'},
        {"B", std::nullopt, 'C'},
        {"BC", std::nullopt, 'A'},
        {"BC", 'C', 'A'},  // main_tab names a tab that left the main window
        {"ABC", std::nullopt, '-'},
    };
    for (const Case& c : cases) {
        Tabs t("ABC");
        t.detach(c.detached);
        t.app().active_tab = 1;
        if (c.main_tab) t.app().main_tab = t.id(*c.main_tab);
        const TabWindowsFrame frame = begin_tab_windows_frame(t.app());
        EXPECT_EQ(t.active(), c.active_after) << c.detached;
        end_tab_windows_frame(t.app(), frame);
        EXPECT_EQ(t.active(), c.active_after == '-' ? 'B' : c.active_after) << "after the frame, " << c.detached;
    }

    // A tab opened while the active tab is parked keeps the active place.
    Tabs t("A");
    t.detach("A");
    const TabWindowsFrame frame = begin_tab_windows_frame(t.app());
    EXPECT_EQ(t.active(), '-');
    t.f.open_tab("N");
    end_tab_windows_frame(t.app(), frame);
    EXPECT_EQ(t.active(), 'N');
    EXPECT_EQ(t.app().main_tab, t.id('N'));
}

TEST(TabWindows, DockingBringsTabsBackAndTheLastDockedIsActive) {
    Tabs t("ABCD");
    AppState& app = t.app();
    EXPECT_FALSE(dock_all_tabs(app));
    EXPECT_EQ(app.status_text, "No tabs are in separate windows");

    t.detach("BCD");
    app.active_tab = 0;
    ASSERT_TRUE(dock_all_tabs(app));
    TabWindowsFrame frame = begin_tab_windows_frame(app);
    EXPECT_TRUE(app.detached_windows.empty());
    EXPECT_TRUE(frame.focus_main);
    EXPECT_EQ(t.active(), 'D');
    EXPECT_EQ(app.main_tab, t.id('D'));
    EXPECT_EQ(t.order(), "ABCD");  // docking alone never reorders

    // The window of a closed tab goes quietly.
    t.detach("B");
    close_tab(app, t.at('B'));
    frame = begin_tab_windows_frame(app);
    EXPECT_TRUE(app.detached_windows.empty());
    EXPECT_FALSE(frame.focus_main);
}

TEST(TabWindows, ADockedTabGoesIntoTheFirstEmptyPane) {
    Tabs t("AB");
    AppState& app = t.app();
    t.detach("B");
    apply_pane_rules(app);
    divide_active_pane(app, SplitOrientation::LeftRight);  // no tab left for the new pane
    std::vector<PaneEntry> panes;
    collect_panes(app.panes, panes);
    ASSERT_EQ(panes.size(), 2U);
    ASSERT_FALSE(panes[1].tab.has_value());
    detached_window(app, t.id('B'))->dock_requested = true;
    (void)begin_tab_windows_frame(app);
    panes.clear();
    collect_panes(app.panes, panes);
    EXPECT_EQ(panes[1].tab, t.id('B'));
    EXPECT_EQ(app.active_pane, panes[1].pane_id);
    EXPECT_EQ(t.active(), 'B');
}

TEST(TabWindows, AHandleDroppedOnTheStripDocksAtThatPlace) {
    struct Case {
        float x;  // points in the main window
        const char* order;
    };
    // A, B and C on the strip, 100 points wide each from x = 250; D docks.
    const Case cases[] = {{245, "DABC"}, {320, "ADBC"}, {420, "ABDC"}, {700, "ABCD"}};
    for (const Case& c : cases) {
        Tabs t("ABCD");
        AppState& app = t.app();
        app.pixels_per_point = 2;
        app.main_window_rect = PixelRect{1000, 500, 3240, 2020};
        app.tab_strip_rect = PointRect{240, 60, 1120, 88};
        app.strip_tabs = {{t.id('A'), 250, 350}, {t.id('B'), 352, 452}, {t.id('C'), 454, 554}};
        t.detach("D");
        ASSERT_TRUE(inside_dock_target(app, 1000 + c.x * 2, 500 + 70 * 2));
        dock_at_pointer(app, t.id('D'), 1000 + c.x * 2);
        (void)begin_tab_windows_frame(app);
        EXPECT_EQ(t.order(), c.order) << c.x;
        EXPECT_EQ(t.active(), 'D');
    }
}

TEST(TabWindows, TheDropTargetIsTheStripGrownTenPixelsElseTheWindow) {
    Tabs t("A");
    AppState& app = t.app();
    EXPECT_FALSE(inside_dock_target(app, 10, 10));  // the main window's place is not known
    app.pixels_per_point = 1;
    app.main_window_rect = PixelRect{100, 100, 1200, 860};
    EXPECT_TRUE(inside_dock_target(app, 100, 860));  // no strip: the whole window, edges included
    app.tab_strip_rect = PointRect{240, 60, 1100, 88};
    struct Case {
        float x, y;
        bool inside;
    };
    const Case cases[] = {{340, 150, true},  {340, 148, false}, {340, 198, true}, {340, 199, false},
                          {339, 170, false}, {1200, 170, true}, {1201, 170, false}};
    for (const Case& c : cases) EXPECT_EQ(inside_dock_target(app, c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(TabDrag, ReorderingFollowsThePointerAndKeepsTheActiveTab) {
    struct Case {
        char dragged;
        float x, y;  // pointer, points; the strip is 60..88 high
        const char* order;
    };
    // A, B, C at 250-350, 352-452, 454-554; the drag began at y 70.
    const Case cases[] = {
        {'C', 100, 70, "CAB"},   // left of every tab: first place
        {'A', 900, 70, "BCA"},   // right of every tab: last place
        {'A', 400, 118, "BAC"},  // 30 points below the strip still reorders
        {'A', 351, 70, "ABC"},   // between two tabs: nothing moves
        {'A', 400, 129, "ABC"},  // well below the strip and down from the start: no reordering
    };
    for (const Case& c : cases) {
        Tabs t("ABC");
        AppState& app = t.app();
        app.active_tab = t.at('B');
        app.tab_strip_rect = PointRect{240, 60, 1100, 88};
        app.tear_off_drag = TearOffDrag{300, 70, 300, 70};
        TabDragReport report;
        report.spans = {{0, 250, 350}, {1, 352, 452}, {2, 454, 554}};
        report.dragged = t.at(c.dragged);
        report.drag_position = std::pair(c.x, c.y);
        (void)apply_tab_drag(app, report);
        EXPECT_EQ(t.order(), c.order) << c.dragged << " to " << c.x << "," << c.y;
        EXPECT_EQ(t.active(), 'B');
    }
}

TEST(TabDrag, ReleasingWellBelowTheStripOpensAWindowNearThePointer) {
    struct Case {
        float origin_y, release_y;
        bool opens;
        const char* hint;
    };
    // The strip's bottom is at 88: the tear-off needs y > 128 and 40 down from the start.
    const Case cases[] = {
        {70, 128, false, kDragAlongHint},  // exactly 40 below the strip
        {70, 129, true, kReleaseHint},
        {100, 139, false, kDragAlongHint},  // below the strip but only 39 down from the start
        {100, 141, true, kReleaseHint},
    };
    for (const Case& c : cases) {
        Tabs t("AB");
        AppState& app = t.app();
        app.pixels_per_point = 2;
        app.main_window_rect = PixelRect{1000, 500, 3240, 2020};
        app.tab_strip_rect = PointRect{240, 60, 1100, 88};
        TabDragReport drag;
        drag.spans = {{0, 250, 350}, {1, 352, 452}};
        drag.dragged = 0;
        drag.drag_position = std::pair(300.0F, c.origin_y);
        (void)apply_tab_drag(app, drag);
        drag.drag_position = std::pair(400.0F, c.release_y);
        EXPECT_EQ(apply_tab_drag(app, drag).value_or(""), c.hint) << c.release_y;
        TabDragReport release;
        release.spans = drag.spans;
        release.dropped = 0;
        (void)apply_tab_drag(app, release);
        EXPECT_FALSE(app.tear_off_drag.has_value());
        ASSERT_EQ(app.detached_windows.size(), c.opens ? 1U : 0U) << c.release_y;
        if (!c.opens) continue;
        const DetachedWindow& w = app.detached_windows[0];
        EXPECT_EQ(w.tab_id, t.id('A'));
        // The pointer lies 100 points from the window's left edge and 15 below its top.
        EXPECT_EQ(std::pair(w.target_x, w.target_y), std::pair(1000 + 2 * 300.0F, 500 + 2 * (c.release_y - 15)));
        EXPECT_EQ(t.active(), 'B');
    }
}

// A slow frame may see the drag for the first time with the pointer already
// well below the strip: the press's own place is the start.
TEST(TabDrag, AFastDragSeenFirstFarBelowStillTearsOff) {
    Tabs t("AB");
    AppState& app = t.app();
    app.tab_strip_rect = PointRect{240, 60, 1100, 88};
    TabDragReport drag;
    drag.spans = {{0, 250, 350}, {1, 352, 452}};
    drag.dragged = 0;
    drag.drag_origin = std::pair(300.0F, 70.0F);
    drag.drag_position = std::pair(300.0F, 300.0F);
    EXPECT_EQ(apply_tab_drag(app, drag).value_or(""), kReleaseHint);
    EXPECT_EQ(t.order(), "AB");
    TabDragReport release;
    release.spans = drag.spans;
    release.dropped = 0;
    (void)apply_tab_drag(app, release);
    ASSERT_EQ(app.detached_windows.size(), 1U);
    EXPECT_EQ(app.detached_windows[0].tab_id, t.id('A'));
}

TEST(TabDrag, NoTrackNoWindowAndNoNativeWindowsNoHint) {
    // A release whose drag never had a pointer position opens nothing.
    Tabs t("AB");
    AppState& app = t.app();
    app.tab_strip_rect = PointRect{240, 60, 1100, 88};
    TabDragReport report;
    report.dragged = 0;
    EXPECT_FALSE(apply_tab_drag(app, report).has_value());
    EXPECT_FALSE(app.tear_off_drag.has_value());
    report.dropped = 0;
    (void)apply_tab_drag(app, report);
    EXPECT_TRUE(app.detached_windows.empty());

    // Without further windows no hint shows, and the release is refused with a reason.
    app.native_windows = false;
    TabDragReport drag;
    drag.dragged = 0;
    drag.drag_position = std::pair(300.0F, 70.0F);
    EXPECT_FALSE(apply_tab_drag(app, drag).has_value());
    drag.drag_position = std::pair(300.0F, 200.0F);
    EXPECT_FALSE(apply_tab_drag(app, drag).has_value());
    TabDragReport release;
    release.dropped = 0;
    (void)apply_tab_drag(app, release);
    EXPECT_TRUE(app.detached_windows.empty());
    EXPECT_EQ(app.status_text, "Tabs cannot be moved to new windows on this system");
}

TEST(TabWindows, PositionCorrectionStopsWhenCloseOrAfterFiveTries) {
    DetachedWindow w;
    w.position_pending = true;
    w.target_x = 400;
    w.target_y = 300;
    // Not known yet: nothing counted.
    EXPECT_FALSE(correct_tab_window_position(w, std::nullopt, 2).has_value());
    EXPECT_EQ(w.position_attempts, 0);
    for (int i = 1; i <= 5; ++i) {
        auto move = correct_tab_window_position(w, std::pair(0.0F, 0.0F), 2);
        ASSERT_TRUE(move) << i;
        EXPECT_EQ(*move, std::pair(200.0F, 150.0F));
    }
    EXPECT_FALSE(correct_tab_window_position(w, std::pair(0.0F, 0.0F), 2).has_value());
    EXPECT_FALSE(w.position_pending);

    DetachedWindow near;
    near.position_pending = true;
    near.target_x = 400;
    near.target_y = 300;
    EXPECT_FALSE(correct_tab_window_position(near, std::pair(401.0F, 301.0F), 1).has_value());
    EXPECT_FALSE(near.position_pending);
}

// A new tab window opens whole inside the work area of one screen: centred
// over the main window, or where a torn-off tab was let go, moved in from the
// screen's edges and off its panels.
TEST(TabWindows, ANewWindowIsPlacedInsideTheWorkAreaOfItsScreen) {
    const PixelRect wide{0, 0, 1600, 1000};
    const PixelRect panel_below{0, 0, 1600, 960};  // a 40-pixel panel at the bottom
    const PixelRect second{1600, 200, 2880, 1000};  // a 1280x800 screen to the right, lower
    struct Case {
        const char* name;
        std::vector<PixelRect> screens;
        std::optional<PixelRect> main;               // inner rectangle, pixels
        std::optional<std::pair<float, float>> let_go;  // a torn-off tab's corner, pixels
        float width = 820, height = 540;            // points
        float scale = 1;
        FrameExtents frame;
        std::pair<float, float> corner;             // where it opens, pixels
    };
    const Case cases[] = {
        {"centred over the main window", {wide}, PixelRect{100, 100, 1220, 860}, {}, 820, 540, 1, {}, {250, 210}},
        {"main window in the bottom right corner", {wide}, PixelRect{1000, 700, 1600, 1000}, {}, 820, 540, 1, {},
         {780, 460}},
        {"above a panel, with a title bar", {panel_below}, PixelRect{900, 600, 1600, 1000}, {}, 820, 540, 1,
         {1, 28, 1, 1}, {778, 391}},
        {"main window on the second screen", {wide, second}, PixelRect{2200, 700, 2880, 1000}, {}, 820, 540, 1, {},
         {2060, 460}},
        {"main window across both: the screen of its centre", {wide, second}, PixelRect{1200, 300, 2100, 900}, {}, 820,
         540, 1, {}, {1600, 330}},
        {"let go near the bottom edge", {wide}, PixelRect{0, 0, 1120, 760}, std::pair(900.0F, 585.0F), 820, 540, 1, {},
         {780, 460}},
        {"let go on the second screen", {wide, second}, PixelRect{0, 0, 1120, 760}, std::pair(2500.0F, 100.0F), 820,
         540, 1, {}, {2060, 200}},
        {"let go left of every screen", {wide, second}, PixelRect{0, 0, 1120, 760}, std::pair(-500.0F, 300.0F), 820,
         540, 1, {}, {0, 300}},
        {"at twice the pixel density", {wide}, PixelRect{800, 500, 1600, 1000}, {}, 420, 260, 2, {}, {760, 480}},
        {"larger than the screen: its corner on the screen's", {second}, PixelRect{1700, 300, 2800, 900}, {}, 1400,
         900, 1, {}, {1600, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetachedWindow w{.tab_id = 1, .width = c.width, .height = c.height};
        if (c.let_go) {
            w.position_given = true;
            w.target_x = c.let_go->first;
            w.target_y = c.let_go->second;
        }
        place_new_tab_window(w, c.main, c.screens, c.scale, c.frame);
        EXPECT_TRUE(w.placed);
        EXPECT_TRUE(w.position_given && w.position_pending);
        EXPECT_EQ(std::pair(w.target_x, w.target_y), c.corner);
        EXPECT_EQ(std::pair(w.x, w.y), std::pair(c.corner.first / c.scale, c.corner.second / c.scale));
        // Placed once: a later call changes nothing.
        w.target_x = 5;
        place_new_tab_window(w, c.main, c.screens, c.scale, c.frame);
        EXPECT_EQ(w.target_x, 5);
    }

    // No screen known: the place stays as asked (none, or the let-go corner).
    DetachedWindow asked{.tab_id = 1};
    place_new_tab_window(asked, PixelRect{0, 0, 1120, 760}, {}, 1, {});
    EXPECT_TRUE(asked.placed);
    EXPECT_FALSE(asked.position_given);
}

TEST(TabWindows, Texts) {
    EXPECT_EQ(tab_windows_sentence(1), "1 session is open in its own window.");
    EXPECT_EQ(tab_windows_sentence(2), "2 sessions are open in their own windows.");
    Tabs none("");
    EXPECT_EQ(tab_strip_placeholder(none.app()), "No sessions");
    Tabs t("AB");
    EXPECT_EQ(tab_strip_placeholder(t.app()), "");
    t.detach("AB");
    EXPECT_EQ(tab_strip_placeholder(t.app()), "All sessions are in their own windows");
    EXPECT_EQ(tab_window_size_text(t.app().tabs[0].tab), "024 Rows, 080 Cols");
    TerminalTab& tab = t.app().tabs[0].tab;
    tab.title = "box";
    EXPECT_EQ(tab_window_title(tab), "box - Kelvaran");
    tab.screen.title = "vim";
    EXPECT_EQ(tab_window_title(tab), "box - vim - Kelvaran");
    tab.profile.ignore_title = true;
    EXPECT_EQ(tab_window_title(tab), "box - Kelvaran");
}

TEST(TabWindows, DialogsOpenedInTheMainWindowBelongToIt) {
    Tabs t("AB");
    AppState& app = t.app();
    t.detach("B");
    app.dialog_owner = t.id('B');
    app.pending_confirm = ConfirmDialog{ConfirmDialog::RestoreDefaults{}};
    // Unchanged during the main frame: the tab window keeps them.
    TabWindowsFrame frame = begin_tab_windows_frame(app);
    end_tab_windows_frame(app, frame);
    EXPECT_EQ(app.dialog_owner, t.id('B'));
    EXPECT_FALSE(main_window_owns_dialogs(app));
    // Opened by the main window: its own.
    app.pending_confirm.reset();
    frame = begin_tab_windows_frame(app);
    app.pending_confirm = ConfirmDialog{ConfirmDialog::RestoreDefaults{}};
    end_tab_windows_frame(app, frame);
    EXPECT_FALSE(app.dialog_owner.has_value());
    EXPECT_TRUE(main_window_owns_dialogs(app));
}

}  // namespace
}  // namespace kv
