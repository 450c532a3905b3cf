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
#include "support/script_load.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Exchange;
using test::IdleFlood;
using test::request_line;
using test::StalledReaders;
using test::timed_exchange;

// The request server in a process of its own (helpers/script_server_main.cpp).
class ServerProcess : public test::ServerProcess {
public:
    explicit ServerProcess(std::optional<int> descriptor_limit = std::nullopt, std::size_t text = 0)
        : test::ServerProcess({KELVARAN_TEST_SCRIPT_SERVER}, descriptor_limit, text) {}
};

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
class IdleClients : public test::HelperProcess {
public:
    IdleClients(std::uint16_t port, int count)
        : test::HelperProcess({KELVARAN_TEST_IDLE_CLIENTS, std::to_string(port), std::to_string(count), "60"}) {}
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

// A good script beside others that ask for 2.3 MB answers a hundred times a
// second each and never read them: every one of its quick requests is
// answered, none refused, the server's memory stays bounded while the flood
// lasts and goes back near where it was once it ends; and so at a hard
// descriptor limit of 256. (Twenty such scripts are the bench's: on a small
// machine under the sanitizers they take all of its time.)
TEST(ScriptApiLoad, ScriptsThatStopReadingDoNotStarveAGoodOne) {
    struct Case {
        int flooders;
        std::optional<int> descriptor_limit;
    };
    for (const Case& c : {Case{1, std::nullopt}, Case{1, 256}}) {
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
