/*
 * Starts script files as child processes and passes their output on as lines. The file extension
 * decides whether Lua, Python or the file itself is run, and the environment gives the script the
 * port, token and tab it needs to call back. Two reader threads, one per output pipe, send lines
 * into a shared bounded channel that the owner empties. The state object owns the process, the
 * channel's receiving end and the threads, and its destructor stops all three in a fixed order.
 */
#include "scripting/script_launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "core/wake.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/runtime_folder.hpp"
#include "scripting/script_modules.hpp"

namespace kv {

// The readers use the descriptor of stop_event by its bare number. The destructor therefore joins
// them in its body, before the members are destroyed and that number is closed.
struct RunningScript::State {
    pid_t pid = -1;
    std::string name;
    Receiver<ScriptOutputLine> output;
    // Empty until the process has been reaped, then its exit code, or -1 when the code could not
    // be obtained.
    std::optional<int> exit_status;
    UniqueFd stop_event;  // readable once the readers must end
    std::vector<std::thread> readers;

    ~State() { shut_down(); }

    void reap(bool wait) {
        // Once reaped, the process id may be given to another process, so waitpid is not called
        // again after a status has been stored.
        if (exit_status || pid <= 0) return;
        int status = 0;
        pid_t got;
        do {
            // Without waiting, waitpid returns 0 while the script runs, and the status stays
            // empty.
            got = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == pid) exit_status = exit_code_from_wait_status(status);
        // Somebody else reaped it (or it is no child of ours): nothing to wait for.
        else if (got < 0) exit_status = -1;
    }

    void kill_process() {
        // Tried first, so that a script which has already ended keeps its real exit code and gets
        // no signal. Otherwise the negative id below reaches the whole process group, including
        // the script's own children.
        reap(false);
        // Until it is reaped the process id (and its group id) cannot be
        // reused, so the signal reaches nobody else.
        if (!exit_status && pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap(true);
        }
    }

    // The order matters: the event wakes readers waiting in poll, and closing the channel ends
    // those that are sending. Joining before both could wait for a reader that has no reason to
    // stop.
    void shut_down() {
        if (stop_event) {
            // An eventfd takes exactly eight bytes. The readers poll it without reading it, so one
            // write stays visible to both.
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_event.get(), &one, sizeof one);
        }
        output.close();
        kill_process();
        for (auto& reader : readers)
            if (reader.joinable()) reader.join();
        readers.clear();
    }
};

