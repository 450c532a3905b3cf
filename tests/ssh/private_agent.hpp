// A private ssh-agent for tests, on a socket in a temporary folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"

namespace kv::test {

// A private ssh-agent on a socket in a temporary folder, stopped by pid.
class PrivateAgent {
public:
    explicit PrivateAgent(const std::filesystem::path& socket) : socket_(socket) {
        LaunchPlan plan;
        plan.program = "ssh-agent";
        plan.argv = {"ssh-agent", "-D", "-a", socket.string()};
        plan.stdout_fd = kStreamNull;
        plan.stderr_fd = kStreamNull;
        plan.own_process_group = true;
        if (auto pid = spawn_program(plan)) pid_ = *pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateAgent() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }

private:
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace kv::test
