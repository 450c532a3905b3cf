// A file browser window drawn for one frame, and the frame's step that shows
// every browser the main window hosts.
#pragma once

#include <string>

#include "app/app_state.hpp"
#include "files/browser_window.hpp"
#include "ui/frame_window.hpp"

namespace kv {

// The window's name: "SFTP — user@host", then "###sftp-browser-N", the id
// that keeps the window when the title changes.
std::string browser_window_name(const FileBrowser& browser);
// Applies the worker's events, then draws the window. `area_width` is the
// width of the main window's drawing area in points (for the first size).
void show_file_browser(FileBrowser& browser, float area_width);
// Each browser in order, then the passwords the user chose to remember,
// then the closed browsers are forgotten. While a worker is busy the window
// is drawn again within 100 ms.
void show_file_browsers(AppState& app, FrameWindow& window);

}  // namespace kv
