// 10,000 quick requests ("tabs"), each over a fresh loopback connection from
// one client, answered the way the background thread answers them (woken,
// drained, answered); and the same connect/line/reply/close against a bare
// single-threaded server for comparison. The two take turns, a tenth of the
// requests at a time, so that a change in the machine's load falls on both.
// Prints requests per second of both and the median of the rounds' ratios.
//
// Then the request server in a process of its own, answered by the
// program's operations (tests/support/script_app.hpp: this program run with
// --serve, or another build's with KV_SCRIPT_SERVER_PROGRAM=PATH, such as
// its tests/scripting/kelvaran_test_script_server), its tab holding 2.3 MB
// of a host's output, beside a good script that sends a quick request
// ("tabs") 20 times a second, each over a fresh connection, while
// KV_SCRIPT_FLOOD_SECONDS (6; 0 leaves the loads out) pass:
//   quiet              nothing else;
//   flood1             another script asks 100 times a second for the
//                      tab's whole text ("stream" from 0) and never reads it;
//   flood20            twenty such scripts;
//   flood1_nofile256   one, with the server at a hard descriptor limit of 256.
// For each, NAME_quick_median_ms and NAME_quick_worst_ms, NAME_quick_refused
// of NAME_quick_sent (any answer but the right one counts), the server's
// resident memory NAME_rss_before_mib, NAME_rss_peak_mib (during the load)
// and NAME_rss_after_mib (the least of the 3 s after it ended), and
// NAME_flood_sent with NAME_flood_refused (those told to try again).
// Last, at a hard limit of 256 behind 3,000 connections that each hold half
// a line (and come back as they are closed): 10 requests, each from a fresh
// client 100 ms apart, halfline_nofile256_first_request_median_ms and
// halfline_nofile256_first_request_worst_ms; and in the quiet server the whole
// text read at once by a script that reads it, large_read_ms (median of 20).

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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/api_server.hpp"
#include "support/script_app.hpp"
#include "support/script_load.hpp"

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

// The server under load, beside a good script.
struct LoadFigures {
    std::vector<double> quick_ms;
    int quick_refused = 0;
    double rss_before = 0, rss_peak = 0, rss_after = 0;  // MiB
    std::size_t flood_sent = 0, flood_refused = 0;
};

std::vector<std::string> server_program() {
    if (const char* other = std::getenv("KV_SCRIPT_SERVER_PROGRAM")) return {other};
    return {"/proc/self/exe", "--serve"};
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

constexpr std::size_t kHostText = 2'300'000;

LoadFigures measure_load(int flooders, std::optional<int> descriptor_limit, std::chrono::seconds length) {
    LoadFigures f;
    kv::test::ServerProcess server(server_program(), descriptor_limit, kHostText);
    if (server.port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        std::exit(1);
    }
    const std::string line = kv::test::request_line(server.token, R"("op":"tabs")");
    const std::string expected = R"({"ok":true,"result":{"tabs":[{"caption":"shell","id":"1"}]}})" "\n";
    kv::test::timed_exchange(server.port, line);
    f.rss_before = mib(server.stats().rss);
    {
        std::optional<kv::test::StalledReaders> flood;
        if (flooders > 0) flood.emplace(server.port, server.token, flooders);
        auto next = Clock::now();
        for (const auto end = Clock::now() + length; Clock::now() < end;) {
            const auto begin = Clock::now();
            const kv::test::Exchange e = kv::test::timed_exchange(server.port, line, std::chrono::seconds(30));
            f.quick_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            if (e.reply != expected) ++f.quick_refused;
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        f.rss_peak = mib(server.stats().peak);
        if (flood) {
            flood->stop();
            f.flood_sent = flood->sent();
            f.flood_refused = flood->refused();
        }
    }
    f.rss_after = mib(server.stats().rss);
    for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f.rss_after = std::min(f.rss_after, mib(server.stats().rss));
    }
    return f;
}

void print_load(const char* name, const LoadFigures& f) {
    std::printf("%s_quick_median_ms=%.2f\n", name, median(f.quick_ms));
    std::printf("%s_quick_worst_ms=%.2f\n", name, *std::max_element(f.quick_ms.begin(), f.quick_ms.end()));
    std::printf("%s_quick_refused=%d\n", name, f.quick_refused);
    std::printf("%s_quick_sent=%zu\n", name, f.quick_ms.size());
    std::printf("%s_rss_before_mib=%.1f\n", name, f.rss_before);
    std::printf("%s_rss_peak_mib=%.1f\n", name, f.rss_peak);
    std::printf("%s_rss_after_mib=%.1f\n", name, f.rss_after);
    if (f.flood_sent == 0) return;
    std::printf("%s_flood_sent=%zu\n", name, f.flood_sent);
    std::printf("%s_flood_refused=%zu\n", name, f.flood_refused);
}

// Behind connections that hold half a line, at a hard limit of 256: the
// milliseconds each of ten fresh clients waited for its answer.
std::vector<double> measure_half_lines() {
    kv::test::ServerProcess server(server_program(), 256, 0);
    std::vector<double> took;
    if (server.port == 0) return took;
    kv::test::IdleFlood flood(server.port, 3000, R"({"token":"0123456789abcdef","op":"ec)");
    for (const auto end = Clock::now() + std::chrono::seconds(30); flood.opened() < 6000 && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string line = kv::test::request_line(server.token, R"("op":"tabs")");
    for (int i = 0; i < 10; ++i) {
        const kv::test::Exchange e = kv::test::timed_exchange(server.port, line, std::chrono::seconds(60));
        took.push_back(static_cast<double>(e.took.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return took;
}

// The whole text, read at once by a script that reads it: milliseconds, 20 times.
std::vector<double> measure_large_reads() {
    kv::test::ServerProcess server(server_program(), std::nullopt, kHostText);
    std::vector<double> took;
    const std::string line = kv::test::request_line(server.token, R"("op":"stream","tab":"1","position":0)");
    for (int i = 0; i < 20 && server.port != 0; ++i) {
        const auto begin = Clock::now();
        const kv::test::Exchange e = kv::test::timed_exchange(server.port, line);
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (e.reply.size() < kHostText) std::fprintf(stderr, "a large read came short: %zu bytes\n", e.reply.size());
    }
    return took;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--serve") return kv::test::serve_script_app(argc - 1, argv + 1);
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
    std::fflush(stdout);

    kv::raise_descriptor_limit();
    const char* seconds = std::getenv("KV_SCRIPT_FLOOD_SECONDS");
    const std::chrono::seconds length(seconds ? std::atoi(seconds) : 6);
    if (length.count() <= 0) return 0;
    print_load("quiet", measure_load(0, std::nullopt, length));
    print_load("flood1", measure_load(1, std::nullopt, length));
    print_load("flood20", measure_load(20, std::nullopt, length));
    print_load("flood1_nofile256", measure_load(1, 256, length));
    const std::vector<double> half = measure_half_lines();
    if (!half.empty()) {
        std::printf("halfline_nofile256_first_request_median_ms=%.0f\n", median(half));
        std::printf("halfline_nofile256_first_request_worst_ms=%.0f\n", *std::max_element(half.begin(), half.end()));
    }
    std::printf("large_read_ms=%.2f\n", median(measure_large_reads()));
    return 0;
}
