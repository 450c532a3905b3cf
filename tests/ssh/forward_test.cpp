#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "engine_rig.hpp"
#include "platform/process.hpp"
#include "ssh/forwarding.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using namespace engine_rig;

// python's http.server on a free loopback port, serving a temporary folder.
class HttpServer {
public:
    explicit HttpServer(const std::filesystem::path& folder) {
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = test::free_loopback_port();
            LaunchPlan plan;
            plan.program = "/usr/bin/python3";
            plan.argv = {"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                         "--directory", folder.string()};
            plan.stdout_fd = kStreamNull;
            plan.stderr_fd = kStreamNull;
            plan.own_process_group = true;
            auto started = spawn_program(plan);
            if (!started) return;
            pid_ = *started;
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < deadline && !test::loopback_port_accepts(port_)) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ~HttpServer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// curl with no proxy from the environment; gives the exit code and body.
ProcessOutput curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "15"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        options.env.push_back({name, std::nullopt});
    auto out = run_program(argv, options);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : ProcessOutput{-1, false, {}, {}};
}

std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A blocking client socket to a loopback port.
UniqueFd dial(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    timeval limit{15, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

Bytes read_some(int fd, std::size_t count) {
    Bytes out;
    while (out.size() < count) {
        std::uint8_t byte[64];
        ssize_t n = ::recv(fd, byte, std::min(sizeof byte, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), byte, byte + n);
    }
    return out;
}

void send_bytes(int fd, const Bytes& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// A loopback TCP server of the test's own: each connection is echoed back
// (after `speech`, sent before anything is read), or for a sink accepted and
// never read, on a thread of its own.
class LoopbackPeer {
public:
    enum class Kind { Echo, Sink };
    explicit LoopbackPeer(Kind kind, Bytes speech = {}) : kind_(kind), speech_(std::move(speech)) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        accepter_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
                if (kind_ == Kind::Echo) workers_.emplace_back([this, fd] { echo(fd, speech_); });
            }
        });
    }
    ~LoopbackPeer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
        for (int fd : connections_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    std::size_t accepted() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    static bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += static_cast<std::size_t>(w);
        }
        return true;
    }
    static void echo(int fd, const Bytes& speech) {
        if (!send_all(fd, speech.data(), speech.size())) return;
        std::vector<std::uint8_t> buffer(65'536);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n))) return;
        }
        ::shutdown(fd, SHUT_WR);
    }

    Kind kind_;
    Bytes speech_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

// Bytes of a pattern that shows a lost, doubled or reordered piece.
Bytes pattern_bytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 65'521) & 0xFF);
    return bytes;
}

