/*
 * Ties the BBS directory's operations to the script operation table. Registration stores one
 * handler for each operation name. When a request reaches a handler, it builds a set of callbacks
 * into the application, hands them to run_bbsdir_request with the directory, the operation name
 * and the request's keys, then wraps the result as an answer or passes the error on. The callbacks
 * refer to the application state, so they must not outlive it.
 */
#include "scripting/bbsdir_ops.hpp"

#include <string>
#include <utility>

#include "app/status.hpp"

namespace kv {

BbsScriptEnv bbs_script_env(AppState& app) {
    BbsScriptEnv env;
    env.open.settings = &app.settings;
    env.open.open_profile_tab = [&app](SessionProfile profile) { return open_profile_tab(app, std::move(profile)); };
    // The settings written are the application's own, which the entry changed.
    env.open.save_settings = [&app](const Settings&) { return save_settings_now(app); };
    env.open.set_status = [&app](const std::string& text) { set_status(app, text); };
    // Like a session opened from the list, it says so while the tab connects.
    env.open.report_opening = [&app](std::uint64_t tab_id, const std::string& name) {
        set_opening_status(app, tab_id, name);
    };
    return env;
}

void register_bbsdir_ops(ScriptOpTable& table) {
    for (const char* name : {"bbsdir.add", "bbsdir.state", "bbsdir.update", "bbsdir.open", "bbsdir.remove",
                             "bbsdir.accept", "bbsdir.save", "bbsdir.connect"}) {
        // Each handler captures its own copy of the name, so one body serves all eight operations.
        const std::string op = name;
        register_script_op(table, op, ScriptOp{false, [op](ScriptCall& call) -> ScriptOpResult {
                                                   BbsScriptEnv env = bbs_script_env(call.app);
                                                   // A request that is not a JSON object runs as one
                                                   // without keys.
                                                   static const JsonObject kNoKeys;
                                                   const JsonObject* request = call.request.request.if_object();
                                                   auto result = run_bbsdir_request(call.app.bbs_directory, env, op,
                                                                                    request ? *request : kNoKeys);
                                                   if (!result) return std::unexpected(std::move(result.error()));
                                                   return script_op_ok(std::move(*result));
                                               }});
    }
}

}  // namespace kv
