// A test-only program: the main window's frame with four local shells in
// four panes (a two-by-two grid, the last pane active), each shell asked to
// print one line; once every line is on its screen the frame's screenshot
// takes the window.
//
//   pane_demo PNG LAYOUT_FILE
//       writes the window's picture to PNG and the panes' rectangles (pixels,
//       "pane ID TAB MINX MINY MAXX MAXY" a line) to LAYOUT_FILE.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "app/app_start.hpp"
#include "app/connect.hpp"
#include "app/panes.hpp"
#include "emulator/screen.hpp"
#include "ui/frame.hpp"
#include "ui/gui_loop.hpp"
#include "ui/system_clipboard.hpp"

namespace {

using namespace kv;

bool shows_line(const TerminalTab& tab, const std::string& wanted) {
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        if (row == wanted) return true;
    }
    return false;
}

std::string answer_of(std::size_t i) {
    return "pane " + std::to_string(i + 1) + " answers " + std::to_string(111 * (i + 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pane_demo PNG LAYOUT_FILE\n");
        return 2;
    }
    const std::string png = argv[1], layout_file = argv[2];
    std::optional<RunningApp> running;
    UiState ui;
    std::vector<bool> asked(4, false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);

    auto created = [&](const GuiLoop& loop) {
        AppEnvironment env;
        env.clipboard = make_glfw_clipboard();
        ui.terminal_fonts->set_rebuild(loop.rebuild_fonts);
        Settings settings = default_settings();
        settings.theme = ThemeChoice::Dark;
        settings.default_session.shell = "/bin/bash";
        settings.default_session.shell_args = "--norc --noprofile";
        AppState state = new_app_state(std::move(settings), std::move(env));
        loop.apply_theme(ThemeChoice::Dark);
        for (int i = 0; i < 4; ++i) open_local_shell(state);
        state.active_tab = 0;
        apply_pane_rules(state);  // pane 1 shows the first shell
        divide_active_pane(state, SplitOrientation::LeftRight);  // pane 2, right: the second
        divide_active_pane(state, SplitOrientation::TopBottom);  // pane 3, below pane 1: the third
        focus_pane(state, 2);
        divide_active_pane(state, SplitOrientation::TopBottom);  // pane 4, below pane 2: the fourth
        focus_pane(state, 4);
        state.screenshot = png;
        running.emplace(start_app(std::move(state), loop.repaint_main));
    };
    auto frame = [&](FrameWindow& window) {
        if (!running || !running->app) return;
        auto app = running->app->lock();
        bool ready = true;
        for (std::size_t i = 0; i < app->tabs.size() && i < 4; ++i) {
            TerminalTab& tab = app->tabs[i].tab;
            if (tab.state == TabState::Connected && !asked[i]) {
                send_text(tab, "clear; echo pane " + std::to_string(i + 1) + " answers $((111*" +
                                   std::to_string(i + 1) + "))\r");
                asked[i] = true;
            }
            ready = ready && shows_line(tab, answer_of(i));
        }
        // The picture waits for every answer (for a minute at most).
        if (!ready && std::chrono::steady_clock::now() < end && app->frame_count > 100) app->frame_count = 100;
        update_frame(*app, ui, window);
        std::ofstream out(layout_file);
        for (const PaneSlot& slot : ui.pane_slots)
            out << "pane " << slot.pane_id << ' ' << slot.tab.value_or(0) << ' ' << std::lround(slot.rect.min_x)
                << ' ' << std::lround(slot.rect.min_y) << ' ' << std::lround(slot.rect.max_x) << ' '
                << std::lround(slot.rect.max_y) << '\n';
    };
    auto result = run_gui_loop(WindowPlan{}, created, frame);
    if (running && running->app) {
        auto app = running->app->lock();
        for (TabEntry& entry : app->tabs) disconnect_tab(entry.tab);
    }
    running.reset();
    ui.views.clear();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    return 0;
}