// Sends `data` on one thread while reading `expected` bytes (as many as
// were sent when 0) on this one; gives what came back.
Bytes round_trip(int fd, const Bytes& data, std::size_t expected = 0) {
    if (expected == 0) expected = data.size();
    std::thread writer([fd, &data] {
        for (std::size_t sent = 0; sent < data.size();) {
            ssize_t n = ::send(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 1 << 20), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    Bytes back;
    back.reserve(expected);
    std::vector<std::uint8_t> buffer(1 << 16);
    while (back.size() < expected) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        back.insert(back.end(), buffer.begin(), buffer.begin() + n);
    }
    ::shutdown(fd, SHUT_RDWR);  // a writer still blocked gives up
    writer.join();
    return back;
}

TEST(ForwardPorts, PortTexts) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    for (const Case& c : {Case{"80", 80}, Case{"+8080", 8080}, Case{"0", 0}, Case{"65535", 65535}, Case{"65536", {}},
                          Case{"", {}}, Case{"+", {}}, Case{"-1", {}}, Case{"80a", {}}, Case{" 80", {}}, Case{"++1", {}}})
        EXPECT_EQ(read_forward_port(c.text), c.port) << c.text;
}

TEST(ForwardSocks, RequestsOfEveryVersion) {
    struct Case {
        const char* name;
        Bytes request;
        std::optional<SocksRequest> expected;  // none: an error
        Bytes method_reply;                    // what the client hears before the connect reply
    };
    auto bytes = [](std::initializer_list<int> list) {
        Bytes b;
        for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
        return b;
    };
    auto with = [](Bytes head, std::string_view tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Bytes five_ok = bytes({5, 0});
    const std::vector<Case> cases{
        {"socks5 ipv4", bytes({5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}), SocksRequest{"10.1.2.3", 8080, 5}, five_ok},
        {"socks5 user/password only still gets method 00", bytes({5, 1, 2, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
         SocksRequest{"127.0.0.1", 80, 5}, five_ok},
        {"socks5 name", with(bytes({5, 2, 0, 2, 5, 1, 0, 3, 9}), "localhost\x01\xBB"), SocksRequest{"localhost", 443, 5},
         five_ok},
        {"socks5 empty name", bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 22}), SocksRequest{"", 22, 5}, five_ok},
        {"socks5 invalid utf-8 name", with(bytes({5, 1, 0, 5, 1, 0, 3, 2}), std::string("\xFF" "a\x00\x16", 4)),
         SocksRequest{"\xEF\xBF\xBD" "a", 22, 5}, five_ok},
        {"socks5 ipv6", bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
         SocksRequest{"::1", 80, 5}, five_ok},
        {"socks5 bind command", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), std::nullopt, five_ok},
        {"socks5 unknown address type", bytes({5, 1, 0, 5, 1, 0, 7, 0, 80}), std::nullopt, five_ok},
        {"socks4 address", with(bytes({4, 1, 0, 80, 192, 168, 1, 9}), std::string("user\0", 5)),
         SocksRequest{"192.168.1.9", 80, 4}, {}},
        {"socks4a name", with(bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 1}), std::string("\0example.test\0", 14)),
         SocksRequest{"example.test", 8080, 4}, {}},
        {"socks4 0.1.2.0 is an address", with(bytes({4, 1, 0, 80, 0, 1, 2, 0}), std::string("u\0", 2)),
         SocksRequest{"0.1.2.0", 80, 4}, {}},
        {"socks4 bind command", with(bytes({4, 2, 0, 80, 127, 0, 0, 1}), std::string("\0", 1)), std::nullopt, {}},
        {"unknown version", bytes({6, 1}), std::nullopt, {}},
        {"cut off", bytes({5, 1}), std::nullopt, {}},
        {"socks4a long name is cut at 256 bytes",
         with(bytes({4, 1, 0, 80, 0, 0, 0, 1}), std::string("\0", 1) + std::string(300, 'h') + std::string("\0", 1)),
         SocksRequest{std::string(256, 'h'), 80, 4}, {}},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd server(pair[0]), client(pair[1]);
        send_bytes(client.get(), c.request);
        ::shutdown(client.get(), SHUT_WR);
        auto got = read_socks_request(server.get());
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name << (got ? "" : ": " + got.error());
        if (got) {
            EXPECT_EQ(got->host, c.expected->host) << c.name;
            EXPECT_EQ(got->port, c.expected->port) << c.name;
            EXPECT_EQ(got->version, c.expected->version) << c.name;
        }
        server.reset();
        EXPECT_EQ(read_some(client.get(), 16), c.method_reply) << c.name;
    }
}

struct ForwardRig {
    test::TempFolder site;
    std::string page = "forwarded page body\n";
    std::string big;
    std::unique_ptr<HttpServer> http;
    Rig rig;

    ForwardRig() {
        test::write_text_file(site.path() / "hello.txt", page, 0644);
        big.resize(3 * 1024 * 1024);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        test::write_text_file(site.path() / "big.bin", big, 0644);
        http = std::make_unique<HttpServer>(site.path());
        if (rig.server) rig.trust_host();
    }
    std::string url(std::string_view host, std::uint16_t port, std::string_view file = "hello.txt") const {
        return "http://" + std::string(host) + ":" + std::to_string(port) + "/" + std::string(file);
    }
};

