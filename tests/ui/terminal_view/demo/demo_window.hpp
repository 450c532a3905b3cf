// The window half of the terminal demo: a real GUI host window whose every
// frame draws one full-size toolkit window and hands it the frame's input.
#pragma once

#include <functional>
#include <string>

#include "ui/terminal_view/view_events.hpp"

namespace kv::test {

struct DemoLoop {
    // Draws the content (inside a window filling the system window).
    std::function<void(const ViewEvents& events, float width, float height)> draw;
    // Between frames: false ends the program; a path set in `screenshot`
    // captures the next frame as a PNG file there.
    std::function<bool(std::string& screenshot)> idle;
};

// 0 when the loop ended normally.
int run_demo_window(const std::string& title, int width, int height, DemoLoop loop);

}  // namespace kv::test
