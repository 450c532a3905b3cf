#include "platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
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

struct SpawnActions {
    posix_spawn_file_actions_t fa;
    SpawnActions() { posix_spawn_file_actions_init(&fa); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct CArgs {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    explicit CArgs(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

void add_stream(posix_spawn_file_actions_t* fa, int target, int source) {
    if (source == kStreamNull)
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (source >= 0)
        posix_spawn_file_actions_adddup2(fa, source, target);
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

    SpawnActions actions;
    if (plan.terminal) {
        // Opened after setsid (glibc runs the session change before the file
        // actions), so the terminal becomes the controlling terminal.
        posix_spawn_file_actions_addopen(&actions.fa, 0, plan.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions.fa, 0, 1);
        posix_spawn_file_actions_adddup2(&actions.fa, 0, 2);
    } else {
        add_stream(&actions.fa, 0, plan.stdin_fd);
        add_stream(&actions.fa, 1, plan.stdout_fd);
        add_stream(&actions.fa, 2, plan.stderr_fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    std::string wd;
    if (plan.working_dir) {
        wd = plan.working_dir->string();
        posix_spawn_file_actions_addchdir_np(&actions.fa, wd.c_str());
    }

    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (plan.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    CArgs args(plan.argv.empty() ? std::vector<std::string>{plan.program} : plan.argv);
    CArgs envp(environment_with(plan.env));
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path->c_str(), &actions.fa, &attr.attr, args.ptrs.data(), envp.ptrs.data());
    if (rc != 0) return std::unexpected(os_error_text(rc));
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