TEST(ForwardSession, LocalRemoteAndDynamicCarryHttp) {
    ForwardRig f;
    ASSERT_TRUE(f.rig.server);
    ASSERT_TRUE(f.http->running());
    const auto ports = test::free_loopback_ports(3);
    const std::uint16_t local = ports[0], remote = ports[1], socks = ports[2];
    const std::uint16_t web = f.http->port();
    SessionProfile p = f.rig.profile();
    p.forwards = "L|" + std::to_string(local) + ":127.0.0.1:" + std::to_string(web) + "\n  R|127.0.0.1:+" +
                 std::to_string(remote) + ":localhost:" + std::to_string(web) + "  \r\n\nD|" + std::to_string(socks);
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(local) && test::loopback_port_accepts(socks); }));
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(remote); })) << f.rig.server->log_text();

    struct Route {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string socks_at = "127.0.0.1:" + std::to_string(socks);
    const std::vector<Route> routes{
        {"local", {"--noproxy", "*", f.url("127.0.0.1", local)}},
        {"remote", {"--noproxy", "*", f.url("127.0.0.1", remote)}},
        {"socks5", {"--socks5", socks_at, f.url("127.0.0.1", web)}},
        {"socks5 with name", {"--socks5-hostname", socks_at, f.url("localhost", web)}},
        {"socks4", {"--socks4", socks_at, f.url("127.0.0.1", web)}},
        {"socks4a", {"--socks4a", socks_at, f.url("localhost", web)}},
    };
    for (const Route& route : routes) {
        auto out = curl(route.args);
        EXPECT_EQ(out.exit_code, 0) << route.name << ": " << out.err;
        EXPECT_EQ(out.out, f.page) << route.name;
    }

    // A big body arrives whole, through a local forward and a SOCKS one.
    for (const Route& route : std::vector<Route>{{"local", {"--noproxy", "*", f.url("127.0.0.1", local, "big.bin")}},
                                                 {"socks5", {"--socks5", socks_at, f.url("127.0.0.1", web, "big.bin")}}}) {
        auto out = curl(route.args);
        EXPECT_EQ(out.exit_code, 0) << route.name;
        EXPECT_TRUE(out.out == f.big) << route.name << ": " << out.out.size() << " bytes";
    }

    // Many connections at once through one forward; afterwards nothing of
    // them is left open in this process.
    const std::size_t before = open_descriptor_count();
    std::vector<std::future<ProcessOutput>> parallel;
    for (int i = 0; i < 12; ++i)
        parallel.push_back(std::async(std::launch::async, [&, i] {
            return curl({"--noproxy", "*", f.url("127.0.0.1", i % 2 ? local : remote)});
        }));
    for (auto& result : parallel) {
        auto out = result.get();
        EXPECT_EQ(out.exit_code, 0) << out.err;
        EXPECT_EQ(out.out, f.page);
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptor_count() <= before; }))
        << open_descriptor_count() << " open, " << before << " before";

    // The shell still works beside the forwards.
    tab.type("echo still-$((6*7))\r");
    EXPECT_TRUE(tab.wait_for("still-42")) << tab.screen;
}

// Traffic both ways at once through one forward. The target speaks first
// and reads only once it has said everything, so a forward that waits for
// the window of one direction without serving the other stalls for good.
TEST(ForwardSession, TwoWayTrafficThroughALocalForward) {
    const Bytes speech = pattern_bytes(32u << 20);
    LoopbackPeer echo(LoopbackPeer::Kind::Echo, speech);
    ASSERT_NE(echo.port(), 0);
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    const std::uint16_t local = test::free_loopback_port();
    SessionProfile p = rig.profile();
    p.ssh_options = "ConnectTimeout 300";
    p.forwards = "L|" + std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port());
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(local); }));
    Bytes data = pattern_bytes((32u << 20) + 7);
    std::reverse(data.begin(), data.end());
    UniqueFd client = dial(local);
    ASSERT_TRUE(client);
    timeval limit{120, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes expected = speech;
    expected.insert(expected.end(), data.begin(), data.end());
    Bytes back = round_trip(client.get(), data, expected.size());
    EXPECT_EQ(back.size(), expected.size());
    EXPECT_TRUE(back == expected);
    tab.type("echo after-$((6*7))\r");
    EXPECT_TRUE(tab.wait_for("after-42")) << tab.screen;
}

