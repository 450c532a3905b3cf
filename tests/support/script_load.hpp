// The client side of the loads the script request server is tested and
// measured under: the server in a process of its own, timed requests of a
// good script, scripts that ask for large answers and never read them, and
// floods of connections that send nothing or half a line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/loopback_client.hpp"

namespace kv::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A helper program, talked to a line at a time through its standard input
// and output. The end of its input ends it.
class HelperProcess {
public:
    explicit HelperProcess(std::vector<std::string> argv, std::vector<EnvChange> env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        UniqueFd child_in(in[0]), child_out(out[1]);
        to_child_ = UniqueFd(in[1]);
        from_child_ = UniqueFd(out[0]);
        LaunchPlan plan;
        plan.program = argv.front();
        plan.argv = std::move(argv);
        plan.env = std::move(env);
        plan.stdin_fd = child_in.get();
        plan.stdout_fd = child_out.get();
        if (auto pid = spawn_program(plan)) pid_ = *pid;
    }
    ~HelperProcess() {
        to_child_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Its next line of output; empty when none came within the limit.
    std::string read_line(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (auto lf = output_.find('\n'); lf != std::string::npos) {
                std::string line = output_.substr(0, lf);
                output_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "";
            pollfd p{from_child_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(from_child_.get(), buffer, sizeof buffer);
            if (n <= 0) return "";
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(to_child_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    bool started() const { return pid_ > 0; }

private:
    UniqueFd to_child_, from_child_;
    pid_t pid_ = -1;
    std::string output_;
};

// The request server in a process of its own (serve_script_app of
// script_app.hpp: tests/scripting/helpers/script_server_main.cpp, or the
// bench's own), answered by the program's operations, with its own
// descriptor limit when one is given and a tab that received `text` bytes,
// measuring its own memory.
class ServerProcess : public HelperProcess {
public:
    struct Stats {
        std::uint64_t peak = 0, rss = 0;
        std::size_t open = 0, refused = 0, evicted = 0, stalled = 0;
    };

    ServerProcess(std::vector<std::string> program, std::optional<int> descriptor_limit, std::size_t text)
        : HelperProcess(arguments(std::move(program), descriptor_limit, text), {{"ASAN_OPTIONS", sanitizer_options()}}) {
        std::istringstream ready(read_line(30s));
        std::string word;
        ready >> word >> port >> token;
        if (word != "ready") port = 0;
    }
    Stats stats() {
        Stats s;
        if (!command("stats")) return s;
        std::istringstream line(read_line(10s));
        std::string name;
        line >> name >> s.peak >> name >> s.rss >> name >> s.open >> name >> s.refused >> name >> s.evicted >> name >>
            s.stalled;
        return s;
    }

    std::uint16_t port = 0;
    std::string token;

private:
    static std::vector<std::string> arguments(std::vector<std::string> argv, std::optional<int> descriptor_limit,
                                              std::size_t text) {
        if (descriptor_limit) argv.push_back("nofile=" + std::to_string(*descriptor_limit));
        if (text) argv.push_back("text=" + std::to_string(text));
        return argv;
    }
    // Under the address sanitizer freed blocks are kept back for a while; a
    // small quarantine, handed back to the system often, lets the resident
    // size show what the server holds.
    static std::optional<std::string> sanitizer_options() {
        const char* given = std::getenv("ASAN_OPTIONS");
        return std::string(given ? given : "") + (given && *given ? ":" : "") +
               "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100";
    }
};

// A request line with the token.
inline std::string request_line(const std::string& token, const std::string& rest) {
    return R"({"token":")" + token + "\"," + rest + "}\n";
}

// One request from a client that reads its answer: the answer, and how
// long it took from connecting to the server's close. A client waits at most
// `limit` for any one read.
struct Exchange {
    std::string reply;
    std::chrono::milliseconds took{};
};
inline Exchange timed_exchange(std::uint16_t port, const std::string& line,
                               std::chrono::seconds limit = std::chrono::seconds(5)) {
    Exchange e;
    const auto begin = Clock::now();
    UniqueFd fd = connect_to(port);
    if (!fd) return e;
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (send_all(fd.get(), line)) e.reply = read_to_end(fd.get());
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return e;
}

// Other local scripts, each asking a hundred times a second for the tab's
// whole received text ("stream" from position 0) and never reading what
// comes. Each connection is held for a second, then reset, so that what
// the system holds for the connections stays within bounds.
class StalledReaders {
public:
    StalledReaders(std::uint16_t port, const std::string& token, int clients) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port, token] { run(port, token); });
    }
    ~StalledReaders() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    std::size_t sent() const { return sent_.load(); }
    // Of the requests held to the end of their second: how many had an
    // error answer, and how many had any answer at all.
    std::size_t refused() const { return refused_.load(); }
    std::size_t answered() const { return answered_.load(); }

private:
    void tally(int fd) {
        char start[16];
        const ssize_t n = ::recv(fd, start, sizeof start, MSG_DONTWAIT | MSG_PEEK);
        if (n <= 0) return;
        ++answered_;
        if (std::string_view(start, static_cast<std::size_t>(n)).starts_with(R"({"error":)")) ++refused_;
    }
    void run(std::uint16_t port, const std::string& token) {
        const std::string line = request_line(token, R"("op":"stream","tab":"1","position":0)");
        std::deque<std::pair<Clock::time_point, UniqueFd>> held;
        auto next = Clock::now();
        while (!stop_) {
            UniqueFd fd = connect_to(port);
            if (fd) {
                timeval timeout{1, 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                send_all(fd.get(), line);
                held.emplace_back(Clock::now(), std::move(fd));
                ++sent_;
            }
            while (!held.empty() && Clock::now() - held.front().first > 1s) {
                tally(held.front().second.get());
                linger reset{1, 0};
                ::setsockopt(held.front().second.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                held.pop_front();
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        for (auto& [at, fd] : held) {
            linger reset{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0}, refused_{0}, answered_{0};
    std::vector<std::thread> threads_;
};

// Clients that connect and send `opening` (nothing, or half a line) and then
// nothing more, as fast as the server closes them, never fewer than 3,000 at
// once: the server's listener queue stays full.
class IdleFlood {
public:
    IdleFlood(std::uint16_t port, std::size_t count, std::string opening)
        : thread_([this, port, count, opening = std::move(opening)] { run(port, count, opening); }) {}
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
    }
    std::size_t opened() const { return opened_.load(); }

private:
    struct Client {
        UniqueFd fd;
        bool opened = false;  // its opening went out
    };
    void run(std::uint16_t port, std::size_t count, const std::string& opening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        std::vector<Client> clients;
        std::vector<pollfd> polled;
        while (!stop_) {
            while (clients.size() < count) {
                UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                if (!fd) break;
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                    errno != EINPROGRESS)
                    break;
                // Closed with a reset: the flood leaves no TIME_WAIT entries behind.
                linger reset{1, 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                clients.push_back({std::move(fd), opening.empty()});
                ++opened_;
            }
            polled.clear();
            for (const Client& c : clients)
                polled.push_back({c.fd.get(), static_cast<short>(c.opened ? POLLIN : POLLIN | POLLOUT), 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            // The ones the server closed make room for new ones.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const short events = polled[i].revents;
                if (events & (POLLIN | POLLERR | POLLHUP)) continue;
                if ((events & POLLOUT) && !clients[i].opened) {
                    ::send(clients[i].fd.get(), opening.data(), opening.size(), MSG_NOSIGNAL);
                    clients[i].opened = true;
                }
                clients[kept++] = std::move(clients[i]);
            }
            clients.resize(kept);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};


}  // namespace kv::test
