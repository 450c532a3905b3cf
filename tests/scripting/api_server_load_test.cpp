// The request server with thousands of connections open. The idle clients
// live in a helper process of their own, so that each process needs one
// descriptor per connection; the test runs alone, since its timing and its
// descriptors concern the whole machine.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/api_server.hpp"
#include "support/env_guard.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every "echo" request with its "text", as the application would.
class EchoApplication {
public:
    explicit EchoApplication(ApiEndpoint& endpoint)
        : thread_([this, &endpoint] {
              while (!stop_) {
                  auto request = endpoint.requests.recv_timeout(5ms);
                  if (request) reply_ok(*request, JsonValue(request_text(*request, "text")));
              }
          }) {}
    ~EchoApplication() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The soft descriptor limit raised to the hard limit while the test runs.
class RaisedDescriptorLimit {
public:
    RaisedDescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t limit() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
};

// A helper program of these tests, talked to a line at a time through its
// standard input and output. The end of its input ends it.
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

// The helper process that holds the idle connections (helpers/idle_clients_main.cpp).
class IdleClients : public HelperProcess {
public:
    IdleClients(std::uint16_t port, int count)
        : HelperProcess({KELVARAN_TEST_IDLE_CLIENTS, std::to_string(port), std::to_string(count), "60"}) {}
};

// Ten thousand connections that send nothing: a client that sends its line
// at once is answered within a second, and when the idle ones send their
// lines later every one of them is answered.
TEST(ScriptApiLoad, IdleConnectionsDoNotHoldUpAClientThatSendsItsLine) {
    constexpr int kIdle = 10'000;
    RaisedDescriptorLimit descriptors;
    // The server's ends, the test's own descriptors and the reserve the
    // server leaves to the rest of the program.
    if (descriptors.limit() < kIdle * 3 / 2)
        GTEST_SKIP() << "the descriptor limit (" << descriptors.limit() << ") is too low for " << kIdle
                     << " connections; at least " << kIdle * 3 / 2 << " are needed";
    test::TempDir base;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base.path().string());
    // A line deadline that leaves the idle connections time to send theirs.
    auto started = start_api_server({.line_deadline = 120s, .wake = [] {}});
    ASSERT_TRUE(started) << started.error();
    ApiEndpoint& endpoint = **started;
    EchoApplication app(endpoint);

    IdleClients idle(endpoint.port, kIdle);
    ASSERT_TRUE(idle.started());
    const std::string connected = idle.read_line(70s);
    EXPECT_EQ(connected, "connected " + std::to_string(kIdle));

    for (int i = 0; i < 3; ++i) {
        const std::string text = "prompt " + std::to_string(i);
        const auto begin = Clock::now();
        UniqueFd fd = test::connect_to(endpoint.port);
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(test::send_all(fd.get(), R"({"token":")" + endpoint.token + R"(","op":"echo","text":")" + text +
                                                 "\"}\n"));
        const std::string reply = test::read_to_end(fd.get());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        EXPECT_EQ(reply, R"({"ok":true,"result":")" + text + "\"}\n");
        EXPECT_LT(took, 1s) << "with " << endpoint.active_connections() << " connections open";
    }
    if (connected != "connected " + std::to_string(kIdle)) return;
    // Every idle one is held (the last client's own may still be closing).
    const auto settled = Clock::now() + 5s;
    while (endpoint.active_connections() > static_cast<std::size_t>(kIdle) && Clock::now() < settled)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(endpoint.active_connections(), static_cast<std::size_t>(kIdle));

    ASSERT_TRUE(idle.command("send " + endpoint.token));
    EXPECT_EQ(idle.read_line(120s), "answered " + std::to_string(kIdle) + " closed 0 wrong 0 hanging 0");
    EXPECT_EQ(endpoint.evicted_connections(), 0u);
    EXPECT_EQ(endpoint.refused_connections(), 0u);
    const auto end = Clock::now() + 10s;
    while (endpoint.active_connections() != 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(endpoint.active_connections(), 0u);
}

// The highest descriptor number open in the process.
int highest_fd() {
    int highest = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename()));
    return highest;
}

