// The Run Script window's operations: choosing a script with the file
// dialog, and starting it in the active tab with the typed arguments. The
// last script, its arguments and its folder are remembered in the settings
// for the next opening and for Run Last Script Again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace kv {

// Shell-style words: quotes and backslashes as a POSIX shell reads them, and
// a "#" that begins a word comments out the rest of its line. None when a
// quote is left open.
std::optional<std::vector<std::string>> split_script_arguments(std::string_view text);

// Browse…: the open-file dialog for Python and Lua scripts, starting in the
// folder of the last script (else the home folder); the answer fills the
// script field in a later frame.
void browse_for_script(AppState& app);
// A script chosen in the file dialog: its folder becomes the last script
// folder and its path the script field. Nothing is written to disk yet.
void take_chosen_script(AppState& app, const std::string& path);

// Run: checks the arguments and the path (a problem stays in the window),
// closes the window, shows the Activity pane, remembers the script in the
// settings, writes them and starts the script in the active tab.
void run_script_from_dialog(AppState& app);

}  // namespace kv
