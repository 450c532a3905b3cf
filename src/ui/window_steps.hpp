// The window-level steps of the main window's frame: the theme, the facts
// about the window, a minimized start, the window state that is saved, the
// title and the repaint schedule.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "ui/frame_window.hpp"

namespace kv {

inline constexpr auto kBusyRepaint = std::chrono::milliseconds(20);
inline constexpr auto kIdleRepaint = std::chrono::milliseconds(500);

// Makes the theme the settings ask for current when it is not.
void apply_wanted_theme(const AppState& app);
// Pixels per point and the inner rectangle in pixels.
void record_window_facts(AppState& app, const FrameWindow& window);
// Minimizes once, from the third frame on, when the start asked for it.
void start_minimized_step(AppState& app, FrameWindow& window);
// The size and position of a normal window, and the three flags always.
void record_window_state(WindowState& state, const WindowGeometry& geometry);

// "{tab} - {screen title} - Kelvaran", "{tab} - Kelvaran" or "Kelvaran".
std::string main_window_title(const AppState& app);
void update_window_title(AppState& app, FrameWindow& window);

// Whether a tab needs no frames of its own.
bool tab_is_idle(const TerminalTab& tab);
// When the main window draws again with nothing else asking: 20 ms while a
// tab or a script is busy; every 500 ms while a dialog or a tab window is
// open or edits of the button bars wait to be written; when the status
// message ends; else
// never (received data, input and other threads ask for frames themselves).
std::optional<std::chrono::milliseconds> repaint_delay(const AppState& app);

}  // namespace kv
