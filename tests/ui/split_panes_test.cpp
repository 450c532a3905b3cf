// Split panes in the main window's frame on the headless harness, with real
// local shells: each pane fits its own grid, the keys reach the shell of the
// active pane, a press makes a pane active, the divider drags, the active
// pane is outlined and closing panes and tabs leaves a valid tree.
#include <gtest/gtest.h>

#include "app/connect.hpp"
#include "app/menu_bar.hpp"
#include "app/status.hpp"
#include "app/panes.hpp"
#include "emulator/grid.hpp"
#include "gui/palette.hpp"
#include "gui/style.hpp"
#include "pane_fixture.hpp"
#include "ui/panels/pane_area.hpp"

namespace kv {
namespace {

using test::PaneFixture;
using test::screen_has_line;

// Vertices of exactly this colour inside the rectangle in the last frame.
int vertices_coloured(ImDrawData* data, Rgba colour, const PaneRect& rect) {
    const ImU32 wanted = to_imgui_colour(colour);
    int count = 0;
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
            if (v.col == wanted && rect.contains(v.pos.x, v.pos.y)) ++count;
    return count;
}

struct ShellPanes {
    PaneFixture fx;

    TerminalTab& tab(std::uint64_t id) { return fx.app().tabs.at(*tab_index(fx.app(), id)).tab; }
    const std::vector<PaneSlot>& slots() const { return fx.ui.pane_slots; }