// A target that never reads fills its own forward and no more: the shell
// and another forward of the same session keep going meanwhile.
TEST(ForwardSession, ATargetThatNeverReadsHoldsUpNothingElse) {
    LoopbackPeer sink(LoopbackPeer::Kind::Sink);
    LoopbackPeer echo(LoopbackPeer::Kind::Echo);
    ASSERT_NE(sink.port(), 0);
    ASSERT_NE(echo.port(), 0);
    Rig rig;
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    const auto ports = test::free_loopback_ports(2);
    SessionProfile p = rig.profile();
    // Long enough that a write waiting for the stuck window would outlast
    // every wait below.
    p.ssh_options = "ConnectTimeout 300";
    p.forwards = "L|" + std::to_string(ports[0]) + ":127.0.0.1:" + std::to_string(sink.port()) + "\nL|" +
                 std::to_string(ports[1]) + ":127.0.0.1:" + std::to_string(echo.port());
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(ports[0]) && test::loopback_port_accepts(ports[1]); }));

    UniqueFd stuck = dial(ports[0]);
    ASSERT_TRUE(stuck);
    std::atomic<std::size_t> pushed = 0;
    std::thread pusher([&] {
        const Bytes block(1 << 20, 'z');
        for (int i = 0; i < 256; ++i) {
            ssize_t n = ::send(stuck.get(), block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            pushed += static_cast<std::size_t>(n);
        }
    });
    // The sink also had the connection that found the forward listening.
    ASSERT_TRUE(wait_until([&] { return sink.accepted() >= 2; }));
    // Wait until the stuck forward has taken all it will take.
    std::size_t seen = 0;
    for (int still = 0; still < 10; std::this_thread::sleep_for(100ms)) {
        std::size_t now = pushed;
        still = now == seen ? still + 1 : 0;
        seen = now;
    }

    tab.type("echo alive-$((6*7))\r");
    EXPECT_TRUE(tab.wait_for("alive-42", nullptr, 60s)) << tab.screen;
    UniqueFd other = dial(ports[1]);
    ASSERT_TRUE(other);
    timeval limit{60, 0};
    ::setsockopt(other.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const Bytes data = pattern_bytes(1u << 20);
    EXPECT_TRUE(round_trip(other.get(), data) == data);

    ::shutdown(stuck.get(), SHUT_RDWR);
    pusher.join();
}

// CPU seconds the engine's session threads of this process have used.
double session_thread_cpu_seconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "ssh-session") continue;
        std::ifstream stat_file(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 11; ++i) fields >> field;  // state … cmajflt
        double user = 0, system = 0;
        fields >> user >> system;
        total += (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// A session that only forwards reads what the server sends while no
// connection is open: it rests between connections, and a server that asks
// whether the client is alive (sshd's ClientAliveInterval) hears the answer
// and keeps the session.
TEST(ForwardSession, AForwardOnlySessionAnswersTheServerBetweenConnections) {
    LoopbackPeer echo(LoopbackPeer::Kind::Echo);
    ASSERT_NE(echo.port(), 0);
    Rig rig({.config_lines = {"ClientAliveInterval 1", "ClientAliveCountMax 2"}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    const std::uint16_t local = test::free_loopback_port();
    SessionProfile p = rig.profile();
    p.no_shell = true;
    p.forwards = "L|" + std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port());
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(local); }));

    for (int round = 0; round < 2; ++round) {
        // Long enough for the server to give up on a silent client.
        const double cpu_before = session_thread_cpu_seconds();
        const auto idle_from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - idle_from < 4s) tab.pump(100ms);
        const double idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
        EXPECT_LT(session_thread_cpu_seconds() - cpu_before, idle_seconds / 4) << "round " << round;
        ASSERT_FALSE(tab.closed) << *tab.closed;

        UniqueFd client = dial(local);
        ASSERT_TRUE(client);
        const Bytes data = pattern_bytes(256u << 10);
        EXPECT_TRUE(round_trip(client.get(), data) == data) << "round " << round << "\n" << rig.server->log_text();
    }
    EXPECT_FALSE(tab.closed) << *tab.closed;
}

