#include "scripting/bbsdir_ops.hpp"

#include <string>
#include <utility>

#include "app/status.hpp"

namespace kv {

BbsScriptEnv bbs_script_env(AppState& app) {
    BbsScriptEnv env;
    env.open.settings = &app.settings;
    env.open.open_profile_tab = [&app](SessionProfile profile) -> std::expected<void, std::string> {
        auto opened = open_profile_tab(app, std::move(profile));
        if (!opened) return std::unexpected(std::move(opened.error()));
        return {};
    };
    // The settings written are the application's own, which the entry changed.
    env.open.save_settings = [&app](const Settings&) { return save_settings_now(app); };
    env.open.set_status = [&app](const std::string& text) { set_status(app, text); };
    return env;
}

void register_bbsdir_ops(ScriptOpTable& table) {
    for (const char* name : {"bbsdir.add", "bbsdir.state", "bbsdir.update", "bbsdir.open", "bbsdir.remove",
                             "bbsdir.accept", "bbsdir.save", "bbsdir.connect"}) {
        const std::string op = name;
        register_script_op(table, op, ScriptOp{false, [op](ScriptCall& call) -> ScriptOpResult {
                                                   BbsScriptEnv env = bbs_script_env(call.app);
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