    // Opens n bash shells; the last opened is the active tab.
    void open_shells(int n) {
        fx.app().env.tabs.start_connect = {};  // real shells
        fx.app().settings.default_session.shell = "/bin/bash";
        fx.app().settings.default_session.shell_args = "--norc --noprofile";
        for (int i = 0; i < n; ++i) open_local_shell(fx.app());
    }
    void press(float x, float y, PointerButton button = PointerButton::Primary) {
        fx.harness->push(PointerMoveEvent{x, y});
        fx.harness->push(PointerButtonEvent{button, true, {}, x, y});
        fx.harness->push(PointerButtonEvent{button, false, {}, x, y});
        fx.harness->settle();
    }
    void type_line(std::string_view text) {
        fx.harness->type_text(text);
        fx.harness->press_key(Key::Enter);
    }
    ~ShellPanes() {
        for (TabEntry& entry : fx.app().tabs) disconnect_tab(entry.tab);
    }
};

TEST(SplitPanes, TwoShellsSideBySideTakeKeysInTheActivePane) {
    ShellPanes s;
    ASSERT_TRUE(s.fx.harness);
    s.open_shells(2);  // tabs 1 and 2; 2 is active
    s.fx.frame();
    divide_active_pane(s.fx.app(), SplitOrientation::LeftRight);
    ASSERT_TRUE(s.fx.frames_until([&] {
        return s.tab(1).state == TabState::Connected && s.tab(2).state == TabState::Connected;
    }));
    ASSERT_EQ(s.slots().size(), 2U);
    EXPECT_EQ(s.slots()[0].tab, 2U);  // the active tab stays in the split pane
    EXPECT_EQ(s.slots()[1].tab, 1U);  // the new pane shows the other tab
    EXPECT_EQ(s.fx.app().active_pane, 1U);

    // Each pane fits its own grid to its half.
    const Grid& left = active_grid(s.tab(2).screen);
    const Grid& right = active_grid(s.tab(1).screen);
    EXPECT_GT(left.col_count, 20);
    EXPECT_LE(std::abs(left.col_count - right.col_count), 1);
    EXPECT_EQ(left.row_count, right.row_count);

    // Keys go to the shell of the active pane only.
    s.type_line("echo left$((2*3))");
    ASSERT_TRUE(s.fx.frames_until([&] { return screen_has_line(s.tab(2).screen, "left6"); }))
        << screen_text_all(s.tab(2).screen);
    EXPECT_FALSE(screen_has_line(s.tab(1).screen, "left6"));

    // Only the active pane is outlined, in the accent colour.
    const Rgba accent = current_palette().accent;
    EXPECT_GT(vertices_coloured(s.fx.harness->draw_data(), accent, s.slots()[0].rect), 0);
    EXPECT_EQ(vertices_coloured(s.fx.harness->draw_data(), accent, s.slots()[1].rect), 0);

    // A press in the right pane makes it active, with its tab.
    const PaneRect r = s.slots()[1].rect;
    s.press((r.min_x + r.max_x) / 2, (r.min_y + r.max_y) / 2);
    EXPECT_EQ(s.fx.app().active_pane, 2U);
    EXPECT_EQ(s.fx.app().tabs[s.fx.app().active_tab].id, 1U);
    s.type_line("echo right$((3*3))");
    ASSERT_TRUE(s.fx.frames_until([&] { return screen_has_line(s.tab(1).screen, "right9"); }))
        << screen_text_all(s.tab(1).screen);
    EXPECT_FALSE(screen_has_line(s.tab(2).screen, "right9"));
    EXPECT_EQ(vertices_coloured(s.fx.harness->draw_data(), accent, s.slots()[0].rect), 0);
    EXPECT_GT(vertices_coloured(s.fx.harness->draw_data(), accent, s.slots()[1].rect), 0);

    // A press in the active pane asks for nothing; a secondary press in
    // the other one moves there too.
    s.fx.app().pane_focus_pending = false;
    s.press(r.min_x + 20, r.min_y + 20);
    EXPECT_EQ(s.fx.app().active_pane, 2U);
    EXPECT_FALSE(s.fx.app().pane_focus_pending);
    const PaneRect l = s.slots()[0].rect;
    s.press(l.min_x + 20, l.max_y - 20, PointerButton::Secondary);
    EXPECT_EQ(s.fx.app().active_pane, 1U);
    EXPECT_EQ(s.fx.app().tabs[s.fx.app().active_tab].id, 2U);
}

TEST(SplitPanes, DraggingTheDividerResizesBothGrids) {
    ShellPanes s;
    ASSERT_TRUE(s.fx.harness);
    s.open_shells(2);
    s.fx.frame();
    divide_active_pane(s.fx.app(), SplitOrientation::LeftRight);
    s.fx.frame();
    ASSERT_EQ(s.slots().size(), 2U);
    const PaneRect left = s.slots()[0].rect, right = s.slots()[1].rect;
    const float area_min = left.min_x, area_max = right.max_x;
    const PaneRect divider{left.max_x, left.min_y, right.min_x, left.max_y};
    EXPECT_NEAR(divider.max_x - divider.min_x, 6, 0.01);
    const PaneDividerColours colours = pane_divider_colours(current_theme());
    EXPECT_GT(vertices_coloured(s.fx.harness->draw_data(), colours.normal, divider), 0);

    struct Step {
        const char* name;
        float to_x;  // where the divider is dragged
        float ratio;
    };
    const float width = area_max - area_min;
    const Step steps[] = {
        {"a quarter", area_min + width / 4, 0.25F},
        {"beyond the right end", area_max + 200, 0.9F},
        {"beyond the left end", area_min - 200, 0.1F},
    };
    const auto& split = std::get<PaneSplit>(s.fx.app().panes.value);
    for (const Step& step : steps) {
        const PaneRect bar{s.slots()[0].rect.max_x, left.min_y, s.slots()[1].rect.min_x, left.max_y};
        const float y = (bar.min_y + bar.max_y) / 2, x = (bar.min_x + bar.max_x) / 2;
        s.fx.harness->push(PointerMoveEvent{x, y});
        s.fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        s.fx.harness->push(PointerMoveEvent{(x + step.to_x) / 2, y});
        s.fx.harness->push(PointerMoveEvent{step.to_x, y});
        s.fx.harness->settle();
        // Held: the divider shows its highlight.
        const PaneRect held{s.slots()[0].rect.max_x, left.min_y, s.slots()[1].rect.min_x, left.max_y};
        EXPECT_GT(vertices_coloured(s.fx.harness->draw_data(), colours.highlight, held), 0) << step.name;
        s.fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, step.to_x, y});
        s.fx.harness->settle();
        EXPECT_NEAR(split.ratio, step.ratio, 0.01) << step.name;
        // The layout follows; the divider keeps its thickness.
        const PaneRect a = s.slots()[0].rect, b = s.slots()[1].rect;
        EXPECT_NEAR(a.max_x, area_min + (width - 6) * step.ratio, 0.1) << step.name;
        EXPECT_NEAR(b.min_x - a.max_x, 6, 0.01) << step.name;
        EXPECT_EQ(b.max_x, area_max) << step.name;
        // The grids follow their panes.
        const int left_cols = active_grid(s.tab(2).screen).col_count;
        const int right_cols = active_grid(s.tab(1).screen).col_count;
        if (step.ratio < 0.5F)
            EXPECT_LT(left_cols, right_cols) << step.name;
        else
            EXPECT_GT(left_cols, right_cols) << step.name;
    }
    // Dragging the divider makes no pane active.
    EXPECT_EQ(s.fx.app().active_pane, 1U);
}

