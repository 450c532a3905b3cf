// Starting scripts in tabs (Script menu, Run Script, logon scripts) and
// following them to their end in the Activity log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "scripting/script_runtime.hpp"

namespace kv {

// Starts the script at `path` in the tab at `tab_index`; every outcome goes
// to the Activity log. A logon script reads the tab's text from where the
// connection began.
void start_script(AppState& app, ScriptRuntime& runtime, std::size_t tab_index, const std::string& path,
                  const std::vector<std::string>& args, bool logon);

// Each frame: the waiting output lines of running scripts go to the Activity
// log and ended scripts are reported and forgotten; the script of a tab that
// was closed is stopped; due logon scripts are started.
void follow_scripts(AppState& app, ScriptRuntime& runtime);

}  // namespace kv
