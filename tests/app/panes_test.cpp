// The main window's panes kept in step with the tabs: split, next, close,
// single, the rules of each frame, pointer focus and docking.
#include <gtest/gtest.h>

#include <string>

#include "app/panes.hpp"
#include "app/status.hpp"
#include "app/support.hpp"

namespace kv {
namespace {

using Tab = std::optional<std::uint64_t>;
using Panes = std::vector<PaneEntry>;
constexpr auto kLeftRight = SplitOrientation::LeftRight;
constexpr auto kTopBottom = SplitOrientation::TopBottom;

Panes panes_of(const AppState& app) {
    Panes out;
    collect_panes(app.panes, out);
    return out;
}

std::uint64_t active_tab_id(const AppState& app) { return app.tabs.at(app.active_tab).id; }

// An application with n fake tabs (ids 1..n, the last one active) after the
// frame's rules ran once.
struct PaneApp {
    test::AppFixture f;
    explicit PaneApp(int tabs) {
        for (int i = 0; i < tabs; ++i) f.open_tab("t" + std::to_string(i + 1));
        apply_pane_rules(f.app);
    }
    AppState& app() { return f.app; }
};

TEST(Panes, AFreshApplicationHasOneEmptyPane) {
    test::AppFixture f;
    EXPECT_EQ(panes_of(f.app), (Panes{{1, {}}}));
    EXPECT_EQ(f.app.active_pane, 1U);
    EXPECT_EQ(f.app.next_pane_id, 2U);
    EXPECT_TRUE(f.app.pane_focus_pending);
    EXPECT_EQ(f.app.pane_sync_tab, PaneSyncTab{});

    // With no tab to spare the first split makes pane 2 and moves to it.
    f.app.pane_focus_pending = false;
    divide_active_pane(f.app, kLeftRight);
    EXPECT_EQ(panes_of(f.app), (Panes{{1, {}}, {2, {}}}));
    EXPECT_EQ(f.app.active_pane, 2U);
    EXPECT_EQ(f.app.next_pane_id, 3U);
    EXPECT_TRUE(f.app.pane_focus_pending);
}

TEST(Panes, SplittingShowsTheFirstUnshownTab) {
    struct Case {
        const char* name;
        int tabs;
        std::size_t active_tab;  // index made active before the first split
        int splits;
        Panes panes;
        std::uint64_t active_pane;
    };
    const Case cases[] = {
        // The active tab goes to pane 1; the others fill new panes in tab order.
        {"three tabs, two splits", 3, 1, 2, {{1, 2}, {3, 3}, {2, 1}}, 1},
        {"two tabs, two splits: the last pane is empty and active", 2, 0, 2, {{1, 1}, {3, {}}, {2, 2}}, 3},
        {"no tab, one split", 0, 0, 1, {{1, {}}, {2, {}}}, 2},
    };
    for (const Case& c : cases) {
        PaneApp a(c.tabs);
        a.app().active_tab = c.active_tab;
        apply_pane_rules(a.app());
        for (int i = 0; i < c.splits; ++i) divide_active_pane(a.app(), i == 0 ? kLeftRight : kTopBottom);
        EXPECT_EQ(panes_of(a.app()), c.panes) << c.name;
        EXPECT_EQ(a.app().active_pane, c.active_pane) << c.name;
        EXPECT_EQ(a.app().next_pane_id, static_cast<std::uint64_t>(2 + c.splits)) << c.name;
    }

    // The orientations: pane 1 split left/right, then top/bottom inside first.
    PaneApp a(0);
    divide_active_pane(a.app(), kLeftRight);
    a.app().active_pane = 1;
    divide_active_pane(a.app(), kTopBottom);
    const auto& root = std::get<PaneSplit>(a.app().panes.value);
    EXPECT_EQ(root.orientation, kLeftRight);
    EXPECT_EQ(std::get<PaneSplit>(root.first->value).orientation, kTopBottom);
}

TEST(Panes, NextAndCloseWithOnePaneChangeNothing) {
    for (void (*command)(AppState&) : {activate_next_pane, close_active_pane}) {
        PaneApp a(2);
        a.app().pane_focus_pending = false;
        command(a.app());
        EXPECT_EQ(panes_of(a.app()), (Panes{{1, 2}}));
        EXPECT_EQ(a.app().active_pane, 1U);
        EXPECT_FALSE(a.app().pane_focus_pending);
        EXPECT_EQ(visible_status(a.app()), "");
    }
}

TEST(Panes, NextPaneWrapsAndTakesItsTab) {
    PaneApp a(3);  // tab 3 active in pane 1; panes 2 and 3 get tabs 1 and 2
    divide_active_pane(a.app(), kLeftRight);
    divide_active_pane(a.app(), kLeftRight);
    ASSERT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, 2}, {2, 1}}));
    struct Step {
        std::uint64_t pane;
        std::uint64_t tab;
    };
    // Layout order 1, 3, 2, then round to 1.
    for (const Step step : {Step{3, 2}, Step{2, 1}, Step{1, 3}}) {
        a.app().pane_focus_pending = false;
        activate_next_pane(a.app());
        EXPECT_EQ(a.app().active_pane, step.pane);
        EXPECT_EQ(active_tab_id(a.app()), step.tab);
        EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{step.tab, true}));
        EXPECT_TRUE(a.app().pane_focus_pending);
    }
    // An active pane that is not in the tree: the second pane is taken.
    a.app().active_pane = 77;
    activate_next_pane(a.app());
    EXPECT_EQ(a.app().active_pane, 3U);
}

