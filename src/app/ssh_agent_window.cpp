/*
 * Runs the operations of the SSH agent window one at a time, away from the UI thread. Each button
 * function hands start_agent_job a text to show and a function that works on a copy of the
 * window's state. The worker sends the whole copy back through a one-shot channel and wakes the
 * UI, and agent_window_frame puts it in place of the window's state. Only the window's job field
 * says whether an operation is running, and it is touched only on the UI side.
 */
#include "app/ssh_agent_window.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "core/secret.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"

namespace kv {

namespace {

using AgentOperation = std::function<void(const AgentTool&, AgentWindowState&)>;

void wipe_secrets(AgentWindowState& state) {
    wipe(state.passphrase);
    wipe(state.pin);
    wipe(state.lock_password);
}

// Runs the operation on a copy of the state on the worker "ssh-agent-tool".
void start_agent_job(AppState& app, std::string text, AgentOperation operation) {
    AgentWindow& window = app.agent_window;
    // A second request while one runs is dropped, not queued; its secrets stay in the window.
    if (window.job) return;
    auto copy = std::make_shared<AgentWindowState>(window.state);
    // The copy must be made first: from here on it holds the only secrets the operation can use.
    wipe_secrets(window.state);
    auto [sender, receiver] = oneshot<AgentWindowState>();
    // Both callbacks below need the one sender and the one copy, so the two are shared between
    // them.
    auto shared = std::make_shared<OneshotSender<AgentWindowState>>(std::move(sender));
    AgentTool tool(app.env.askpass_program);
    auto thread = spawn_thread(
        "ssh-agent-tool",
        [shared, copy, tool, operation = std::move(operation)] {
            operation(tool, *copy);
            // Wiped before sending, so the state that comes back to the window carries no secrets.
            wipe_secrets(*copy);
            shared->send(std::move(*copy));
            wake_ui();
        },
        [shared, copy](const std::string& what) {
            // This callback answers in place of the operation, which may have been cut off before
            // its own wipe. Sending the copy also ends the job in the window, with the reason as
            // its message.
            wipe_secrets(*copy);
            copy->error = true;
            copy->message = "The SSH agent tool stopped: " + what;
            shared->send(std::move(*copy));
            wake_ui();
        });
    // No callback can be relied on to wipe the copy here. The window's secrets are gone already,
    // so the user has to type them again, and no job is recorded.
    if (!thread) {
        wipe_secrets(*copy);
        window.state.error = true;
        window.state.message = "The SSH agent tool could not start: " + thread.error();
        return;
    }
    // Nobody joins the worker; it owns or shares all it uses, and the receiver is the only link
    // back.
    thread->detach();
    window.job = std::move(receiver);
    window.job_text = std::move(text);
}

void show_result(const AgentTool& tool, AgentWindowState& state, const AgentResult& result, const char* text) {
    tool.show_agent_result(state, result, text);
}

}  // namespace

void open_ssh_agent_window(AppState& app) { app.open_dialog = DialogKind::SshAgent; }

bool agent_job_running(const AppState& app) { return app.agent_window.job.has_value(); }

void agent_window_frame(AppState& app) {
    AgentWindow& window = app.agent_window;
    if (window.job) {
        if (auto done = window.job->try_recv()) {
            window.job.reset();
            // The whole state is replaced, so a change made to the window's state while the job
            // ran is lost.
            window.job_text.clear();
            // Without an answer the sender has gone, and the job is dropped so that the buttons
            // work again; the state stays as it was.
            window.state = std::move(*done);
        } else if (window.job->disconnected()) {
            window.job.reset();
            window.job_text.clear();
        }
    }
    // Checked after the answer is taken, so a state that arrives with loaded set does not cause
    // another query. Nothing in these functions sets loaded to true; it comes with the worker's
    // state.
    if (!window.job && !window.state.loaded)
        start_agent_job(app, "Asking the SSH agent\xE2\x80\xA6",
                        [](const AgentTool& tool, AgentWindowState& state) { tool.query_agent_status(state); });
}

void refresh_agent(AppState& app) {
    start_agent_job(app, "Asking the SSH agent\xE2\x80\xA6", [](const AgentTool& tool, AgentWindowState& state) {
        tool.query_agent_status(state);
        // Cleared after the query, so a refresh removes the message of an earlier operation and
        // also one the query itself left.
        state.message.clear();
        state.error = false;
    });
}

void remove_key_from_agent(AppState& app, std::string fingerprint) {
    start_agent_job(app, "Removing the key\xE2\x80\xA6",
                    [fingerprint = std::move(fingerprint)](const AgentTool& tool, AgentWindowState& state) {
                        show_result(tool, state, tool.remove_agent_key(fingerprint), "Key removed");
                    });
}

void remove_all_keys_from_agent(AppState& app) {
    start_agent_job(app, "Removing all keys\xE2\x80\xA6", [](const AgentTool& tool, AgentWindowState& state) {
        show_result(tool, state, tool.remove_all_agent_keys(), "All keys removed");
    });
}

void add_key_to_agent(AppState& app) {
    start_agent_job(app, "Adding the key\xE2\x80\xA6",
                    [](const AgentTool& tool, AgentWindowState& state) { tool.add_key(state); });
}

void add_smartcard_to_agent(AppState& app) {
    start_agent_job(app, "Adding the smartcard keys\xE2\x80\xA6", [](const AgentTool& tool, AgentWindowState& state) {
        show_result(tool, state, tool.add_smartcard_keys(state.pkcs11_path, state.pin), "Smartcard keys added");
    });
}

void remove_smartcard_from_agent(AppState& app) {
    start_agent_job(app, "Removing the smartcard keys\xE2\x80\xA6",
                    [](const AgentTool& tool, AgentWindowState& state) {
                        show_result(tool, state, tool.remove_smartcard_keys(state.pkcs11_path),
                                    "Smartcard keys removed");
                    });
}

void lock_the_agent(AppState& app) {
    start_agent_job(app, "Locking the agent\xE2\x80\xA6",
                    [](const AgentTool& tool, AgentWindowState& state) { tool.lock(state); });
}

void unlock_the_agent(AppState& app) {
    start_agent_job(app, "Unlocking the agent\xE2\x80\xA6",
                    [](const AgentTool& tool, AgentWindowState& state) { tool.unlock(state); });
}

void close_ssh_agent_window(AppState& app) {
    AgentWindow& window = app.agent_window;
    // An operation still at work goes on; its answer (with the lock state it
    // set) is taken when the window opens again.
    wipe_secrets(window.state);
    // Makes the next agent_window_frame without a job query the agent again.
    window.state.loaded = false;
    app.open_dialog.reset();
}

}  // namespace kv
