// A command-line screenshot: from frame 120 the renderer is asked for a
// picture of the main window; the frame that finds it writes the PNG file and
// closes the window. Failures end the program with exit code 2.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "gui/screenshot.hpp"
#include "ui/frame_window.hpp"

namespace kv {

inline constexpr std::uint64_t kScreenshotFrame = 120;
inline constexpr std::uint64_t kScreenshotGiveUpFrame = 136;

// Writes the picture to the path (its folder made first). The failure texts
// are the ones the run prints after "Screenshot failed: ".
std::expected<void, std::string> save_screenshot(const std::filesystem::path& path, const RgbaImage& image);

enum class ScreenshotProgress { Waiting, Saved, Failed };

// One frame's screenshot work; prints what happened. Failed means the caller
// ends the process with code 2.
ScreenshotProgress screenshot_step(AppState& app, FrameWindow& window);

}  // namespace kv
