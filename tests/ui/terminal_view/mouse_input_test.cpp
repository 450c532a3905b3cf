// Mouse reports in every tracking mode and encoding, cells under the
// pointer, and the wheel.
#include <gtest/gtest.h>

#include "ui/terminal_view/mouse_input.hpp"

namespace kv {
namespace {

// 10 x 20-point cells from (100, 50), 300 columns by 40 rows.
const GridGeometry kGrid{100, 50, 3000, 800, 10, 20, 300, 40};

// Gives a point inside the cell, away from its edges, so rounding can't move it to a neighbour.
// Column 2 gives 125, in the cell that spans 120 to 130.
float cx(int column) { return 100 + 10.0F * static_cast<float>(column) + 5; }
float cy(int row) { return 50 + 20.0F * static_cast<float>(row) + 5; }

// Keeps the SendBytes actions in order and skips other kinds, so a report test doesn't depend on
// what else a scan may add.
std::vector<std::string> sent(const TerminalActions& actions) {
    std::vector<std::string> out;
    for (const TerminalAction& a : actions)
        if (const auto* b = std::get_if<TerminalAction::SendBytes>(&a.value)) out.emplace_back(b->bytes.begin(), b->bytes.end());
    return out;
}

ViewPointerButton press(ViewButton b, int col, int row, ViewModifiers mods = {}) {
    return {b, true, mods, cx(col), cy(row)};
}
ViewPointerButton release(ViewButton b, int col, int row, ViewModifiers mods = {}) {
    return {b, false, mods, cx(col), cy(row)};
}
ViewPointerMove move(int col, int row) { return {cx(col), cy(row)}; }

// Offsets are divided by the cell size and rounded down: 119.9 is 19.9 points in, which is column
// 1, and 69.9 is still row 0. Points outside are clamped to the nearest cell, so the far corner
// gives 299 and 39, the last indexes and not the counts.
TEST(MouseCells, PositionsMapToCellsInsideTheGrid) {
    EXPECT_EQ(cell_at_point(kGrid, 100, 50), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_EQ(cell_at_point(kGrid, 119.9F, 69.9F), (std::pair<std::uint16_t, std::uint16_t>{1, 0}));
    EXPECT_EQ(cell_at_point(kGrid, 0, 0), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_EQ(cell_at_point(kGrid, 1e9F, 1e9F), (std::pair<std::uint16_t, std::uint16_t>{299, 39}));
}

struct ReportCase {
    const char* name;
    // As the rows use it: 1 is X10, 2 normal, 3 button-event and 4 any-event tracking.
    std::uint8_t mode;
    // As the rows use it: 0 is the default encoding, 1 is UTF-8 and 2 is SGR.
    std::uint8_t encoding;
    ViewEvents events;
    std::vector<std::string> expected;
};

// The default encoding adds 32 to the button code and to each one-based coordinate. Ctrl adds 16
// and Alt 8, so Ctrl with the middle button is 1 + 16 + 32 = 49, the character 1. A release there
// uses code 3, while SGR keeps the button and ends in a small m. Motion adds 32, so a move without
// a button is 3 + 32 = 35. Column 222 becomes 255, the largest single byte; column 250 becomes
// 283, which UTF-8 writes as c4 9b.
TEST(MouseReports, ModesAndEncodings) {
    const ViewModifiers ctrl{false, true, false, false};
    const ViewModifiers alt{false, false, true, false};
    const ReportCase cases[] = {
        {"x10 press only, no modifiers", 1, 0,
         {press(ViewButton::Primary, 0, 0, ctrl), move(3, 3), release(ViewButton::Primary, 3, 3)},
         {"\x1b[M !!"}},
        {"normal press and release", 2, 0,
         {press(ViewButton::Primary, 1, 2), move(5, 5), release(ViewButton::Primary, 5, 5)},
         {"\x1b[M \"#", "\x1b[M#&&"}},
        {"normal with ctrl and alt", 2, 0, {press(ViewButton::Middle, 0, 0, ctrl), release(ViewButton::Middle, 0, 0, alt)},
         {"\x1b[M1!!", "\x1b[M+!!"}},
        {"button-event drag reports each new cell once", 3, 2,
         {press(ViewButton::Primary, 1, 1), move(1, 1), move(2, 1), move(2, 1), move(3, 1),
          release(ViewButton::Primary, 3, 1)},
         {"\x1b[<0;2;2M", "\x1b[<32;3;2M", "\x1b[<32;4;2M", "\x1b[<0;4;2m"}},
        {"button-event move without a button reports nothing", 3, 2, {move(4, 4), move(5, 5)}, {}},
        {"any-event move inside reports 35", 4, 2, {move(4, 4), move(4, 4), move(5, 4)},
         {"\x1b[<35;5;5M", "\x1b[<35;6;5M"}},
        {"any-event move outside without a button reports nothing", 4, 2, {ViewPointerMove{10, 10}}, {}},
        {"right press without ctrl is not reported", 2, 2, {press(ViewButton::Secondary, 0, 0)}, {}},
        {"ctrl+right press is reported", 2, 2, {press(ViewButton::Secondary, 0, 0, ctrl)}, {"\x1b[<18;1;1M"}},
        {"press outside the widget is not reported", 2, 2, {ViewPointerButton{ViewButton::Primary, true, {}, 10, 10}},
         {}},
        {"release without press", 2, 2, {release(ViewButton::Primary, 0, 0)}, {}},
        {"other buttons are ignored", 2, 2, {press(ViewButton::Other, 0, 0)}, {}},
        // Column 250: beyond the default encoding (222), two bytes in UTF-8, plain in SGR.
        {"default encoding beyond column 222", 2, 0, {press(ViewButton::Primary, 250, 0)}, {}},
        {"utf-8 beyond column 222", 2, 1, {press(ViewButton::Primary, 250, 0)}, {"\x1b[M \xc4\x9b!"}},
        {"sgr beyond column 222", 2, 2, {press(ViewButton::Primary, 250, 0)}, {"\x1b[<0;251;1M"}},
        {"default encoding at column 222", 2, 0, {press(ViewButton::Primary, 222, 0)}, {"\x1b[M \xff!"}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The pressed button and the last reported cell live in the view, so a shared one would
        // change what the next row reports.
        TerminalView view;
        view.selection = Selection{1, 1, 1, 4};
        TerminalActions actions;
        MouseScanContext context{c.mode, c.encoding, true, {}};
        scan_mouse_events(c.events, kGrid, view, context, actions);
        EXPECT_EQ(sent(actions), c.expected);
    }
}

TEST(MouseReports, ALeftPressClearsTheSelectionAndIsRemembered) {
    TerminalView view;
    view.selection = Selection{1, 1, 1, 4};
    TerminalActions actions;
    scan_mouse_events(ViewEvents{press(ViewButton::Primary, 7, 3)}, kGrid, view, {2, 2, true, {}}, actions);
    EXPECT_FALSE(view.selection);
    EXPECT_TRUE(view.button_down);
    EXPECT_EQ(view.button_code, 0);
    // The press stores its own cell, which is why a drag that stays in that cell adds no report.
    EXPECT_EQ(view.last_report_cell, (std::pair<std::uint16_t, std::uint16_t>{7, 3}));
    // Covered by another window: not reported.
    TerminalView covered;
    // The false in the context marks the pointer as covered. The check is on the view, since
    // actions still holds the report of the first press.
    scan_mouse_events(ViewEvents{press(ViewButton::Primary, 7, 3)}, kGrid, covered, {2, 2, false, {}}, actions);
    EXPECT_FALSE(covered.button_down);
}

TEST(Wheel, LinesCarryTheirFractions) {
    TerminalView view;
    // 50 points a step on 20-point rows: 2.5 lines, then 2.5 more.
    EXPECT_EQ(wheel_lines(view, 50, 20), 2);
    EXPECT_FLOAT_EQ(view.wheel_remainder, 0.5F);
    EXPECT_EQ(wheel_lines(view, 50, 20), 3);
    EXPECT_FLOAT_EQ(view.wheel_remainder, 0.0F);
    // Rounds toward zero: -30 points are -1.5 lines, so one line is returned and -0.5 is carried.
    // Rounding down would return -2.
    EXPECT_EQ(wheel_lines(view, -30, 20), -1);
    EXPECT_FLOAT_EQ(view.wheel_remainder, -0.5F);
    EXPECT_EQ(wheel_lines(view, 0, 20), 0);
}

// One step counts as 50 points, and the steps of a frame add up. A horizontal step counts when
// Shift is held and is ignored without it.
TEST(Wheel, DeltaAndReports) {
    const ViewModifiers shift{true, false, false, false};
    EXPECT_EQ(wheel_delta(ViewEvents{ViewWheel{0, 1, {}}, ViewWheel{0, 1, {}}}), 100.0F);
    EXPECT_EQ(wheel_delta(ViewEvents{ViewWheel{-1, 0, shift}}), -50.0F);
    EXPECT_EQ(wheel_delta(ViewEvents{ViewWheel{-1, 0, {}}}), 0.0F);

    TerminalActions actions;
    MouseScanContext context{2, 2, true, {false, true, false, false}};
    // One report per line. Wheel up is code 64, and the 16 for Ctrl makes 80; cell 4, 5 is written
    // one-based as 5;6.
    wheel_reports(2, {4, 5}, context, actions);
    // A negative count is wheel down, code 65. The default encoding adds 32, which gives 97, the
    // letter a.
    wheel_reports(-1, {0, 0}, {2, 0, true, {}}, actions);
    EXPECT_EQ(sent(actions), (std::vector<std::string>{"\x1b[<80;5;6M", "\x1b[<80;5;6M", "\x1b[Ma!!"}));
}

}  // namespace
}  // namespace kv