TEST(Panes, ClosingThePaneKeepsItsTab) {
    struct Case {
        const char* name;
        std::uint64_t close;  // the active pane when closing
        Panes panes;
        std::uint64_t active_tab;
    };
    // Panes 1 (tab 2) | 2 (empty) / 3 (tab 1).
    const Case cases[] = {
        {"the first pane is shown: it stays as it is", 3, {{1, 2}, {2, {}}}, 2},
        {"closing the first pane: the new first pane is empty and takes its tab", 1, {{2, 2}, {3, 1}}, 2},
    };
    for (const Case& c : cases) {
        PaneApp a(2);  // tab 2 in pane 1
        a.app().active_pane = 1;
        divide_active_pane(a.app(), kLeftRight);  // pane 2 shows tab 1
        a.app().active_pane = 2;
        divide_active_pane(a.app(), kTopBottom);  // pane 3 empty, active
        set_pane_tab(a.app().panes, 2, std::nullopt);
        set_pane_tab(a.app().panes, 3, 1);
        ASSERT_EQ(panes_of(a.app()), (Panes{{1, 2}, {2, {}}, {3, 1}})) << c.name;
        a.app().active_pane = c.close;
        close_active_pane(a.app());
        EXPECT_EQ(panes_of(a.app()), c.panes) << c.name;
        EXPECT_EQ(a.app().active_pane, c.panes.front().pane_id) << c.name;
        EXPECT_TRUE(a.app().pane_focus_pending) << c.name;
        EXPECT_EQ(a.app().tabs.size(), 2U) << c.name;
        EXPECT_EQ(active_tab_id(a.app()), c.active_tab) << c.name;
    }

    // An empty first pane receives the closed pane's tab.
    PaneApp b(1);  // tab 1 in pane 1
    divide_active_pane(b.app(), kLeftRight);
    set_pane_tab(b.app().panes, 1, std::nullopt);
    set_pane_tab(b.app().panes, 2, 1);
    b.app().active_pane = 2;
    close_active_pane(b.app());
    EXPECT_EQ(panes_of(b.app()), (Panes{{1, 1}}));
    EXPECT_EQ(b.app().active_pane, 1U);
    EXPECT_EQ(b.app().pane_sync_tab, (PaneSyncTab{1, true}));
}

