/*
 * Runs a separate RDP client for a session tab and watches it until it ends. run_external_rdp
 * hands the work to run_program_session, which picks the program and prepares either a connection
 * file or command-line switches with the password on a pipe. It then starts the program and looks
 * at it and the tab in rounds. A reader thread gathers the error output meanwhile, and
 * external_rdp_end_text turns the wait status and those lines into the final text. Cleanup rests
 * on destructors: the child is ended first, then the reader is joined or let go, and the
 * connection file is removed last.
 */
#include "remote_desktop/external_rdp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unicode.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "remote_desktop/session_thread.hpp"

namespace kv {

namespace {

constexpr std::uint16_t kRdpPort = 3389;
// One round of the watch loop, and also the longest single wait for the program to take more
// input.
constexpr std::chrono::milliseconds kWatchRound{200};
constexpr std::chrono::milliseconds kStdinLimit{5'000};
constexpr std::chrono::milliseconds kTerminateGrace{3'000};
// Used twice at the end of a session: by lines_at_end and again by the reader's destructor. A
// stream held open by another process can therefore delay the end by about two seconds.
constexpr std::chrono::milliseconds kOutputWait{1'000};

// The part after the last '/' or '\'.
std::string_view file_name_of(std::string_view program) {
    // Both separators count on this system too, so C:\Windows\mstsc.exe gives mstsc.exe. A name
    // without a separator is returned whole, and one ending in a separator gives an empty name.
    const auto slash = program.find_last_of("/\\");
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

std::string cannot_write(const std::filesystem::path& path, const std::string& error) {
    return "Cannot write " + path.string() + ": " + error;
}

std::string cannot_start(const std::string& program, const std::string& error) {
    return "Cannot start " + program + ": " + error;
}

std::string hex8(std::uint32_t value) {
    // Eight digits and the terminating zero. The value is padded on the left, so 0x137f becomes
    // 0000137f.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

bool has_line_break_or_control(std::string_view text) {
    // The bytes are read as unsigned, so those of a multi-byte UTF-8 character (0x80 and up) pass.
    // With a signed char they would be negative and count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::pair<std::string, std::string> mstsc_user_domain(const SessionProfile& profile) {
    return split_user_domain(profile.username, profile.rdp_domain);
}

// Owns one descriptor, with -1 for none. Moving leaves -1 behind, so a descriptor has a single
// owner that closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The read end comes first, the write end second. Close-on-exec keeps the started program from
// inheriting this process's ends: a program holding a copy of its own input's write end would
// never see that input end.
std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
    return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Writing to a pipe whose reader has gone must give EPIPE, not end this
// process: SIGPIPE is blocked on this thread meanwhile and a pending one taken.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~SigpipeBlock() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec zero{};
        // A zero timeout makes this a poll that takes pending signals until none is left. It has
        // to come before the old mask is restored, as unblocking SIGPIPE while one is pending
        // would deliver it at once.
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_;
};

// Writes the text whole and closes the pipe; a program that does not read
// its input within the limit, or has closed it, just does not get it.
void write_input(Fd pipe, std::string_view text) {
    // Non-blocking mode is set on the write end alone. The two ends of a pipe are separate open
    // files, so the program still reads its input in blocking mode.
    SigpipeBlock block;
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    const auto limit = std::chrono::steady_clock::now() + kStdinLimit;
    while (!text.empty()) {
        const ssize_t n = ::write(pipe.get(), text.data(), text.size());
        if (n > 0) {
            // A pipe may take just a part of the text; the loop goes on with the rest.
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full pipe is waited for in rounds until the limit, which counts from the start of the
        // call and not from the last progress. Other errors, EPIPE among them, leave the loop, and
        // the pipe closes as the parameter is destroyed.
        if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < limit) {
            pollfd p{pipe.get(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(kWatchRound.count()));
            continue;
        }
        break;
    }
}

// The connection file, removed when the session ends.
class ConnectionFile {
public:
    ConnectionFile() = default;
    ConnectionFile(const ConnectionFile&) = delete;
    ConnectionFile& operator=(const ConnectionFile&) = delete;
    // An empty path means no file was created, so nothing is removed.
    ~ConnectionFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates a new file (never an existing one or a link), readable by this
    // user only, and writes the text whole.
    std::expected<std::filesystem::path, std::string> write(std::string_view text) {
        auto folder = runtime_dir();
        // The process id and the time in milliseconds make the name, as in
        // kelvaran-rdp-1234-1700000000000.rdp. Should two sessions get the same name, O_EXCL makes
        // the second one fail and leaves the first one's file as it is.
        const auto name = "kelvaran-rdp-" + std::to_string(::getpid()) + "-" + std::to_string(unix_millis_now()) + ".rdp";
        // Without a folder the bare name still serves for the error text below; nothing is opened
        // under it.
        const std::filesystem::path path = folder ? *folder / name : std::filesystem::path(name);
        if (!folder) return std::unexpected(cannot_write(path, folder.error()));
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(cannot_write(path, last_os_error()));
        // Remembered as soon as the file exists, so a write that fails halfway still has its
        // partial file removed by the destructor.
        path_ = path;
        while (!text.empty()) {
            const ssize_t n = ::write(fd.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(cannot_write(path, last_os_error()));
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // Closed by hand because some file systems report a failed write only at close. release()
        // gives the descriptor up first, so the destructor does not close the same number again.
        if (::close(fd.release()) != 0)
            return std::unexpected(cannot_write(path, last_os_error()));
        return path;
    }

private:
    std::filesystem::path path_;
};

// Reads the program's error output on a thread of its own until the stream
// ends; the session thread takes the lines once the program has ended.
class OutputReader {
public:
    ~OutputReader() {
        // Nothing to wait for when start was not called or its thread could not be made.
        if (!thread_.joinable()) return;
        if (wait_done(kOutputWait))
            thread_.join();
        else
            thread_.detach();  // a child of the program still holds the stream
    }

    std::expected<void, std::string> start(Fd pipe) {
        // The thread gets its own share of the state and of the pipe and does not touch the reader
        // object, so it can outlive the reader when it is detached.
        auto state = state_;
        auto thread = spawn_thread("rdp-output", [state, fd = std::make_shared<Fd>(std::move(pipe))] {
            char buffer[8192];
            for (;;) {
                const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                state->lines.add(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            // The last line is completed before done is set, so whoever wakes on done finds the
            // full set of lines.
            state->lines.finish();
            fd->reset();
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        });
        if (!thread) return std::unexpected(thread.error());
        thread_ = std::move(*thread);
        return {};
    }

    // The lines once the stream has ended, or after the time limit.
    std::vector<std::string> lines_at_end() {
        wait_done(kOutputWait);
        return state_->lines.lines();
    }

private:
    // What the two threads share. The lines carry a lock of their own; the mutex here guards done
    // alone.
    struct State {
        ProgramOutputLines lines;
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    bool wait_done(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        // The condition is tested before the first wait too, so a stream that has already ended
        // returns true at once. False means the limit passed first.
        return state_->changed.wait_for(lock, limit, [&] { return state_->done; });
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// A started program, ended and reaped when dropped before it was.
class Child {
public:
    // The process descriptor lets poll wake as soon as the program ends. Where the call fails,
    // pidfd_ is -1 and the end is noticed by the regular rounds instead.
    explicit Child(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { terminate(); }

    pid_t pid() const { return pid_; }
    // Readable once the program has ended (-1 where the system has none).
    int exit_descriptor() const { return pidfd_.get(); }

    // The wait status once it has ended; none while it runs; the system's
    // error text when its state cannot be read.
    std::expected<std::optional<int>, std::string> poll_end() {
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the number may be given to another process. Forgetting it here
                // keeps terminate() from signalling a stranger.
                pid_ = -1;
                return status;
            }
            // Zero means the program is still running. WNOHANG keeps this call from blocking the
            // session thread.
            if (r == 0) return std::nullopt;
            if (errno == EINTR) continue;
            const std::string error = last_os_error();
            pid_ = -1;
            return std::unexpected(error);
        }
    }

    // Asks the program to end, ends it after a grace time, and reaps it.
    void terminate() {
        // Covers a program already reaped by poll_end as well as a second call, such as the
        // destructor's after the tab was closed.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto limit = std::chrono::steady_clock::now() + kTerminateGrace;
        while (std::chrono::steady_clock::now() < limit) {
            // Non-zero is either the reaped program or an error, and in both cases there is
            // nothing left to wait for. Until it is reaped the number stays reserved, so the
            // SIGKILL after the grace time still reaches the right process.
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
    Fd pidfd_;
};

// Waits one round for the tab or the program; the tab's requests (input,
// clipboard) are not used by this session and are dropped.
void wait_round(RemoteShared& shared, RequestReceiver& requests, const Child& child) {
    // Without a process descriptor just the first entry is polled, and the end of the program is
    // noticed at most one round, 200 ms, later.
    pollfd fds[2] = {{shared.wake_descriptor(), POLLIN, 0}, {child.exit_descriptor(), POLLIN, 0}};
    ::poll(fds, child.exit_descriptor() >= 0 ? 2 : 1, static_cast<int>(kWatchRound.count()));
    shared.clear_notifications();
    while (requests.try_recv()) {
    }
}

// Returns the session's final text on each path, whether it failed early or ran to its end.
// was_connected turns true once the program has started, which tells the caller whether that text
// ends a running session or a failed start.
std::string run_program_session(RemoteSettings& settings, SessionProfile& profile, RemoteShared& shared,
                                RequestReceiver& requests, bool& was_connected) {
    auto found = external_rdp_program(profile);
    if (!found) return found.error();
    const std::string program = *found;

    // The first argument is the program's own name, as programs expect; the file path or the
    // switches follow it.
    std::vector<std::string> argv{program};
    std::optional<std::string> input;
    ConnectionFile file;
    if (is_mstsc(program)) {
        auto text = mstsc_connection_file(profile);
        if (!text) return text.error();
        auto path = file.write(*text);
        if (!path) return path.error();
        argv.push_back(path->string());
    } else {
        std::optional<RemoteCredentials> credentials = settings.saved_credentials;
        if (!credentials)
            credentials = ask_credentials(shared, requests, settings.user, settings.domain,
                                          "The password is passed to FreeRDP on its standard input.");
        // Tested before the missing credentials, so a tab closed during the question ends as
        // Disconnected and not as a cancelled login.
        if (remote_closed(shared)) return "Disconnected";
        if (!credentials) return "Login cancelled";
        auto switches = freerdp_arguments(profile, *credentials);
        argv.insert(argv.end(), switches.begin(), switches.end());
        // The client reads the password as one line, so the line end marks where it stops.
        input = credentials->password + "\n";
    }

    auto error_pipe = make_pipe();
    if (!error_pipe) return cannot_start(program, error_pipe.error());
    std::optional<std::pair<Fd, Fd>> input_pipe;
    if (input) {
        auto made = make_pipe();
        if (!made) return cannot_start(program, made.error());
        input_pipe = std::move(*made);
    }
    // The reader runs before the program starts, so a program that writes a lot of error output
    // does not stall on a full pipe.
    OutputReader reader;
    if (auto started = reader.start(std::move(error_pipe->first)); !started)
        return cannot_start(program, started.error());

    LaunchPlan plan;
    plan.program = program;
    plan.argv = argv;
    plan.stdin_fd = input_pipe ? input_pipe->first.get() : kStreamNull;
    plan.stdout_fd = kStreamNull;
    plan.stderr_fd = error_pipe->second.get();
    auto pid = spawn_program(plan);
    error_pipe->second.reset();  // the reader sees the end once the program's copy closes
    // These copies are dropped before the result is tested, so after a failed start the reader
    // sees the end of its stream and can be joined.
    if (input_pipe) input_pipe->first.reset();
    if (!pid) return cannot_start(program, pid.error());
    // Declared after the connection file and the reader, so it is destroyed before them: on an
    // early return the program is ended first, which closes its error output, and the file it may
    // be reading goes last.
    Child child(*pid);
    // The write end is handed over and closed on return, so the program sees the end of its input
    // after the one line.
    if (input_pipe) write_input(std::move(input_pipe->second), *input);
    if (input) explicit_bzero(input->data(), input->size());

    // Running and Connected mean here that the program has started. Whether it reached the server
    // is not known to this session.
    set_remote_status(shared, remote_status::Running{});
    push_remote_event(shared, {RemoteEvent::Connected{}});
    was_connected = true;
    push_status_text(shared, std::string(file_name_of(program)) + " is running in its own window");

    for (;;) {
        auto ended = child.poll_end();
        if (!ended) return "The RDP program could not be watched: " + ended.error();
        // The end of the program is looked at before the closed tab, so its own end text wins when
        // both happen in one round. The outer value is the check itself, the inner one the wait
        // status.
        if (*ended) return external_rdp_end_text(**ended, reader.lines_at_end());
        if (remote_closed(shared)) {
            child.terminate();
            return "Disconnected";
        }
        wait_round(shared, requests, child);
    }
}

}  // namespace

bool is_mstsc(std::string_view program) {
    const std::string name = ascii_lower(file_name_of(program));
    return name == "mstsc" || name == "mstsc.exe";
}

// A program named in the profile is taken as it is, without a search; if it does not exist, that
// shows when it is started.
std::expected<std::string, std::string> external_rdp_program(const SessionProfile& profile) {
    const std::string_view program = trim(profile.rdp_program);
    if (!program.empty()) return std::string(program);
    for (const char* candidate : {"xfreerdp", "wlfreerdp"})
        if (find_program(candidate)) return std::string(candidate);
    return std::unexpected(std::string("Cannot start xfreerdp: neither xfreerdp nor wlfreerdp is on the search path"));
}

std::string rdp_address(std::string_view host, std::uint16_t port) {
    const std::string port_text = std::to_string(port != 0 ? port : kRdpPort);
    // A colon in the host can only be an IPv6 address here: ::1 with port 0 gives [::1]:3389. An
    // address already in brackets is not wrapped twice, and srv with port 3390 gives srv:3390.
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return "[" + std::string(host) + "]:" + port_text;
    return std::string(host) + ":" + port_text;
}

std::expected<std::string, std::string> mstsc_connection_file(const SessionProfile& profile) {
    const std::string_view host = trim(profile.hostname);
    const auto [user, domain] = mstsc_user_domain(profile);
    // One value holding a line end would add lines of its own to the file.
    if (has_line_break_or_control(host)) return std::unexpected(std::string("The hostname must not contain control characters."));
    if (has_line_break_or_control(user) || has_line_break_or_control(domain))
        return std::unexpected(std::string("The user name must not start with '-' or contain control characters."));
    std::string text;
    auto line = [&](std::string_view value) {
        text += value;
        text += "\r\n";
    };
    line("full address:s:" + rdp_address(host, profile.port));
    // The domain goes in front of the user with a backslash, as in username:s:CORP\ann; without a
    // user the line is left out, whatever the domain is.
    if (!user.empty()) line("username:s:" + (domain.empty() ? user : domain + "\\" + user));
    if (profile.rdp_fit) {
        line("dynamic resolution:i:1");
        line("smart sizing:i:1");
    } else {
        line("desktopwidth:i:" + std::to_string(profile.rdp_width));
        line("desktopheight:i:" + std::to_string(profile.rdp_height));
    }
    line("screen mode id:i:1");
    line(std::string("redirectclipboard:i:") + (profile.rdp_clipboard ? "1" : "0"));
    line(std::string("authentication level:i:") + (profile.rdp_ignore_certificate ? "0" : "2"));
    return text;
}

std::vector<std::string> freerdp_arguments(const SessionProfile& profile, const RemoteCredentials& credentials) {
    // A domain entered with the credentials wins over the profile's; a blank one falls back to it.
    // The result is then split together with the user name.
    const std::string_view domain_text = trim(credentials.domain).empty() ? profile.rdp_domain : credentials.domain;
    const auto [user, domain] = split_user_domain(credentials.user, domain_text);
    std::vector<std::string> args;
    args.push_back("/v:" + rdp_address(trim(profile.hostname), profile.port));
    if (!user.empty()) args.push_back("/u:" + user);
    if (!domain.empty()) args.push_back("/d:" + domain);
    if (profile.rdp_fit)
        args.push_back("/dynamic-resolution");
    else
        args.push_back("/size:" + std::to_string(profile.rdp_width) + "x" + std::to_string(profile.rdp_height));
    args.push_back(profile.rdp_clipboard ? "+clipboard" : "-clipboard");
    args.push_back(profile.rdp_ignore_certificate ? "/cert:ignore" : "/cert:tofu");
    args.push_back("/title:" + session_title(profile));
    // Makes the client take the password from its standard input, where run_program_session writes
    // it; without this switch that line would go unread.
    args.push_back("/from-stdin:force");
    return args;
}

// A line may arrive over several calls: ab LF cd stores ab and keeps cd in partial_ for the next
// call.
void ProgramOutputLines::add(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // Bytes past the limit are dropped up to the line end. With 1990 bytes held and a piece of
        // 50, ten are kept and forty are lost. The min keeps the subtraction from wrapping below
        // zero.
        const std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, partial_.size());
        partial_.append(piece.substr(0, room));
        if (end == std::string_view::npos) return;
        push_line();
        bytes.remove_prefix(end + 1);
    }
}

void ProgramOutputLines::finish() {
    std::lock_guard lock(mutex_);
    // A stream that ended with a line end has nothing left over, so no empty line is added.
    if (!partial_.empty()) push_line();
}

// Called with the mutex held by add or finish; it takes no lock itself, since the mutex is not
// recursive.
void ProgramOutputLines::push_line() {
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    // A line cut at its byte limit may end inside a character: the text is
    // made valid all the same.
    lines_.push_back(utf8_lossy(partial_));
    partial_.clear();
    while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> ProgramOutputLines::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string external_rdp_end_text(int wait_status, const std::vector<std::string>& lines) {
    std::string status;
    if (WIFEXITED(wait_status)) {
        const int code = WEXITSTATUS(wait_status);
        // A clean exit hides the error output, even when it holds lines that mention an error.
        if (code == 0) return "The RDP program closed";
        status = "exit code: " + std::to_string(code);
    } else if (WIFSIGNALED(wait_status)) {
        const char* name = sigabbrev_np(WTERMSIG(wait_status));
        // Signal 15 reads as signal: SIGTERM. A signal without a short name, such as a real-time
        // one, is given by its number.
        status = name ? std::string("signal: SIG") + name : "signal: " + std::to_string(WTERMSIG(wait_status));
    } else {
        status = "status: 0x" + hex8(static_cast<std::uint32_t>(wait_status));
    }
    // Searched from the newest line back, so the error nearest to the end is the one quoted. The
    // match is on ERROR or error; a line with just Error is passed over.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->find("ERROR") != std::string::npos || it->find("error") != std::string::npos)
            return "The RDP program ended (" + status + "): " + quoted_part(trim(*it));
    return "The RDP program ended (" + status + ")";
}

void run_external_rdp(RemoteSettings settings, SessionProfile profile, RemoteSharedPtr shared,
                      RequestReceiver requests) {
    // Kept outside the try block, so an exception after the start still reports the session as one
    // that had been running.
    bool was_connected = false;
    std::string end;
    try {
        end = run_program_session(settings, profile, *shared, requests, was_connected);
    } catch (const std::exception& e) {
        end = std::string("The RDP program could not be watched: ") + e.what();
    }
    report_remote_end(*shared, std::move(end), was_connected);
}

}  // namespace kv
