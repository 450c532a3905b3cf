// The GUI host's side of the program's window: opens the main window from
// the plan, hands the frame a FrameWindow, and loops until the window closes.
#pragma once

#include <expected>
#include <functional>

#include <imgui.h>

#include "app/window_plan.hpp"
#include "config/themes.hpp"
#include "ui/frame_window.hpp"

namespace kv {

// What the program may do with the host once the window exists.
struct GuiLoop {
    std::function<void()> repaint_main;  // any thread, any time
    std::function<void(ThemeChoice)> apply_theme;
    // Rebuilds the shared font atlas between frames with more fonts added.
    std::function<void(std::function<void(ImFontAtlas&, float)>)> rebuild_fonts;
};

// Opens the display early, while the program has one thread (see
// WindowManager::open_display); run_gui_loop does it itself otherwise.
void open_display_ahead();

// created runs once the main window is open (before its first frame); frame
// draws each frame of the main window. close_asked, when given, is asked
// when the user closes the main window (its close box, the window manager):
// false keeps the window open for the frames to decide. input, when given, is
// handed each frame's input before that frame starts (WindowOptions::on_input).
// Returns when the window has closed.
std::expected<void, GuiStartFailure> run_gui_loop(const WindowPlan& plan, const std::function<void(const GuiLoop&)>& created,
                                                  const std::function<void(FrameWindow&)>& frame,
                                                  const std::function<bool()>& close_asked = {},
                                                  const std::function<void(FrameWindow&)>& input = {});

}  // namespace kv