TEST(SplitPanes, FourPanesCloseBackToOneAndClosedTabsEmptyThem) {
    ShellPanes s;
    ASSERT_TRUE(s.fx.harness);
    s.open_shells(3);  // tabs 1, 2, 3; 3 active
    s.fx.frame();
    AppState& app = s.fx.app();
    divide_active_pane(app, SplitOrientation::LeftRight);  // pane 2: tab 1
    divide_active_pane(app, SplitOrientation::TopBottom);  // pane 3: tab 2
    focus_pane(app, 2);
    divide_active_pane(app, SplitOrientation::TopBottom);  // pane 4: empty, active
    s.fx.frame();
    ASSERT_EQ(s.slots().size(), 4U);
    std::vector<PaneEntry> panes;
    collect_panes(app.panes, panes);
    EXPECT_EQ(panes, (std::vector<PaneEntry>{{1, 3}, {3, 2}, {2, 1}, {4, {}}}));
    EXPECT_EQ(app.active_pane, 4U);
    // Four quarters: top-left, bottom-left, top-right, bottom-right.
    EXPECT_LT(s.slots()[0].rect.max_y, s.slots()[1].rect.min_y);
    EXPECT_LT(s.slots()[0].rect.max_x, s.slots()[2].rect.min_x);
    EXPECT_LT(s.slots()[2].rect.max_y, s.slots()[3].rect.min_y);

    // Closing a shown tab empties its pane (no tab is left to show).
    close_tab(app, *tab_index(app, 2));
    s.fx.frame();
    panes.clear();
    collect_panes(app.panes, panes);
    EXPECT_EQ(panes, (std::vector<PaneEntry>{{1, 3}, {3, {}}, {2, 1}, {4, {}}}));

    // Closing panes until one is left; the tabs stay open.
    while (pane_count(app.panes) > 1) {
        close_active_pane(app);
        s.fx.frame();
    }
    EXPECT_EQ(app.tabs.size(), 2U);
    EXPECT_EQ(s.slots().size(), 1U);
    close_active_pane(app);  // the last pane stays
    EXPECT_EQ(pane_count(app.panes), 1U);

    // Every tab closed: one empty pane, and the notice instead of panes.
    for (TabEntry& entry : app.tabs) disconnect_tab(entry.tab);
    while (!app.tabs.empty()) close_tab(app, 0);
    s.fx.frame();
    EXPECT_EQ(pane_count(app.panes), 1U);
    EXPECT_FALSE(tab_in_pane(app.panes, app.active_pane));
    EXPECT_TRUE(s.slots().empty());
}

