// Draws a gallery of the program's widgets in each of the ten themes and
// writes one PNG per theme (gallery-<Theme>.png), plus layout.txt with the
// rectangles the pixel checks look at (name x y width height).
//
//   kelvaran_gui_gallery OUT_DIR [THEME]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "gui/font_atlas.hpp"
#include "gui/icon_widgets.hpp"
#include "gui/screenshot.hpp"
#include "gui/style.hpp"
#include "gui/theme_menu.hpp"
#include "gui/window_manager.hpp"

namespace {

using namespace kv;

// Position of the top left corner and size, in ImGui display coordinates. The order of the fields
// matters, because g_layout entries are filled with plain brace lists.
struct Rect {
    float x, y, w, h;
};

// Filled anew by each frame that draw_gallery draws: an entry with the same name is overwritten,
// so what remains at the end describes the last frame of the last theme. Being a std::map, it also
// puts the lines of layout.txt in name order.
std::map<std::string, Rect> g_layout;

// Records the rectangle of the item ImGui submitted last, so it has to be called after the widget
// it names and before the next one. Spaces become hyphens because layout.txt separates its fields
// with spaces: "tool:New session" is stored as "tool:New-session" and reads back as one word.
void remember(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '-');
    // ImGui gives two corners, the layout wants a size. Corners (10, 20) and (40, 48) are stored
    // as 10 20 30 28.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_layout[name] = {a.x, a.y, b.x - a.x, b.y - a.y};
}

// The colour is popped again at once, so it tints this one line and leaves the ImGui style stack
// balanced.
void text_in(Rgba colour, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(colour));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// A panel: a window without decoration filled with a palette colour.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, Rgba fill, ImGuiWindowFlags extra = 0) {
    // Position, size, background and border are read when Begin runs, so all of them have to be
    // set before it. The caller must call ImGui::End whatever this function returns.
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(fill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    // NoBringToFrontOnFocus keeps a panel from rising over the dialog when it gets the focus, and
    // NoSavedSettings keeps the placement independent of any earlier run.
    const bool open = ImGui::Begin(id, nullptr,
                                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus | extra);
    // Begin has taken these values by now. Popping them here rather than after End keeps the
    // square, borderless look from spreading to child windows and popups opened inside the panel.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    return open;
}

