// The dialog windows of the dialog host. Each window is one file in this
// folder with one show function: it opens its DialogFrame, draws its form,
// closes the frame and then applies what the form asked for in this frame.
// The host (dialog_host.cpp) lists each with its kind and look.
#pragma once

#include "app/app_state.hpp"
#include "ui/dialogs/dialog_frame.hpp"

namespace kv {

void show_quick_connect(AppState& app, DialogFrame& frame);
void show_command_palette(AppState& app, DialogFrame& frame);
void show_save_session_as(AppState& app, DialogFrame& frame);
void show_find(AppState& app, DialogFrame& frame);
void show_run_script(AppState& app, DialogFrame& frame);
void show_import_bbs_list(AppState& app, DialogFrame& frame);
void show_about(AppState& app, DialogFrame& frame);
void show_keyboard_shortcuts(AppState& app, DialogFrame& frame);
void show_credentials(AppState& app, DialogFrame& frame);
// Session Options (its pages are in ui/session_options/).
void show_session_options(AppState& app, DialogFrame& frame);
// The New Session wizard (ui/session_options/wizard_window.cpp).
void show_new_session_wizard(AppState& app, DialogFrame& frame);
void show_global_options(AppState& app, DialogFrame& frame);
void show_button_bars(AppState& app, DialogFrame& frame);
void show_ssh_agent(AppState& app, DialogFrame& frame);

}  // namespace kv
