#include "demo_window.hpp"

#include <chrono>
#include <cstdio>

#include <imgui.h>

#include "gui/screenshot.hpp"
#include "gui/window_manager.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace kv::test {

int run_demo_window(const std::string& title, int width, int height, DemoLoop loop) {
    auto host = WindowManager::create();
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().message.c_str());
        return 1;
    }
    WindowOptions options;
    options.title = title;
    options.width = width;
    options.height = height;
    options.position = std::pair{0, 0};
    options.on_frame = [&loop](Window& window) {
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("demo", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        loop.draw(terminal_events(window), size.x, size.y);
        ImGui::End();
    };
    auto opened = (*host)->open_window(std::move(options));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 1;
    }
    Window& window = **opened;
    const WindowId id = window.id();
    while (true) {
        window.request_repaint_after(std::chrono::milliseconds(20));
        if (!(*host)->run_once(std::chrono::milliseconds(20)) || !(*host)->find_window(id)) return 1;
        std::string screenshot;
        if (!loop.idle(screenshot)) return 0;
        if (screenshot.empty()) continue;
        (void)take_screenshot();
        window.request_screenshot(ScreenshotReceiver(window.repaint_handle()));
        std::shared_ptr<const RgbaImage> image;
        for (int step = 0; step < 2000 && !image; ++step) {
            (*host)->run_once(std::chrono::milliseconds(20));
            image = take_screenshot();
        }
        if (!image) {
            std::fputs("the renderer returned no image\n", stderr);
            return 1;
        }
        if (auto written = write_png_file(screenshot, *image); !written) {
            std::fprintf(stderr, "cannot save %s: %s\n", screenshot.c_str(), written.error().c_str());
            return 1;
        }
    }
}

}  // namespace kv::test
