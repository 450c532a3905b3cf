// The request server with thousands of connections open. The idle clients
// live in a helper process of their own, so that each process needs one
// descriptor per connection; the test runs alone, since its timing and its
// descriptors concern the whole machine.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

// The helper process that holds the idle connections (helpers/idle_clients_main.cpp).
class IdleClients {
public:
    IdleClients(std::uint16_t port, int count) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        UniqueFd child_in(in[0]), child_out(out[1]);
        to_child_ = UniqueFd(in[1]);
        from_child_ = UniqueFd(out[0]);
        LaunchPlan plan;
        plan.program = KELVARAN_TEST_IDLE_CLIENTS;
        plan.argv = {plan.program, std::to_string(port), std::to_string(count), "60"};
        plan.stdin_fd = child_in.get();
        plan.stdout_fd = child_out.get();
        if (auto pid = spawn_program(plan)) pid_ = *pid;
    }
    ~IdleClients() {
        to_child_.reset();  // its input ends: it closes what it holds and exits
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

}  // namespace
}  // namespace kv
