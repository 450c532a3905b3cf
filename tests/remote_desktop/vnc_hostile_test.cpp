// Servers that are not VNC servers, that go away, or that send what no VNC
// server should: each ends the tab's session with its sentence, and the
// process's memory stays bounded.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "platform/paths.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "remote_desktop/vnc_loop.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"
#include "transport/tcp.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kServer = std::filesystem::path(KELVARAN_TEST_DATA).parent_path() / "hostile_vnc_server.py";

// The Python server in one mode, with the port it listens on.
struct Hostile {
    test::TempDir dir;
    test::Started process;
    std::uint16_t port = 0;

    explicit Hostile(const std::string& mode) {
        LaunchPlan plan;
        plan.program = "/usr/bin/python3";
        plan.argv = {"/usr/bin/python3", kServer.string(), mode, (dir / "port").string()};
        if (auto pid = spawn_program(plan)) process = test::Started(*pid);
        for (int i = 0; i < 600 && port == 0; ++i) {
            const std::string text = test::read_file(dir / "port");
            if (!text.empty()) port = static_cast<std::uint16_t>(std::stoi(text));
            else std::this_thread::sleep_for(50ms);
        }
    }
};

// The peak memory of this process so far, in MiB.
long peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Opens a VNC tab on the port and waits for its end text.
std::string session_end(std::uint16_t port) {
    SessionProfile p;
    p.protocol = Protocol::Vnc;
    p.hostname = "127.0.0.1";
    p.port = port;
    auto handle = open_remote_desktop(p, std::nullopt, "", std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const RemoteEvent& e : take_remote_events(*handle))
            if (const auto* closed = std::get_if<RemoteEvent::Closed>(&e.value)) return closed->text;
        std::this_thread::sleep_for(20ms);
    }
    return "(no end)";
}

TEST(HostileVncServer, EachEndsWithItsSentenceInBoundedMemory) {
    struct Case {
        const char* mode;
        const char* text;
    };
    const Case cases[] = {
        {"not-vnc", "This is not a VNC server (no RFB greeting)."},
        {"close-in-handshake", "The VNC server closed the connection."},
        {"rect-past-framebuffer", "The VNC server sent a rectangle outside the desktop."},
        {"huge-desktop", "The VNC server gave a desktop size this program cannot show (65535 x 65535)."},
        {"zrle-bomb", "The VNC server sent ZRLE data that could not be unpacked."},
        {"huge-cut-text", "The VNC server sent clipboard text that is too long."},
    };
    const long before = peak_mib();
    for (const Case& c : cases) {
        Hostile server(c.mode);
        ASSERT_NE(server.port, 0) << c.mode;
        EXPECT_EQ(session_end(server.port), c.text) << c.mode;
    }
    // None of them made the client hold what the server claimed.
    EXPECT_LT(peak_mib() - before, 256) << "peak before " << before << " MiB, after " << peak_mib() << " MiB";
}

TEST(HostileVncServer, OneByteASecondIsGivenUp) {
    Hostile server("one-byte-a-second");
    ASSERT_NE(server.port, 0);
    auto socket = connect_tcp("127.0.0.1", server.port);
    ASSERT_TRUE(socket) << socket.error();
    RemoteShared shared;
    auto [sender, receiver] = channel<RemoteRequest>();
    bool was_connected = false;
    VncLimits limits;
    limits.timeouts.message = 3s;  // the program allows 30 s
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_vnc_session(std::move(*socket), RemoteSettings{}, shared, receiver, was_connected, limits),
              "No answer from the VNC server: the server sent too slowly");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(was_connected);
}

TEST(HostileVncServer, NothingListening) {
    const std::uint16_t port = test::free_loopback_port();
    const std::string text = session_end(port);
    EXPECT_TRUE(text.starts_with("Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused")) << text;
}

}  // namespace
}  // namespace kv