// Runs once per frame as the window's on_frame handler. The three panels tile the display: a strip
// 76 high on top, a column 260 wide on the left, and the rest. At 1120 by 760 the rest is 860 by
// 684. The dialog is submitted last and lies over the central panel.
void draw_gallery() {
    // Read again in each frame, so a theme applied between two frames shows in the next one.
    const ThemePalette p = current_palette();
    const ImVec2 display = ImGui::GetIO().DisplaySize;

    // Menu bar and toolbar on the panel colour.
    begin_panel("top", ImVec2(0, 0), ImVec2(display.x, 76), p.panel, ImGuiWindowFlags_MenuBar);
    // Works only because the panel was opened with the MenuBar flag. EndMenuBar and EndMenu may be
    // called only when their Begin call returned true, unlike End and EndChild, which are always
    // due.
    if (ImGui::BeginMenuBar()) {
        for (const char* menu : {"Session", "Edit", "View", "Transfer", "Script", "Tools", "Help"}) {
            if (ImGui::BeginMenu(menu)) ImGui::EndMenu();
        }
        ImGui::EndMenuBar();
    }
    struct Tool {
        Icon icon;
        const char* label;
        bool enabled, selected;
    };
    // Disconnect is the one disabled button and Find the one selected button. The pixel check
    // looks up "tool:Find" for the selection colour, so that row has to stay selected and keep its
    // label.
    const Tool tools[] = {
        {Icon::FilePlus, "New session", true, false},  {Icon::Plug, "Connect", true, false},
        {Icon::Unplug, "Disconnect", false, false},    {Icon::PanelLeft, "Sessions", true, false},
        {Icon::SquareTerminal, "Local shell", true, false}, {Icon::Copy, "Copy", true, false},
        {Icon::ClipboardPaste, "Paste", true, false},  {Icon::Search, "Find", true, true},
        {Icon::CircleDot, "Record", true, false},      {Icon::Eraser, "Clear", true, false},
        {Icon::Settings, "Settings", true, false},     {Icon::SlidersHorizontal, "Options", true, false},
        {Icon::ArrowLeftRight, "Transfer", true, false}, {Icon::X, "Close", true, false},
        {Icon::Plus, "Add", true, false},              {Icon::NotebookTabs, "Tabs", true, false},
    };
    for (const Tool& t : tools) {
        toolbar_button(t.icon, t.label, t.enabled, t.selected);
        remember(std::string("tool:") + t.label);
        // Leaves the cursor on the same row after each button, the last one included, which is why
        // a NewLine follows the loop.
        ImGui::SameLine();
    }
    ImGui::NewLine();
    ImGui::End();

    // Session list on the alternative panel colour.
    begin_panel("sessions", ImVec2(0, 76), ImVec2(260, display.y - 76), p.panel_alt);
    ImGui::PushFont(text_font(TextStyle::Heading));
    ImGui::TextUnformatted("Sessions");
    remember("heading:sessions");
    ImGui::PopFont();
    ImGui::Separator();
    const char* sessions[] = {"core-router (SSH2)", "build-01 (SSH2)", "console /dev/ttyUSB0", "bbs.example (Telnet)",
                              "nas (SFTP)"};
    for (int i = 0; i < 5; ++i) {
        icon_button_small(i == 2 ? Icon::SquareTerminal : Icon::Plug, i == 4);
        ImGui::SameLine();
        // The second row is the selected one. A Selectable without a size stretches over the
        // remaining width, so the right end of its rectangle shows bare fill beyond the label, and
        // that is where the pixel check samples it.
        ImGui::Selectable(sessions[i], i == 1);
        if (i == 1) remember("selected-session");
    }
    ImGui::Spacing();
    ImGui::TextUnformatted("View > Theme");
    // A width of 0 takes the space that is left, while the height stays at 300 however many rows
    // there are. The rows are only on show here, so no function is passed to receive a choice.
    ImGui::BeginChild("themes", ImVec2(0, 300), true);
    theme_menu_rows(current_theme(), nullptr);
    ImGui::EndChild();
    ImGui::End();

    // The central area on the panel colour, with an empty patch for checks.
    begin_panel("central", ImVec2(260, 76), ImVec2(display.x - 260, display.y - 76), p.panel);
    ImGui::Dummy(ImVec2(10, 10));
    ImGui::End();
    // Set by hand, since no widget marks this spot. At 1120 by 760 the patch starts at (1060, 720)
    // and its centre is (1070, 730), clear of the dialog, which ends at x 860 and y 710. Moving or
    // enlarging the dialog must keep it clear.
    g_layout["panel"] = {display.x - 60, display.y - 40, 20, 20};

    // A dialog window with the common widgets.
    ImGui::SetNextWindowPos(ImVec2(300, 110));
    ImGui::SetNextWindowSize(ImVec2(560, 600));
    ImGui::Begin("Session Options", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
    icon_image(Icon::Settings);
    ImGui::SameLine();
    ImGui::PushFont(text_font(TextStyle::Heading));
    ImGui::AlignTextToFramePadding();
    // Mixes Latin, box drawing and Cyrillic characters, so the picture also shows glyphs that the
    // main font may have to borrow from a fallback font.
    ImGui::TextUnformatted("Connection ─ Réglages Ж");
    remember("heading");
    ImGui::PopFont();
    ImGui::TextUnformatted("Host name and port of the server you connect to.");
    remember("body");
    // ImGui widgets write through the pointers they are given and keep no value of their own, so
    // the state behind these controls is static and survives from frame to frame.
    static char host[64] = "core-router.example.net";
    static int port = 22;
    ImGui::SetNextItemWidth(300);
    ImGui::InputText("Host", host, sizeof host);
    ImGui::SetNextItemWidth(300);
    ImGui::InputInt("Port", &port);
    static int protocol = 0;
    const char* protocols[] = {"SSH2", "SFTP", "Telnet", "RLogin", "Raw TCP"};
    ImGui::SetNextItemWidth(300);
    // The 5 is the length of protocols and has to change with it.
    ImGui::Combo("Protocol", &protocol, protocols, 5);
    static bool keepalive = true, compress = false;
    ImGui::Checkbox("Send keep-alive packets", &keepalive);
    ImGui::Checkbox("Compression", &compress);
    static int resize = 0;
    // The three buttons share one variable, and the one whose last argument equals it is shown as
    // chosen; with resize at 0 that is "Synchronize grid".
    ImGui::RadioButton("Synchronize grid", &resize, 0);
    ImGui::SameLine();
    ImGui::RadioButton("Scale font", &resize, 1);
    ImGui::SameLine();
    ImGui::RadioButton("Retain grid", &resize, 2);
    static float scrollback = 0.4F;
    ImGui::SetNextItemWidth(300);
    ImGui::SliderFloat("Scrollback", &scrollback, 0, 1);
    // The filled part is 0.62 x 300 = 186 pixels wide, so a sample near the left end falls on the
    // accent colour. A height of 0 asks for the default.
    ImGui::ProgressBar(0.62F, ImVec2(300, 0), "62 %");
    remember("progress");
    ImGui::Separator();
    text_in(p.accent, "https://kelvaran.example/help");
    remember("link");
    text_in(p.error, "Connection refused (os error 111)");
    text_in(p.warning, "Host key not yet known");
    text_in(p.success, "Connected");
    text_in(p.text_weak, "Label text");
    text_in(p.text_faint, "Placeholder hint");
    ImGui::PushFont(text_font(TextStyle::Small));
    ImGui::TextUnformatted("Small print: 10.5 points");
    ImGui::PopFont();
    ImGui::PushFont(text_font(TextStyle::Monospace));
    ImGui::TextUnformatted("user@core-router:~$ show version │ █");
    ImGui::PopFont();
    ImGui::Button("Save");
    ImGui::SameLine();
    ImGui::Button("Cancel");
    ImGui::SameLine();
    ImGui::BeginDisabled();
    ImGui::Button("Disabled");
    ImGui::EndDisabled();
    ImGui::End();
}

}  // namespace

