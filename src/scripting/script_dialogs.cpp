/*
 * Serves the dialog requests of scripts. Messages, questions and prompts are queued together with
 * their request, and the reply is sent when the front dialog is answered. File choices go to a
 * hook that receives a callback for the reply. The desktop file chooser runs zenity as a child
 * process with a detached thread reading its output; a shared block with one mutex lets the
 * destructor end the children and wait for those threads.
 */
#include "scripting/script_dialogs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/script_runtime.hpp"

namespace kv {

namespace {

ScriptOpResult queue_dialog(ScriptCall& call, ScriptDialogKind kind) {
    ScriptDialog dialog;
    dialog.title = request_text(call.request, "title");
    if (dialog.title.empty()) dialog.title = "Script";
    dialog.message = request_text(call.request, "message");
    dialog.answer = request_text(call.request, "default");
    dialog.kind = kind;
    // The request moves into the dialog, so the texts above must be read before this. It carries
    // the means to reply, which answer_front_script_dialog uses later.
    dialog.request = std::move(call.request);
    call.runtime.dialogs.push_back(std::move(dialog));
    call.app.script_host.script_dialogs = call.runtime.dialogs.size();
    return script_op_taken();
}

ScriptOpResult op_message(ScriptCall& call) { return queue_dialog(call, ScriptDialogKind::Message); }
ScriptOpResult op_confirm(ScriptCall& call) { return queue_dialog(call, ScriptDialogKind::Confirm); }

ScriptOpResult op_prompt(ScriptCall& call) {
    bool password = false;
    // Only a JSON true selects the hidden prompt; the text "true" or the number 1 gives a plain
    // one.
    if (const JsonObject* request = call.request.request.if_object())
        if (const JsonValue* given = request->find("password"); given && given->is_bool()) password = given->as_bool();
    return queue_dialog(call, password ? ScriptDialogKind::PasswordPrompt : ScriptDialogKind::Prompt);
}

JsonValue path_result(std::string path) {
    JsonObject out;
    out.insert_or_assign("path", JsonValue(std::move(path)));
    return JsonValue(std::move(out));
}

ScriptOpResult op_file(ScriptCall& call) {
    const std::string title = request_text(call.request, "title");
    // Without a hook the script gets its answer at once, with the same empty path that a cancelled
    // choice gives.
    if (!call.runtime.hooks.pick_file) return script_op_ok(path_result(""));
    // The reply end travels to whoever finishes the dialog; it may answer
    // from another thread.
    auto reply = std::make_shared<ScriptReplySender>(std::move(call.request.reply));
    // A std::function must be copyable, so the callback holds the reply end through a shared
    // pointer and its copies refer to the same one.
    call.runtime.hooks.pick_file(title, [reply](std::string path) { reply_ok(*reply, path_result(std::move(path))); });
    return script_op_taken();
}

}  // namespace

void register_script_dialog_ops(ScriptOpTable& table) {
    register_script_op(table, "dialog.message", ScriptOp{false, op_message});
    register_script_op(table, "dialog.confirm", ScriptOp{false, op_confirm});
    register_script_op(table, "dialog.prompt", ScriptOp{false, op_prompt});
    register_script_op(table, "dialog.file", ScriptOp{false, op_file});
}

// script_dialog_result compares against the labels "Yes" and "Cancel", so a change of wording here
// has to be made there too.
std::vector<std::string> script_dialog_buttons(ScriptDialogKind kind) {
    switch (kind) {
        case ScriptDialogKind::Message: return {"OK"};
        case ScriptDialogKind::Confirm: return {"Yes", "No"};
        case ScriptDialogKind::Prompt:
        case ScriptDialogKind::PasswordPrompt: return {"OK", "Cancel"};
    }
    return {"OK"};
}

JsonValue script_dialog_result(ScriptDialogKind kind, std::string_view button, const std::string& answer) {
    JsonObject out;
    switch (kind) {
        case ScriptDialogKind::Message: out.insert_or_assign("button", JsonValue("OK")); break;
        // Any label other than "Yes" counts as no.
        case ScriptDialogKind::Confirm: out.insert_or_assign("yes", JsonValue(button == "Yes")); break;
        case ScriptDialogKind::Prompt:
        case ScriptDialogKind::PasswordPrompt: {
            // The flag tells a cancelled prompt from an empty answer: both have an empty text, but
            // only the first has cancelled set to true. Text typed before Cancel is dropped.
            const bool cancelled = button == "Cancel";
            out.insert_or_assign("text", JsonValue(cancelled ? std::string() : answer));
            out.insert_or_assign("cancelled", JsonValue(cancelled));
            break;
        }
    }
    return JsonValue(std::move(out));
}

void answer_front_script_dialog(AppState& app, ScriptRuntime& runtime, const JsonValue& result) {
    // An empty queue is left alone, so an answer with no dialog waiting has no effect.
    if (runtime.dialogs.empty()) return;
    ScriptDialog dialog = std::move(runtime.dialogs.front());
    runtime.dialogs.pop_front();
    app.script_host.script_dialogs = runtime.dialogs.size();
    reply_ok(dialog.request, result);
}

// ---- the desktop's file dialog --------------------------------------------------

struct DesktopFileDialogs::Shared {
    // Guards the other members. The dialog threads hold the block through their own shared
    // pointer, so the mutex still exists when the last one unlocks it after the destructor has
    // gone on.
    std::mutex mutex;
    std::condition_variable ended;
    bool stopping = false;
    std::vector<pid_t> children;
    // Dialog threads still running. Each is detached and ends itself, so a
    // dialog that closed leaves nothing behind; the destructor waits for
    // this to come down to 0.
    std::size_t running = 0;
};

DesktopFileDialogs::DesktopFileDialogs() : shared_(std::make_shared<Shared>()) {}

// Setting the flag first keeps pick() from starting further children. Ending the children closes
// their pipes, which lets the threads finish, and the wait releases the mutex so that they can
// count down. The object must not be destroyed from inside a callback on a dialog thread: that
// thread is still counted, and the wait would not end.
DesktopFileDialogs::~DesktopFileDialogs() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    for (pid_t pid : shared_->children) ::kill(pid, SIGTERM);
    shared_->ended.wait(lock, [&] { return shared_->running == 0; });
}