TEST(Panes, SinglePaneKeepsTheActivePane) {
    PaneApp a(3);
    divide_active_pane(a.app(), kLeftRight);
    divide_active_pane(a.app(), kTopBottom);
    a.app().active_pane = 3;
    single_pane(a.app());
    EXPECT_EQ(panes_of(a.app()), (Panes{{3, 2}}));
    EXPECT_EQ(a.app().active_pane, 3U);
    EXPECT_EQ(a.app().next_pane_id, 4U);  // ids are never reused
}

TEST(Panes, FrameRulesRefillPanesAndFollowTheActiveTab) {
    struct Case {
        const char* name;
        int tabs;
        Panes start;
        std::uint64_t active_pane;
        PaneSyncTab synced;
        std::function<void(AppState&)> change;
        Panes panes;
        std::uint64_t active_pane_after;
        bool focus;
    };
    const auto close_id = [](std::uint64_t id) {
        return [id](AppState& app) { close_tab(app, *tab_index(app, id)); };
    };
    const auto activate = [](std::uint64_t id) {
        return [id](AppState& app) { app.active_tab = *tab_index(app, id); };
    };
    const Case cases[] = {
        {"nothing changed", 3, {{1, 3}, {2, 1}}, 1, {3, true}, [](AppState&) {}, {{1, 3}, {2, 1}}, 1, false},
        {"a shown tab closed: the first unshown tab takes its pane", 3, {{1, 3}, {2, 1}}, 1, {3, true}, close_id(1),
         {{1, 3}, {2, 2}}, 1, false},
        {"a shown tab closed with nothing to spare: the pane empties", 2, {{1, 2}, {2, 1}}, 1, {2, true},
         close_id(1), {{1, 2}, {2, {}}}, 1, false},
        {"the active pane's tab closed: its neighbour becomes active and is shown there", 3,
         {{1, 3}, {2, 1}}, 1, {3, true}, close_id(3), {{1, 2}, {2, 1}}, 1, true},
        {"the active tab is shown elsewhere: that pane becomes active", 3, {{1, 3}, {2, 1}}, 1, {3, true},
         activate(1), {{1, 3}, {2, 1}}, 2, true},
        {"the active tab is shown nowhere: the active pane shows it", 3, {{1, 3}, {2, 1}}, 2, {3, true},
         activate(2), {{1, 3}, {2, 2}}, 2, true},
        {"an active pane missing from the tree: the first pane", 3, {{1, 3}, {2, 1}}, 9, {3, true},
         [](AppState&) {}, {{1, 3}, {2, 1}}, 1, true},
        {"a recorded tab that was not a main-window tab counts as changed", 3, {{1, 3}, {2, 1}}, 2, {3, false},
         [](AppState&) {}, {{1, 3}, {2, 1}}, 1, true},
    };
    for (const Case& c : cases) {
        PaneApp a(c.tabs);
        a.app().panes = pane_leaf(c.start[0].pane_id, c.start[0].tab);
        split_pane(a.app().panes, c.start[0].pane_id, kLeftRight, c.start[1].pane_id, c.start[1].tab);
        a.app().active_pane = c.active_pane;
        a.app().active_tab = *tab_index(a.app(), *c.start[0].tab);
        a.app().pane_sync_tab = c.synced;
        a.app().pane_focus_pending = false;
        c.change(a.app());
        apply_pane_rules(a.app());
        EXPECT_EQ(panes_of(a.app()), c.panes) << c.name;
        EXPECT_EQ(a.app().active_pane, c.active_pane_after) << c.name;
        EXPECT_EQ(a.app().pane_focus_pending, c.focus) << c.name;
        EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{active_tab_id(a.app()), true})) << c.name;
        // The active pane shows the active tab.
        EXPECT_EQ(tab_in_pane(a.app().panes, a.app().active_pane), active_tab_id(a.app())) << c.name;
    }
}

