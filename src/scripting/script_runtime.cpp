/*
 * Carries scripts' requests and processes between the background thread and the GUI frame. The
 * background tick drains the endpoint's channel and leaves what it does not dispatch in
 * `server.deferred`; the frame step dispatches those and whatever the channel still holds, then
 * polls held reads, collects running scripts and starts due logon scripts. A launched script lives
 * in `running` under its tab's id until its end is reported, and `script_host.running_scripts` is
 * set to that map's size after each change.
 */
#include "scripting/script_runtime.hpp"

#include <utility>

#include "app/status.hpp"
#include "config/script_lists.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "scripting/script_dialogs.hpp"
#include "transport/process_session.hpp"

namespace kv {

std::shared_ptr<ScriptRuntime> start_script_runtime(ApiServerOptions options) {
    auto runtime = std::make_shared<ScriptRuntime>();
    runtime->server = start_script_api(std::move(options));
    // Without an endpoint `access` stays empty, which is what makes `start_script` refuse.
    if (const ApiEndpoint* endpoint = runtime->server.endpoint.get())
        runtime->access = write_python_modules(endpoint->runtime_folder, endpoint->port, endpoint->token);
    // Shared with the hook's closure, which keeps the dialogs object alive after this function
    // returns.
    auto dialogs = std::make_shared<DesktopFileDialogs>();
    runtime->hooks.pick_file = [dialogs](const std::string& title, std::function<void(std::string)> done) {
        dialogs->pick(title, std::move(done));
    };
    return runtime;
}

// The pointer does not own the runtime; it is good only while `script_host` keeps it.
ScriptRuntime* script_runtime(AppState& app) { return app.script_host.runtime.get(); }

// True while requests wait for a frame to run them.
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
    // Taking the list empties `deferred`, so no request runs twice. These left the channel earlier
    // than those received below, so they go first.
    std::vector<QueuedScriptRequest> requests = std::exchange(runtime.server.deferred, {});
    if (runtime.server.endpoint)
        while (auto request = runtime.server.endpoint->requests.try_recv()) requests.push_back(std::move(*request));
    for (QueuedScriptRequest& request : requests) dispatch_script_request(app, runtime, std::move(request));
    poll_pending_requests(app, runtime);
    collect_running_scripts(app, runtime);
    start_logon_scripts(app);
}

void start_script(AppState& app, std::size_t tab_index, std::string_view path, const std::vector<std::string>& args,
                  bool logon) {
    ScriptRuntime* runtime = script_runtime(app);
    if (!runtime || !runtime->access) {
        std::string why = "Scripting is unavailable";
        if (runtime && runtime->server.error) why = *runtime->server.error;
        log_activity(app.activity(), true, std::move(why));
        return;
    }
    // The index must be checked before `entry` refers into the vector.
    if (tab_index >= app.tabs.size()) return;
    const TabEntry& entry = app.tabs[tab_index];
    if (auto kept = runtime->running.find(entry.id); kept != runtime->running.end()) {
        // The process is asked as well, since it may have ended after the last collection. A
        // script that ended but is still kept does not block a new one.
        const bool ended = kept->second.exit_code.has_value() || kept->second.script.exit_status().has_value();
        if (!ended) {
            log_activity(app.activity(), true,
                         "A script is already running in tab " + entry.tab.title + "; cancel it first.");
            return;
        }
    }
    const auto environment = child_environment(entry.tab.profile);
    const std::filesystem::path script = expand_home(trim(path));
    std::optional<std::uint64_t> stream_start;
    if (logon) stream_start = entry.tab.stream_start;
    auto launched = launch_script(*runtime->access, script, args, entry.id, stream_start, environment);
    if (!launched) {
        log_activity(app.activity(), true, launched.error());
        return;
    }
    log_activity(app.activity(), false, "Started " + launched->name() + " in " + entry.tab.title);
    // Keyed by id because a tab's index can change when others close.
    runtime->running.insert_or_assign(entry.id, KeptScript{std::move(*launched), std::nullopt, std::nullopt});
    app.script_host.running_scripts = runtime->running.size();
}

void collect_running_scripts(AppState& app, ScriptRuntime& runtime) {
    if (runtime.running.empty()) return;
    const Instant now = app.now();
    std::vector<ScriptMessage> lines;
    struct Ended {
        std::uint64_t tab_id;
        std::string name;
        int code;
    };
    // Erasing inside the loop would invalidate its iterator, so ended scripts are noted here with
    // a copy of the name, which outlives the erased entry.
    std::vector<Ended> ended;
    for (auto& [tab_id, kept] : runtime.running) {
        // Looked at before draining: a closed channel then holds every line.
        const bool closed = kept.script.output().disconnected();
        std::vector<ScriptMessage> taken;
        while (auto line = kept.script.output().try_recv()) taken.push_back({line->error, std::move(line->text)});
        for (ScriptMessage& line : script_output_lines(kept.script.name(), taken)) lines.push_back(std::move(line));
        // Recorded once, so the grace period counts from the first sighting and is not restarted
        // by later frames.
        if (!kept.exit_code) {
            if (auto code = kept.script.exit_status()) {
                kept.exit_code = *code;
                kept.exit_seen = now;
            }
        }
        // With the output closed, the end is reported in this same call. If it is still open and
        // the exit was seen at 10.0 s, the report comes with the first call at 11.0 s or later.
        if (kept.exit_code && (closed || now - *kept.exit_seen >= kScriptOutputGrace))
            ended.push_back({tab_id, kept.script.name(), *kept.exit_code});
    }
    // Output goes in before the end reports, so "Finished" or "Failed" follows a script's last
    // lines.
    for (ScriptMessage& line : lines) log_activity(app.activity(), line.error, std::move(line.text));
    for (const Ended& e : ended) {
        runtime.running.erase(e.tab_id);
        if (e.code == 0)
            log_activity(app.activity(), false, "Finished " + e.name);
        else
            log_activity(app.activity(), true, "Failed " + e.name + " (" + std::to_string(e.code) + ")");
    }
    app.script_host.running_scripts = runtime.running.size();
}

void start_logon_scripts(AppState& app) {
    for (std::size_t i = 0; i < app.tabs.size(); ++i) {
        TerminalTab& tab = app.tabs[i].tab;
        if (!tab.logon_script_due) continue;
        // Cleared before the start, so a refused or failed launch is not tried again on every
        // frame.
        tab.logon_script_due = false;
        start_script(app, i, tab.profile.logon_script, {}, true);
    }
}

ScriptService install_script_runtime(AppState& app, std::shared_ptr<ScriptRuntime> runtime) {
    app.script_host.runtime = std::move(runtime);
    ScriptService service;
    // The runtime is looked up on each call, not captured, so the services do nothing once the
    // application no longer holds one.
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
