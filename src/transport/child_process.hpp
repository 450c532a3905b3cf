// A started program held through a pidfd. The pidfd names exactly this
// process, so signals never reach a later process that reused its pid; the
// exit code is cached once the process has been reaped, so any number of
// holders (the tab's handle, the reader, a closing thread) may ask for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace kv {

struct ChildLaunch {
    std::filesystem::path program;  // looked up on the search path when it has no folder
    std::vector<std::string> argv;  // argv[0] first; the program's name when empty
    std::vector<EnvChange> env;     // applied to this process's environment
    std::optional<std::filesystem::path> working_dir;
    // The terminal the child gets as its standard streams and controlling
    // terminal, in a session of its own. Without one the standard streams
    // are /dev/null.
    std::optional<std::string> terminal;
    // Without a terminal: put the child in a process group of its own, so
    // the whole group can be signalled.
    bool own_process_group = false;
};

class ChildProcess {
public:
    // Starts the program; every descriptor but the three standard ones is
    // closed in the child, signal dispositions and mask are reset. The
    // failure is the system's error text.
    static std::expected<std::shared_ptr<ChildProcess>, std::string> start(const ChildLaunch& launch);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the process has ended.
    int pidfd() const { return pidfd_.get(); }

    // The exit code when the process has ended (reaping it), else none. A
    // process killed by a signal reports 128 + the signal number.
    std::optional<int> exit_code();
    bool has_exited() { return exit_code().has_value(); }

    // Waits at most the given time for the end; the exit code, or none.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();

    // Sends a signal to the process through its pidfd; nothing once it has
    // been reaped. Errors are ignored.
    void signal(int sig);
    // Sends a signal to the process group the child leads (it leads one when
    // started on a terminal or with own_process_group). Only while the child
    // is not reaped, so the group id cannot belong to anyone else.
    void signal_group(int sig);

private:
    ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    std::optional<int> try_reap_locked();

    pid_t pid_;
    UniqueFd pidfd_;
    std::mutex mutex_;
    std::optional<int> exit_code_;
};

}  // namespace kv
