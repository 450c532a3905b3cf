// Tabs in windows of their own, as the windows draw them: the tab strip's
// drag feedback and drop target in the main window, the main window's notice
// when it shows no tab, the declaration of the tab windows each main frame,
// and one frame of a tab window with its bar, terminal and dialogs.
#pragma once

#include <cstdint>

#include "app/app_state.hpp"
#include "app/tab_windows.hpp"
#include "ui/frame_window.hpp"
#include "ui/panels/bars.hpp"
#include "ui/tab_window_host.hpp"
#include "ui/ui_state.hpp"

namespace kv {

// At the start of the main window's frame: windows of closed tabs dropped,
// docked tabs back (the main window comes forward), the active tab kept in
// the main window.
TabWindowsFrame begin_tab_windows_step(AppState& app, FrameWindow& window);
// At the end of the main window's frame: the dialog owner, a parked active
// tab restored, main_tab, and the tab windows declared for this frame.
void end_tab_windows_step(AppState& app, UiState& ui, FrameWindow& window, const TabWindowsFrame& frame);

// Right after the tab strip: reordering, the tear-off track and release, the
// drop target's outline and the hint by the pointer.
void apply_tab_strip_drag(AppState& app, const TabStripOutput& out);

// The main window's centre when it shows no tab.
void draw_no_session_notice(AppState& app);

// One frame of a tab's own window.
void update_detached_window(AppState& app, UiState& ui, TabWindowArea& window, std::uint64_t tab_id);

}  // namespace kv
