// What clients without the script token can make the request server hold in
// memory. It measures the whole process, so it runs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "support/process_memory.hpp"
#include "scripting/api_server.hpp"
#include "support/env_guard.hpp"
#include "support/temp_files.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::PeakResident;
using test::status_bytes;

TEST(ScriptApiMemory, ClientsWithoutTheTokenCannotMakeTheServerHoldTheirRequests) {
    test::TempDir base;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base.path().string());
    auto endpoint = start_api_server({.line_deadline = std::chrono::milliseconds(120'000), .wake = [] {}});
    ASSERT_TRUE(endpoint) << endpoint.error();
    const std::uint16_t port = (*endpoint)->port;

    // A line just under the limit that would parse into a tree of some
    // hundred thousand values, each a text of its own.
    std::string request = R"({"op":"tabs","pad":[)";
    constexpr std::string_view kItem = R"("0123456789abcdefghij",)";
    while (request.size() + kItem.size() + 4 < kScriptRequestLimit) request += kItem;
    request += "0]}\n";
    ASSERT_LE(request.size(), kScriptRequestLimit);

    const std::uint64_t before = status_bytes("VmRSS");
    PeakResident peak;
    // Each is refused, or told to try again while the large places are held.
    std::atomic<int> refused{0}, busy{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kScriptConnectionLimit; ++i) {
        clients.emplace_back([&] {
            UniqueFd fd = test::connect_to(port);
            if (!fd) return;
            test::send_all(fd.get(), request);
            ::shutdown(fd.get(), SHUT_WR);
            const std::string reply = test::read_to_end(fd.get());
            if (reply == R"({"error":"Not authorised","ok":false})" "\n") ++refused;
            if (reply.starts_with(R"({"error":"Other scripts' large requests are still being answered;)")) ++busy;
        });
    }
    for (auto& c : clients) c.join();
    const std::uint64_t highest = peak.finish();

    EXPECT_EQ(refused.load() + busy.load(), static_cast<int>(kScriptConnectionLimit));
    EXPECT_GT(refused.load(), 0);
    EXPECT_LT(highest - std::min(highest, before), 64u << 20)
        << "resident " << (before >> 20) << " MiB before, " << (highest >> 20) << " MiB at most while serving";
}

// A thousand connections, each with most of a medium line and no line feed:
// only a few of them may keep more than a small text, however many the
// server holds.
TEST(ScriptApiMemory, UnfinishedLinesOnManyConnectionsAreBoundedTogether) {
    constexpr std::size_t kClients = 1000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    // Both ends of every connection, and the quarter the server leaves free.
    if (limit.rlim_cur < kClients * 3)
        GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ") is too low for " << kClients
                     << " connections; at least " << kClients * 3 << " are needed";

    test::TempDir base;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", base.path().string());
    // No line gives up its place while the memory is measured.
    auto endpoint = start_api_server(
        {.line_deadline = std::chrono::milliseconds(60'000), .idle_limit = std::chrono::milliseconds(60'000), .wake = [] {}});
    ASSERT_TRUE(endpoint) << endpoint.error();
    const std::string unfinished(60 * 1024, 'x');

    const std::uint64_t before = status_bytes("VmRSS");
    PeakResident peak;
    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(test::connect_to((*endpoint)->port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(test::send_all(clients.back().get(), unfinished));
    }
    const auto settled = std::chrono::steady_clock::now() + 10s;
    while ((*endpoint)->active_connections() < kClients && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*endpoint)->active_connections(), kClients);
    std::this_thread::sleep_for(500ms);  // what the server reads of them, it has read
    const std::uint64_t highest = peak.finish();
    EXPECT_LT(highest - std::min(highest, before), 24u << 20)
        << "resident " << (before >> 20) << " MiB before, " << (highest >> 20) << " MiB at most with " << kClients
        << " unfinished lines";
}

}  // namespace
}  // namespace kv
