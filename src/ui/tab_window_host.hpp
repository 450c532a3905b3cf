// The system windows of tabs that have windows of their own. The main
// window's frame declares, every frame, the windows that must exist; a window
// not declared in a frame is closed. Each window draws through its own
// callback with its own toolkit context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <imgui.h>

#include "config/themes.hpp"
#include "ui/frame_window.hpp"

namespace kv {

class WindowManager;

// What a tab window's frame asks of its window beyond a FrameWindow.
class TabWindowArea : public FrameWindow {
public:
    // The user asked the window system to close the window (once).
    virtual bool take_close_request() = 0;
    // Moves the window's outer corner, points.
    virtual void set_outer_position(float x, float y) = 0;
    virtual void request_main_repaint() = 0;
    // Wears the theme from this frame on (a no-op when it already does).
    virtual void use_theme(ThemeChoice theme) = 0;
};

struct TabWindowDeclaration {
    ImGuiID id = 0;
    std::string title;
    float width = 0, height = 0;  // inner size on opening, points
    float min_width = 0, min_height = 0;
    std::optional<std::pair<float, float>> position;  // outer corner on opening, points
    std::function<void(TabWindowArea&)> on_frame;
    bool repaint = false;  // draw a frame soon
};

class TabWindowHost {
public:
    virtual ~TabWindowHost() = default;
    virtual void declare(const TabWindowDeclaration& window) = 0;
    // Closes the windows not declared since the last call.
    virtual void end_declarations() = 0;
    // Brings the window forward; false when there is none.
    virtual bool focus(ImGuiID id) = 0;
    // The same on the GUI thread, also after the host is gone (then false).
    virtual std::function<bool(ImGuiID)> focus_handle() = 0;
    // A repaint request of a window by id that any thread may make at any time.
    virtual std::function<void(ImGuiID)> repaint_handle() = 0;
};

// The host's windows on the GUI host of src/gui.
std::unique_ptr<TabWindowHost> make_tab_window_host(WindowManager& manager);

}  // namespace kv
