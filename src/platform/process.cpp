#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

struct CArgs {
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
    explicit CArgs(std::vector<std::string> items) : storage(std::move(items)) {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                                        const std::optional<std::filesystem::path>& working_dir, int in_fd,
                                        int out_fd, int err_fd) {
    if (argv.empty() || argv[0].empty()) return std::unexpected("Could not start a program: no program was given");
    auto path = find_program(argv[0]);
    if (!path) return std::unexpected("Could not start " + argv[0] + ": " + os_error_text(ENOENT));
    SpawnActions actions;
    int devnull = -1;
    if (in_fd < 0) {
        posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions.fa, in_fd, 0);
    }
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions.fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions.fa, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    std::string wd;
    if (working_dir) {
        wd = working_dir->string();
        posix_spawn_file_actions_addchdir_np(&actions.fa, wd.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    CArgs args(argv);
    CArgs envp(environment_with(env));
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path->c_str(), &actions.fa, &attr, args.ptrs.data(), envp.ptrs.data());
    posix_spawnattr_destroy(&attr);
    (void)devnull;
    if (rc != 0) return std::unexpected("Could not start " + argv[0] + ": " + os_error_text(rc));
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

std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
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

    auto pid = spawn(argv, options.env, options.working_dir, options.input ? in_r.fd : -1, out_w.fd, err_w.fd);
    if (!pid) return std::unexpected(pid.error());
    out_w.reset();
    err_w.reset();
    in_r.reset();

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
    auto pid = spawn(argv, env, std::nullopt, -1, -1, -1);
    if (!pid) return pid;
    pid_t child = *pid;
    std::thread([child] { wait_for(child); }).detach();
    return child;
}

}  // namespace kv
