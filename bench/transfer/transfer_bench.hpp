// Pieces the transfer benchmarks share: the files they send, a tab polled
// the way the background thread polls it within a round's time limit, and
// lrzsz's own pair of programs through socat.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "core/shell_words.hpp"
#include "core/wake.hpp"
#include "ssh/install.hpp"
#include "ssh/sshd_bench.hpp"
#include "terminal/tab.hpp"
#include "terminal/tab_transfer.hpp"

namespace kv::bench {

// One timed round of a transfer, and whether it delivered the file whole or
// ran over its limit.
struct Round {
    double seconds = 0;
    bool ok = false;
    bool stuck = false;
};

// Random bytes from `seed`, readable by every account (a login user's
// receiver may read it).
inline void write_random_file(const std::filesystem::path& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    data.back() = 'x';
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), 0644);
}

inline void empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry.path(), ec);
}

// `run`, each time after emptying both sides' folders, so that every round
// starts with nothing received.
inline std::function<Round()> in_empty_folders(const std::filesystem::path& tab_folder,
                                               const std::filesystem::path& peer_folder, std::function<Round()> run) {
    return [tab_folder, peer_folder, run = std::move(run)] {
        empty_folder(tab_folder);
        empty_folder(peer_folder);
        return run();
    };
}

// A tab polled until a condition or the round's limit: a round over its
// limit has its transfer cancelled and its session closed.
class PolledTab {
public:
    PolledTab(WakeReceiver& wake, const SessionProfile& profile, const TabEnvironment& env,
              std::chrono::seconds limit)
        : wake_(wake), deadline_(std::chrono::steady_clock::now() + limit) {
        auto opened = open_session_tab(profile, {}, 80, 24, env);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            return;
        }
        tab_.emplace(std::move(*opened));
    }
    ~PolledTab() {
        if (!tab_) return;
        cancel_transfer(*tab_);
        disconnect_tab(*tab_);
    }
    PolledTab(const PolledTab&) = delete;
    PolledTab& operator=(const PolledTab&) = delete;

    bool opened() const { return tab_.has_value(); }
    TerminalTab& tab() { return *tab_; }
    // False when the round's limit came first.
    bool poll_while(const std::function<bool()>& condition) {
        while (condition()) {
            if (std::chrono::steady_clock::now() > deadline_) {
                stuck_ = true;
                return false;
            }
            if (!poll_tab(*tab_)) wake_.recv_timeout(std::chrono::milliseconds(100));
        }
        return true;
    }
    bool stuck() const { return stuck_; }

private:
    WakeReceiver& wake_;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<TerminalTab> tab_;
    bool stuck_ = false;
};

// lrzsz's sender and receiver (socat addresses; the sender gets a raw pty)
// within `limit`; `delivered` tells whether the file arrived.
inline Round socat_round(const std::string& sender, const std::string& receiver, std::chrono::seconds limit,
                         const std::function<bool()>& delivered) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "timeout -k 2 " + std::to_string(limit.count()) + " socat " +
                                shell_quote(sender + ",pty,raw,echo=0") + " " + shell_quote(receiver);
    const int status = std::system(command.c_str());
    Round round{seconds_since(start), false};
    round.stuck = WIFEXITED(status) && WEXITSTATUS(status) == 124;
    round.ok = status == 0 && delivered();
    return round;
}

// An SSH2 tab's session on the built-in engine to the bench's sshd, whose
// command is `command`.
inline SessionProfile builtin_ssh_profile(const BenchSshd& sshd, const std::string& command) {
    SessionProfile ssh = sshd.profile();
    ssh.protocol = Protocol::Ssh2;
    ssh.ssh_engine = SshEngine::Builtin;
    ssh.known_hosts_file = sshd.known_hosts;
    ssh.keepalive_seconds = 0;
    ssh.remote_command = command;
    return ssh;
}

// The socat address of the OpenSSH client (ssh -tt) running `command` on the
// bench's sshd.
inline std::string openssh_address(const BenchSshd& sshd, const std::string& command) {
    return "EXEC:ssh -tt -q -e none -p " + std::to_string(sshd.server->port()) + " -i " +
           shell_quote(sshd.key.private_key.string()) + " -o UserKnownHostsFile=" + shell_quote(sshd.known_hosts) +
           " -o StrictHostKeyChecking=yes -F /dev/null " + test::login_user() + "@127.0.0.1 " + shell_quote(command) +
           ",pty,raw,echo=0";
}

}  // namespace kv::bench