// With no tab open the split commands are greyed, and their shortcuts leave
// no panes behind: the next session fills the whole area.
TEST(SplitPanes, WithoutATabSplittingIsGreyedAndLeavesNoPanes) {
    ShellPanes s;
    ASSERT_TRUE(s.fx.harness);
    AppState& app = s.fx.app();
    s.fx.frame();
    const Menu view = build_menu(app, menu_facts(app), 2);
    for (const char* label : {"Split Left/Right", "Split Top/Bottom"}) {
        const auto entry = std::ranges::find(view.entries, std::string_view(label), &MenuEntry::label);
        ASSERT_NE(entry, view.entries.end()) << label;
        EXPECT_FALSE(entry->enabled) << label;
    }
    for (Key key : {Key::E, Key::O, Key::E}) {
        s.fx.harness->press_key(key, Modifiers{.shift = true, .ctrl = true});
        s.fx.frame();
    }
    EXPECT_EQ(pane_count(app.panes), 1U);
    EXPECT_EQ(visible_status(app), "Open a session first");

    s.open_shells(1);
    s.fx.frame();
    s.fx.frame();
    ASSERT_EQ(s.slots().size(), 1U);
    EXPECT_EQ(tab_in_pane(app.panes, app.active_pane), app.tabs[0].id);
    // One pane over the whole terminal area (beside the session manager), not a corner of it.
    const PaneRect area = s.slots()[0].rect;
    EXPECT_GT(area.max_x - area.min_x, 800);
    EXPECT_GT(area.max_y - area.min_y, 500);
    const Menu with_tab = build_menu(app, menu_facts(app), 2);
    const auto split = std::ranges::find(with_tab.entries, std::string_view("Split Left/Right"), &MenuEntry::label);
    ASSERT_NE(split, with_tab.entries.end());
    EXPECT_TRUE(split->enabled);
}

TEST(SplitPanes, AWindowOverThePanesKeepsItsPressesAndTheFocusRequest) {
    PaneFixture fx;
    ASSERT_TRUE(fx.harness);
    fx.f.open_tab("a");
    fx.f.open_tab("b");
    fx.frame();
    divide_active_pane(fx.app(), SplitOrientation::TopBottom);
    focus_pane(fx.app(), 2);
    fx.frame();
    ASSERT_EQ(fx.ui.pane_slots.size(), 2U);
    EXPECT_FALSE(fx.app().pane_focus_pending);  // the terminal took the keyboard

    // A confirmation in the middle of the window: the keyboard is its, so
    // the request to focus the active pane waits.
    fx.app().pending_confirm = ConfirmDialog{ConfirmDialog::RestoreDefaults{}};
    fx.app().pane_focus_pending = true;
    for (int i = 0; i < 3; ++i) fx.frame();  // the window sizes itself to its text first
    EXPECT_TRUE(fx.app().pane_focus_pending);
    const auto press = [&](float x, float y) {
        fx.harness->push(PointerMoveEvent{x, y});
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, true, {}, x, y});
        fx.harness->push(PointerButtonEvent{PointerButton::Primary, false, {}, x, y});
        fx.harness->settle();
    };
    // A press on the confirmation, which lies over the upper pane, stays
    // with the confirmation.
    const ImVec2 centre(1120 / 2.0F, 760 / 2.0F);
    ASSERT_TRUE(fx.ui.pane_slots[0].rect.contains(centre.x, centre.y));
    press(centre.x, centre.y);
    EXPECT_EQ(fx.app().active_pane, 2U);
    // A press on the upper pane beside it makes that pane active.
    const PaneRect upper = fx.ui.pane_slots[0].rect;
    press(upper.min_x + 10, upper.min_y + 10);
    EXPECT_EQ(fx.app().active_pane, 1U);
    EXPECT_EQ(fx.app().tabs[fx.app().active_tab].id, *fx.ui.pane_slots[0].tab);

    fx.app().pending_confirm.reset();
    fx.frame();
    EXPECT_FALSE(fx.app().pane_focus_pending);
}

}  // namespace
}  // namespace kv
