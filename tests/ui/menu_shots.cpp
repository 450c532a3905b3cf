// Screenshots of the main window's menus on a real local shell: the open
// File menu and the terminal's right-click menu, in a light and a dark theme.
// The pointer is driven through the window's input, as a user would click.
//
//   kelvaran_menu_shots OUT_DIR
#include <cstdio>
#include <filesystem>
#include <thread>

#include <imgui_internal.h>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "gui/screenshot.hpp"
#include "gui/window_manager.hpp"
#include "ui/frame.hpp"
#include "ui/host_frame_window.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace {

using namespace kv;

struct Shots {
    std::unique_ptr<WindowManager> host;
    Window* window = nullptr;
    AppState app;
    UiState ui;
    ImVec2 file_title{0, 0};
    ImVec2 terminal_centre{0, 0};

    explicit Shots(Settings settings) : app(new_app_state(std::move(settings), environment())) {}

    static AppEnvironment environment() {
        AppEnvironment env;
        env.save_settings = [](const Settings&) -> std::expected<void, std::string> { return {}; };
        return env;
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            window->request_repaint();
            host->run_once(std::chrono::milliseconds(30));
        }
    }
    // Where the first title of the bar and the middle of the terminal are.
    void measure() {
        ImGuiContext& g = *window->context();
        for (ImGuiWindow* w : g.Windows) {
            const std::string_view name = w->Name;
            if (w->Active && name.starts_with("menubar/menu-row"))
                file_title = ImVec2(w->Pos.x + 14, w->Pos.y + w->MenuBarHeight() / 2);
            if (w->Active && name.starts_with("central"))
                terminal_centre = ImVec2(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2);
        }
    }
    void click(PointerButton button, ImVec2 at) {
        window->inject_input(PointerMoveEvent{at.x, at.y});
        frames(2);
        window->inject_input(PointerButtonEvent{button, true, {}, at.x, at.y});
        frames(2);
        window->inject_input(PointerButtonEvent{button, false, {}, at.x, at.y});
        frames(4);
    }
    bool save(const std::filesystem::path& file) {
        (void)take_screenshot();
        window->request_screenshot(ScreenshotReceiver(window->repaint_handle()));
        std::shared_ptr<const RgbaImage> image;
        for (int step = 0; step < 400 && !image; ++step) {
            host->run_once(std::chrono::milliseconds(30));
            image = take_screenshot();
        }
        if (!image) return false;
        if (auto written = write_png_file(file, *image); !written) return false;
        std::printf("%s\n", file.c_str());
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kelvaran_menu_shots OUT_DIR\n", stderr);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);

    for (ThemeChoice theme : {ThemeChoice::Light, ThemeChoice::Dark}) {
        Settings settings = default_settings();
        settings.theme = theme;
        settings.default_session.shell = "/bin/bash";
        settings.default_session.shell_args = "--norc --noprofile";
        Shots s(settings);
        auto host = WindowManager::create();
        if (!host) {
            std::fprintf(stderr, "%s\n", host.error().message.c_str());
            return 1;
        }
        s.host = std::move(*host);
        s.host->apply_theme(theme);
        WindowOptions options = main_window_options();
        options.position = std::pair{0, 0};
        options.on_frame = [&s](Window& w) {
            HostFrameWindow frame_window(w, nullptr);
            update_frame(s.app, s.ui, frame_window);
        };
        auto window = s.host->open_window(std::move(options));
        if (!window) {
            std::fprintf(stderr, "%s\n", window.error().message.c_str());
            return 1;
        }
        s.window = &**window;
        open_local_shell(s.app);
        for (int i = 0; i < 300 && !(s.app.tabs.size() == 1 && s.app.tabs[0].tab.state == TabState::Connected); ++i)
            s.frames(1);
        s.frames(20);
        s.measure();
        const std::string name(theme_saved_name(theme));

        s.click(PointerButton::Primary, s.file_title);
        if (!s.save(out / ("file-menu-" + name + ".png"))) return 1;
        s.window->inject_input(KeyEvent{Key::Escape, 0, {}, true, false});
        s.window->inject_input(KeyEvent{Key::Escape, 0, {}, false, false});
        s.frames(4);
        s.click(PointerButton::Primary, s.terminal_centre);
        s.click(PointerButton::Secondary, s.terminal_centre);
        if (!s.save(out / ("terminal-menu-" + name + ".png"))) return 1;
        s.app.tabs.clear();
    }
    return 0;
}
