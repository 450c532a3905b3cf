#include "app/pane_tree.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace kv {

namespace {

const PaneLeaf* leaf_of(const PaneNode& node) { return std::get_if<PaneLeaf>(&node.value); }
PaneLeaf* leaf_of(PaneNode& node) { return std::get_if<PaneLeaf>(&node.value); }

PaneLeaf* find_leaf(PaneNode& node, std::uint64_t pane_id) {
    if (PaneLeaf* leaf = leaf_of(node)) return leaf->pane_id == pane_id ? leaf : nullptr;
    auto& split = std::get<PaneSplit>(node.value);
    if (PaneLeaf* found = find_leaf(*split.first, pane_id)) return found;
    return find_leaf(*split.second, pane_id);
}

// The node holding the first leaf with the id (the leaf's own node).
PaneNode* find_leaf_node(PaneNode& node, std::uint64_t pane_id) {
    if (const PaneLeaf* leaf = leaf_of(node)) return leaf->pane_id == pane_id ? &node : nullptr;
    auto& split = std::get<PaneSplit>(node.value);
    if (PaneNode* found = find_leaf_node(*split.first, pane_id)) return found;
    return find_leaf_node(*split.second, pane_id);
}

bool is_leaf_with(const PaneNode& node, std::uint64_t pane_id) {
    const PaneLeaf* leaf = leaf_of(node);
    return leaf && leaf->pane_id == pane_id;
}

void lay_out(PaneNode& node, PaneRect rect, float divider, std::uint64_t n, PaneLayout& out) {
    if (const PaneLeaf* leaf = leaf_of(node)) {
        out.slots.push_back(PaneSlot{leaf->tab, leaf->pane_id, rect});
        return;
    }
    auto& split = std::get<PaneSplit>(node.value);
    const bool across = split.orientation == SplitOrientation::LeftRight;
    const float near = across ? rect.min_x : rect.min_y;
    const float extent = across ? rect.max_x - rect.min_x : rect.max_y - rect.min_y;
    const float at = near + (extent - divider) * split.ratio;
    PaneRect first = rect, bar = rect, second = rect;
    if (across) {
        first.max_x = at;
        bar.min_x = at;
        bar.max_x = at + divider;
        second.min_x = at + divider;
    } else {
        first.max_y = at;
        bar.min_y = at;
        bar.max_y = at + divider;
        second.min_y = at + divider;
    }
    out.dividers.push_back(PaneDivider{n, split.orientation, bar, near, extent, &split});
    lay_out(*split.first, first, divider, 2 * n + 1, out);
    lay_out(*split.second, second, divider, 2 * n + 2, out);
}

}  // namespace

bool operator==(const PaneNode& a, const PaneNode& b) {
    const PaneLeaf* la = leaf_of(a);
    const PaneLeaf* lb = leaf_of(b);
    if (la || lb) return la && lb && la->pane_id == lb->pane_id && la->tab == lb->tab;
    const auto& sa = std::get<PaneSplit>(a.value);
    const auto& sb = std::get<PaneSplit>(b.value);
    return sa.orientation == sb.orientation && sa.ratio == sb.ratio && *sa.first == *sb.first &&
           *sa.second == *sb.second;
}

std::ostream& operator<<(std::ostream& out, const PaneEntry& pane) {
    out << "pane " << pane.pane_id << ": ";
    if (pane.tab)
        out << "tab " << *pane.tab;
    else
        out << "empty";
    return out;
}

std::size_t pane_count(const PaneNode& tree) {
    if (leaf_of(tree)) return 1;
    const auto& split = std::get<PaneSplit>(tree.value);
    return pane_count(*split.first) + pane_count(*split.second);
}

void collect_panes(const PaneNode& tree, std::vector<PaneEntry>& out) {
    if (const PaneLeaf* leaf = leaf_of(tree)) {
        out.push_back(PaneEntry{leaf->pane_id, leaf->tab});
        return;
    }
    const auto& split = std::get<PaneSplit>(tree.value);
    collect_panes(*split.first, out);
    collect_panes(*split.second, out);
}

