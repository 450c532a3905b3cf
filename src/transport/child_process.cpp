#include "transport/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// Called through syscall: the pidfd header of glibc 2.36 lacks C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::start(const ChildLaunch& launch) {
    LaunchPlan plan;
    plan.program = launch.program.string();
    plan.argv = launch.argv;
    plan.env = launch.env;
    plan.working_dir = launch.working_dir;
    plan.stdin_fd = kStreamNull;
    plan.stdout_fd = kStreamNull;
    plan.stderr_fd = kStreamNull;
    plan.terminal = launch.terminal;
    plan.own_process_group = launch.own_process_group;
    auto started = spawn_program(plan);
    if (!started) return std::unexpected(started.error());
    pid_t pid = *started;

    // The child is not reaped yet, so its pid still names it here.
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd) {
        std::string error = last_os_error();
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd)));
}

ChildProcess::~ChildProcess() {
    // Whoever drops the last hold on a running child has already decided to
    // let it go (closing kills it first); reap it if it has ended meanwhile.
    std::lock_guard lock(mutex_);
    try_reap_locked();
}

std::optional<int> ChildProcess::try_reap_locked() {
    if (exit_code_) return exit_code_;
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED)
        exit_code_ = info.si_status;
    else
        exit_code_ = 128 + info.si_status;  // killed or dumped by a signal
    return exit_code_;
}

std::optional<int> ChildProcess::exit_code() {
    std::lock_guard lock(mutex_);
    return try_reap_locked();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto code = exit_code()) return code;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) < 0 && errno != EINTR)
            return exit_code();
    }
}

int ChildProcess::wait() {
    while (true) {
        if (auto code = exit_code()) return *code;
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            // Cannot wait through the pidfd: fall back to a blocking reap.
            std::lock_guard lock(mutex_);
            if (exit_code_) return *exit_code_;
            siginfo_t info{};
            if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0)
                exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            return exit_code_.value_or(-1);
        }
    }
}

void ChildProcess::signal(int sig) {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    send_pidfd_signal(pidfd_.get(), sig);
}

void ChildProcess::signal_group(int sig) {
    std::lock_guard lock(mutex_);
    // While the child is unreaped (even as a zombie) its pid cannot be
    // reused, and the group it leads keeps that pid as its id.
    if (exit_code_) return;
    ::killpg(pid_, sig);
}

}  // namespace kv
