// Fitting the grid to a pane by resize mode, and handing the size on.
#include <gtest/gtest.h>

#include <cmath>

#include "terminal/tab.hpp"
#include "ui/terminal_view/fitting.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {
namespace {

// A font whose "M" advance is 0.6 of its size.
float measure(float size) { return size * 0.6F; }

struct FitCase {
    const char* name;
    FitRequest request;
    std::uint16_t columns, rows;
    float cell_width, cell_height;
};

FitRequest request(float w, float h, ResizeMode mode, std::uint16_t rows, std::uint16_t cols, float font,
                   bool vga = false, bool wide = false) {
    return {w, h, mode, rows, cols, font, vga, wide};
}

TEST(Fitting, EachResizeModeGivesItsGrid) {
    const FitCase cases[] = {
        // 800 x 364 points of grid: 14-point font cells are 8.4 x 18.2.
        {"synchronize", request(814, 364, ResizeMode::SynchronizeGrid, 24, 80, 14), 95, 20, 8.4F, 18.2F},
        // A pane narrower than 54 points lays out 40 points; never below 20 columns.
        {"synchronize narrow", request(30, 364, ResizeMode::SynchronizeGrid, 24, 80, 14), 20, 20, 8.4F, 18.2F},
        {"synchronize flat", request(814, 5, ResizeMode::SynchronizeGrid, 24, 80, 14), 95, 2, 8.4F, 18.2F},
        {"retain", request(814, 364, ResizeMode::RetainGrid, 24, 80, 14), 80, 24, 8.4F, 18.2F},
        {"retain below minimum", request(814, 364, ResizeMode::RetainGrid, 1, 5, 14), 10, 2, 8.4F, 18.2F},
        // min(800 / (80 x 0.6), 600 / (24 x 1.3)) = 16.67, down to a quarter: 16.5.
        {"scale font", request(814, 600, ResizeMode::ScaleFont, 24, 80, 14), 80, 24, 9.9F, 21.45F},
        {"scale font tiny pane", request(10, 10, ResizeMode::ScaleFont, 24, 80, 14), 80, 24, 2.4F, 5.2F},
        {"scale font huge pane", request(20000, 20000, ResizeMode::ScaleFont, 24, 80, 14), 80, 24, 57.6F, 124.8F},
        // 900 / (0.6 x 132) = 11.36 -> 11.25 points.
        {"132 columns", request(914, 600, ResizeMode::SynchronizeGrid, 24, 80, 14, false, true), 132, 32, 6.75F,
         14.625F},
        // VGA: font size 16 is scale 1, cells 8 x 16.
        {"vga synchronize", request(814, 400, ResizeMode::SynchronizeGrid, 24, 80, 16, true), 100, 25, 8, 16},
        {"vga synchronize narrow", request(20, 400, ResizeMode::SynchronizeGrid, 24, 80, 16, true), 10, 25, 8, 16},
        {"vga retain", request(814, 400, ResizeMode::RetainGrid, 1, 5, 16, true), 10, 2, 8, 16},
        // min(1294 / 640, 800 / 400) = 2.
        {"vga scale", request(1294, 800, ResizeMode::ScaleFont, 25, 80, 16, true), 80, 25, 16, 32},
        {"vga scale floor", request(10, 10, ResizeMode::ScaleFont, 25, 80, 16, true), 80, 25, 2, 4},
        // min(1056 / 1056, 400 / (25 x 16), 16 / 16) = 1.
        {"vga 132 columns", request(1070, 400, ResizeMode::SynchronizeGrid, 24, 80, 16, true, true), 132, 25, 8, 16},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FitResult fit = fit_grid(c.request, measure);
        EXPECT_EQ(fit.columns, c.columns);
        EXPECT_EQ(fit.rows, c.rows);
        EXPECT_NEAR(fit.cell_width, c.cell_width, 1e-3);
        EXPECT_NEAR(fit.cell_height, c.cell_height, 1e-3);
    }
}

TEST(Fitting, ColumnMode132ShrinksTheFontInQuarterStepsUntilItFits) {
    // A font whose advance is not proportional: wider at small sizes, as
    // hinting makes it. The first guess does not fit and is stepped down.
    auto hinted = [](float size) { return size * 0.6F + 0.3F; };
    const FitResult fit = fit_grid(request(914, 600, ResizeMode::SynchronizeGrid, 24, 80, 14, false, true), hinted);
    EXPECT_EQ(fit.columns, 132);
    EXPECT_LE(fit.cell_width * 132, 900.0F);
    EXPECT_GT(hinted(fit.text_size + 0.25F) * 132, 900.0F);
    EXPECT_EQ(fit.text_size * 4, std::floor(fit.text_size * 4));

    // Never below 4 points, even when nothing fits.
    const FitResult tiny = fit_grid(request(20, 600, ResizeMode::SynchronizeGrid, 24, 80, 14, false, true), hinted);
    EXPECT_EQ(tiny.text_size, 4.0F);
    EXPECT_EQ(tiny.columns, 132);
}

TEST(Fitting, BrokenMeasuresDoNotDivideByZero) {
    const FitResult fit =
        fit_grid(request(814, 364, ResizeMode::SynchronizeGrid, 24, 80, 14), [](float) { return 0.0F; });
    EXPECT_GE(fit.columns, 20);
    EXPECT_GT(fit.cell_width, 0);
}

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

TEST(Fitting, ANewSizeReachesTheScreenAndWaitsForTheConnection) {
    TerminalTab tab = idle_tab();
    tab.repaint = false;
    FitResult fit{100, 30, 8.4F, 18.2F, 14, 0};
    apply_grid_size(tab, fit, 2.0F);
    EXPECT_EQ(active_grid(tab.screen).col_count, 100);
    EXPECT_EQ(active_grid(tab.screen).row_count, 30);
    EXPECT_EQ(tab.connect_request.columns, 100);
    EXPECT_EQ(tab.connect_request.rows, 30);
    EXPECT_TRUE(tab.repaint);
    // Device pixels: 8.4 x 2 rounds to 17, 18.2 x 2 to 36.
    EXPECT_EQ(tab.screen.cell_pixel_width, 17);
    EXPECT_EQ(tab.screen.cell_pixel_height, 36);

    // The same size again changes nothing.
    tab.repaint = false;
    apply_grid_size(tab, fit, 2.0F);
    EXPECT_FALSE(tab.repaint);

    // Sizes below the minimum are ignored.
    apply_grid_size(tab, FitResult{9, 30, 8, 16, 12, 0}, 1.0F);
    EXPECT_EQ(active_grid(tab.screen).col_count, 100);
}

TEST(Fitting, OutputWhileScrolledBackKeepsTheTextInView) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        bool scroll_on_output;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"scrolled back", 5, true, 8},
        {"at the bottom, following", 0, true, 0},
        {"at the bottom, not following", 0, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProfile p = raw_profile();
        p.scroll_on_output = c.scroll_on_output;
        TerminalTab tab = idle_tab(p);
        feed_bytes(tab.screen, std::string(60, '\n'));
        TerminalView view;
        view.seen_new_lines = 10;
        view.scroll_offset = c.offset;
        tab.new_lines = 13;
        follow_output(view, tab);
        EXPECT_EQ(view.scroll_offset, c.expected);
        EXPECT_EQ(view.seen_new_lines, 13u);
    }
    // The offset never passes the scrollback.
    TerminalTab tab = idle_tab();
    TerminalView view;
    view.scroll_offset = 1000;
    follow_output(view, tab);
    EXPECT_EQ(view.scroll_offset, 0u);
}

}  // namespace
}  // namespace kv
