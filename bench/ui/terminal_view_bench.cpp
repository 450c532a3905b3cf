// Painting a 200 x 60 terminal into draw lists with a toolkit context and no
// window: plain text (one colour), mixed text (every cell a different
// colour and attribute), and the floor: the same 60 lines drawn with one
// AddText call each. Then whole frames of a terminal filling a 1120 x 760
// window on a private Xvfb (software OpenGL): the process's CPU time (the GUI
// thread and the rasteriser's threads) for a frame in which every row
// changed, for one in which one row changed, for one after the screen
// scrolled by three lines and for one in which the host wrote a row again as
// it was: full_frame_us, one_row_frame_us, scroll_frame_us and
// unchanged_frame_us. The output goes through the tab's pipeline, and a
// frame is drawn when the tab asks for one, as in the program.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/xvfb_server.hpp"
#include "emulator/screen.hpp"
#include "gui/font_atlas.hpp"
#include "gui/fonts.hpp"
#include "gui/screenshot.hpp"
#include "gui/window_manager.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/paint.hpp"
#include "ui/terminal_view/terminal_view.hpp"

namespace {

using namespace kv;

constexpr int kColumns = 200;
constexpr int kRows = 60;
constexpr int kFrames = 1000;

double frame_us(const std::function<void()>& draw) {
    auto one = [&] {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        ImGui::End();
        ImGui::Render();
    };
    for (int i = 0; i < 20; ++i) one();
    // The machine is shared: the best of five batches of 200 frames.
    double best = 1e300;
    for (int batch = 0; batch < 5; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames / 5; ++i) one();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, std::chrono::duration<double, std::micro>(elapsed).count() / (kFrames / 5));
    }
    return best;
}

double cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TerminalTab make_tab(int columns = kColumns, int rows = kRows);
// Output from the host, as the program takes it in.
void receive(TerminalTab& tab, std::string_view text) {
    process_received_data(tab, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string line_text(int row);

// CPU time per frame of a window whose terminal changes by `change` before
// each frame. Negative when not measured (no window could be opened).
struct WindowFrames {
    double full_us = -1;
    double one_row_us = -1;
    double scroll_us = -1;
    // The host writes the cells of a row again as they are (a status line
    // redrawn in place).
    double unchanged_us = -1;
    // Wall time per frame, from the frame's start until it is on the
    // window: with a software renderer's threads waiting on a busy machine,
    // the time a frame takes to show can exceed its CPU time.
    double full_wall_us = -1;
    double one_row_wall_us = -1;
    double scroll_wall_us = -1;
    double unchanged_wall_us = -1;
    // The way the program drew the rows on this renderer by itself, when
    // the renderer rasterises in software.
    std::optional<RowDrawing> software_way;
    // The window's picture of each of the bench's screens.
    std::vector<RgbaImage> pictures;
};

// `scroll_rounds`: only scroll frames, that many batches (for a profiler).
std::string mixed_line(int row, int columns);

WindowFrames window_frames(RowDrawing drawing, int scroll_rounds = 0, int full_rounds = 0, int row_rounds = 0) {
    WindowFrames out;
    set_row_drawing(drawing);
    bench::XvfbServer xvfb;
    if (!xvfb.ok()) return out;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto host = WindowManager::create();
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().message.c_str());
        return out;
    }
    constexpr int kWindowColumns = 160, kWindowRows = 50;
    TerminalTab tab = make_tab(kWindowColumns, kWindowRows);
    tab.state = TabState::Connected;
    for (int r = 0; r < kWindowRows; ++r) {
        receive(tab, line_text(r).substr(0, kWindowColumns));
        if (r + 1 < kWindowRows) receive(tab, "\r\n");
    }
    TerminalView view;
    TerminalViewOptions options;
    const ViewEvents none;
    WindowOptions o = main_window_options();
    // When the frame being drawn started (the window keeps output's frames
    // to the display's rate: the wait before a frame is no part of it).
    std::chrono::steady_clock::time_point frame_start;
    o.on_frame = [&](Window&) {
        frame_start = std::chrono::steady_clock::now();
        if (!out.software_way)
            if (const TextureHost* host = texture_host(); host && host->rasterises_in_software()) {
                set_row_drawing(std::nullopt);
                out.software_way = row_drawing();
                set_row_drawing(drawing);
            }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        // Without a fill of its own, as the program's central area.
        ImGui::Begin("terminal", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        (void)paint_terminal(tab, view, options, none);
        ImGui::End();
    };
    auto opened = (*host)->open_window(std::move(o));
    if (!opened) return out;
    Window* window = *opened;
    double wall = 0;
    // One frame after `change`, and its wall time. The output goes through
    // the tab's pipeline as the program takes it, and a frame follows when
    // the tab asks for one: output that left the screen as it was asks for
    // none, and the loop only turns.
    auto one_frame = [&](const std::function<void(int)>& change, int i, std::vector<double>& walls) {
        tab.repaint = false;
        change(i);
        if (!tab.repaint) {
            const auto turn = std::chrono::steady_clock::now();
            (*host)->run_once(std::chrono::milliseconds(0));
            walls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - turn).count());
            return;
        }
        const std::uint64_t before = window->frame_count();
        window->request_repaint();
        // As the program's loop waits: once, until the frame is due.
        while (window->frame_count() == before) (*host)->run_once();
        walls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - frame_start).count());
    };
    auto frames = [&](int count, const std::function<void(int)>& change) {
        double best = 1e300;
        std::vector<double> walls;
        for (int batch = 0; batch < 5; ++batch) {
            const double start = cpu_us();
            for (int i = 0; i < count; ++i) one_frame(change, batch * count + i, walls);
            best = std::min(best, (cpu_us() - start) / count);
        }
        std::sort(walls.begin(), walls.end());
        wall = walls[walls.size() / 2];
        return best;
    };
    // Mapping and the first frames.
    (void)frames(10, [](int) {});
    auto scroll = [&](int i) {
        for (int k = 0; k < 3; ++k)
            receive(tab, "\r\n" + line_text(kWindowRows + i * 3 + k).substr(0, kWindowColumns));
    };
    if (full_rounds > 0) {
        for (int round = 0; round < full_rounds; ++round)
            (void)frames(10, [&](int i) {
                receive(tab, "\x1b[H");
                for (int r = 0; r < kWindowRows; ++r) {
                    receive(tab, line_text(r + i % 2).substr(0, kWindowColumns));
                    if (r + 1 < kWindowRows) receive(tab, "\r\n");
                }
            });
        host->reset();
        return out;
    }
    if (row_rounds > 0) {
        // KELVARAN_BENCH_SAME_ROW: the row written again as it is.
        const bool same = std::getenv("KELVARAN_BENCH_SAME_ROW") != nullptr;
        for (int round = 0; round < row_rounds; ++round)
            (void)frames(40, [&](int i) {
                receive(tab, "\x1b[20;1H" + line_text(same ? 1 : i % 2).substr(0, kWindowColumns));
            });
        host->reset();
        return out;
    }
    if (scroll_rounds > 0) {
        receive(tab, "\x1b[" + std::to_string(kWindowRows) + ";1H");
        for (int round = 0; round < scroll_rounds; ++round) (void)frames(40, scroll);
        host->reset();
        return out;
    }
    // The kinds of frame take turns, a batch of each at a time, and each
    // keeps its least CPU time a frame over the batches: the machine's load
    // then weighs on all of them alike, and their ratios hold.
    struct Kind {
        int count;
        std::function<void()> before;  // sets the screen up for the batch (a frame of its own)
        std::function<void(int)> change;
        double* cpu;
        double* wall;
        double best = 1e300;
        std::vector<double> walls;
    };
    int shift = 0;
    Kind kinds[] = {
        {10, {},
         [&](int i) {
             receive(tab, "\x1b[H");
             for (int r = 0; r < kWindowRows; ++r) {
                 receive(tab, line_text(r + i % 2).substr(0, kWindowColumns));
                 if (r + 1 < kWindowRows) receive(tab, "\r\n");
             }
         },
         &out.full_us, &out.full_wall_us},
        {40, {},
         [&](int i) { receive(tab, "\x1b[20;1H" + line_text(i % 2).substr(0, kWindowColumns)); },
         &out.one_row_us, &out.one_row_wall_us},
        // The same row written again as it is.
        {40, [&] { receive(tab, "\x1b[20;1H" + line_text(1).substr(0, kWindowColumns)); },
         [&](int) { receive(tab, "\x1b[20;1H" + line_text(1).substr(0, kWindowColumns)); },
         &out.unchanged_us, &out.unchanged_wall_us},
        // Three new lines at the bottom: the rows above move up.
        {40, [&] { receive(tab, "\x1b[" + std::to_string(kWindowRows) + ";1H"); },
         [&](int) {
             for (int k = 0; k < 3; ++k)
                 receive(tab, "\r\n" + line_text(kWindowRows + shift++).substr(0, kWindowColumns));
         },
         &out.scroll_us, &out.scroll_wall_us},
    };
    for (int batch = 0; batch < 5; ++batch)
        for (Kind& kind : kinds) {
            std::vector<double> unused;
            if (kind.before) one_frame([&](int) { kind.before(); }, 0, unused);
            const double start = cpu_us();
            for (int i = 0; i < kind.count; ++i) one_frame(kind.change, batch * kind.count + i, kind.walls);
            kind.best = std::min(kind.best, (cpu_us() - start) / kind.count);
        }
    for (Kind& kind : kinds) {
        std::sort(kind.walls.begin(), kind.walls.end());
        *kind.cpu = kind.best;
        *kind.wall = kind.walls[kind.walls.size() / 2];
    }

    // The screens whose pictures the two ways of drawing must agree on:
    // plain text, and mixed colours and attributes with a selection and
    // the cursor.
    auto picture = [&] {
        window->request_screenshot((*host)->screenshot_receiver());
        for (int i = 0; i < 600; ++i) {
            (*host)->run_once(std::chrono::milliseconds(5));
            if (auto image = take_screenshot()) return *image;
        }
        return RgbaImage{};
    };
    out.pictures.push_back(picture());
    feed_bytes(tab.screen, "\x1b[H");
    for (int r = 0; r < kWindowRows; ++r) {
        feed_bytes(tab.screen, mixed_line(r, kWindowColumns));
        if (r + 1 < kWindowRows) feed_bytes(tab.screen, "\r\n\x1b[0m");
    }
    feed_bytes(tab.screen, "\x1b[0m\x1b[10;20H");
    const std::uint64_t base = scrollback_length(tab.screen) + active_grid(tab.screen).dropped_rows;
    view.selection = Selection{base + 3, 5, base + 6, 40};
    out.pictures.push_back(picture());
    host->reset();
    return out;
}