TEST(ForwardSession, RefusedAndFailedForwards) {
    ForwardRig f;
    ASSERT_TRUE(f.rig.server);
    // A port taken by someone else.
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const std::string busy = std::to_string(ntohs(address.sin_port));
    const test::ClosedLoopbackPort closed;  // nothing listens there while the test runs
    const std::uint16_t closed_port = closed.port();
    const auto ports = test::free_loopback_ports(2);
    const std::uint16_t socks = ports[0], remote = ports[1];

    SessionProfile p = f.rig.profile();
    p.forwards = "L|80x:127.0.0.1:80\nL|" + busy + ":127.0.0.1:80\nD|" + busy + "\nD|nope\nR|x:localhost:1\nR|" +
                 busy + ":localhost:1\nD|" + std::to_string(socks) + "\nR|" + std::to_string(remote) +
                 ":127.0.0.1:" + std::to_string(closed_port);
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen << tab.closed.value_or("");
    EXPECT_TRUE(tab.wait_for("Forward L|80x:127.0.0.1:80: bad port\r\n")) << tab.screen;
    EXPECT_TRUE(tab.wait_for("Forward L|" + busy + ":127.0.0.1:80: Address already in use (os error 98)\r\n"))
        << tab.screen;
    EXPECT_TRUE(tab.wait_for("Forward D|" + busy + ": Address already in use (os error 98)\r\n")) << tab.screen;
    // The server cannot listen on a port this process holds.
    EXPECT_TRUE(tab.wait_for("Forward R|" + busy + ":localhost:1: the server refused (")) << tab.screen;
    EXPECT_EQ(tab.screen.find("nope"), std::string::npos);
    EXPECT_EQ(tab.screen.find("R|x"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(socks); }));

    // The server cannot reach the target: each version hears its failure reply.
    struct Case {
        const char* name;
        Bytes hello;
        Bytes request;
        Bytes reply;
    };
    const auto hi = static_cast<std::uint8_t>(closed_port >> 8), lo = static_cast<std::uint8_t>(closed_port & 0xFF);
    const std::vector<Case> cases{
        {"socks5", {5, 1, 0}, {5, 1, 0, 1, 127, 0, 0, 1, hi, lo}, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"socks4", {}, {4, 1, hi, lo, 127, 0, 0, 1, 'u', 0}, {0, 0x5B, 0, 0, 0, 0, 0, 0}},
        {"socks4a", {}, {4, 1, hi, lo, 0, 0, 0, 1, 0, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0},
         {0, 0x5B, 0, 0, 0, 0, 0, 0}},
        {"malformed: closed without a reply", {}, {9, 9}, {}},
    };
    for (const Case& c : cases) {
        UniqueFd client = dial(socks);
        ASSERT_TRUE(client) << c.name;
        Bytes all = c.hello;
        all.insert(all.end(), c.request.begin(), c.request.end());
        send_bytes(client.get(), all);
        EXPECT_EQ(read_some(client.get(), 32), c.reply) << c.name;
    }
    // A server forward whose target here refuses: the connection on the
    // server's side is closed.
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(remote); }));
    UniqueFd refused = dial(remote);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(read_some(refused.get(), 1).empty());
    tab.type("echo alive\r");
    EXPECT_TRUE(tab.wait_for("alive\r\n")) << tab.screen;
}

TEST(ForwardSession, RefusedDirectChannelClosesTheLocalConnection) {
    ForwardRig f;
    test::SshdOptions options;
    options.config_lines = {"AllowTcpForwarding remote"};
    Rig rig(options);
    ASSERT_TRUE(rig.server);
    ASSERT_TRUE(f.http->running());
    rig.trust_host();
    const auto ports = test::free_loopback_ports(2);
    const std::uint16_t local = ports[0], remote = ports[1];
    SessionProfile p = rig.profile();
    p.forwards = "L|" + std::to_string(local) + ":127.0.0.1:" + std::to_string(f.http->port()) + "\nR|" +
                 std::to_string(remote) + ":127.0.0.1:" + std::to_string(f.http->port());
    Tab tab(p);
    ASSERT_TRUE(tab.wait_established()) << tab.screen;
    ASSERT_TRUE(wait_until([&] { return test::loopback_port_accepts(local) && test::loopback_port_accepts(remote); }));
    UniqueFd client = dial(local);
    ASSERT_TRUE(client);
    EXPECT_TRUE(read_some(client.get(), 1).empty()) << tab.screen;  // closed by the forward
    // The remote forward of the same session still carries its exchange.
    auto out = curl({"-S", "--noproxy", "*", f.url("127.0.0.1", remote)});
    EXPECT_EQ(out.out, f.page) << out.err << tab.screen;
}

}  // namespace
}  // namespace kv
