// The pane tree: its walks, splitting and removing, copies and the layout
// with its dividers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/pane_tree.hpp"

namespace kv {
namespace {

using Tab = std::optional<std::uint64_t>;
// The first child of a split lies left under LR and on top under TB, as the rectangles in the
// layout test show.
constexpr auto LR = SplitOrientation::LeftRight;
constexpr auto TB = SplitOrientation::TopBottom;

// Both subtrees are taken by value and moved into the split, which owns them through unique_ptr.
// That makes a tree move-only, so tests build it from the inside out and copy it with
// clone_pane_tree.
PaneNode split_of(SplitOrientation o, float ratio, PaneNode first, PaneNode second) {
    PaneSplit s;
    s.orientation = o;
    s.ratio = ratio;
    s.first = std::make_unique<PaneNode>(std::move(first));
    s.second = std::make_unique<PaneNode>(std::move(second));
    return PaneNode{std::move(s)};
}

// (1 | (2 / 3)) with tabs 10, none, 30.
PaneNode three_panes() {
    // The two ratios differ so that a mix-up of the root and the nested split shows, and both are
    // exact in binary, so they can be compared with ==.
    return split_of(LR, 0.5F, pane_leaf(1, 10), split_of(TB, 0.25F, pane_leaf(2), pane_leaf(3, 30)));
}

// The flat list drops orientations and ratios. Tests that depend on the shape compare whole trees
// instead.
std::vector<PaneEntry> entries(const PaneNode& tree) {
    std::vector<PaneEntry> out;
    collect_panes(tree, out);
    return out;
}

TEST(PaneTree, WalksListLeavesInLayoutOrder) {
    const PaneNode tree = three_panes();
    EXPECT_EQ(pane_count(tree), 3U);
    EXPECT_EQ(pane_ids(tree), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(entries(tree), (std::vector<PaneEntry>{{1, 10}, {2, {}}, {3, 30}}));
    EXPECT_EQ(pane_count(pane_leaf(1)), 1U);

    struct Case {
        const char* name;
        std::function<Tab()> run;
        // A pane id in the find_pane rows but a tab id in the tab_in_pane rows. An empty pane and
        // an absent one both give nullopt, so this result alone can't tell them apart.
        Tab expected;
    };
    const Case cases[] = {
        {"find a shown tab", [&] { return find_pane(tree, 30); }, 3},
        {"find an unshown tab", [&] { return find_pane(tree, 99); }, std::nullopt},
        {"tab of a pane", [&] { return tab_in_pane(tree, 1); }, 10},
        {"tab of an empty pane", [&] { return tab_in_pane(tree, 2); }, std::nullopt},
        {"tab of an absent pane", [&] { return tab_in_pane(tree, 7); }, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;

    // Two panes showing one tab: the first in layout order answers.
    const PaneNode twice = split_of(TB, 0.5F, pane_leaf(4, 5), pane_leaf(2, 5));
    // The ids run 4, 2 so that picking the lowest id instead of the first leaf would fail.
    EXPECT_EQ(find_pane(twice, 5), 4U);
}

TEST(PaneTree, SetPaneTabChangesOnlyThatPane) {
    PaneNode tree = three_panes();
    EXPECT_TRUE(set_pane_tab(tree, 2, 20));
    EXPECT_TRUE(set_pane_tab(tree, 1, std::nullopt));
    EXPECT_FALSE(set_pane_tab(tree, 9, 90));
    // The call for absent pane 9 returned false and must have left no trace here.
    EXPECT_EQ(entries(tree), (std::vector<PaneEntry>{{1, {}}, {2, 20}, {3, 30}}));
}

TEST(PaneTree, SplittingNestsAtTheTargetAndKeepsOtherRatios) {
    PaneNode tree = pane_leaf(1, 10);
    // The target keeps its tab and becomes the first child; the new pane becomes the second, at an
    // even ratio.
    ASSERT_TRUE(split_pane(tree, 1, LR, 2, 20));
    EXPECT_EQ(tree, split_of(LR, 0.5F, pane_leaf(1, 10), pane_leaf(2, 20)));

    // The left pane of a left/right split: the new split sits inside first.
    std::get<PaneSplit>(tree.value).ratio = 0.7F;
    ASSERT_TRUE(split_pane(tree, 1, TB, 3, std::nullopt));
    // Only the leaf of pane 1 is replaced by a new split. The root keeps the 0.7 set above, which
    // a rebuild with the default 0.5 would lose.
    EXPECT_EQ(tree, split_of(LR, 0.7F, split_of(TB, 0.5F, pane_leaf(1, 10), pane_leaf(3)), pane_leaf(2, 20)));
    EXPECT_EQ(pane_ids(tree), (std::vector<std::uint64_t>{1, 3, 2}));

    // An absent target changes nothing.
    const PaneNode before = clone_pane_tree(tree);
    EXPECT_FALSE(split_pane(tree, 42, LR, 4, std::nullopt));
    EXPECT_EQ(tree, before);
}

TEST(PaneTree, RemovingALeafLeavesItsSiblingSubtree) {
    struct Case {
        const char* name;
        // A factory rather than a tree, because trees are move-only and remove_pane changes its
        // argument in place; each call gives a fresh one.
        std::function<PaneNode()> tree;
        std::uint64_t remove;
        bool removed;
        std::function<PaneNode()> after;
    };
    const Case cases[] = {
        {"only pane", [] { return pane_leaf(1, 10); }, 1, false, [] { return pane_leaf(1, 10); }},
        {"absent id", three_panes, 9, false, three_panes},
        {"second of the root: the first subtree stays as it was",
         [] { return split_of(LR, 0.5F, split_of(TB, 0.3F, pane_leaf(1), pane_leaf(3)), pane_leaf(2)); }, 2, true,
         [] { return split_of(TB, 0.3F, pane_leaf(1), pane_leaf(3)); }},
        {"first of the root", three_panes, 1, true,
         [] { return split_of(TB, 0.25F, pane_leaf(2), pane_leaf(3, 30)); }},
        {"nested second", three_panes, 3, true, [] { return split_of(LR, 0.5F, pane_leaf(1, 10), pane_leaf(2)); }},
        {"nested first", three_panes, 2, true,
         [] { return split_of(LR, 0.5F, pane_leaf(1, 10), pane_leaf(3, 30)); }},
    };
    for (const Case& c : cases) {
        PaneNode tree = c.tree();
        EXPECT_EQ(remove_pane(tree, c.remove), c.removed) << c.name;
        // The parent split goes together with the removed leaf, and the sibling takes its place.
        // Removing 1 from (1 | (2 / 3)) drops the 0.5 root, so the 0.25 split becomes the root.
        EXPECT_EQ(tree, c.after()) << c.name;
        // Removing the only pane is refused, so a tree keeps at least one leaf.
        EXPECT_GE(pane_count(tree), 1U) << c.name;
    }
}

TEST(PaneTree, CloneIsIndependent) {
    const PaneNode original = three_panes();
    PaneNode copy = clone_pane_tree(original);
    EXPECT_EQ(copy, original);
    // Pane 3 sits below the nested split, so this checks that the clone goes deeper than the root,
    // whose ratio is changed next.
    set_pane_tab(copy, 3, 31);
    std::get<PaneSplit>(copy.value).ratio = 0.2F;
    EXPECT_EQ(tab_in_pane(original, 3), 30U);
    EXPECT_EQ(std::get<PaneSplit>(original.value).ratio, 0.5F);
}

TEST(PaneLayout, LeavesAndDividersFillTheRectangle) {
    // 0..1006 wide: each side of the 6-point divider gets 500.
    PaneNode tree = three_panes();
    // Rectangles are left, top, right, bottom, not width and height.
    const PaneLayout layout = pane_layout(tree, {0, 0, 1006, 406});
    ASSERT_EQ(layout.slots.size(), 3U);
    // A slot lists the tab before the pane id, the reverse of PaneEntry.
    EXPECT_EQ(layout.slots[0], (PaneSlot{10, 1, {0, 0, 500, 406}}));
    // The right column 506..1006 split top/bottom at (406 - 6) * 0.25 = 100.
    EXPECT_EQ(layout.slots[1], (PaneSlot{std::nullopt, 2, {506, 0, 1006, 100}}));
    EXPECT_EQ(layout.slots[2], (PaneSlot{30, 3, {506, 106, 1006, 406}}));
    ASSERT_EQ(layout.dividers.size(), 2U);
    EXPECT_EQ(layout.dividers[0].rect, (PaneRect{500, 0, 506, 406}));
    EXPECT_EQ(layout.dividers[0].orientation, LR);
    EXPECT_EQ(layout.dividers[0].near_edge, 0);
    // The extent covers the whole split area along its axis, divider included: 1006, not the 1000
    // shared by the children.
    EXPECT_EQ(layout.dividers[0].extent, 1006);
    EXPECT_EQ(layout.dividers[1].rect, (PaneRect{506, 100, 1006, 106}));
    EXPECT_EQ(layout.dividers[1].orientation, TB);
    EXPECT_EQ(layout.dividers[1].near_edge, 0);
    EXPECT_EQ(layout.dividers[1].extent, 406);
    // The divider points into the tree itself, so the layout must not be used after that split is
    // removed or the tree destroyed.
    EXPECT_EQ(layout.dividers[1].split, &std::get<PaneSplit>(std::get<PaneSplit>(tree.value).second->value));

    // One pane takes the whole rectangle and has no divider.
    PaneNode one = pane_leaf(1);
    const PaneLayout single = pane_layout(one, {10, 20, 30, 40});
    EXPECT_EQ(single.slots, (std::vector<PaneSlot>{{std::nullopt, 1, {10, 20, 30, 40}}}));
    EXPECT_TRUE(single.dividers.empty());
}

TEST(PaneLayout, SplitNumbersOfAThreeLevelTree) {
    PaneNode tree = split_of(LR, 0.5F, split_of(TB, 0.5F, split_of(LR, 0.5F, pane_leaf(1), pane_leaf(2)),
                                               split_of(LR, 0.5F, pane_leaf(3), pane_leaf(4))),
                             split_of(TB, 0.5F, split_of(LR, 0.5F, pane_leaf(5), pane_leaf(6)),
                                      split_of(LR, 0.5F, pane_leaf(7), pane_leaf(8))));
    std::vector<std::uint64_t> numbers;
    for (const PaneDivider& d : pane_layout(tree, {0, 0, 800, 600}).dividers) numbers.push_back(d.split_number);
    // Eight leaves need seven splits, with one divider each. Sorting leaves the order of the
    // dividers open and checks only that the numbers are distinct and run from 0 to 6.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// The ratio is (pointer - near) / extent, held within 0.1 to 0.9: (900 - 50) / 400 = 2.125 gives
// 0.9. An extent below 1 counts as 1, so 0.5 / 0.25 becomes 0.5 / 1 = 0.5.
TEST(PaneLayout, DraggedRatioIsClampedAndNeverDividesByLessThanOne) {
    struct Case {
        const char* name;
        float pointer, near, extent;
        float ratio;
    };
    const Case cases[] = {
        {"middle", 250, 50, 400, 0.5F},
        {"quarter", 150, 50, 400, 0.25F},
        {"beyond the far end", 900, 50, 400, 0.9F},
        {"beyond the near end", -30, 50, 400, 0.1F},
        {"at the near end", 50, 50, 400, 0.1F},
        {"area narrower than a point", 10.5F, 10, 0.25F, 0.5F},
        {"empty area", 10.25F, 10, 0, 0.25F},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(dragged_ratio(c.pointer, c.near, c.extent), c.ratio) << c.name;
}

TEST(PaneLayout, PaneAtAPointIncludesEdgesAndPrefersTheLast) {
    // Slots 1 and 2 share the edge x = 100, where the later one wins. The gap from y = 50 to 56
    // belongs to no slot, so a point there gives nullopt.
    const std::vector<PaneSlot> slots = {
        {10, 1, {0, 0, 100, 50}},
        {20, 2, {100, 0, 200, 50}},
        {30, 3, {0, 56, 200, 100}},
    };
    struct Case {
        float x, y;
        Tab pane;
    };
    const Case cases[] = {
        {50, 25, 1},  {0, 0, 1},  {100, 25, 2}, {200, 50, 2}, {150, 80, 3},
        {50, 53, {}}, {201, 10, {}},  // on the divider, outside
    };
    for (const Case& c : cases) EXPECT_EQ(pane_at(slots, c.x, c.y), c.pane) << c.x << "," << c.y;
}

}  // namespace
}  // namespace kv