// However many clients connect and send nothing, the server leaves a quarter
// of the process's descriptors to the rest of the program, and a client that
// sends its line is still answered once idle connections have given up their
// places.
TEST(ScriptApiLoad, IdleConnectionsLeaveDescriptorsToTheProgram) {
    test::TempDir base;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base.path().string());
    auto started = start_api_server({.wake = [] {}});
    ASSERT_TRUE(started) << started.error();
    ApiEndpoint& endpoint = **started;
    EchoApplication app(endpoint);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest_fd() + 320);
    ASSERT_LE(low.rlim_cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    constexpr int kIdle = 600;
    IdleClients idle(endpoint.port, kIdle);
    ASSERT_TRUE(idle.started());
    EXPECT_EQ(idle.read_line(30s), "connected " + std::to_string(kIdle));
    // The server has taken what it will take.
    std::size_t held = 0;
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        if (held != 0 && endpoint.active_connections() == held) break;
        held = endpoint.active_connections();
    }
    EXPECT_GT(held, 100u);
    EXPECT_LT(held, static_cast<std::size_t>(kIdle));

    std::vector<UniqueFd> opened;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UniqueFd null_fd(fd);
    const auto wanted = static_cast<std::size_t>(low.rlim_cur / 4 - 8);
    while (opened.size() < wanted) {
        UniqueFd copy(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) break;
        opened.push_back(std::move(copy));
    }
    EXPECT_EQ(opened.size(), wanted) << "descriptors left to the program with " << held
                                     << " connections held, limit " << low.rlim_cur;
    opened.clear();
    EXPECT_EQ(endpoint.accept_failures(), 0u);

    UniqueFd fd_client = test::connect_to(endpoint.port);
    ASSERT_TRUE(fd_client.valid());
    ASSERT_TRUE(test::send_all(fd_client.get(),
                               R"({"token":")" + endpoint.token + R"(","op":"echo","text":"still served"})" "\n"));
    EXPECT_EQ(test::read_to_end(fd_client.get()), R"({"ok":true,"result":"still served"})" "\n");
    EXPECT_GT(endpoint.evicted_connections(), 0u);
}

// The request server in a helper process of its own (helpers/script_server_main.cpp),
// answered by the program's operations, with its own descriptor limit when
// one is given and a tab that received `text` bytes, measuring its own memory.
class ServerProcess : public HelperProcess {
public:
    struct Stats {
        std::uint64_t peak = 0, rss = 0;
        std::size_t open = 0, refused = 0, evicted = 0, stalled = 0;
    };

