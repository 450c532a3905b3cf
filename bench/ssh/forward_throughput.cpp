// Speed of a local port forward: 1 GB from a TCP source on 127.0.0.1 read
// through "L|port:127.0.0.1:source" of the built-in engine, then through
// `ssh -N -L` of the OpenSSH client, both to the same throwaway sshd.
//
// Prints forward_builtin_mbps=N and forward_openssh_mbps=N (megabytes per
// second, from the first received byte to the last).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "ssh/session_thread.hpp"
#include "bench_support.hpp"
#include "ssh/sshd_bench.hpp"
#include "transport/connection.hpp"

using namespace kv;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;

// Accepts connections; one that sends a byte gets kTotal bytes back.
class Source {
public:
    Source() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::string block(1 << 16, 'x');
            while (!stop_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char go = 0;
                if (::recv(c, &go, 1, 0) == 1) {
                    for (std::size_t sent = 0; sent < kTotal;) {
                        ssize_t n = ::send(c, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                }
                ::close(c);
            }
        });
    }
    ~Source() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

double measure(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::loopback_port_accepts(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    ::send(fd, "g", 1, MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 16);
    std::size_t received = 0;
    std::optional<std::chrono::steady_clock::time_point> first;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (!first) first = std::chrono::steady_clock::now();
        received += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bench::received_megabytes_per_second(first, received, kTotal);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    auto sshd = bench::start_bench_sshd();
    if (!sshd) return 1;
    auto& server = sshd->server;
    auto& key = sshd->key;
    const std::string& known_hosts = sshd->known_hosts;
    Source source;

    SessionProfile p = sshd->profile();
    p.known_hosts_file = known_hosts;
    p.keepalive_seconds = 0;
    p.no_shell = true;
    const std::uint16_t builtin_port = test::free_loopback_port();
    p.forwards = "L|" + std::to_string(builtin_port) + ":127.0.0.1:" + std::to_string(source.port());
    auto [tx, rx] = make_event_channel();
    auto handle = start_builtin_ssh(p, 80, 24, std::move(tx));
    if (!handle) return 1;
    std::thread drain([rx = std::move(rx)]() mutable {
        while (rx.recv()) {
        }
    });
    double builtin = measure(builtin_port);
    close_connection(*handle);
    drain.join();

    const std::uint16_t openssh_port = test::free_loopback_port();
    LaunchPlan plan;
    plan.program = "ssh";
    plan.argv = {"ssh", "-N", "-F", "/dev/null", "-p", std::to_string(server->port()), "-i",
                 key.private_key.string(), "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                 "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-L",
                 std::to_string(openssh_port) + ":127.0.0.1:" + std::to_string(source.port()),
                 test::login_user() + "@127.0.0.1"};
    plan.own_process_group = true;
    auto pid = spawn_program(plan);
    if (!pid) return 1;
    double openssh = measure(openssh_port);
    ::kill(-*pid, SIGTERM);
    int status = 0;
    ::waitpid(*pid, &status, 0);

    std::printf("forward_builtin_mbps=%.1f\n", builtin);
    std::printf("forward_openssh_mbps=%.1f\n", openssh);
    return 0;
}
