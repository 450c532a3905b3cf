#include "support/loopback_port.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.hpp"
#include "support/temp_files.hpp"

namespace kv::test {
namespace {

TEST(TestPortSpans, AreTheMachinesPortsOutsideTheKernelsRange) {
    struct Case {
        int kernel_first, kernel_last;
        std::vector<std::pair<int, int>> spans;
    };
    const std::vector<Case> cases = {
        {32768, 60999, {{1024, 32767}, {61000, 65535}}},  // Linux's default
        {1024, 65535, {{1024, 65535}}},                   // no room outside: the whole range
        {40000, 65535, {{1024, 39999}}},
        {1024, 30000, {{30001, 65535}}},
        {1500, 65000, {{1024, 1499}, {65001, 65535}}},  // 1,011 outside: enough
        {1200, 65200, {{1024, 65535}}},                 // 511 outside: too few
        {0, 70000, {{1024, 65535}}},     // nonsense read from the range file
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const PortSpan& span : test_port_spans(c.kernel_first, c.kernel_last)) got.emplace_back(span.first, span.last);
        EXPECT_EQ(got, c.spans) << c.kernel_first << " " << c.kernel_last;
    }
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(FreeLoopbackPort, HoldsOneDescriptorHoweverManyPortsItHandsOut) {
    (void)free_loopback_port();  // the table is opened once, at the first port
    const int before = open_descriptors();
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 300; ++i) ports.insert(free_loopback_port());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(ports.size(), 300u);
    EXPECT_FALSE(ports.contains(0));
}

// The ports a taker process printed, once it says it is done; empty when it
// does not finish within a minute.
std::vector<std::uint16_t> taken_ports(const std::filesystem::path& output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(output);
        std::vector<std::uint16_t> ports;
        std::string line;
        while (std::getline(in, line)) {
            if (line == "done") return ports;
            ports.push_back(static_cast<std::uint16_t>(std::stoul(line)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Test processes started side by side, one with a umask that shuts every
// other account out of the files it makes and, where the tests run as root,
// one of another account, never hand out the same port.
TEST(FreeLoopbackPort, ProcessesOfEveryAccountNeverShareAPort) {
    const TempDir dir;
    const std::string taker = std::string(KELVARAN_BINARY_DIR) + "/tests/support/loopback_port_taker";
    constexpr int count = 1000;
    std::vector<std::vector<std::string>> commands = {
        {"sh", "-c", "umask 077; exec \"$0\" \"$1\"", taker, std::to_string(count)},
        {"sh", "-c", "umask 077; exec \"$0\" \"$1\"", taker, std::to_string(count)},
    };
    if (::geteuid() == 0)
        commands.push_back({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                            "umask 077; exec \"$0\" \"$1\"", taker, std::to_string(count)});
    std::vector<std::unique_ptr<PeerProcess>> takers;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        takers.push_back(std::make_unique<PeerProcess>(commands[i], dir.path() / ("taker" + std::to_string(i))));
        ASSERT_TRUE(takers.back()->started());
    }
    int kernel_first = 32768, kernel_last = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> kernel_first >> kernel_last;
    const auto spans = test_port_spans(kernel_first, kernel_last);
    std::set<std::uint16_t> everyone;
    for (std::size_t i = 0; i < takers.size(); ++i) {
        const auto ports = taken_ports(dir.path() / ("taker" + std::to_string(i)));
        ASSERT_EQ(ports.size(), static_cast<std::size_t>(count)) << "taker " << i;
        for (const std::uint16_t port : ports) {
            EXPECT_TRUE(everyone.insert(port).second) << "port " << port << " was handed out twice";
            const bool in_span = std::any_of(spans.begin(), spans.end(),
                                             [&](const PortSpan& s) { return port >= s.first && port <= s.last; });
            EXPECT_TRUE(in_span) << port;
        }
    }
}

}  // namespace
}  // namespace kv::test
