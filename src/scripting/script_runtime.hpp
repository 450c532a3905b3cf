// What the program keeps for scripts while it runs: the request server, the
// requests waiting for the GUI thread, held "stream" reads, the dialogs
// scripts asked for, the operation table and what the window offers the
// operations. The application object holds it (ScriptHost::runtime); both the
// background thread and the GUI thread use it under the application lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "scripting/api_server.hpp"
#include "scripting/script_launcher.hpp"
#include "scripting/script_ops.hpp"
#include "scripting/script_request.hpp"

namespace kv {

// A held "stream" read.
struct StreamWait {
    QueuedScriptRequest request;
    Instant deadline;
};

enum class ScriptDialogKind : std::uint8_t { Prompt, PasswordPrompt, Message, Confirm };

// A dialog a script asked for; answered when the user presses a button.
struct ScriptDialog {
    QueuedScriptRequest request;
    std::string title;
    std::string message;
    std::string answer;  // the prompt's field, edited in place
    ScriptDialogKind kind = ScriptDialogKind::Message;
};

// What the window offers the operations. Empty members: not available (no
// selection, nothing focused, actions not run, the file dialog answers "").
struct ScriptWindowHooks {
    // The selected text of the tab's terminal view.
    std::function<std::string(AppState&, std::uint64_t tab_id)> selection_text;
    // Puts text on the system clipboard; empty: the environment's clipboard.
    std::function<void(AppState&, const std::string& text)> copy_text;
    // Brings the tab's own window to the front; false when it has none.
    std::function<bool(AppState&, std::uint64_t tab_id)> focus_tab_window;
    // Runs a key-mapping action on the active tab with an empty value.
    std::function<void(AppState&, std::string_view action)> run_action;
    // Shows a file-open dialog and calls `done` with the chosen path ("" when
    // cancelled), from any thread, without blocking the caller.
    std::function<void(const std::string& title, std::function<void(std::string)> done)> pick_file;
};

// A started script and when the frame saw it end.
struct KeptScript {
    RunningScript script;
    std::optional<int> exit_code;
    std::optional<Instant> exit_seen;
};

// A script whose process ended is reported once its output is all read, or
// this long after the end was seen.
inline constexpr auto kScriptOutputGrace = std::chrono::seconds(1);

struct ScriptRuntime {
    ScriptServer server;
    // What started scripts are given; none when the server did not start.
    std::optional<ScriptAccess> access;
    // At most one script a tab, by tab id.
    std::map<std::uint64_t, KeptScript> running;
    std::deque<StreamWait> stream_waits;
    std::deque<ScriptDialog> dialogs;
    ScriptOpTable ops = builtin_script_ops();
    ScriptWindowHooks hooks;
};

// Starts the request server (its failure is kept as the sentence scripts
// are told) and offers the desktop's file dialog.
std::shared_ptr<ScriptRuntime> start_script_runtime(ApiServerOptions options = {});

// Starts a script in the tab: refused (in the Activity log) when scripting
// is unavailable or a script still runs in that tab. With `logon` the script
// reads the tab's text from where the connection came up.
void start_script(AppState& app, std::size_t tab_index, std::string_view path, const std::vector<std::string>& args,
                  bool logon);

// Moves the scripts' output lines into the Activity log and reports the
// scripts that ended ("Finished NAME", or "Failed NAME (CODE)" as an error).
void collect_running_scripts(AppState& app, ScriptRuntime& runtime);

// Starts the logon script of every tab whose connection just came up.
void start_logon_scripts(AppState& app);

// The runtime the application holds, or null when scripting was not set up.
ScriptRuntime* script_runtime(AppState& app);

// Keeps the runtime in the application object and gives the services that
// run it: the background thread answers the quick requests and passes the
// others on; each frame runs the waiting requests and the held reads.
ScriptService install_script_runtime(AppState& app, std::shared_ptr<ScriptRuntime> runtime);

// The two halves on their own (the services call them).
bool script_background_tick(AppState& app, ScriptRuntime& runtime);
void script_frame_step(AppState& app, ScriptRuntime& runtime);

}  // namespace kv
