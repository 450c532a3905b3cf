/*
 * Shows native file dialogs without blocking the window. open_file_dialog starts a detached worker
 * that runs zenity, or the environment's own runner, and sends the result through a channel; the
 * receiving end waits in AppState beside the purpose until take_file_dialog_answers polls it.
 * FileDialogPrograms is shared between the workers and the main program: under its mutex it keeps
 * the process ids to signal and a count of live workers. At exit close_file_dialogs uses both to
 * end the dialogs and wait for their workers.
 */
#include "app/file_dialog.hpp"

#include <signal.h>

#include <chrono>

#include "app/app_state.hpp"
#include "app/status.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "platform/process.hpp"

namespace kv {

namespace {

// The user may think about a file name for a long time; the dialog is ended
// only when the program itself ends.
constexpr auto kDialogPatience = std::chrono::hours(24);

// Drops empty lines and does not need a final newline: "a\n\nb" gives "a" and "b", and "\n" gives
// nothing.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string> zenity_arguments(const FileDialogRequest& request) {
    std::vector<std::string> args{"zenity", "--file-selection"};
    if (request.mode == FileDialogRequest::Mode::Save) {
        args.emplace_back("--save");
        args.emplace_back("--confirm-overwrite");
    }
    if (request.mode == FileDialogRequest::Mode::Folder) args.emplace_back("--directory");
    if (request.mode == FileDialogRequest::Mode::OpenMany) {
        args.emplace_back("--multiple");
        // The separator has to stay a newline, because zenity_answer cuts the output into paths at
        // newlines.
        args.emplace_back("--separator=\n");
    }
    // Every dialog has a title: without one zenity shows its own name.
    args.push_back("--title=" + (request.title.empty() ? std::string("Kelvaran") : request.title));
    // --filename takes a folder (ending in "/") and a proposed name together.
    std::string start;
    if (request.start_folder) {
        start = request.start_folder->string();
        // The slash marks the path as a folder: "/x/logs" without it would read as a file "logs"
        // in "/x". With the name "a.txt" the result is "/x/logs/a.txt".
        if (!start.ends_with('/')) start += '/';
    }
    start += request.file_name;
    if (!start.empty()) args.push_back("--filename=" + start);
    for (const auto& [name, extensions] : request.filters) {
        std::string filter = "--file-filter=" + name + " |";
        // Turns each extension into a pattern and skips doubled spaces: the name "Scripts" with
        // "py lua" gives "--file-filter=Scripts | *.py *.lua".
        std::size_t start = 0;
        while (start < extensions.size()) {
            std::size_t end = extensions.find(' ', start);
            if (end == std::string::npos) end = extensions.size();
            if (end > start) filter += " *." + extensions.substr(start, end - start);
            start = end + 1;
        }
        args.push_back(std::move(filter));
    }
    return args;
}

std::expected<FileDialogAnswer, std::string> zenity_answer(int exit_code, const std::string& out,
                                                           const std::string& err) {
    if (exit_code == 1) return FileDialogAnswer{};
    if (exit_code != 0) {
        std::string why = err;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // A failure that left no error text still needs a reason in the sentence shown to the
        // user, so the exit code stands in for it.
        if (why.empty()) why = "zenity ended with code " + std::to_string(exit_code);
        return std::unexpected("The file dialog could not be shown: " + why);
    }
    std::vector<std::string> paths = split_lines(out);
    // Success without a path is treated like a cancel, so an answer that holds a list has at least
    // one path in it.
    if (paths.empty()) return FileDialogAnswer{};
    return FileDialogAnswer{std::move(paths)};
}

void FileDialogPrograms::worker_started() {
    std::lock_guard lock(mutex_);
    ++workers_;
}

void FileDialogPrograms::worker_ended() {
    std::lock_guard lock(mutex_);
    // The count is unsigned; the check keeps an unmatched call from wrapping it to a huge number,
    // which close_all would wait on.
    if (workers_ > 0) --workers_;
    idle_.notify_all();
}

bool FileDialogPrograms::add(pid_t pid) {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that close_all holds while it sets the flag and signals the list.
    // A program is therefore either in the list and signalled there, or refused here and ended by
    // its caller.
    if (closing_) return false;
    programs_.push_back(pid);
    return true;
}

void FileDialogPrograms::remove(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(programs_, pid);
}

void FileDialogPrograms::close_all(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    for (pid_t pid : programs_) ::kill(pid, SIGTERM);
    // The workers reap their programs; a worker that has not started its
    // program yet ends it as soon as it does.
    idle_.wait_for(lock, patience, [this] { return workers_ == 0; });
}

FileDialogRunner zenity_file_dialog(std::shared_ptr<FileDialogPrograms> programs) {
    return [programs = std::move(programs)](const FileDialogRequest& request)
               -> std::expected<FileDialogAnswer, std::string> {
        RunOptions options;
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDialogPatience);
        pid_t child = -1;
        // Receives the process id while run_program is still waiting for the dialog, which is what
        // lets close_all reach a dialog the user has not answered.
        options.started = [&](pid_t pid) {
            child = pid;
            if (programs && !programs->add(pid)) ::kill(pid, SIGTERM);
        };
        auto ran = run_program(zenity_arguments(request), options);
        // child is still -1 when no program was started. Removing an id that add refused changes
        // nothing.
        if (programs && child > 0) programs->remove(child);
        if (!ran) return std::unexpected("The file dialog could not be shown: " + ran.error());
        return zenity_answer(ran->exit_code, ran->out, ran->err);
    };
}