TEST(Panes, FrameRulesWithoutTabs) {
    // The last tab closed: the tree stays valid with its pane empty, and the
    // rules record that no main-window tab is active.
    PaneApp a(1);
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 1}}));
    EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{1, true}));
    close_tab(a.app(), 0);
    apply_pane_rules(a.app());
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, {}}}));
    EXPECT_EQ(a.app().active_pane, 1U);
    EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{0, false}));

    // A tab opened into a single empty pane is shown there.
    a.f.open_tab("again");
    a.app().pane_focus_pending = false;
    apply_pane_rules(a.app());
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 2}}));
    EXPECT_TRUE(a.app().pane_focus_pending);
}

TEST(Panes, TabsInWindowsOfTheirOwnLeaveThePanes) {
    PaneApp a(3);                    // pane 1 shows tab 3
    divide_active_pane(a.app(), kLeftRight);  // pane 2 shows tab 1
    ASSERT_EQ(panes_of(a.app()), (Panes{{1, 3}, {2, 1}}));

    // Tab 1 moves to a window of its own: its pane takes tab 2.
    a.app().detached_windows.push_back(DetachedWindow{.tab_id = 1});
    apply_pane_rules(a.app());
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 3}, {2, 2}}));
    // A split has no main-window tab to spare for the new pane.
    divide_active_pane(a.app(), kTopBottom);
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, {}}, {2, 2}}));
    EXPECT_EQ(a.app().active_pane, 3U);

    // The active tab in its own window is only recorded; the panes stay.
    a.app().active_tab = *tab_index(a.app(), 1);
    apply_pane_rules(a.app());
    EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{1, false}));
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, {}}, {2, 2}}));

    // Docked again: into the first empty pane, which becomes active.
    a.app().detached_windows.clear();
    EXPECT_TRUE(show_docked_tab(a.app(), 1));
    apply_pane_rules(a.app());
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, 1}, {2, 2}}));
    EXPECT_EQ(a.app().active_pane, 3U);
    EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{1, true}));
}

TEST(Panes, PointerFocusAndDocking) {
    PaneApp a(3);                    // pane 1 shows tab 3
    divide_active_pane(a.app(), kLeftRight);  // pane 2 shows tab 1
    divide_active_pane(a.app(), kTopBottom);  // pane 3, below pane 1, shows tab 2
    ASSERT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, 2}, {2, 1}}));
    a.app().pane_focus_pending = false;
    focus_pane(a.app(), 2);
    EXPECT_EQ(a.app().active_pane, 2U);
    EXPECT_EQ(active_tab_id(a.app()), 1U);
    EXPECT_EQ(a.app().pane_sync_tab, (PaneSyncTab{1, true}));
    EXPECT_TRUE(a.app().pane_focus_pending);
    apply_pane_rules(a.app());  // the next frame keeps it
    EXPECT_EQ(a.app().active_pane, 2U);

    // A docked tab goes to the first empty pane, which becomes active; a
    // tab already shown, or no empty pane, changes nothing.
    set_pane_tab(a.app().panes, 3, std::nullopt);
    a.app().pane_focus_pending = false;
    EXPECT_FALSE(show_docked_tab(a.app(), 1));
    EXPECT_FALSE(a.app().pane_focus_pending);
    EXPECT_TRUE(show_docked_tab(a.app(), 2));
    EXPECT_EQ(panes_of(a.app()), (Panes{{1, 3}, {3, 2}, {2, 1}}));
    EXPECT_EQ(a.app().active_pane, 3U);
    EXPECT_TRUE(a.app().pane_focus_pending);
    set_pane_tab(a.app().panes, 3, std::nullopt);
    set_pane_tab(a.app().panes, 3, 7);
    EXPECT_FALSE(show_docked_tab(a.app(), 2));
}

}  // namespace
}  // namespace kv