namespace {

constexpr std::array<std::string_view, 3> kScriptEnvPrefixes = {"KELVARAN_", "DROVAINE_", "FENWARY_"};

// Reads one output pipe line by line until its end, a read failure, the stop
// event or the receiver's end.
void read_output(UniqueFd pipe, int stop_event, Sender<ScriptOutputLine> sender, bool error) {
    // Carries an unfinished line from one read to the next and holds at most kScriptLineLimit
    // bytes.
    std::string pending;
    bool dropping = false;  // the rest of an overlong line is being skipped
    // Returns false once the receiver has gone, which callers take as the signal to stop reading.
    auto emit = [&](std::string_view bytes) {
        bool sent = sender.send(ScriptOutputLine{error, utf8_lossy(bytes)});
        wake_ui();
        return sent;
    };
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop_event, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the pipe, so a stop gives up output that has not been read yet.
        if (fds[1].revents != 0) return;
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of the pipe, reached when the last holder of the write end has closed
        // it. Leaving the loop rather than returning lets the unfinished last line go out.
        if (got <= 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            std::size_t end = chunk.find('\n');
            std::string_view piece = chunk.substr(0, end);
            if (!dropping) {
                // Cannot wrap, since pending never grows past the limit. With 10 bytes of room, a
                // piece of 25 bytes keeps 10 and the other 15 are dropped.
                std::size_t room = kScriptLineLimit - pending.size();
                pending.append(piece.substr(0, room));
                if (piece.size() > room) dropping = true;
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            // An overlong line went out when it reached the limit.
            bool sent_already = dropping && pending.empty();
            std::string_view line = pending;
            // Makes lines ending in "\r\n" come out like those ending in "\n".
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // An ordinary empty line is still sent, because dropping is false for it. Only the end
            // of an overlong line that has already gone out is passed over.
            if (!sent_already && !emit(line)) return;
            pending.clear();
            dropping = false;
        }
        // A line that reached the limit goes out at once; the rest of it is dropped.
        if (dropping && !pending.empty()) {
            if (!emit(pending)) return;
            pending.clear();
        }
    }
    // Sends a last line that had no line end, such as a prompt printed just before the script
    // exits.
    if (!pending.empty()) emit(pending);
}

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace

RunningScript::RunningScript(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningScript::RunningScript(RunningScript&&) noexcept = default;
RunningScript& RunningScript::operator=(RunningScript&&) noexcept = default;
RunningScript::~RunningScript() = default;

const std::string& RunningScript::name() const { return state_->name; }
pid_t RunningScript::pid() const { return state_->pid; }
Receiver<ScriptOutputLine>& RunningScript::output() { return state_->output; }

std::optional<int> RunningScript::exit_status() {
    state_->reap(false);
    return state_->exit_status;
}

int RunningScript::wait() {
    // Waits for the script's process alone; output may still be on its way when this returns.
    state_->reap(true);
    return state_->exit_status.value_or(-1);
}

// Both conditions are needed: the process can be gone while its last lines are still being read,
// and a child it left behind can hold the pipes open.
bool RunningScript::finished() { return exit_status().has_value() && state_->output.disconnected(); }

void RunningScript::stop() { state_->kill_process(); }

ScriptAccess write_python_modules(const std::filesystem::path& runtime_folder, std::uint16_t port,
                                  std::string token) {
    ScriptAccess access{std::move(token), runtime_folder / "python", port};
    std::error_code ec;
    std::filesystem::create_directories(access.python_folder, ec);
    ::chmod(access.python_folder.c_str(), 0700);
    (void)write_private_file(access.python_folder, "kelvaran.py", kelvaran_python_module_text());
    (void)write_private_file(access.python_folder, "fenwary.py", fenwary_python_module_text());
    (void)write_private_file(access.python_folder, "drovaine.py", drovaine_python_module_text());
    return access;
}

std::string script_extension(const std::filesystem::path& script) {
    std::string name = script.filename().native();
    std::size_t dot = name.rfind('.');
    // "Deploy.LUA" gives "lua" and "a.tar.py" gives "py". Names without a dot, or with their last
    // dot in front like ".profile", give an empty extension.
    if (dot == std::string::npos || dot == 0 || name == "..") return {};
    return ascii_lower(std::string_view(name).substr(dot + 1));
}

std::expected<RunningScript, std::string> launch_script(
    const ScriptAccess& access, const std::filesystem::path& script, const std::vector<std::string>& args,
    std::uint64_t tab_id, std::optional<std::uint64_t> stream_start,
    const std::vector<std::pair<std::string, std::string>>& session_env) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec)) return std::unexpected("Script not found: " + display(script));
    // The script runs in its own folder, so a relative path would no longer lead to it from there.
    std::filesystem::path path = std::filesystem::absolute(script, ec);
    if (ec) return std::unexpected(display(script) + ": " + os_error_text(ec.value()));

    const std::string extension = script_extension(path);
    LaunchPlan plan;
    std::vector<EnvChange> env;
    if (extension == "lua") {
        if (auto runner = env_var("KELVARAN_LUA_EXE", true)) {
            plan.program = *runner;
        } else {
            // Unless the variable names another runner, this program runs Lua scripts itself,
            // started again with --lua.
            auto own = current_exe_path();
            if (!own) return std::unexpected(own.error());
            plan.program = own->native();
        }
        plan.argv = {plan.program, "--lua", path.native()};
    } else if (extension == "py") {
        plan.program = "python3";
        // With -u Python does not hold back output in a buffer, so lines reach the reader as they
        // are printed.
        plan.argv = {plan.program, "-u", path.native()};
        std::string python_path = access.python_folder.native();
        auto inherited = env_var("PYTHONPATH", true);
        // The inherited folders come second, so the modules written for this run are found before
        // others of the same name. A value that is not valid UTF-8 is left out.
        if (inherited && is_valid_utf8(*inherited)) python_path += ":" + *inherited;
        env.push_back({"PYTHONPATH", python_path});
    } else {
        // Run as a program of its own: say so plainly when it cannot be.
        if (::access(path.c_str(), X_OK) != 0)
            return std::unexpected("Could not start the script: " + os_error_text(errno));
        plan.program = path.native();
        plan.argv = {plan.program};
    }
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());

    // The same values are set under all three prefixes, for example KELVARAN_TAB, DROVAINE_TAB and
    // FENWARY_TAB.
    for (std::string_view prefix : kScriptEnvPrefixes) {
        std::string p(prefix);
        env.push_back({p + "API_PORT", std::to_string(access.port)});
        env.push_back({p + "TOKEN", access.token});
        env.push_back({p + "TAB", std::to_string(tab_id)});
        env.push_back({p + "STREAM_START",
                       stream_start ? std::optional<std::string>(std::to_string(*stream_start)) : std::nullopt});
    }
    for (const auto& [name, value] : session_env) env.push_back({name, value});
    plan.env = std::move(env);
    plan.working_dir = path.parent_path();

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected("Could not start the script: " + os_error_text(errno));
    // Owned before the next call that can fail, so an early return closes what is already open.
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected("Could not start the script: " + os_error_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC));
    if (!stop_event) return std::unexpected("Could not start the script: " + os_error_text(errno));

    plan.stdin_fd = kStreamNull;
    plan.stdout_fd = out_write.get();
    plan.stderr_fd = err_write.get();
    // The script's own children go with it when it is stopped.
    plan.own_process_group = true;
    auto pid = spawn_program(plan);
    if (!pid) {
        if (extension == "py")
            return std::unexpected(
                "Could not start python3 (" + pid.error() + "). Install Python 3 to run .py scripts.");
        return std::unexpected("Could not start the script: " + pid.error());
    }
    // The script has its own copies. If these stayed open, the readers would not see the end of
    // the pipes when it exits.
    out_write.reset();
    err_write.reset();

    auto state = std::make_unique<RunningScript::State>();
    // From here on the state owns the process, and destroying the state kills and reaps it.
    state->pid = *pid;
    state->name = display(path.filename());
    state->stop_event = std::move(stop_event);
    // The readers get copies of the sender, and this one goes when the function returns. The
    // channel then counts as disconnected as soon as both readers have ended.
    auto [sender, receiver] = bounded_channel<ScriptOutputLine>(kScriptLineQueue);
    state->output = std::move(receiver);
    const int stop_fd = state->stop_event.get();
    // False is standard output and true is standard error. The flag goes along with each line, and
    // the order between the two streams is not kept.
    for (bool error : {false, true}) {
        UniqueFd pipe = std::move(error ? err_read : out_read);
        auto body = [pipe = std::make_shared<UniqueFd>(std::move(pipe)), stop_fd, sender, error]() mutable {
            read_output(std::move(*pipe), stop_fd, std::move(sender), error);
        };
        auto thread = spawn_thread("script-output", std::move(body));
        // Without its reader the pipe closes and the script sees a broken pipe.
        if (thread) state->readers.push_back(std::move(*thread));
    }
    return RunningScript(std::move(state));
}

bool collect_script_output(RunningScript& script, const std::function<void(bool, std::string)>& line) {
    while (auto next = script.output().try_recv()) line(next->error, std::move(next->text));
    // Lines are handed over before this test, so they come ahead of the closing message. The
    // caller repeats the call until it returns true and then stops, since a further call would
    // report the ending again.
    if (!script.finished()) return false;
    int code = script.exit_status().value_or(-1);
    // Any code but 0 is reported as an error line: exit code 3 from a.lua gives "Failed a.lua
    // (3)".
    if (code == 0) line(false, "Finished " + script.name());
    else line(true, "Failed " + script.name() + " (" + std::to_string(code) + ")");
    return true;
}

}  // namespace kv