// Whole frames of a terminal filling a 3840 x 2160 window (the grid fitted
// to it at the font's own size): the process's CPU time of a frame in which
// every row changed, and the part of it the terminal's painting took (the
// GUI thread's CPU time in paint_terminal: the rows' shapes, and for the
// picture its composing and upload).
struct LargeFrames {
    double full_us = -1;
    double paint_us = -1;
    std::uint16_t columns = 0, rows = 0;
};

double thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

LargeFrames large_frames(RowDrawing drawing) {
    LargeFrames out;
    set_row_drawing(drawing);
    bench::XvfbServer xvfb("3840x2160x24");
    if (!xvfb.ok()) return out;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto host = WindowManager::create();
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().message.c_str());
        return out;
    }
    TerminalTab tab = make_tab(80, 24);
    tab.profile.resize_mode = ResizeMode::SynchronizeGrid;
    tab.state = TabState::Connected;
    TerminalView view;
    TerminalViewOptions options;
    const ViewEvents none;
    double painted = 0;
    WindowOptions o = main_window_options();
    o.width = 3840;
    o.height = 2160;
    o.min_width = o.min_height = 0;
    o.on_frame = [&](Window&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("terminal", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        const double t0 = thread_cpu_us();
        (void)paint_terminal(tab, view, options, none);
        painted += thread_cpu_us() - t0;
        ImGui::End();
    };
    auto opened = (*host)->open_window(std::move(o));
    if (!opened) return out;
    Window* window = *opened;
    auto frame = [&] {
        const std::uint64_t before = window->frame_count();
        window->request_repaint();
        while (window->frame_count() == before) (*host)->run_once();
    };
    // Mapping, the first frames and the grid's fitting.
    for (int i = 0; i < 5; ++i) frame();
    const Grid& grid = active_grid(tab.screen);
    out.columns = grid.col_count;
    out.rows = grid.row_count;
    auto fill = [&](int shift) {
        feed_bytes(tab.screen, "\x1b[H");
        for (int r = 0; r < out.rows; ++r) {
            std::string line;
            while (line.size() < out.columns) line += line_text(r + shift);
            line.resize(out.columns);
            feed_bytes(tab.screen, line);
            if (r + 1 < out.rows) feed_bytes(tab.screen, "\r\n");
        }
    };
    fill(1);
    frame();
    std::vector<double> full, paint;
    for (int i = 0; i < 9; ++i) {
        fill(i % 2);
        painted = 0;
        const double start = cpu_us();
        frame();
        full.push_back(cpu_us() - start);
        paint.push_back(painted);
    }
    std::sort(full.begin(), full.end());
    std::sort(paint.begin(), paint.end());
    out.full_us = full[full.size() / 2];
    out.paint_us = paint[paint.size() / 2];
    host->reset();
    return out;
}

