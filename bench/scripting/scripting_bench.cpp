// 10,000 quick requests ("tabs"), each over a fresh loopback connection from
// one client, answered the way the background thread answers them (woken,
// drained, answered); and the same connect/line/reply/close against a bare
// single-threaded server for comparison. The two take turns, a tenth of the
// requests at a time, so that a change in the machine's load falls on both.
// Prints requests per second of both and the median of the rounds' ratios.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/api_server.hpp"

namespace {

using namespace kv;
using Clock = std::chrono::steady_clock;

int kRequests = 10'000;  // a first argument overrides it
constexpr int kRounds = 10;

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request: connect, write the line, read the reply until the server closes.
bool one_request(std::uint16_t port, const std::string& line, const std::string& expected) {
    UniqueFd fd = connect_to(port);
    if (!fd) return false;
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    std::string got;
    char buffer[512];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Closed with a reset: without it 20,000 sockets in TIME_WAIT would make
    // the kernel's search for a free local port, not the servers, the cost.
    linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return got == expected;
}

// The seconds `count` requests took.
double run_client(std::uint16_t port, const std::string& line, const std::string& expected, int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!one_request(port, line, expected)) {
            std::fprintf(stderr, "request %d failed\n", i);
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bare server: accept, read one line, write one line, close; until it is
// dropped.
struct BareServer {
    UniqueFd listener;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::string reply;

    explicit BareServer(std::string r) : reply(std::move(r)) {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener.get(), SOMAXCONN);
        socklen_t length = sizeof address;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn) continue;
                std::string line;
                char buffer[8192];
                for (;;) {
                    ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    line.append(buffer, static_cast<std::size_t>(n));
                    if (line.find('\n') != std::string::npos) break;
                }
                std::string out = reply + "\n";
                ::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~BareServer() {
        stop = true;
        ::shutdown(listener.get(), SHUT_RDWR);  // wakes its accept
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) kRequests = std::atoi(argv[1]);
    const std::string result = R"({"ok":true,"result":{"tabs":[]}})";

    BareServer bare(result);
    // The background thread's part: wait to be woken, drain, answer the quick ones.
    auto [wake_sender, wake_receiver] = bounded_channel<int>(1);
    auto endpoint = start_api_server({.wake = [wake = wake_sender] { wake.try_send(0); }});
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", endpoint.error().c_str());
        return 1;
    }
    ApiEndpoint& api = **endpoint;
    std::atomic<bool> stop{false};
    std::thread background([&] {
        std::vector<QueuedScriptRequest> deferred;
        JsonObject tabs;
        tabs.insert_or_assign("tabs", JsonValue(JsonArray{}));
        const JsonValue answer(std::move(tabs));
        while (!stop) {
            wake_receiver.recv_timeout(std::chrono::milliseconds(100));
            drain_script_requests(api.requests, [&](QueuedScriptRequest& r) { reply_ok(r, answer); }, deferred);
            for (auto& r : deferred) reply_error(r, "Unknown operation.");
            deferred.clear();
        }
    });
    const std::string line = R"({"op":"tabs","token":")" + api.token + "\"}\n";
    const std::string bare_line = R"({"op":"tabs","token":"x"})" "\n";
    const int per_round = std::max(1, kRequests / kRounds);
    double bare_seconds = 0, script_seconds = 0;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double b = run_client(bare.port, bare_line, result + "\n", per_round);
        const double sc = run_client(api.port, line, result + "\n", per_round);
        bare_seconds += b;
        script_seconds += sc;
        ratios.push_back(b / sc);
    }
    std::sort(ratios.begin(), ratios.end());
    const double script_rate = per_round * kRounds / script_seconds;
    const double bare_rate = per_round * kRounds / bare_seconds;
    stop = true;
    background.join();
    endpoint->reset();

    std::printf("script_quick_requests_per_s=%.0f\n", script_rate);
    std::printf("tcp_echo_requests_per_s=%.0f\n", bare_rate);
    std::printf("script_to_bare_ratio=%.2f\n", (ratios[kRounds / 2 - 1] + ratios[kRounds / 2]) / 2);
    return 0;
}
