// What the frame asks of the window it draws: repaints, closing, the title,
// the geometry the window system reports and a screenshot. The GUI host's
// window serves it; tests hand in a fake.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gui/palette.hpp"
#include "gui/window_geometry.hpp"
#include "ui/terminal_view/view_events.hpp"

namespace kv {

class TabWindowHost;

class FrameWindow {
public:
    virtual ~FrameWindow() = default;
    virtual void request_repaint() = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    virtual void request_close() = 0;
    virtual void minimize() = 0;
    virtual void focus() = 0;
    // Whether the window has the keyboard focus of the desktop.
    virtual bool has_focus() const { return false; }
    virtual void set_title(std::string_view title) = 0;
    virtual WindowGeometry geometry() const = 0;
    // The next rendered frame is captured into the screenshot slot.
    virtual void request_screenshot() = 0;
    // Gives the window this inner size in points.
    virtual void set_inner_size(float /*width*/, float /*height*/) {}
    // The input of this frame as the terminal widget reads it.
    virtual ViewEvents input_events() const { return {}; }
    // The paths of files dropped on the window in this frame.
    virtual std::vector<std::string> dropped_files() const { return {}; }
    // Starts each frame's picture from this colour (opaque) and returns true,
    // so the panel that has it need not fill itself; false where the window
    // cannot, and the panel fills itself.
    virtual bool clear_with(Rgba /*colour*/) { return false; }
    // Full screen on or off.
    virtual void set_fullscreen(bool /*on*/) {}
    // The work areas of the screens (left, top, right, bottom in pixels of
    // the desktop); none where they are not known.
    virtual std::vector<ImVec4> work_areas() const { return {}; }
    // Opens and closes the tabs' own windows; none where the program cannot
    // open further windows.
    virtual TabWindowHost* tab_windows() { return nullptr; }
};

}  // namespace kv