TerminalTab make_tab(int columns, int rows) {
    SessionProfile p = default_session_profile();
    p.name = "bench";
    p.protocol = Protocol::Raw;
    p.hostname = "127.0.0.1";
    p.port = 9;
    p.rows = rows;
    p.columns = columns;
    // The monospace font at the size it was made for, as the program draws
    // a session's font.
    p.font_size = 12;
    // A steady cursor: both ways of drawing show the same phase.
    p.cursor_blink = false;
    p.resize_mode = ResizeMode::RetainGrid;
    TabEnvironment env;
    env.start_connect = [](ConnectRequest, EventSender) {};
    auto tab = open_session_tab(p, {}, columns, rows, env);
    if (!tab) {
        std::fprintf(stderr, "%s\n", tab.error().c_str());
        std::exit(1);
    }
    return std::move(*tab);
}

std::string mixed_line(int row, int columns) {
    std::string line;
    const std::string text = line_text(row);
    for (int c = 0; c < columns; ++c) {
        const int n = row * columns + c;
        line += "\x1b[0;38;5;" + std::to_string(n % 256) + ";48;5;" + std::to_string((n / 3) % 256) +
                (n % 2 ? ";1" : "") + (n % 5 == 0 ? ";4" : "") + (n % 7 == 0 ? ";9" : "") + "m";
        line.push_back(text[static_cast<std::size_t>(c)]);
    }
    return line;
}

std::string line_text(int row) {
    std::string line;
    for (int c = 0; c < kColumns; ++c) line.push_back(static_cast<char>('!' + (row * 7 + c) % 94));
    return line;
}

}  // namespace