void DesktopFileDialogs::pick(const std::string& title, std::function<void(std::string)> done) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        done("");
        return;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    LaunchPlan plan;
    plan.program = "zenity";
    plan.argv = {"zenity", "--file-selection", "--title", title};
    plan.stdout_fd = write_end.get();
    plan.stderr_fd = kStreamNull;
    // Held until the child is listed and its thread counted, so the destructor either finds both
    // or has already set the flag that prevents the start.
    std::lock_guard lock(shared_->mutex);
    auto pid = shared_->stopping ? std::expected<pid_t, std::string>(std::unexpected("stopping")) : spawn_program(plan);
    // The child has its own copy of the write end. While this one stayed open, the reader would
    // not see the end of the pipe after the dialog closed.
    write_end = UniqueFd();
    if (!pid) {
        done("");
        return;
    }
    shared_->children.push_back(*pid);
    auto fd = std::make_shared<UniqueFd>(std::move(read_end));
    auto thread = spawn_thread("file-dialog", [shared = shared_, pid = *pid, fd, done]() mutable {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(shared->mutex);
            std::erase(shared->children, pid);
        }
        // Cancelling gives a non-zero exit code and SIGTERM gives no exit code at all, so both
        // lead to an empty path. The line end that follows the printed path is cut off below.
        const bool chosen = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        done(chosen ? out : std::string());
        // Nothing of the caller's is touched once the count is down.
        done = nullptr;
        fd.reset();
        // The count falls last and under the mutex, so the destructor cannot miss the notification
        // between testing the count and going to sleep.
        std::lock_guard lock(shared->mutex);
        --shared->running;
        shared->ended.notify_all();
    });
    if (thread) {
        // The mutex is still held here, and the thread needs it to count down, so the decrement
        // cannot come before this increment.
        ++shared_->running;
        thread->detach();
    } else {
        ::kill(*pid, SIGTERM);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::erase(shared_->children, *pid);
        done("");
    }
}

}  // namespace kv
