#include "scripting/script_runtime.hpp"

#include <utility>

#include "scripting/script_dialogs.hpp"

namespace kv {

std::shared_ptr<ScriptRuntime> start_script_runtime(ApiServerOptions options) {
    auto runtime = std::make_shared<ScriptRuntime>();
    runtime->server = start_script_api(std::move(options));
    auto dialogs = std::make_shared<DesktopFileDialogs>();
    runtime->hooks.pick_file = [dialogs](const std::string& title, std::function<void(std::string)> done) {
        dialogs->pick(title, std::move(done));
    };
    return runtime;
}

ScriptRuntime* script_runtime(AppState& app) { return app.script_host.runtime.get(); }

bool script_background_tick(AppState& app, ScriptRuntime& runtime) {
    if (runtime.server.endpoint) {
        drain_script_requests(
            runtime.server.endpoint->requests,
            [&](QueuedScriptRequest& request) { dispatch_script_request(app, runtime, std::move(request)); },
            runtime.server.deferred);
    }
    poll_pending_requests(app, runtime);
    return !runtime.server.deferred.empty();
}

void script_frame_step(AppState& app, ScriptRuntime& runtime) {
    std::vector<QueuedScriptRequest> requests = std::exchange(runtime.server.deferred, {});
    if (runtime.server.endpoint)
        while (auto request = runtime.server.endpoint->requests.try_recv()) requests.push_back(std::move(*request));
    for (QueuedScriptRequest& request : requests) dispatch_script_request(app, runtime, std::move(request));
    poll_pending_requests(app, runtime);
}

ScriptService install_script_runtime(AppState& app, std::shared_ptr<ScriptRuntime> runtime) {
    app.script_host.runtime = std::move(runtime);
    ScriptService service;
    service.background_tick = [](AppState& state) {
        ScriptRuntime* rt = script_runtime(state);
        return rt ? script_background_tick(state, *rt) : false;
    };
    service.frame_step = [](AppState& state) {
        if (ScriptRuntime* rt = script_runtime(state)) script_frame_step(state, *rt);
    };
    app.env.services.scripts = service;
    return service;
}

}  // namespace kv