std::vector<std::uint64_t> pane_ids(const PaneNode& tree) {
    std::vector<PaneEntry> panes;
    collect_panes(tree, panes);
    std::vector<std::uint64_t> ids;
    ids.reserve(panes.size());
    for (const PaneEntry& p : panes) ids.push_back(p.pane_id);
    return ids;
}

std::optional<std::uint64_t> find_pane(const PaneNode& tree, std::uint64_t tab) {
    std::vector<PaneEntry> panes;
    collect_panes(tree, panes);
    for (const PaneEntry& p : panes)
        if (p.tab == tab) return p.pane_id;
    return std::nullopt;
}

std::optional<std::uint64_t> tab_in_pane(const PaneNode& tree, std::uint64_t pane_id) {
    std::vector<PaneEntry> panes;
    collect_panes(tree, panes);
    for (const PaneEntry& p : panes)
        if (p.pane_id == pane_id) return p.tab;
    return std::nullopt;
}

bool set_pane_tab(PaneNode& tree, std::uint64_t pane_id, std::optional<std::uint64_t> tab) {
    PaneLeaf* leaf = find_leaf(tree, pane_id);
    if (!leaf) return false;
    leaf->tab = tab;
    return true;
}

bool split_pane(PaneNode& tree, std::uint64_t target, SplitOrientation orientation, std::uint64_t new_pane_id,
                std::optional<std::uint64_t> tab) {
    PaneNode* node = find_leaf_node(tree, target);
    if (!node) return false;
    PaneSplit split;
    split.orientation = orientation;
    split.ratio = 0.5F;
    split.first = std::make_unique<PaneNode>(std::move(*node));
    split.second = std::make_unique<PaneNode>(pane_leaf(new_pane_id, tab));
    node->value = std::move(split);
    return true;
}

bool remove_pane(PaneNode& tree, std::uint64_t pane_id) {
    auto* split = std::get_if<PaneSplit>(&tree.value);
    if (!split) return false;  // a leaf is never removed from above itself
    if (is_leaf_with(*split->first, pane_id)) {
        // Take the survivor out before the split (its owner) is overwritten.
        PaneNode survivor = std::move(*split->second);
        tree = std::move(survivor);
        return true;
    }
    if (is_leaf_with(*split->second, pane_id)) {
        PaneNode survivor = std::move(*split->first);
        tree = std::move(survivor);
        return true;
    }
    return remove_pane(*split->first, pane_id) || remove_pane(*split->second, pane_id);
}

PaneNode clone_pane_tree(const PaneNode& node) {
    if (const PaneLeaf* leaf = leaf_of(node)) return PaneNode{*leaf};
    const auto& split = std::get<PaneSplit>(node.value);
    PaneSplit copy;
    copy.orientation = split.orientation;
    copy.ratio = split.ratio;
    copy.first = std::make_unique<PaneNode>(clone_pane_tree(*split.first));
    copy.second = std::make_unique<PaneNode>(clone_pane_tree(*split.second));
    return PaneNode{std::move(copy)};
}

PaneLayout pane_layout(PaneNode& tree, PaneRect rect, float divider) {
    PaneLayout out;
    lay_out(tree, rect, divider, 0, out);
    return out;
}

float dragged_ratio(float pointer, float near_edge, float extent) {
    const float ratio = (pointer - near_edge) / std::max(extent, 1.0F);
    if (std::isnan(ratio)) return 0.5F;
    return std::clamp(ratio, 0.1F, 0.9F);
}

std::optional<std::uint64_t> pane_at(const std::vector<PaneSlot>& slots, float x, float y) {
    std::optional<std::uint64_t> found;
    for (const PaneSlot& slot : slots)
        if (slot.rect.contains(x, y)) found = slot.pane_id;
    return found;
}

}  // namespace kv