    explicit ServerProcess(std::optional<int> descriptor_limit = std::nullopt, std::size_t text = 0)
        : HelperProcess(arguments(descriptor_limit, text), {{"ASAN_OPTIONS", sanitizer_options()}}) {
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
    static std::vector<std::string> arguments(std::optional<int> descriptor_limit, std::size_t text) {
        std::vector<std::string> argv = {KELVARAN_TEST_SCRIPT_SERVER};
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

// A request line for the server helper.
std::string request_line(const std::string& token, const std::string& rest) {
    return R"({"token":")" + token + "\"," + rest + "}\n";
}

// One request from a client that reads its answer: the answer, and how
// long it took from connecting to the server's close. A client waits at most
// `limit` for any one read.
struct Exchange {
    std::string reply;
    std::chrono::milliseconds took{};
};
Exchange timed_exchange(std::uint16_t port, const std::string& line, std::chrono::seconds limit = 5s) {
    Exchange e;
    const auto begin = Clock::now();
    UniqueFd fd = test::connect_to(port);
    if (!fd) return e;
    timeval timeout{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (test::send_all(fd.get(), line)) e.reply = test::read_to_end(fd.get());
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
            UniqueFd fd = test::connect_to(port);
            if (fd) {
                timeval timeout{1, 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                test::send_all(fd.get(), line);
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

// A good script beside others that ask for 2.3 MB answers a hundred times a
// second each and never read them: every one of its quick requests is
// answered, none refused, the server's memory stays bounded while the flood
// lasts and goes back near where it was once it ends; alone, with twenty
// such scripts, and at a hard descriptor limit of 256.
TEST(ScriptApiLoad, ScriptsThatStopReadingDoNotStarveAGoodOne) {
    struct Case {
        int flooders;
        std::optional<int> descriptor_limit;
    };
    for (const Case& c : {Case{1, std::nullopt}, Case{20, std::nullopt}, Case{1, 256}}) {
        SCOPED_TRACE(std::to_string(c.flooders) + " flooding, limit " +
                     (c.descriptor_limit ? std::to_string(*c.descriptor_limit) : "none"));
        RaisedDescriptorLimit descriptors;
        test::TempDir base;
        test::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", base.path().string());
        ServerProcess server(c.descriptor_limit, 2'300'000);
        ASSERT_NE(server.port, 0);
        const std::string tabs_line = request_line(server.token, R"("op":"tabs")");
        const std::string tabs_reply = R"({"ok":true,"result":{"tabs":[{"caption":"shell","id":"1"}]}})" "\n";
        // The answer's building blocks are in place before the first measure.
        ASSERT_EQ(timed_exchange(server.port, tabs_line).reply, tabs_reply);
        const ServerProcess::Stats before = server.stats();

        StalledReaders flood(server.port, server.token, c.flooders);
        int sent = 0, answered = 0, refused = 0;
        std::chrono::milliseconds slowest{};
        std::string first_wrong;
        for (auto end = Clock::now() + 4s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            ++sent;
            const Exchange e = timed_exchange(server.port, tabs_line);
            if (e.reply == tabs_reply)
                ++answered;
            else if (e.reply.starts_with(R"({"error":)"))
                ++refused;
            if (e.reply != tabs_reply && first_wrong.empty()) first_wrong = e.reply;
            slowest = std::max(slowest, e.took);
        }
        const ServerProcess::Stats during = server.stats();
        flood.stop();

        EXPECT_EQ(answered, sent) << refused << " refused; first lost: \"" << first_wrong << "\"";
        EXPECT_LT(slowest, 1s);
        EXPECT_GT(flood.sent(), static_cast<std::size_t>(200 * c.flooders));
        // Those the program has no room for are told so, not reset.
        EXPECT_GT(flood.refused(), 0u) << flood.answered() << " of " << flood.sent() << " flooding requests answered";
        EXPECT_LT(during.peak - std::min(during.peak, before.rss), 96u << 20)
            << "resident " << (before.rss >> 20) << " MiB before, " << (during.peak >> 20) << " MiB at most";
        // What the flood made the server hold, it gives back.
        ServerProcess::Stats after = server.stats();
        for (auto end = Clock::now() + 30s; after.rss > before.rss + (16u << 20) && Clock::now() < end;
             std::this_thread::sleep_for(200ms))
            after = server.stats();
        EXPECT_LT(after.rss, before.rss + (16u << 20))
            << "resident " << (before.rss >> 20) << " MiB before, " << (after.rss >> 20) << " MiB after";
    }
}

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

// With a hard descriptor limit of 256 the server holds fewer connections
// than the flood makes; the rest wait in its listener's queue ahead of the
// good client, whose request is still answered within a second, whether the
// flood's connections send nothing or hold half a line.
TEST(ScriptApiLoad, AtAHardDescriptorLimitOf256AGoodClientIsAnsweredBehindIdleConnections) {
    constexpr std::size_t kIdle = 3000;
    RaisedDescriptorLimit descriptors;
    if (descriptors.limit() < kIdle + 256)
        GTEST_SKIP() << "the descriptor limit (" << descriptors.limit() << ") is too low for " << kIdle
                     << " connections";
    for (const std::string opening : {"", R"({"token":"0123456789abcdef","op":"ec)"}) {
        SCOPED_TRACE("the flood sends \"" + opening + "\"");
        test::TempDir base;
        test::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", base.path().string());
        ServerProcess server(256, 0);
        ASSERT_NE(server.port, 0);
        const ServerProcess::Stats before = server.stats();

        IdleFlood flood(server.port, kIdle, opening);
        const auto pressed = Clock::now() + 30s;
        while (flood.opened() < kIdle * 2 && Clock::now() < pressed) std::this_thread::sleep_for(10ms);
        ASSERT_GE(flood.opened(), kIdle * 2) << "the flood did not get going";

        std::chrono::milliseconds slowest{};
        int answered = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string text = "behind " + std::to_string(i);
            const Exchange e = timed_exchange(
                server.port, request_line(server.token, R"("op":"echo","text":")" + text + "\""), 30s);
            answered += e.reply == R"({"ok":true,"result":")" + text + "\"}\n";
            slowest = std::max(slowest, e.took);
            std::this_thread::sleep_for(100ms);
        }
        const ServerProcess::Stats after = server.stats();
        EXPECT_EQ(answered, 10);
        EXPECT_LT(slowest, 1s) << flood.opened() << " idle connections opened";
        EXPECT_GT(after.evicted, 0u);
        EXPECT_LT(after.open, 256u);
        EXPECT_LT(after.peak - std::min(after.peak, before.rss), 64u << 20)
            << "resident " << (before.rss >> 20) << " MiB before, " << (after.peak >> 20) << " MiB at most";
    }
}

}  // namespace
}  // namespace kv
