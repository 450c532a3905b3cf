// Speed of a local port forward: 1 GB from a TCP source on 127.0.0.1 read
// through "L|port:127.0.0.1:source" of the built-in engine, then through
// `ssh -N -L` of the OpenSSH client, both to the same throwaway sshd; and
// 256 MB sent through a second forward to an echo server while the echo is
// read back, both ways at once.
//
// Five rounds (KV_FORWARD_ROUNDS=N for N), the two taking turns at going
// first. Prints the medians forward_builtin_mbps=N and forward_openssh_mbps=N
// (megabytes per second, from the first received byte to the last) and
// forward_to_openssh_ratio (the median of the rounds' ratios), then the same
// for the echo: forward_echo_builtin_mbps, forward_echo_openssh_mbps
// (megabytes echoed per second, from the first byte sent to the last one
// back) and forward_echo_to_openssh_ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "ssh/session_thread.hpp"
#include "bench_support.hpp"
#include "ssh/sshd_bench.hpp"
#include "transport/connection.hpp"

using namespace kv;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kEchoTotal = std::size_t{256} << 20;

// A listening socket on 127.0.0.1 with a port the kernel chose.
int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}

// Echoes every connection back, one at a time.
class EchoServer {
public:
    EchoServer() {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                for (;;) {
                    ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    ssize_t sent = 0;
                    while (sent < n) {
                        ssize_t w = ::send(c, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        sent += w;
                    }
                    if (sent < n) break;
                }
                ::close(c);
            }
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Accepts connections; one that sends a byte gets kTotal bytes back.
class Source {
public:
    Source() {
        fd_ = listen_loopback(port_);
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

// A connection to the forward's port once it listens; -1 when it never does.
int dial_forward(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::loopback_port_accepts(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double measure(std::uint16_t port) {
    int fd = dial_forward(port);
    if (fd < 0) return 0;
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

// Sends kEchoTotal bytes through the forward on one thread while reading
// the echo on this one; 0 when not all of it came back (a read waits at
// most 60 s).
double measure_echo(std::uint16_t port) {
    int fd = dial_forward(port);
    if (fd < 0) return 0;
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([fd] {
        std::string block(1 << 16, 'e');
        for (std::size_t sent = 0; sent < kEchoTotal;) {
            ssize_t n = ::send(fd, block.data(), std::min(block.size(), kEchoTotal - sent), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::vector<char> buffer(1 << 16);
    std::size_t received = 0;
    while (received < kEchoTotal) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return bench::received_megabytes_per_second(start, received, kEchoTotal);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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
    EchoServer echo;

    // Both forwards stay up for the whole run; each round times them one
    // after the other, the one that goes first turning from round to round.
    SessionProfile p = sshd->profile();
    p.known_hosts_file = known_hosts;
    p.keepalive_seconds = 0;
    p.no_shell = true;
    const auto builtin_ports = test::free_loopback_ports(2);
    p.forwards = "L|" + std::to_string(builtin_ports[0]) + ":127.0.0.1:" + std::to_string(source.port()) + "\nL|" +
                 std::to_string(builtin_ports[1]) + ":127.0.0.1:" + std::to_string(echo.port());
    auto [tx, rx] = make_event_channel();
    auto handle = start_builtin_ssh(p, 80, 24, std::move(tx));
    if (!handle) return 1;
    std::thread drain([rx = std::move(rx)]() mutable {
        while (rx.recv()) {
        }
    });

    const auto openssh_ports = test::free_loopback_ports(2);
    LaunchPlan plan;
    plan.program = "ssh";
    plan.argv = {"ssh", "-N", "-F", "/dev/null", "-p", std::to_string(server->port()), "-i",
                 key.private_key.string(), "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                 "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-L",
                 std::to_string(openssh_ports[0]) + ":127.0.0.1:" + std::to_string(source.port()), "-L",
                 std::to_string(openssh_ports[1]) + ":127.0.0.1:" + std::to_string(echo.port()),
                 test::login_user() + "@127.0.0.1"};
    plan.own_process_group = true;
    auto pid = spawn_program(plan);
    if (!pid) return 1;

    const char* rounds_text = std::getenv("KV_FORWARD_ROUNDS");
    const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
    std::vector<double> builtin, openssh, builtin_echo, openssh_echo, ratios, echo_ratios;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
                builtin.push_back(measure(builtin_ports[0]));
                builtin_echo.push_back(measure_echo(builtin_ports[1]));
            } else {
                openssh.push_back(measure(openssh_ports[0]));
                openssh_echo.push_back(measure_echo(openssh_ports[1]));
            }
        }
        if (openssh.back() > 0) ratios.push_back(builtin.back() / openssh.back());
        if (openssh_echo.back() > 0) echo_ratios.push_back(builtin_echo.back() / openssh_echo.back());
    }
    close_connection(*handle);
    drain.join();
    ::kill(-*pid, SIGTERM);
    int status = 0;
    ::waitpid(*pid, &status, 0);

    std::printf("forward_builtin_mbps=%.1f\n", median(builtin));
    std::printf("forward_openssh_mbps=%.1f\n", median(openssh));
    std::printf("forward_to_openssh_ratio=%.2f\n", median(ratios));
    std::printf("forward_echo_builtin_mbps=%.1f\n", median(builtin_echo));
    std::printf("forward_echo_openssh_mbps=%.1f\n", median(openssh_echo));
    std::printf("forward_echo_to_openssh_ratio=%.2f\n", median(echo_ratios));
    if (std::getenv("KV_FORWARD_ROUNDS_SHOWN")) {
        for (int i = 0; i < rounds; ++i)
            std::fprintf(stderr, "round %d: %.1f / %.1f, echo %.1f / %.1f\n", i, builtin[i], openssh[i], builtin_echo[i],
                         openssh_echo[i]);
    }
    return 0;
}
