/*
 * Checks X11 forwarding first through its pure functions and then through whole sessions in a
 * terminal tab. One function turns a display name into a TCP address or a socket path; the other
 * checks the cookie a client on the server side offers and rewrites its setup message for the real
 * display. The session tests set DISPLAY, and XAUTHORITY where a display really runs, before they
 * create the tab. PrivateX supplies that display, so the machine's own one is not touched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_rig.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "ssh/forwarding.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using namespace engine_rig;

TEST(X11, Displays) {
    struct Case {
        const char* display;
        bool ok;
        std::string host;
        std::uint16_t port;
        std::string socket;
        int screen;
    };
    // A TCP port is 6000 plus the display number: 59535 gives 65535, the last port there is, and
    // 59536 is refused even for a local display, which uses no port. No host, or the host "unix",
    // means a socket path and port 0. A screen that is not a number counts as 0.
    for (const Case& c : std::vector<Case>{
             {"localhost:0.0", true, "localhost", 6000, "", 0},
             {"unix:1.0", true, "", 0, "/tmp/.X11-unix/X1", 0},
             {"unix:1.2", true, "", 0, "/tmp/.X11-unix/X1", 2},
             {":7", true, "", 0, "/tmp/.X11-unix/X7", 0},
             {"host:59535", true, "host", 65535, "", 0},
             {"host:0.x", true, "host", 6000, "", 0},
             {":59536", false, "", 0, "", 0},
             {"nodisplay", false, "", 0, "", 0},
             {"host:", false, "", 0, "", 0},
         }) {
        auto x = parse_x11_display(c.display);
        ASSERT_EQ(x.has_value(), c.ok) << c.display;
        if (!x) {
            // The error is the display text itself, so a caller can quote what was refused.
            EXPECT_EQ(x.error(), c.display);
            continue;
        }
        EXPECT_EQ(x->tcp_host, c.host) << c.display;
        EXPECT_EQ(x->tcp_port, c.port) << c.display;
        EXPECT_EQ(x->socket_path, c.socket) << c.display;
        EXPECT_EQ(x->screen, c.screen) << c.display;
    }
}

TEST(X11, SetupRewrite) {
    X11Forwarding x11;
    for (std::size_t i = 0; i < 16; ++i) x11.cookie[i] = static_cast<std::uint8_t>(i * 11);
    // Builds a client's setup message: the byte order mark, the version, the lengths of name and
    // data in that byte order, two unused bytes, then name and data.
    auto request = [&](char order, std::string_view name, std::span<const std::uint8_t> data) {
        const bool big = order == 'B';
        Bytes b{static_cast<std::uint8_t>(order), 0, 0, 11, 0, 0};
        auto put = [&](std::size_t v) {
            if (big) b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
            else b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        };
        put(name.size());
        put(data.size());
        b.insert(b.end(), {0xAA, 0xBB});
        b.insert(b.end(), name.begin(), name.end());
        // Rounds up to a multiple of four. The name ends at 12 + 18 = 30 and is padded to 32, so
        // 16 bytes of cookie make the message 48 long.
        b.resize((b.size() + 3) & ~std::size_t{3});
        b.insert(b.end(), data.begin(), data.end());
        b.resize((b.size() + 3) & ~std::size_t{3});
        return b;
    };
    const std::string_view name = "MIT-MAGIC-COOKIE-1";
    for (char order : {'B', 'l'}) {
        Bytes good = request(order, name, x11.cookie);
        Bytes with_tail = good;
        // These bytes stand for data that the client sends right behind its setup; they must come
        // out after it unchanged.
        with_tail.insert(with_tail.end(), {1, 2, 3});
        // Held until whole.
        EXPECT_EQ(rewrite_x11_setup(std::span(good).first(11), x11).kind, X11Setup::Kind::NeedMore);
        EXPECT_EQ(rewrite_x11_setup(std::span(good).first(good.size() - 1), x11).kind, X11Setup::Kind::NeedMore);
        auto out = rewrite_x11_setup(with_tail, x11);
        ASSERT_EQ(out.kind, X11Setup::Kind::Forward);
        // Without a cookie for the display, both lengths become 0 and name and data are left out.
        // The first six bytes, the two unused ones and the data behind the setup stay as they
        // were.
        Bytes expected(good.begin(), good.begin() + 6);
        expected.insert(expected.end(), {0, 0, 0, 0, 0xAA, 0xBB, 1, 2, 3});
        EXPECT_EQ(out.bytes, expected) << order;
        // With the display's own cookie, that one is sent.
        X11Forwarding real = x11;
        real.real_cookie = Bytes(16, 0x5A);
        out = rewrite_x11_setup(good, real);
        ASSERT_EQ(out.kind, X11Setup::Kind::Forward);
        EXPECT_EQ(out.bytes, request(order, name, *real.real_cookie));
        // Another cookie, another protocol, another byte order mark.
        auto other = x11.cookie;
        // One changed bit, 33 becoming 32, is enough for a refusal.
        other[3] ^= 1;
        EXPECT_EQ(rewrite_x11_setup(request(order, name, other), x11).kind, X11Setup::Kind::Refuse);
        EXPECT_EQ(rewrite_x11_setup(request(order, "XDM-AUTHORIZATION-1", x11.cookie), x11).kind,
                  X11Setup::Kind::Refuse);
        // The first half of the right cookie is refused too, so the length has to match and not
        // just the bytes given.
        EXPECT_EQ(rewrite_x11_setup(request(order, name, std::span(x11.cookie).first(8)), x11).kind,
                  X11Setup::Kind::Refuse);
    }
    // A complete head with both lengths 0, so the refusal comes from the byte order mark and not
    // from missing data.
    Bytes bad(12, 0);
    bad[0] = 'X';
    EXPECT_EQ(rewrite_x11_setup(bad, x11).kind, X11Setup::Kind::Refuse);
}

// A private Xvfb with its own authority file.
class PrivateX {
public:
    // Tries display numbers from 150 to 249 until an Xvfb runs. A failure leaves pid_ at -1
    // instead of throwing, so the test has to ask running().
    explicit PrivateX(const std::filesystem::path& folder) {
        auth_ = folder / "xauthority";
        test::write_text_file(auth_, "");
        for (int n = 150; n < 250 && pid_ < 0; ++n) {
            // A lock file or a socket means that the number is taken by another X server.
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
                std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
                continue;
            display_ = ":" + std::to_string(n);
            // The cookie is stored before the server starts, because Xvfb is given this file to
            // decide which clients it lets in.
            auto cookie = run_program({"xauth", "-f", auth_.string(), "add", display_, "MIT-MAGIC-COOKIE-1",
                                       "0123456789abcdef0123456789abcdef"});
            if (!cookie || cookie->exit_code != 0) return;
            LaunchPlan plan;
            plan.program = "Xvfb";
            plan.argv = {"Xvfb", display_, "-nolisten", "tcp", "-noreset", "-auth", auth_.string()};
            plan.stdout_fd = kStreamNull;
            plan.stderr_fd = kStreamNull;
            plan.own_process_group = true;
            auto pid = spawn_program(plan);
            if (!pid) return;
            pid_ = *pid;
            auto deadline = std::chrono::steady_clock::now() + 20s;
            // The socket appears once Xvfb accepts clients, so it serves as the sign that the
            // display is ready.
            while (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                   std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                // Xvfb may also exit early, for instance when another process took the number
                // after the check above. Setting pid_ back to -1 then lets the outer loop try the
                // next one.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    // The negative number sends the signal to the whole process group, which works because Xvfb
    // was started in a group of its own. waitpid then collects the process, so no zombie is left.
    ~PrivateX() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& authority() const { return auth_; }

private:
    std::filesystem::path auth_;
    std::string display_;
    pid_t pid_ = -1;
};

// A server that does not forward X11 says so in the terminal, and the
// session goes on.
TEST(X11, RefusalIsReported) {
    Rig rig({.config_lines = {"X11Forwarding no"}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    // No display needs to run at :0, since the server refuses the forwarding before anything would
    // connect to it.
    rig.env.set("DISPLAY", ":0");
    SessionProfile p = rig.profile();
    p.x11 = true;
    p.remote_command = "echo ran-$((40+2))";
    Tab tab(p);
    // Passed to both waits, so that the command's output is looked for after the refusal and the
    // order of the two is checked.
    std::size_t at = 0;
    EXPECT_TRUE(tab.wait_for("X11 forwarding: the server refused it (X11Forwarding no?).\r\n", &at)) << tab.screen;
    EXPECT_TRUE(tab.wait_for("ran-42", &at)) << tab.screen;
}

TEST(X11, ClientOnTheServerReachesAPrivateDisplay) {
    if (!find_program("Xvfb") || !find_program("xdpyinfo")) GTEST_SKIP() << "needs Xvfb and xdpyinfo";
    test::TempFolder folder;
    // Created before the rig and the tab and so destroyed after them; the display is there for as
    // long as the session may use it.
    PrivateX x(folder.path());
    ASSERT_TRUE(x.running());
    test::TempFolder remote;  // the server side's authority file
    test::give_to_login_user(remote.path());
    // SetEnv gives the server side an authority file of its own. The forwarding cookie goes there,
    // away from the login user's usual file and from the one that holds the display's real cookie.
    Rig rig({.config_lines = {"X11Forwarding yes", "X11UseLocalhost yes",
                              "SetEnv XAUTHORITY=" + (remote.path() / "xauthority").string()}});
    ASSERT_TRUE(rig.server);
    rig.trust_host();
    rig.env.set("DISPLAY", x.display());
    rig.env.set("XAUTHORITY", x.authority().string());
    SessionProfile p = rig.profile();
    p.x11 = true;
    // xdpyinfo succeeds only if it can open the display, so the first text proves the whole way
    // through the forwarding and the cookie exchange.
    p.remote_command = "xdpyinfo >/dev/null && echo X11-OK-$((40+2)) || echo X11-FAILED";
    Tab tab(p);
    EXPECT_TRUE(tab.wait_for("X11-OK-42")) << tab.screen << rig.server->log_text();
    tab.wait_closed();
}

}  // namespace
}  // namespace kv
