/*
 * Keeps at most one script per tab in runtime.scripts, keyed by the tab's id. start_script creates
 * the entry after a successful launch; follow_scripts then moves output to the Activity log,
 * erases entries that are done and starts due logon scripts through start_script. What
 * write_python_modules returns is kept in runtime.access and reused by later starts. The running
 * count in app.script_host is refreshed from the map's size.
 */
#include "scripting/script_start.hpp"

#include <algorithm>
#include <optional>

#include "app/status.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "transport/process_session.hpp"

namespace kv {
namespace {

void log_line(AppState& app, bool error, std::string text) { log_activity(app.activity(), error, std::move(text)); }

bool tab_open(const AppState& app, std::uint64_t id) {
    return std::any_of(app.tabs.begin(), app.tabs.end(), [id](const TabEntry& entry) { return entry.id == id; });
}

// Takes what an ended script left; true when it is gone.
bool drain_ended(AppState& app, RunningScript& script) {
    return collect_script_output(script, [&](bool error, std::string text) { log_line(app, error, std::move(text)); },
                                 static_cast<std::size_t>(-1));
}

}  // namespace

void start_script(AppState& app, ScriptRuntime& runtime, std::size_t tab_index, const std::string& path,
                  const std::vector<std::string>& args, bool logon) {
    // Done on the first start and kept in runtime, so later calls skip both the endpoint check and
    // the writing of the modules.
    if (!runtime.access) {
        if (!runtime.server.endpoint) {
            log_line(app, true, runtime.server.error.value_or("Scripting is unavailable"));
            return;
        }
        const ApiEndpoint& endpoint = *runtime.server.endpoint;
        runtime.access = write_python_modules(endpoint.runtime_folder, endpoint.port, endpoint.token);
    }
    if (tab_index >= app.tabs.size()) return;
    TabEntry& entry = app.tabs[tab_index];

    // A script that has ended but was not yet collected by follow_scripts does not block a new
    // one: its output is drained and its entry erased here.
    if (auto running = runtime.scripts.find(entry.id); running != runtime.scripts.end()) {
        if (!running->second.exit_status()) {
            log_line(app, true, "A script is already running in tab " + entry.tab.title + "; cancel it first.");
            return;
        }
        // An ended script's last lines still belong in the log.
        drain_ended(app, running->second);
        runtime.scripts.erase(running);
    }

    auto env = child_environment(entry.tab.profile);
    std::filesystem::path script = expand_home(trim(path));
    std::optional<std::uint64_t> stream_start;
    if (logon) stream_start = entry.tab.stream_start;
    auto started = launch_script(*runtime.access, script, args, entry.id, stream_start, env);
    if (!started) {
        log_line(app, true, started.error());
        return;
    }
    // The name has to be read before the next statement moves the script into the map.
    log_line(app, false, "Started " + started->name() + " in " + entry.tab.title);
    runtime.scripts.insert_or_assign(entry.id, std::move(*started));
    app.script_host.running_scripts = runtime.scripts.size();
}

void follow_scripts(AppState& app, ScriptRuntime& runtime) {
    for (auto it = runtime.scripts.begin(); it != runtime.scripts.end();) {
        RunningScript& script = it->second;
        bool done = collect_script_output(script,
                                          [&](bool error, std::string text) { log_line(app, error, std::move(text)); });
        // Its tab is gone: the script is stopped with it (dropping it ends
        // the process group and the readers).
        if (!done && !tab_open(app, it->first)) done = true;
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        if (done) it = runtime.scripts.erase(it);
        else ++it;
    }
    for (std::size_t i = 0; i < app.tabs.size(); ++i) {
        TerminalTab& tab = app.tabs[i].tab;
        if (!tab.logon_script_due) continue;
        // Cleared before the start, so a logon script that fails to launch is reported once and
        // not tried again each frame.
        tab.logon_script_due = false;
        start_script(app, runtime, i, tab.profile.logon_script, {}, true);
    }
    app.script_host.running_scripts = runtime.scripts.size();
}

}  // namespace kv
