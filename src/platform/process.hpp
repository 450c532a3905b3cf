// Running other programs: always with an argument list (never through a
// shell), standard input from /dev/null unless input is given, and every
// descriptor but the three standard ones closed in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none: removed from the child's environment
};

struct RunOptions {
    std::chrono::milliseconds timeout{30'000};
    std::optional<std::string> input;  // written to the child's standard input
    std::vector<EnvChange> env;
    std::optional<std::filesystem::path> working_dir;
    std::size_t max_output = 16 * 1024 * 1024;  // per stream; the rest is read and dropped
    // Told the child's process id once it runs (a caller that may have to end
    // it early keeps it).
    std::function<void(pid_t)> started;
};

struct ProcessOutput {
    int exit_code = 0;  // a child killed by a signal reports 128 + the signal number
    bool timed_out = false;  // the child was killed when the time limit passed
    std::string out;
    std::string err;
};

// A standard stream of a started program: a descriptor of this process to
// hand over, or one of these two.
inline constexpr int kStreamInherited = -1;  // the program shares this process's stream
inline constexpr int kStreamNull = -2;       // /dev/null

// Everything the one program starter of this process needs.
struct LaunchPlan {
    std::string program;            // looked up on PATH when it has no folder
    std::vector<std::string> argv;  // argv[0] first; the program's name when empty
    std::vector<EnvChange> env;     // applied to this process's environment
    std::optional<std::filesystem::path> working_dir;
    int stdin_fd = kStreamNull;
    int stdout_fd = kStreamInherited;
    int stderr_fd = kStreamInherited;
    // A terminal the program gets as its three standard streams and as its
    // controlling terminal, in a session of its own; the three fields above
    // are then not used.
    std::optional<std::string> terminal;
    // Without a terminal: the program leads a process group of its own.
    bool own_process_group = false;
};

// Starts a program (vfork and exec, as posix_spawn does, which cannot set a
// limit in the child): every descriptor but the three standard ones is
// closed in the child (by close_range, else one by one where the kernel or
// a seccomp profile refuses that), its signal mask and
// dispositions are reset, and it gets back the descriptor limits this process
// was started with (see raise_descriptor_limit). The failure is the system's
// error text (that of ENOENT when the program is not found, or of the step
// that failed in the child). The caller reaps the child.
std::expected<pid_t, std::string> spawn_program(const LaunchPlan& plan);

// The exit code of a wait status: the exit status, or 128 + the signal number.
int exit_code_from_wait_status(int status);

// The environment of this process with the changes applied, as NAME=value texts.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes);

// Sets NAME=VALUE for this process alone, unless the environment already
// has NAME (then the user's value stands and stays inherited). The programs
// this process starts do not inherit a value set here. Call it while the
// process has one thread: the environment is not safe to change once others
// may read it.
void set_own_environment_variable(const std::string& name, const std::string& value);

// Keeps the C library's allocator giving blocks of 128 KiB and more their own
// mappings for the life of the process, instead of raising that size after
// the first such block is freed. Once raised (the settings read at the start
// free blocks of several megabytes), the large, mostly untouched blocks that
// the OpenGL driver and its shader compiler zero-allocate while the first
// window is made come from the heap and are cleared page by page: with 2,000
// saved sessions that cost the start 15-20 ms. A threshold the user
// set (MALLOC_MMAP_THRESHOLD_, or in GLIBC_TUNABLES) stands. Call it while
// the process has one thread.
void keep_large_allocations_mapped();

// Raises this process's soft limit on open descriptors towards the hard
// limit, to at most `wanted` (never lowering it). Desktops start programs
// with a soft limit of 1,024: the script server, which holds every local
// connection that has not sent its line yet, would stop taking connections
// after some hundreds of idle ones. The first call keeps the limits the
// process had before it, and the programs this process starts get those
// back (a shell's `ulimit -n` shows what the user set, not what this
// program needs). Returns the soft limit in force afterwards.
long raise_descriptor_limit(long wanted = 32768);

// Runs argv[0] (looked up on PATH) and collects its output. Fails only when the
// program cannot be started: "Could not start {program}: {error}".
std::expected<ProcessOutput, std::string> run_program(const std::vector<std::string>& argv,
                                                      const RunOptions& options = {});

// Replaces this process with the program (execv, argv[0] first): every
// descriptor but the three standard ones is closed by the exec and the signal
// mask is emptied. Returns only when the program could not be started, with
// the system's error text; this process then goes on unchanged.
std::expected<void, std::string> replace_process(const std::filesystem::path& program,
                                                 const std::vector<std::string>& argv);

// Starts a program without waiting for it; a helper thread reaps it. Standard
// output and error are inherited.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 const std::vector<EnvChange>& env = {});

}  // namespace kv