// Returns 2 for a bad command line, 1 when the window, the capture or a picture file fails, and 0
// once all pictures and the layout are written.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kelvaran_gui_gallery OUT_DIR [THEME]\n", stderr);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);

    // Without THEME each row of the table is taken. With it, only a row whose saved name matches
    // exactly is, so an empty list means that the given name is unknown.
    std::vector<ThemeChoice> themes;
    for (const ThemeRow& row : kThemeTable)
        if (argc < 3 || row.saved_name == argv[2]) themes.push_back(row.choice);
    if (themes.empty()) {
        std::fprintf(stderr, "unknown theme %s\n", argv[2]);
        return 2;
    }

    auto host = WindowManager::create();
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().message.c_str());
        return 1;
    }
    WindowOptions options;
    options.title = "Kelvaran widget gallery";
    options.min_width = kMainWindowMinWidth;
    options.min_height = kMainWindowMinHeight;
    options.position = std::pair{0, 0};
    options.on_frame = [](Window&) { draw_gallery(); };
    auto window = (*host)->open_window(std::move(options));
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().message.c_str());
        return 1;
    }
    Window& w = **window;
    // Kept so that the settling loop can ask after each step whether the window still exists
    // before it uses w again.
    const WindowId id = w.id();

    for (ThemeChoice theme : themes) {
        (*host)->apply_theme(theme);
        // Let the windows settle in the new look, then capture.
        const std::uint64_t start = w.frame_count();
        // Waits for four more frames: from a count of 10 it runs until 14. A repaint is requested
        // on each pass so that frames keep coming without any input.
        while (w.frame_count() < start + 4) {
            w.request_repaint();
            if (!(*host)->run_once(std::chrono::milliseconds(50)) || !(*host)->find_window(id)) return 1;
        }
        (void)take_screenshot();
        w.request_screenshot(ScreenshotReceiver(w.repaint_handle()));
        std::shared_ptr<const RgbaImage> image;
        // The picture arrives some steps after the request, so the loop polls for it and stops at
        // the first one. The bound of 2000 steps turns a renderer that never answers into an error
        // instead of a hang.
        for (int step = 0; step < 2000 && !image; ++step) {
            (*host)->run_once(std::chrono::milliseconds(50));
            image = take_screenshot();
        }
        if (!image) {
            std::fputs("the renderer returned no image\n", stderr);
            return 1;
        }
        const auto file = out / ("gallery-" + std::string(theme_saved_name(theme)) + ".png");
        if (auto written = write_png_file(file, *image); !written) {
            std::fprintf(stderr, "cannot save %s: %s\n", file.c_str(), written.error().c_str());
            return 1;
        }
        std::printf("%s\n", file.c_str());
    }
    // Written once, after the last theme, and used for the pictures of all themes. The rectangles
    // therefore have to be the same in each theme.
    std::ofstream layout(out / "layout.txt");
    for (const auto& [name, r] : g_layout) layout << name << ' ' << r.x << ' ' << r.y << ' ' << r.w << ' ' << r.h << '\n';
    return 0;
}
