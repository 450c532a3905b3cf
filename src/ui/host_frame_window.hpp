// The frame's view of a window of the GUI host: what the per-frame update
// asks of its window (repaints, closing, focus, size, screenshots, input,
// dropped files) done by the host's window itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gui/window_manager.hpp"
#include "ui/frame.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace kv {

class TabWindowHost;

// What every frame window of the host does the same way: repaints, closing,
// focus, title, geometry, screenshots and input go to the host's window.
template <class Base>
class WindowForwards : public Base {
public:
    explicit WindowForwards(Window& window) : window_(window) {}
    void request_repaint() override { window_.request_repaint(); }
    void request_repaint_after(std::chrono::milliseconds delay) override { window_.request_repaint_after(delay); }
    void request_close() override { window_.request_close(); }
    void minimize() override { window_.minimize(); }
    void focus() override { window_.focus(); }
    bool has_focus() const override { return window_.focused(); }
    void set_title(std::string_view title) override { window_.set_title(title); }
    WindowGeometry geometry() const override { return window_.geometry(); }
    void request_screenshot() override { window_.request_screenshot(window_.host().screenshot_receiver()); }
    ViewEvents input_events() const override { return terminal_events(window_); }

protected:
    Window& window_;
};

class HostFrameWindow final : public WindowForwards<FrameWindow> {
public:
    HostFrameWindow(Window& window, TabWindowHost* tab_windows) : WindowForwards(window), tab_windows_(tab_windows) {}
    void set_inner_size(float width, float height) override {
        window_.set_inner_size(static_cast<int>(width), static_cast<int>(height));
    }
    std::vector<std::string> dropped_files() const override {
        std::vector<std::string> paths;
        for (const InputEvent& event : window_.events())
            if (const auto* drop = std::get_if<FileDropEvent>(&event))
                paths.insert(paths.end(), drop->paths.begin(), drop->paths.end());
        return paths;
    }
    void set_fullscreen(bool on) override { window_.set_fullscreen(on); }
    std::vector<ImVec4> work_areas() const override { return window_.host().screen_work_areas(); }
    bool clear_with(Rgba colour) override {
        colour.a = 255;
        window_.set_clear_colour(colour);
        return true;
    }
    TabWindowHost* tab_windows() override { return tab_windows_; }

private:
    TabWindowHost* tab_windows_;
};

}  // namespace kv
