// The "bbsdir." operations in the script operation table: each runs on the
// GUI thread against the application's BBS directory.
#pragma once

#include "bbs/script_ops.hpp"
#include "scripting/script_ops.hpp"

namespace kv {

// What the directory's operations use of the application: its settings, its
// tabs, settings.json and the status line.
BbsScriptEnv bbs_script_env(AppState& app);

// Adds "bbsdir.add", "bbsdir.state", "bbsdir.update", "bbsdir.open",
// "bbsdir.remove", "bbsdir.accept", "bbsdir.save" and "bbsdir.connect".
void register_bbsdir_ops(ScriptOpTable& table);

}  // namespace kv
