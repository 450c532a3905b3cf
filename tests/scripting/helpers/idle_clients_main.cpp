// Holds many idle connections to the script request server for its tests, in
// a process of its own, so that the server's ends and the clients' ends each
// fit under the descriptor limit of their process.
//
//   kelvaran_test_idle_clients PORT COUNT SECONDS
//
// Opens COUNT connections to 127.0.0.1:PORT (at most 256 connecting at once)
// and sends nothing on them. Writes "connected N" once all are up, or when
// SECONDS have passed, with the number that are. Then it takes commands from
// its standard input, one a line:
//
//   send TOKEN   every connection sends an "echo" request with a text of its
//                own, 32 connections at a time, and reads until the server
//                closes it; writes "answered A closed C wrong W hanging H":
//                the right answer, closed without an answer, anything else,
//                nothing and no close within 10 s.
//
// The end of its input ends it, and its connections with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kConnecting = 256;
constexpr std::size_t kWave = 32;
constexpr std::chrono::seconds kAnswerLimit{10};

int open_connection(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens `count` connections; the open ones (fewer when the time ran out).
std::vector<int> connect_all(const sockaddr_in& address, std::size_t count, Clock::time_point end) {
    std::vector<int> open;
    std::vector<int> connecting;
    std::vector<pollfd> polled;
    while (open.size() < count && Clock::now() < end) {
        while (connecting.size() < kConnecting && open.size() + connecting.size() < count) {
            const int fd = open_connection(address);
            if (fd < 0) break;
            connecting.push_back(fd);
        }
        if (connecting.empty()) break;
        polled.clear();
        for (int fd : connecting) polled.push_back({fd, POLLOUT, 0});
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        std::vector<int> still;
        for (const pollfd& p : polled) {
            if (p.revents == 0) {
                still.push_back(p.fd);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                open.push_back(p.fd);
            } else {
                ::close(p.fd);  // tried again in the next round
            }
        }
        connecting.swap(still);
    }
    for (int fd : connecting) ::close(fd);
    return open;
}

struct Tally {
    std::size_t answered = 0, closed = 0, wrong = 0, hanging = 0;
};

// Sends each connection's request, a wave at a time, and reads every answer
// to the end. Every connection is closed afterwards.
Tally send_all(std::vector<int>& fds, const std::string& token) {
    Tally tally;
    for (std::size_t first = 0; first < fds.size(); first += kWave) {
        const std::size_t last = std::min(fds.size(), first + kWave);
        std::vector<std::string> expected(last - first), got(last - first);
        std::vector<bool> done(last - first, false);
        for (std::size_t i = first; i < last; ++i) {
            const std::string text = "idle " + std::to_string(i);
            const std::string line = R"({"token":")" + token + R"(","op":"echo","text":")" + text + "\"}\n";
            expected[i - first] = R"({"ok":true,"result":")" + text + "\"}\n";
            if (::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
                done[i - first] = true;  // counted by what it read: nothing
        }
        const Clock::time_point end = Clock::now() + kAnswerLimit;
        for (;;) {
            std::vector<pollfd> polled;
            std::vector<std::size_t> which;
            for (std::size_t k = 0; k < done.size(); ++k) {
                if (done[k]) continue;
                polled.push_back({fds[first + k], POLLIN, 0});
                which.push_back(k);
            }
            if (polled.empty() || Clock::now() >= end) break;
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (std::size_t p = 0; p < polled.size(); ++p) {
                if (polled[p].revents == 0) continue;
                const std::size_t k = which[p];
                char buffer[4096];
                const ssize_t n = ::recv(polled[p].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    got[k].append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    done[k] = true;
            }
        }
        for (std::size_t k = 0; k < done.size(); ++k) {
            if (!done[k])
                ++tally.hanging;
            else if (got[k] == expected[k])
                ++tally.answered;
            else if (got[k].empty())
                ++tally.closed;
            else
                ++tally.wrong;
            ::close(fds[first + k]);
            fds[first + k] = -1;
        }
    }
    fds.clear();
    return tally;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT COUNT SECONDS\n", argv[0]);
        return 2;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    const auto count = static_cast<std::size_t>(std::atol(argv[2]));
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));

    std::vector<int> fds = connect_all(address, count, end);
    std::cout << "connected " << fds.size() << std::endl;
    for (std::string command; std::getline(std::cin, command);) {
        if (command.starts_with("send ")) {
            const Tally t = send_all(fds, command.substr(5));
            std::cout << "answered " << t.answered << " closed " << t.closed << " wrong " << t.wrong << " hanging "
                      << t.hanging << std::endl;
        }
    }
    for (int fd : fds) ::close(fd);
    return 0;
}