bool file_dialog_open(const AppState& app) { return !app.file_dialogs.pending.empty(); }

void open_file_dialog(AppState& app, FileDialogRequest request, FileDialogPurpose purpose) {
    if (file_dialog_open(app)) {
        set_status(app, "A file dialog is open already; finish it first");
        return;
    }
    // The worker gets its own share of the registry, since a detached thread can outlive AppState
    // when the wait at exit times out.
    std::shared_ptr<FileDialogPrograms> programs = app.file_dialogs.programs;
    FileDialogRunner runner = app.env.file_dialog ? app.env.file_dialog : zenity_file_dialog(programs);
    auto [sender, receiver] = channel<std::expected<FileDialogAnswer, std::string>>();
    // Counted before the thread exists; counting inside it would let close_all see 0 workers while
    // one is just starting.
    if (programs) programs->worker_started();
    auto thread = spawn_thread(
        "file-dialog",
        [runner = std::move(runner), request = std::move(request), sender = sender, programs] {
            // A receiver that is gone (the program closed) drops the answer.
            sender.send(runner(request));
            if (programs) programs->worker_ended();
            wake_ui();
        },
        [sender, programs](const std::string& what) {
            // Reports the failure through the same channel, so the waiting purpose gets an error
            // as its answer, and takes back the count that the worker's body did not reach.
            sender.send(std::unexpected("The file dialog failed: " + what));
            if (programs) programs->worker_ended();
        });
    if (!thread) {
        // No worker will run to undo the count, and leaving it would make close_all wait out its
        // whole patience.
        if (programs) programs->worker_ended();
        set_status_text(app, "The file dialog could not be shown: " + thread.error());
        return;
    }
    thread->detach();
    // The entry makes file_dialog_open true, which refuses further requests until the answer is
    // taken or the dialogs are closed.
    app.file_dialogs.pending.push_back(PendingFileDialog{std::move(purpose), std::move(receiver)});
}

void close_file_dialogs(AppState& app) {
    // Can block for up to five seconds. The receivers are cleared only afterwards, and answers
    // that arrived in the meantime are discarded with them.
    if (app.file_dialogs.programs) app.file_dialogs.programs->close_all(std::chrono::seconds(5));
    app.file_dialogs.pending.clear();
}

std::vector<std::pair<FileDialogPurpose, std::expected<FileDialogAnswer, std::string>>> take_file_dialog_answers(
    AppState& app) {
    std::vector<std::pair<FileDialogPurpose, std::expected<FileDialogAnswer, std::string>>> out;
    auto& pending = app.file_dialogs.pending;
    for (auto it = pending.begin(); it != pending.end();) {
        // An answer is looked for before the disconnect check. An entry whose sender is gone
        // without one is erased and yields nothing, so it cannot block new dialogs forever.
        if (auto answer = it->answer.try_recv()) {
            out.emplace_back(std::move(it->purpose), std::move(*answer));
            it = pending.erase(it);
        } else if (it->answer.disconnected()) {
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace kv
