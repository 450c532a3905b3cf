#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace kv {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

struct CArgs {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    explicit CArgs(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

// The descriptor limits this process was started with, kept by the first
// raise_descriptor_limit for the programs it starts.
struct StartedLimit {
    std::atomic<bool> known{false};
    rlimit value{};
};
StartedLimit& started_limit() {
    static StartedLimit* const limit = new StartedLimit;
    return *limit;
}

// The descriptor limits a started program gets: those this process was
// started with (a hard limit lowered since stands), when they differ from
// its own.
std::optional<rlimit> limit_for_programs() {
    const StartedLimit& started = started_limit();
    if (!started.known.load(std::memory_order_acquire)) return std::nullopt;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
    rlimit wanted = started.value;
    wanted.rlim_max = now.rlim_max;
    if (wanted.rlim_cur > wanted.rlim_max) wanted.rlim_cur = wanted.rlim_max;
    if (wanted.rlim_cur == now.rlim_cur) return std::nullopt;
    return wanted;
}

// Everything the child of spawn_program does before it becomes the program,
// made ready beforehand: until its exec the child shares this process's
// memory, with the parent's thread stopped and its other threads running,
// so it only makes system calls on what it is given (no allocation, no lock).
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* terminal = nullptr;
    int streams[3] = {kStreamNull, kStreamInherited, kStreamInherited};
    bool own_process_group = false;
    const char* working_dir = nullptr;
    std::optional<rlimit> limit;
};

// Puts /dev/null or another descriptor in the place of a standard stream.
bool place_stream(int target, int source) {
    if (source == kStreamInherited) return true;
    if (source == kStreamNull) {
        const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return false;
        if (fd == target) return true;
        const bool placed = ::dup2(fd, target) == target;
        ::close(fd);
        return placed;
    }
    // A descriptor already in its place keeps it past the exec.
    if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(source, target) == target;
}

// Closes every descriptor from 3 on, in the child of spawn_program (system
// calls on the stack only). close_range is missing before Linux 5.9 and
// refused by some seccomp profiles (older container defaults answer EPERM
// or ENOSYS); then the descriptors /proc/self/fd lists are closed, and
// without that listing every number below the descriptor limit.
bool close_from_three() {
    if (::close_range(3, ~0U, 0) == 0) return true;
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(dirent64) char buffer[2048];
        bool listed = true;
        // Closing changes the listing: it is read again from its start until
        // nothing is left to close.
        for (bool closed = true; closed && listed;) {
            closed = false;
            if (::lseek(dir, 0, SEEK_SET) != 0) listed = false;
            while (listed) {
                const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
                if (n < 0) listed = false;
                if (n <= 0) break;
                for (ssize_t at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    long fd = 0;
                    const char* digit = entry->d_name;
                    for (; *digit >= '0' && *digit <= '9' && fd < (1L << 30); ++digit) fd = fd * 10 + (*digit - '0');
                    if (digit == entry->d_name || *digit != '\0' || fd < 3 || fd == dir) continue;
                    ::close(static_cast<int>(fd));
                    closed = true;
                }
            }
        }
        ::close(dir);
        if (listed) return true;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t end = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1U << 20) ? (1U << 20) : limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd) ::close(static_cast<int>(fd));
    return true;
}

// The child's side: returns only on failure, with errno set.
[[gnu::noinline]] void become_program(const ChildPlan& plan) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    if (plan.terminal) {
        if (::setsid() < 0) return;
        // Opened after setsid, so the terminal becomes the controlling
        // terminal of the program's session.
        const int fd = ::open(plan.terminal, O_RDWR);
        if (fd < 0) return;
        if (fd != 0 && (::dup2(fd, 0) != 0 || ::close(fd) != 0)) return;
        if (::dup2(0, 1) != 1 || ::dup2(0, 2) != 2) return;
    } else {
        if (plan.own_process_group && ::setpgid(0, 0) != 0) return;
        for (int target = 0; target < 3; ++target)
            if (!place_stream(target, plan.streams[target])) return;
    }
    if (!close_from_three()) return;
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) return;
    // Not being able to give the limit back does not keep the program from running.
    if (plan.limit) ::setrlimit(RLIMIT_NOFILE, &*plan.limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
}

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                                        const std::optional<std::filesystem::path>& working_dir, int in_fd,
                                        int out_fd, int err_fd) {
    if (argv.empty() || argv[0].empty()) return std::unexpected("Could not start a program: no program was given");
    LaunchPlan plan;
    plan.program = argv[0];
    plan.argv = argv;
    plan.env = env;
    plan.working_dir = working_dir;
    plan.stdin_fd = in_fd;
    plan.stdout_fd = out_fd;
    plan.stderr_fd = err_fd;
    auto pid = spawn_program(plan);
    if (!pid) return std::unexpected("Could not start " + argv[0] + ": " + pid.error());
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code_from_wait_status(status);
}

}  // namespace

int exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::expected<pid_t, std::string> spawn_program(const LaunchPlan& plan) {
    auto path = find_program(plan.program);
    if (!path) return std::unexpected(os_error_text(ENOENT));

    CArgs args(plan.argv.empty() ? std::vector<std::string>{plan.program} : plan.argv);
    CArgs envp(environment_with(plan.env));
    const std::string path_text = path->string();
    const std::string wd = plan.working_dir ? plan.working_dir->string() : std::string();
    ChildPlan child;
    child.path = path_text.c_str();
    child.argv = args.ptrs.data();
    child.envp = envp.ptrs.data();
    child.terminal = plan.terminal ? plan.terminal->c_str() : nullptr;
    child.streams[0] = plan.stdin_fd;
    child.streams[1] = plan.stdout_fd;
    child.streams[2] = plan.stderr_fd;
    child.own_process_group = plan.own_process_group;
    child.working_dir = plan.working_dir ? wd.c_str() : nullptr;
    child.limit = limit_for_programs();

    // No signal handler of this process may run in the child: every signal
    // waits until the child has put the default dispositions in place (or
    // until this thread goes on).
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    volatile int child_error = 0;
    // This thread waits until the child has started the program or failed.
    const pid_t pid = ::vfork();
    if (pid == 0) {
        become_program(child);
        child_error = errno != 0 ? errno : ECHILD;
        ::_exit(127);
    }
    const int spawn_error = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(os_error_text(spawn_error));
    if (const int error = child_error; error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error_text(error));
    }
    return pid;
}

namespace {

// The names set for this process alone; never destroyed, as programs may be
// started while the process ends.
struct OwnEnvironment {
    std::mutex mutex;
    std::vector<std::string> names;
};
OwnEnvironment& own_environment() {
    static OwnEnvironment* const own = new OwnEnvironment;
    return *own;
}

bool set_for_this_process_alone(std::string_view name) {
    OwnEnvironment& own = own_environment();
    std::lock_guard lock(own.mutex);
    return std::find(own.names.begin(), own.names.end(), name) != own.names.end();
}

}  // namespace

void set_own_environment_variable(const std::string& name, const std::string& value) {
    if (std::getenv(name.c_str()) != nullptr) return;
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) return;
    OwnEnvironment& own = own_environment();
    std::lock_guard lock(own.mutex);
    own.names.push_back(name);
}

void keep_large_allocations_mapped() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES");
        tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr)
        return;
    // glibc's own starting values; setting them turns the raising off. The
    // trim threshold would follow the mapping one up (to twice it); kept
    // low, freed memory at the heap's top goes back to the system, and a
    // zeroed allocation there gets fresh pages instead of clearing old ones.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

long raise_descriptor_limit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (StartedLimit& started = started_limit(); !started.known.load(std::memory_order_acquire)) {
        started.value = limit;
        started.known.store(true, std::memory_order_release);
    }
    const auto as_long = [](rlim_t v) { return v == RLIM_INFINITY ? std::numeric_limits<long>::max() : static_cast<long>(v); };
    const long target = std::min(wanted, as_long(limit.rlim_max));
    if (target > as_long(limit.rlim_cur)) {
        limit.rlim_cur = static_cast<rlim_t>(target);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return as_long(limit.rlim_cur);
}

std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (set_for_this_process_alone(name)) continue;
        bool replaced = false;
        for (const auto& c : changes)
            if (c.name == name) replaced = true;
        if (!replaced) out.emplace_back(entry);
    }
    // When a name is changed more than once, the last change wins.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        bool later = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j)
            if (changes[j].name == c.name) later = true;
        if (c.value && !later) out.push_back(c.name + "=" + *c.value);
    }
    return out;
}

std::expected<ProcessOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      const RunOptions& options) {
    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return std::unexpected("Could not start " + (argv.empty() ? std::string() : argv[0]) + ": " +
                               last_os_error());
    if (options.input && !make_pipe(in_r, in_w))
        return std::unexpected("Could not start " + argv[0] + ": " + last_os_error());

    auto pid = spawn(argv, options.env, options.working_dir, options.input ? in_r.fd : kStreamNull, out_w.fd, err_w.fd);
    if (!pid) return std::unexpected(pid.error());
    out_w.reset();
    err_w.reset();
    in_r.reset();
    if (options.started) options.started(*pid);

    ProcessOutput result;
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view{};
    std::size_t written = 0;
    if (in_w.fd >= 0) {
        fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
        if (input.empty()) in_w.reset();
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[65536];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            kill(*pid, SIGKILL);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { in_i = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                std::size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
                sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        drain(out_i, out_r, result.out);
        drain(err_i, err_r, result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in_w.reset();
        }
    }
    in_w.reset();
    result.exit_code = wait_for(*pid);
    return result;
}

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 const std::vector<EnvChange>& env) {
    auto pid = spawn(argv, env, std::nullopt, kStreamNull, kStreamInherited, kStreamInherited);
    if (!pid) return pid;
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return child;
}

namespace {

// Marks every descriptor from 3 on close-on-exec, so the program that
// replaces this one starts with the standard three only, while this process
// keeps them all should the exec fail.
void close_on_exec_from_three() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd >= 3) fds.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
    }
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::expected<void, std::string> replace_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& argv) {
    if (::access(program.c_str(), X_OK) != 0) return std::unexpected(last_os_error());
    std::vector<std::string> storage = argv;
    if (storage.empty()) storage.push_back(program.string());
    std::vector<char*> args;
    for (std::string& a : storage) args.push_back(a.data());
    args.push_back(nullptr);
    close_on_exec_from_three();
    sigset_t none, old;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &old);
    ::execv(program.c_str(), args.data());
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return std::unexpected(os_error_text(error));
}

}  // namespace kv
