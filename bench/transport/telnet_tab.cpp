// Speed of a Telnet tab against a raw TCP tab: `cat` of a 100 MB text file
// served over loopback to a tab polled the way the GUI polls it (without
// painting), once through the Telnet transport (its reader strips the
// protocol from every byte) and once through raw TCP.
//
// Prints telnet_tab_mbps=N, raw_tab_mbps=N and telnet_to_raw=R (the target
// is R >= 0.8). Each road runs twice, alternating; the better run counts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/wake.hpp"
#include "tab_bench.hpp"
#include "terminal/tab.hpp"

using namespace kv;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;


int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) std::exit(1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Accepts one connection, sends the contents and hangs up. What the client
// sends (the Telnet offers) is left unread.
std::thread serve_once(int listener, const std::string& contents) {
    return std::thread([listener, &contents] {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const char* data = contents.data();
        std::size_t left = contents.size();
        while (left > 0) {
            ssize_t n = ::send(conn, data, left, MSG_NOSIGNAL);
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
        char sink[4096];
        while (::recv(conn, sink, sizeof sink, 0) > 0) {
        }
        ::close(conn);
    });
}

}  // namespace

int main() {
    // CR LF line ends, as a server's terminal sends them.
    const std::string contents = bench::system_log_text(kFileBytes, "\r\n");
    auto [wake_sender, wake] = wake_channel();
    register_wake_sender(wake_sender);
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);

    // Runs the contents through a tab of the protocol; the seconds taken.
    auto run_tab = [&](Protocol protocol) -> double {
        SessionProfile profile = default_session_profile();
        profile.name = "bench";
        profile.protocol = protocol;
        profile.hostname = "127.0.0.1";
        profile.port = port;
        std::size_t received = 0;
        TabEnvironment environment;
        environment.detect_transfer_start = [&](TerminalTab& tab, std::span<const std::uint8_t> bytes) {
            received += bytes.size();
            process_received_data(tab, bytes);
        };
        std::thread server = serve_once(listener, contents);
        auto start = std::chrono::steady_clock::now();
        auto opened = bench::open_tab_or_exit(profile, std::move(environment));
        bench::poll_until_closed(opened, wake);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        opened.connection.reset();
        server.join();
        if (received != contents.size())
            std::fprintf(stderr, "%s: received %zu of %zu bytes\n", std::string(enum_label(protocol)).c_str(), received,
                         contents.size());
        return seconds;
    };

    double raw_best = 1e9, telnet_best = 1e9;
    for (int round = 0; round < 2; ++round) {
        raw_best = std::min(raw_best, run_tab(Protocol::Raw));
        telnet_best = std::min(telnet_best, run_tab(Protocol::Telnet));
    }
    ::close(listener);
    const double mb = static_cast<double>(contents.size()) / 1e6;
    std::printf("telnet_tab_mbps=%.1f\n", mb / telnet_best);
    std::printf("raw_tab_mbps=%.1f\n", mb / raw_best);
    std::printf("telnet_to_raw=%.2f\n", raw_best / telnet_best);
    return 0;
}
