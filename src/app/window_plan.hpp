// The main window as the program start decided it, and why a window could
// not start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// The main window as the start decided it.
struct WindowPlan {
    int width = 1120;
    int height = 760;
    std::optional<std::pair<int, int>> position;
    bool maximized = false;
    bool fullscreen = false;
    bool software_renderer = false;  // the fall-back renderer (Mesa's software OpenGL)
    // Set while the saved size is still to be read from the settings file:
    // fills in the fields above. A window host that reads the file anyway as
    // it starts may put in its own.
    std::function<void(WindowPlan&)> pending;

    // The plan with the saved size in it; waits for the read.
    WindowPlan settled() const {
        WindowPlan plan = *this;
        if (auto fill = std::exchange(plan.pending, nullptr)) fill(plan);
        return plan;
    }
};

struct GuiStartFailure {
    bool no_display = false;  // no display at all: never a renderer failure
    std::string message;
};

// What a start hands the application object.
struct StartOptions {
    std::optional<std::filesystem::path> screenshot;
    bool start_minimized = false;
    // Every command-line argument, the program name first (the screenshot
    // scene looks at them).
    std::vector<std::string> args;
};

}  // namespace kv
