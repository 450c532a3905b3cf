// A test-only program: the terminal widget in a real window.
//
//   terminal_view_demo shell ROWS_FILE STOP_FILE
//       a local shell; the screen rows are written to ROWS_FILE whenever
//       they change; ends when STOP_FILE exists (or after two minutes).
//   terminal_view_demo colours PNG LAYOUT_FILE
//       colour tables, attributes, a double-height line, a sixel image and
//       a VGA-font BBS line; captured into PNG, with the cell geometry in
//       LAYOUT_FILE.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "demo_window.hpp"
#include "gui/font_atlas.hpp"
#include "gui/scale.hpp"
#include "terminal/tab.hpp"
#include "ui/terminal_view/terminal_view.hpp"

namespace {

using namespace kv;

// Each action holds one alternative of a variant and get_if gives null for the others, so at most
// one branch acts per action. Actions run in list order, which keeps typed keys and pastes in
// sequence. Kinds not tested here are dropped, and a paste without text does nothing.
void carry_out(TerminalTab& tab, const TerminalActions& actions) {
    for (const TerminalAction& action : actions) {
        if (const auto* t = std::get_if<TerminalAction::SendTyped>(&action.value)) send_typed_bytes(tab, t->bytes);
        if (const auto* b = std::get_if<TerminalAction::SendBytes>(&action.value)) send_to_connection(tab, b->bytes);
        if (const auto* x = std::get_if<TerminalAction::SendText>(&action.value)) send_text(tab, x->text);
        if (const auto* p = std::get_if<TerminalAction::Paste>(&action.value))
            if (p->text) paste_text(tab, *p->text);
    }
}

// Trailing spaces are cut from a copy of each row, leaving the screen itself untouched. A blank
// row still adds its newline, so line n of the result stays row n of the screen.
std::string screen_rows(const TerminalTab& tab) {
    std::string out;
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row;
        out += '\n';
    }
    return out;
}

// Returns 1 if the shell cannot be opened, otherwise the window's own code. The callbacks hold
// references to these locals, so the locals have to outlive the loop.
int run_shell(const std::string& rows_file, const std::string& stop_file) {
    SessionProfile p = default_session_profile();
    p.name = "shell";
    p.protocol = Protocol::LocalShell;
    p.shell = "/bin/bash";
    p.shell_args = "--norc --noprofile";
    auto opened = open_session_tab(p, {}, 80, 24);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    TerminalTab& tab = *opened;
    TerminalView view;
    std::string written;
    // The steady clock keeps the two-minute limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    test::DemoLoop loop;
    loop.draw = [&](const ViewEvents& events, float, float) {
        poll_tab(tab);
        TerminalViewOptions options;
        options.is_active = true;
        carry_out(tab, paint_terminal(tab, view, options, events));
    };
    // Returning false ends the loop. The rows are saved before the stop test, so a change seen on
    // the last pass still reaches the file.
    loop.idle = [&](std::string&) {
        poll_tab(tab);
        const std::string rows = screen_rows(tab);
        if (rows != written) {
            const std::string temp = rows_file + ".new";
            // The unnamed stream is flushed and closed at the end of this statement, before the
            // rename. A reader polling the rows file therefore never meets a half-written screen.
            std::ofstream(temp) << rows;
            std::filesystem::rename(temp, rows_file);
            written = rows;
        }
        return !std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < end;
    };
    const int code = test::run_demo_window("Kelvaran terminal demo", 900, 600, loop);
    // Comes after the loop because both callbacks poll the tab until then.
    disconnect_tab(tab);
    return code;
}

// The profile is taken by value: connection fields are overwritten here, while the caller's font
// and colours carry through. A failure exits the program, so callers always get a usable tab.
TerminalTab idle_tab(SessionProfile p) {
    p.name = "demo";
    p.protocol = Protocol::Raw;
    p.hostname = "127.0.0.1";
    p.port = 9;
    TabEnvironment env;
    // This replacement does nothing when asked to connect, which leaves feed as the source of the
    // tab's output.
    env.start_connect = [](ConnectRequest, EventSender) {};
    auto tab = open_session_tab(p, {}, 80, 24, env);
    if (!tab) {
        std::fprintf(stderr, "%s\n", tab.error().c_str());
        std::exit(1);
    }
    return std::move(*tab);
}