int main() {
    ImFontAtlas atlas;
    if (auto built = build_font_atlas(atlas, install_fonts(), 1.0F); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    atlas.SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    ImGuiContext* context = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(2000, 1400);
    io.DeltaTime = 1.0F / 60.0F;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;

    TerminalTab plain = make_tab();
    for (int r = 0; r < kRows; ++r) {
        feed_bytes(plain.screen, line_text(r));
        if (r + 1 < kRows) feed_bytes(plain.screen, "\r\n");
    }
    TerminalTab mixed = make_tab();
    for (int r = 0; r < kRows; ++r) {
        std::string line;
        const std::string text = line_text(r);
        for (int c = 0; c < kColumns; ++c) {
            const int n = r * kColumns + c;
            line += "\x1b[0;38;5;" + std::to_string(n % 256) + ";48;5;" + std::to_string((n / 3) % 256) +
                    (n % 2 ? ";1" : "") + (n % 5 == 0 ? ";4" : "") + "m";
            line.push_back(text[static_cast<std::size_t>(c)]);
        }
        feed_bytes(mixed.screen, line);
        if (r + 1 < kRows) feed_bytes(mixed.screen, "\r\n\x1b[0m");
    }

    TerminalView plain_view;
    TerminalView mixed_view;
    TerminalViewOptions options;
    const ViewEvents none;
    const char* only = std::getenv("KELVARAN_BENCH_ONLY");
    if (only && std::string(only) == "plain") {
        for (int i = 0; i < 10; ++i) frame_us([&] { paint_terminal(plain, plain_view, options, none); });
        return 0;
    }
    if (only && std::string(only) == "scroll") {
        ImGui::DestroyContext(context);
        (void)window_frames(RowDrawing::Picture, 10);
        return 0;
    }
    if (only && std::string(only) == "row") {
        ImGui::DestroyContext(context);
        (void)window_frames(std::getenv("KELVARAN_BENCH_TOOLKIT") ? RowDrawing::Toolkit : RowDrawing::Picture, 0, 0, 10);
        return 0;
    }
    if (only && std::string(only) == "full") {
        ImGui::DestroyContext(context);
        (void)window_frames(std::getenv("KELVARAN_BENCH_TOOLKIT") ? RowDrawing::Toolkit : RowDrawing::Picture, 0, 10);
        return 0;
    }
    if (only && std::string(only) == "4k") {
        ImGui::DestroyContext(context);
        const LargeFrames large = large_frames(std::getenv("KELVARAN_BENCH_TOOLKIT") ? RowDrawing::Toolkit : RowDrawing::Picture);
        std::printf("full_frame_4k_us=%.1f\npaint_4k_us=%.1f\n", large.full_us, large.paint_us);
        return 0;
    }
    if (only && std::string(only) == "mixed") {
        for (int i = 0; i < 5; ++i) frame_us([&] { paint_terminal(mixed, mixed_view, options, none); });
        return 0;
    }
    const double plain_us = frame_us([&] { paint_terminal(plain, plain_view, options, none); });
    const double mixed_us = frame_us([&] { paint_terminal(mixed, mixed_view, options, none); });

    std::vector<std::string> lines;
    for (int r = 0; r < kRows; ++r) lines.push_back(line_text(r));
    ImFont* font = text_font(TextStyle::Monospace);
    const double floor_us = frame_us([&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        const float size = 14.0F;
        for (int r = 0; r < kRows; ++r)
            dl->AddText(font, size, ImVec2(origin.x, origin.y + static_cast<float>(r) * size * 1.3F),
                        IM_COL32(0, 0, 0, 255), lines[static_cast<std::size_t>(r)].data(),
                        lines[static_cast<std::size_t>(r)].data() + lines[static_cast<std::size_t>(r)].size());
    });

    std::printf("paint_plain_us=%.1f\n", plain_us);
    std::printf("paint_mixed_us=%.1f\n", mixed_us);
    std::printf("imgui_text_us=%.1f\n", floor_us);
    ImGui::DestroyContext(context);

    // The rows as one picture (the program's way) against the toolkit's
    // draw lists, in turns.
    std::vector<WindowFrames> picture_runs, toolkit_runs;
    const char* rounds_text = std::getenv("KV_VIEW_BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 5;
    for (int round = 0; round < rounds; ++round) {
        picture_runs.push_back(window_frames(RowDrawing::Picture));
        toolkit_runs.push_back(window_frames(RowDrawing::Toolkit));
    }
    std::vector<LargeFrames> large_picture, large_toolkit;
    for (int round = 0; round < rounds; ++round) {
        large_picture.push_back(large_frames(RowDrawing::Picture));
        large_toolkit.push_back(large_frames(RowDrawing::Toolkit));
    }
    set_row_drawing(std::nullopt);
    // Only what was measured is printed: a figure no round measured (no
    // window could be opened) is left out.
    auto print = [](const char* name, const std::vector<double>& values, bool spread = false) {
        std::vector<double> v;
        for (const double x : values)
            if (x >= 0) v.push_back(x);
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        const bool ratio = std::string_view(name).ends_with("_ratio");
        std::printf(ratio ? "%s=%.3f\n" : "%s=%.1f\n", name, v[v.size() / 2]);
        if (spread) std::printf(ratio ? "%s_min=%.3f\n%s_max=%.3f\n" : "%s_min=%.1f\n%s_max=%.1f\n", name, v.front(), name, v.back());
    };
    auto each = [](const auto& runs, auto field) {
        std::vector<double> v;
        for (const auto& w : runs) v.push_back(w.*field);
        return v;
    };
    // Each round's ratio of two of its figures.
    auto ratios = [](const auto& top, auto top_field, const auto& bottom, auto bottom_field) {
        std::vector<double> v;
        for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) {
            const double t = top[i].*top_field, b = bottom[i].*bottom_field;
            v.push_back(t >= 0 && b > 0 ? t / b : -1);
        }
        return v;
    };
    print("full_frame_us", each(picture_runs, &WindowFrames::full_us), true);
    print("one_row_frame_us", each(picture_runs, &WindowFrames::one_row_us), true);
    print("scroll_frame_us", each(picture_runs, &WindowFrames::scroll_us), true);
    print("unchanged_frame_us", each(picture_runs, &WindowFrames::unchanged_us), true);
    print("one_row_to_full_ratio", ratios(picture_runs, &WindowFrames::one_row_us, picture_runs, &WindowFrames::full_us), true);
    print("scroll_to_full_ratio", ratios(picture_runs, &WindowFrames::scroll_us, picture_runs, &WindowFrames::full_us), true);
    print("unchanged_to_full_ratio",
          ratios(picture_runs, &WindowFrames::unchanged_us, picture_runs, &WindowFrames::full_us), true);
    print("full_frame_wall_us", each(picture_runs, &WindowFrames::full_wall_us));
    print("one_row_frame_wall_us", each(picture_runs, &WindowFrames::one_row_wall_us));
    print("scroll_frame_wall_us", each(picture_runs, &WindowFrames::scroll_wall_us));
    print("unchanged_frame_wall_us", each(picture_runs, &WindowFrames::unchanged_wall_us));
    print("toolkit_full_frame_us", each(toolkit_runs, &WindowFrames::full_us));
    print("toolkit_one_row_frame_us", each(toolkit_runs, &WindowFrames::one_row_us));
    print("toolkit_scroll_frame_us", each(toolkit_runs, &WindowFrames::scroll_us));
    print("toolkit_unchanged_frame_us", each(toolkit_runs, &WindowFrames::unchanged_us));
    print("full_to_toolkit_ratio", ratios(picture_runs, &WindowFrames::full_us, toolkit_runs, &WindowFrames::full_us), true);
    print("unchanged_to_toolkit_ratio",
          ratios(picture_runs, &WindowFrames::unchanged_us, toolkit_runs, &WindowFrames::unchanged_us), true);
    if (large_picture[0].columns > 0)
        std::printf("grid_4k=%ux%u\n", unsigned{large_picture[0].columns}, unsigned{large_picture[0].rows});
    print("full_frame_4k_us", each(large_picture, &LargeFrames::full_us));
    print("toolkit_full_frame_4k_us", each(large_toolkit, &LargeFrames::full_us));
    print("full_to_toolkit_4k_ratio", ratios(large_picture, &LargeFrames::full_us, large_toolkit, &LargeFrames::full_us), true);
    print("paint_4k_us", each(large_picture, &LargeFrames::paint_us));
    print("toolkit_paint_4k_us", each(large_toolkit, &LargeFrames::paint_us));
    // The way the program drew the rows by itself on this run's renderer. A
    // GPU gets the toolkit's draw lists by rule (no GPU is measured here):
    // the rule is told on standard error, not as a figure.
    for (const WindowFrames& w : picture_runs)
        if (w.software_way) {
            std::printf("software_renderer_rows=%s\n", *w.software_way == RowDrawing::Picture ? "picture" : "toolkit");
            break;
        }
    std::fprintf(stderr, "rule: a renderer that does not rasterise in software draws the rows through the toolkit's "
                         "draw lists\n");
    // The pictures of the bench's screens, pixel for pixel.
    std::size_t screens = 0, identical = 0;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < picture_runs[round].pictures.size() && k < toolkit_runs[round].pictures.size(); ++k) {
            const RgbaImage& a = picture_runs[round].pictures[k];
            const RgbaImage& b = toolkit_runs[round].pictures[k];
            ++screens;
            if (a.width == b.width && a.height == b.height && !a.pixels.empty() && a.pixels == b.pixels) ++identical;
            else if (a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size()) {
                std::size_t differ = 0;
                for (std::size_t i = 0; i < a.pixels.size(); i += 4)
                    differ += std::memcmp(&a.pixels[i], &b.pixels[i], 3) != 0;
                std::fprintf(stderr, "screen %zu: %zu pixels differ\n", k, differ);
            }
        }
    if (screens > 0) {
        std::printf("pictures_identical=%d\n", identical == screens ? 1 : 0);
        std::printf("pictures_compared=%zu\n", screens);
    }
    return 0;
}
