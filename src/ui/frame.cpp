// The main window's frame. Each step is one call, in this order; later steps
// rely on what earlier ones decided in the same frame. A new panel or window
// is a file of its own and one call at its place here.
#include "ui/frame.hpp"

#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/button_bar_editor.hpp"
#include "app/connect.hpp"
#include "app/status.hpp"
#include "app/menu_commands.hpp"
#include "app/password_jobs.hpp"
#include "app/recordings.hpp"
#include "app/session_events.hpp"
#include "app/tab_commands.hpp"
#include "app/signals.hpp"
#include "gui/text_field.hpp"
#include "transport/process_session.hpp"
#include "ui/bbs/directory_window.hpp"
#include "ui/copy_key_window.hpp"
#include "ui/dialog_host.hpp"
#include "ui/file_browser/browser_view.hpp"
#include "ui/panels/activity.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/central_area.hpp"
#include "ui/panels/copy_toast.hpp"
#include "ui/panels/pane_area.hpp"
#include "ui/screenshot_step.hpp"
#include "ui/script_dialog_window.hpp"
#include "ui/shortcut_step.hpp"
#include "ui/tab_window.hpp"
#include "ui/update_window.hpp"
#include "ui/window_steps.hpp"

namespace kv {

namespace {

// Work in the main window while it has the focus (a press outside its menu
// bar, a key) makes its Transfer menu act on its own tab again. A press that
// opens one of the bar's menus, and what is done in an open menu or popup,
// do not count: so the menu bar reaches the tab of the tab window the user
// came from.
void note_main_window_use(AppState& app, const FrameWindow& window, bool popup_was_open) {
    if (!app.focused_tab_window || !window.has_focus() || popup_was_open) return;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiIO& io = g.IO;
    bool used = !io.InputQueueCharacters.empty();
    for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown) && !used; ++key) used = ImGui::IsKeyPressed(key, false);
    for (int button = 0; button < IM_ARRAYSIZE(io.MouseClicked) && !used; ++button) {
        if (!io.MouseClicked[button]) continue;
        const ImGuiWindow* hovered = g.HoveredWindow ? g.HoveredWindow->RootWindow : nullptr;
        used = !hovered || std::string_view(hovered->Name) != kMenuBarPanel;
    }
    if (used) app.focused_tab_window.reset();
}

void apply_tab_strip(AppState& app, const TabStripOutput& out) {
    apply_tab_strip_drag(app, out);
    if (out.activate && *out.activate < app.tabs.size()) app.active_tab = *out.activate;
    if (out.move_to_window) menu_move_tab_to_window(app, *out.move_to_window);
    if (out.close) close_tab(app, *out.close);
    if (out.new_session) reset_quick_connect(app);
}

}  // namespace

void update_frame(AppState& app, UiState& ui, FrameWindow& window) {
    // The text-field menu tracks the pointer here, before anything reacts to it.
    track_text_field_menu();
    const bool popup_was_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    ++app.frame_count;
    apply_wanted_theme(app);
    if (termination_requested()) app.quit_requested = true;
    handle_session_events(app, [&window] { window.request_repaint(); });
    if (app.env.services.scripts.frame_step) app.env.services.scripts.frame_step(app);
    apply_file_dialog_answers(app);
    apply_password_answers(app);
    show_helper_notices(app);
    record_window_facts(app, window);
    // Tab windows upkeep and docking, keeping the active tab in the main
    // window, then the keyboard shortcuts.
    const TabWindowsFrame tab_windows = begin_tab_windows_step(app, window);
    ShortcutFilteredWindow keys = take_shortcuts(app, ui, window);
    send_typing_ahead(app, ui, keys, ImGui::GetFrameCount());

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    PanelLayout layout(ImVec2(0, 0), display);
    draw_menu_bar_panel(app, layout, window);
    draw_toolbar_panel(app, layout);
    draw_status_bar_panel(app, layout);
    draw_button_bar_panel(app, layout);
    draw_command_window_panel(app, layout);
    draw_activity(app, ui, layout, keys);
    for (SessionProfile& profile : draw_sessions_panel(app, ui, layout)) connect_profile(app, std::move(profile));
    apply_tab_strip(app, draw_tab_strip_panel(app, layout));

    // What was typed ahead is usually echoed by now or very soon: taken in
    // here, it is drawn in this frame.
    take_in_echo(app, ui);
    // The central area: the terminal widget draws the active tab and hands
    // back its actions, which are carried out after it.
    const bool keyboard_blocked = keyboard_held_elsewhere(app, ui);
    // The central area is most of the window: its colour is what the frame's
    // picture starts from, which spares the renderer filling it.
    begin_central_area(layout, window.clear_with(central_area_colour()));
    const TerminalActions actions = draw_pane_area(app, ui, keys, keyboard_blocked);
    end_central_area(layout);
    apply_terminal_actions(app, ui, actions);

    show_dialogs(app);
    draw_copy_toast(app, window);
    // The BBS directory takes in finished list downloads every frame and
    // draws its windows while it is shown.
    show_bbs_directory(app, window);
    show_file_browsers(app, window);
    show_copy_key_windows(app, window);
    // The update check comes here.
    draw_script_dialog(app);
    // The update check and its window; edits of the button bars that the
    // editor's closing left unwritten.
    update_check_step(app, window);
    save_bar_edits_when_due(app);

    if (!app.screenshot) {
        start_minimized_step(app, window);
        record_window_state(app.settings.window, window.geometry());
    }
    // A quit waits while a recording not saved yet is asked about.
    if (app.quit_requested && ready_to_quit(app)) window.request_close();
    update_window_title(app, window);
    if (app.screenshot) {
        if (screenshot_step(app, window) == ScreenshotProgress::Failed) {
            // Nothing else of an orderly exit runs, but the tabs' shells are
            // hung up and end before the program does.
            for (TabEntry& entry : app.tabs) disconnect_tab(entry.tab);
            (void)wait_for_closed_programs();
            std::fflush(nullptr);
            std::_Exit(2);
        }
    } else {
        if (const auto delay = repaint_delay(app)) window.request_repaint_after(*delay);
    }
    // The text-field menu, the dialog owner and the tab windows come here.
    show_text_field_menu();
    note_open_popups(ui);
    note_main_window_use(app, window, popup_was_open);
    end_tab_windows_step(app, ui, window, tab_windows);
}

}  // namespace kv