// Passes the bytes along the path for received data. The explicit size lets a zero byte through,
// and the span only borrows the string.
void feed(TerminalTab& tab, const std::string& bytes) {
    process_received_data(tab, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string colour_tables() {
    std::string s = "16: ";
    for (int i = 0; i < 8; ++i) s += "\x1b[4" + std::to_string(i) + "m   ";
    // Codes 100 to 107 are the bright backgrounds, so i = 3 sends 103.
    for (int i = 0; i < 8; ++i) s += "\x1b[10" + std::to_string(i) + "m   ";
    s += "\x1b[0m\r\n256:";
    for (int i : {196, 46, 21, 226, 240}) s += "\x1b[48;5;" + std::to_string(i) + "m   ";
    s += "\x1b[0m";
    // Palette entries 232 to 255 are the grey ramp, one cell each.
    for (int i = 0; i < 24; ++i) s += "\x1b[48;5;" + std::to_string(232 + i) + "m ";
    s += "\x1b[0m\r\nRGB:\x1b[48;2;12;34;56m   \x1b[48;2;200;100;50m   \x1b[0m";
    for (int i = 0; i < 32; ++i)
        s += "\x1b[48;2;" + std::to_string(i * 8) + ";" + std::to_string(255 - i * 8) + ";128m ";
    s += "\x1b[0m\r\n\x1b[7m   \x1b[0m \x1b[1mbold\x1b[0m \x1b[4munderline\x1b[0m \x1b[9mstrike\x1b[0m "
         "\x1b[1;31mbold red\x1b[0m \x1b[2mfaint\x1b[0m \x1b[7minverse\x1b[0m \x1b[31;43mred on yellow\x1b[0m\r\n";
    // The text is sent twice because ESC#3 shows the top half of a double-height line and ESC#4
    // the bottom half.
    s += "\x1b#3\x1b[34mDouble height\x1b[0m\r\n\x1b#4\x1b[34mDouble height\x1b[0m\r\n";
    // A red sixel image 30 pixels wide and 12 high, then text after it.
    s += "\x1bPq#1;2;100;0;0#1";
    // A tilde sets all six pixels of a sixel column, so 30 of them make a band six high; the "-"
    // below starts the second band.
    for (int i = 0; i < 30; ++i) s += '~';
    s += "-#1";
    for (int i = 0; i < 30; ++i) s += '~';
    s += "\x1b\\\r\nafter the image: \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 \xe4\xb8\xad\xe6\x96\x87 "
         "\xf0\x9f\x98\x80 e\xcc\x81\r\n";
    return s;
}

int run_colours(const std::string& png, const std::string& layout_file) {
    SessionProfile text_profile = default_session_profile();
    TerminalTab left = idle_tab(text_profile);
    SessionProfile bbs = default_session_profile();
    bbs.vga_font = true;
    bbs.ansi_bbs = true;
    bbs.font_size = 16;
    bbs.background = Rgb{0, 0, 0};
    bbs.foreground = Rgb{170, 170, 170};
    TerminalTab right = idle_tab(bbs);
    feed(left, colour_tables());
    feed(right,
         "\x1b[1;33m\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\x1b[0m \x1b[44m  BBS  \x1b[0m "
         "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 \x1b[36m\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93\x1b[0m\r\n"
         "\x1b[1;32mWelcome to the board!\x1b[0m \xe4\xb8\xad\r\n\x1b#6\x1b[35mWIDE\x1b[0m");
    TerminalView left_view, right_view;
    std::optional<ImTextureID> vga;
    int frames = 0;
    bool captured = false;
    float split = 0;
    test::DemoLoop loop;
    loop.draw = [&](const ViewEvents& events, float width, float height) {
        // Built during the first draw, when the window is already running, and reused once it
        // holds a value.
        if (!vga) vga = build_vga_font();
        // Rounded down to a whole point: a width of 1120 gives 694, and the right view starts at
        // 710. It lives outside the callback because idle writes it to the layout file.
        split = std::floor(width * 0.62F);
        TerminalViewOptions options;
        options.rect_min = ImVec2(0, 0);
        options.rect_max = ImVec2(split, height);
        paint_terminal(left, left_view, options, events);
        options.rect_min = ImVec2(split + 16, 0);
        options.rect_max = ImVec2(width, height);
        // Set only after the left view is painted, since both views share this options object.
        options.vga_texture = vga;
        paint_terminal(right, right_view, options, events);
    };
    loop.idle = [&](std::string& screenshot) {
        if (captured) return false;
        // The first five passes only let frames go by. The sixth names the screenshot and still
        // returns true, giving the loop another pass; the call after that ends it.
        if (++frames == 6) {
            screenshot = png;
            captured = true;
            const float ppp = ui_pixels_per_point();
            std::ofstream layout(layout_file);
            layout << "left " << measure_cell_width(14, text_font(TextStyle::Monospace)) * ppp << ' '
                   << 14 * 1.3F * ppp << '\n';
            // The 8 by 16 cell goes with the font size of 16 set for this tab; at two pixels per
            // point it is written as 16 and 32.
            layout << "right " << split + 16 << ' ' << 8 * ppp << ' ' << 16 * ppp << '\n';
        }
        return true;
    };
    return test::run_demo_window("Kelvaran terminal colours", 1120, 760, loop);
}

}  // namespace

// Both modes need exactly two file arguments. Anything else prints the usage and returns 2,
// distinct from the 1 for a session that fails to open.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "shell" && argc == 4) return run_shell(argv[2], argv[3]);
    if (mode == "colours" && argc == 4) return run_colours(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s shell ROWS_FILE STOP_FILE | colours PNG LAYOUT_FILE\n", argv[0]);
    return 2;
}
