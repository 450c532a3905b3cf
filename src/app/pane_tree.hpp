// The main window's central area divided into panes: a tree whose leaves
// each show one terminal tab (or nothing) and whose splits divide their
// rectangle in two, side by side or one above the other. The operations walk
// the tree in layout order: first before second, so left before right and
// top before bottom. The layout here is plain geometry; the window draws and
// drags the dividers from it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kv {

enum class SplitOrientation : std::uint8_t {
    LeftRight = 0,  // children side by side
    TopBottom = 1,  // children one above the other
};

struct PaneNode;

// One pane.
struct PaneLeaf {
    std::uint64_t pane_id = 0;         // unique in the tree, never reused
    std::optional<std::uint64_t> tab;  // the tab shown; none: an empty pane
};

// Two panes; `first` is the left or upper one.
struct PaneSplit {
    SplitOrientation orientation = SplitOrientation::LeftRight;
    // The share of the extent (less the divider) that `first` gets.
    float ratio = 0.5F;
    std::unique_ptr<PaneNode> first;
    std::unique_ptr<PaneNode> second;
};

struct PaneNode {
    std::variant<PaneLeaf, PaneSplit> value;
};

// Deep comparison: same shape, ids, tabs, orientations and ratios.
bool operator==(const PaneNode& a, const PaneNode& b);

inline PaneNode pane_leaf(std::uint64_t pane_id, std::optional<std::uint64_t> tab = std::nullopt) {
    return PaneNode{PaneLeaf{pane_id, tab}};
}

// A pane as the walks list it.
struct PaneEntry {
    std::uint64_t pane_id = 0;
    std::optional<std::uint64_t> tab;
    bool operator==(const PaneEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PaneEntry& pane);

// Number of leaves (at least 1).
std::size_t pane_count(const PaneNode& tree);
// Appends each leaf in layout order.
void collect_panes(const PaneNode& tree, std::vector<PaneEntry>& out);
std::vector<std::uint64_t> pane_ids(const PaneNode& tree);
// The first pane in layout order showing the tab.
std::optional<std::uint64_t> find_pane(const PaneNode& tree, std::uint64_t tab);
// The tab of the first leaf with the id; none when empty or absent.
std::optional<std::uint64_t> tab_in_pane(const PaneNode& tree, std::uint64_t pane_id);
// Sets the tab of the first leaf with the id; true when one was found.
bool set_pane_tab(PaneNode& tree, std::uint64_t pane_id, std::optional<std::uint64_t> tab);
// Replaces the first leaf with the target id by a split (ratio 0.5) whose
// first child is that leaf and whose second is the new pane.
bool split_pane(PaneNode& tree, std::uint64_t target, SplitOrientation orientation, std::uint64_t new_pane_id,
                std::optional<std::uint64_t> tab);
// Removes a leaf that is a child of a split: the split becomes the other
// child with its own subtree. False for an absent id or the root leaf.
bool remove_pane(PaneNode& tree, std::uint64_t pane_id);
PaneNode clone_pane_tree(const PaneNode& node);

// Layout.

// A rectangle in the window's units: min x, min y, max x, max y.
struct PaneRect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const PaneRect&) const = default;
    bool contains(float x, float y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }
};

struct PaneSlot {
    std::optional<std::uint64_t> tab;
    std::uint64_t pane_id = 0;
    PaneRect rect;
    bool operator==(const PaneSlot&) const = default;
};

// The divider of one split, for drawing and dragging.
struct PaneDivider {
    std::uint64_t split_number = 0;  // root 0; children of n are 2n+1 and 2n+2
    SplitOrientation orientation = SplitOrientation::LeftRight;
    PaneRect rect;
    float near_edge = 0;  // the split's left (or top) edge
    float extent = 0;     // the split's width (or height)
    PaneSplit* split = nullptr;
};

struct PaneLayout {
    std::vector<PaneSlot> slots;  // layout order
    std::vector<PaneDivider> dividers;
};

// Default divider thickness, points.
inline constexpr float kPaneDividerThickness = 6.0F;

// Lays the tree out in the rectangle with dividers of the given thickness.
PaneLayout pane_layout(PaneNode& tree, PaneRect rect, float divider = kPaneDividerThickness);

// The ratio a divider dragged to the pointer position gives its split: the
// position's share of the whole extent (at least 1), clamped to 0.1 .. 0.9.
float dragged_ratio(float pointer, float near_edge, float extent);

// The pane containing the point (edges included), the last in layout order
// when rectangles touch.
std::optional<std::uint64_t> pane_at(const std::vector<PaneSlot>& slots, float x, float y);

}  // namespace kv
