// The real program under a private X server, in a temp folder of its own
// (config, HOME and runtime folder), driven from outside by a small Python
// client over the script request server.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv::test {

// The start of every client: it waits for the program's endpoint file in its
// runtime folder (FOLDER is that folder, END the port and token) and sends
// one request a connection with `ask`.
inline constexpr std::string_view kClientHead = R"py(
import glob, json, os, socket, subprocess, sys, time

def runtime_folder():
    deadline = time.time() + 60
    while time.time() < deadline:
        found = glob.glob(os.path.join(os.environ["XDG_RUNTIME_DIR"], "kelvaran-*", "endpoint.json"))
        if found:
            try:
                with open(found[0]) as f:
                    return os.path.dirname(found[0]), json.load(f)
            except ValueError:
                pass
        time.sleep(0.05)
    sys.exit("no endpoint file")

FOLDER, END = runtime_folder()

def ask(op, **keys):
    body = {"op": op, "token": END["token"]}
    body.update(keys)
    with socket.create_connection(("127.0.0.1", END["port"]), timeout=30) as s:
        s.sendall(json.dumps(body).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)
)py";

class ProgramWindow {
public:
    // Starts Xvfb and makes the temp folder /tmp/PREFIX-XXXXXX with an empty
    // settings file; `extra_env` is added to what the program and the
    // client get. On failure ok() is false and error() says why.
    explicit ProgramWindow(const std::string& prefix, std::vector<EnvChange> extra_env = {}) : xvfb_{1280, 900} {
        if (!xvfb_.ok()) {
            error_ = xvfb_.error();
            return;
        }
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "could not make a temp folder";
            return;
        }
        dir_ = pattern;
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "cfg");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        write("cfg/settings.json", "{}");
        env_ = {{"KELVARAN_CONFIG", (dir_ / "cfg").string()},
                {"HOME", dir_.string()},
                {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"DISPLAY", xvfb_.display()},
                {"KELVARAN_NO_UPDATE_CHECK", std::string("1")},
                {"KELVARAN_TAB", std::nullopt},
                {"KELVARAN_STREAM_START", std::nullopt},
                {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
        env_.insert(env_.end(), extra_env.begin(), extra_env.end());
    }
    ~ProgramWindow() {
        if (pid_ > 0) stop(std::chrono::seconds(0));
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }
    static std::string program() { return std::string(KELVARAN_BINARY_DIR) + "/kelvaran"; }

    // Writes `text` to a file below the temp folder.
    void write(const std::string& name, std::string_view text) const { std::ofstream(dir_ / name) << text; }

    // Starts the program in the temp folder, its output thrown away.
    std::expected<void, std::string> start() {
        LaunchPlan plan;
        plan.program = program();
        plan.argv = {plan.program};
        plan.env = env_;
        plan.working_dir = dir_;
        plan.stdout_fd = kStreamNull;
        auto started = spawn_program(plan);
        if (!started) return std::unexpected(started.error());
        pid_ = *started;
        return {};
    }

    // Runs the client written as client.py with `args` and the same
    // environment, until it ends or `timeout` passes.
    std::expected<ProcessOutput, std::string> run_client(const std::vector<std::string>& args,
                                                         std::chrono::seconds timeout) const {
        RunOptions options;
        options.timeout = timeout;
        options.env = env_;
        options.working_dir = dir_;
        std::vector<std::string> argv = {"/usr/bin/python3", (dir_ / "client.py").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }

    // Waits up to `limit` for the program to end by itself; true when it did
    // (exit_code() then says how). Otherwise it is killed.
    bool stop(std::chrono::seconds limit) {
        bool ended = false;
        for (auto end = std::chrono::steady_clock::now() + limit;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended = true;
                exit_code_ = exit_code_from_wait_status(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended;
    }

    // The exit code of a program that ended by itself in stop(); -1 otherwise.
    int exit_code() const { return exit_code_; }

private:
    Xvfb xvfb_;
    std::string error_;
    std::filesystem::path dir_;
    std::vector<EnvChange> env_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

}  // namespace kv::test
