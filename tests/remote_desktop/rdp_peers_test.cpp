// Remote-desktop tabs over the built-in RDP client against FreeRDP's shadow
// server sharing a private Xvfb: the login with NLA and with TLS alone, the
// certificate questions, the picture compared with xwd of the shared display,
// keys and pointer read back there (the shadow server carries no clipboard
// channel), and the end texts of a wrong
// password, a refused or unresolvable address and a server that hangs up
// after the TLS upgrade.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "certs/known_certificates.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "support/loopback_port.hpp"
#include "support/rdp_shadow_fixture.hpp"
#include "support/remote_tab.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"
#include "platform/process.hpp"

// FreeRDP 2 keeps a few small blocks of its session past the end of the
// connection (inside its PDU processing, nothing of ours on the stack), and
// the TLS and error state OpenSSL makes for its threads can outlive a test:
// the quick unwinder stops inside libcrypto, so those blocks are matched by
// that library's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfreerdp2.so\nleak:libcrypto.so\n"; }

namespace kv {
namespace {

using namespace std::chrono_literals;
namespace ri = remote_input;

using test::Tab;
using test::TabOptions;
using test::until;

RemoteCredentials login_of(const test::RdpShadowServer& server, std::string password = {}) {
    return RemoteCredentials{server.user(), password.empty() ? server.password() : password, server.domain()};
}

// Pixels whose colour differs by more than the tolerance in any channel
// (the server's codecs may round colours); the first is described.
std::size_t differences(const test::ScreenPicture& a, const test::ScreenPicture& b, int tolerance, std::string& first) {
    if (a.width != b.width || a.height != b.height) {
        first = std::to_string(a.width) + "x" + std::to_string(a.height) + " against " + std::to_string(b.width) + "x" +
                std::to_string(b.height);
        return std::size_t(-1);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
        bool differs = false;
        for (int c = 0; c < 3; ++c) differs |= std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) > tolerance;
        if (differs && n++ == 0) {
            char text[96];
            const std::size_t p = i / 4;
            std::snprintf(text, sizeof text, "at %zu,%zu: %02x%02x%02x against %02x%02x%02x", p % a.width, p / a.width,
                          a.rgba[i], a.rgba[i + 1], a.rgba[i + 2], b.rgba[i], b.rgba[i + 1], b.rgba[i + 2]);
            first = text;
        }
    }
    return n;
}

// The tab's picture becomes the shared screen, within the codec's rounding
// (8 levels a channel) and a few stray pixels (at most 1 in 2000).
::testing::AssertionResult shows_the_screen(Tab& tab, const std::string& display) {
    std::size_t last = 0;
    std::string first = "the screen could not be read";
    const bool same = until([&] {
        auto screen = test::xwd_root(display);
        if (!screen) return false;
        last = differences(tab.frame(), *screen, 8, first);
        return last != std::size_t(-1) && last <= screen->rgba.size() / 4 / 2000;
    });
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last << " pixels differ, first " << first;
}

void write_gradient(const std::filesystem::path& file, int w, int h) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out << char(x * 255 / w) << char(y * 255 / h) << char((x * 7 + y * 13) & 255);
}

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string selection(const std::string& display, const char* which) {
    auto run = test::run_on_display(display, {"xclip", "-o", "-selection", which});
    std::string text = run && run->exit_code == 0 ? run->out : std::string();
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

#define START_SHADOW(var, ...)                                                      \
    if (auto missing = test::rdp_shadow_missing()) GTEST_SKIP() << *missing;        \
    auto var##_started = test::RdpShadowServer::start(__VA_ARGS__);                 \
    ASSERT_TRUE(var##_started) << var##_started.error();                            \
    test::RdpShadowServer& var = **var##_started

TEST(RdpShadowPeer, NlaLoginPictureKeysAndPointer) {
    START_SHADOW(server);
    for (const char* p : {"xwd", "xterm", "xclip", "xsetroot", "display", "xdotool"})
        if (!test::program_on_path(p)) GTEST_SKIP() << p << " is not installed";
    const std::string& d = server.display();
    test::TempDir dir;
    ASSERT_TRUE(test::run_on_display(d, {"xsetroot", "-solid", "#3366cc"}));
    write_gradient(dir / "gradient.ppm", 96, 64);
    test::Started picture = test::start_on_display(d, {"display", "-geometry", "+700+500", (dir / "gradient.ppm").string()},
                                                   dir / "display.log", dir.path());

    const auto trust = dir / "known_rdp_certificates";
    Tab tab({.port = server.port(), .login = login_of(server), .certificates = trust});
    const std::optional<ServerCertificate> asked = tab.answer_certificate_question(true);
    ASSERT_TRUE(asked) << tab.closed().value_or("");
    EXPECT_EQ(asked->target, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(asked->security, "TLS with Network Level Authentication (CredSSP)");
    ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); }));
    ASSERT_TRUE(tab.running()) << tab.closed().value_or("") << "\n" << server.log_text();
    EXPECT_TRUE(tab.saw_status("Logging in (TLS with Network Level Authentication (CredSSP))"));
    EXPECT_TRUE(std::holds_alternative<CertificateKnown>(
        check_known_certificate(trust, "127.0.0.1", server.port(), asked->fingerprint)));

    EXPECT_TRUE(shows_the_screen(tab, d));

    // An xterm writes a typed line to a file; the pointer gives it the keyboard.
    const auto out = dir / "typed.txt";
    test::Started xterm = test::start_on_display(
        d,
        {"xterm", "-geometry", "40x5+40+40", "-e", "sh", "-c",
         "echo SELECTME; read line; printf '%s' \"$line\" > " + out.string() + "; sleep 600"},
        dir / "xterm.log", dir.path(), {{"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(until([&] {
        auto found = test::run_on_display(d, {"xdotool", "search", "--onlyvisible", "--class", "xterm"});
        return found && !found->out.empty();
    }));
    tab.send({ri::PointerMove{100, 60}});
    ASSERT_TRUE(until([&] {
        auto where = test::run_on_display(d, {"xdotool", "getmouselocation"});
        return where && where->out.starts_with("x:100 y:60 ");
    }));
    // A drag over the word selects it: button presses arrive where the pointer is.
    tab.send({ri::PointerMove{41, 48}, ri::ButtonDown{0}, ri::PointerMove{150, 48}, ri::ButtonUp{0}});
    EXPECT_TRUE(until([&] { return selection(d, "primary") == "SELECTME"; })) << selection(d, "primary");
    // Shift+H and "ello" as scancodes, Enter.
    tab.send({ri::KeyDown{false, 0x2A}, ri::KeyDown{false, 0x23}, ri::KeyUp{false, 0x23}, ri::KeyUp{false, 0x2A}});
    type_text(*tab.handle, "ello\n");
    EXPECT_TRUE(until([&] { return file_text(out) == "Hello"; })) << file_text(out);
    EXPECT_TRUE(shows_the_screen(tab, d));

    close_remote_desktop(*tab.handle);
    EXPECT_EQ(tab.wait_closed(), "Disconnected");
}


// The 16x16 blocks (as "x,y" of their top left pixels) in which the two
// pictures of one size differ by at least `far` in a channel, with how many
// pixels of each do.
std::string far_blocks(const test::ScreenPicture& a, const test::ScreenPicture& b, int far, std::size_t& pixels) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> blocks;
    pixels = 0;
    for (std::uint32_t y = 0; y < a.height; ++y)
        for (std::uint32_t x = 0; x < a.width; ++x) {
            const std::size_t i = (std::size_t(y) * a.width + x) * 4;
            bool off = false;
            for (int c = 0; c < 3; ++c) off |= std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c])) >= far;
            if (!off) continue;
            ++pixels;
            ++blocks[{x / 16 * 16, y / 16 * 16}];
        }
    std::string text;
    for (const auto& [at, n] : blocks)
        text += (text.empty() ? "" : " ") + std::to_string(at.first) + "," + std::to_string(at.second) + ":" +
                std::to_string(n);
    return text;
}

// Text scrolling in an xterm's "fixed" font reaches the tab whole: once each
// burst of lines has stopped, the tab's picture settles on the served screen
// with no pixel far from it. (The shadow server's 16-bit bitmap encoder
// writes some runs of alternating pixels, as in the top stroke of an "m",
// with their two colours swapped, and every row above such a run in its tile
// repeats the mistake.)
TEST(RdpShadowPeer, ScrollingTextArrivesWhole) {
    START_SHADOW(server, test::RdpShadowOptions{.width = 800, .height = 600});
    for (const char* p : {"xwd", "xterm", "xsetroot"})
        if (!test::program_on_path(p)) GTEST_SKIP() << p << " is not installed";
    const std::string& d = server.display();
    test::TempDir dir;
    ASSERT_TRUE(test::run_on_display(d, {"xsetroot", "-solid", "#ff00ff"}));
    Tab tab({.port = server.port(), .login = login_of(server), .certificates = dir / "known", .fit = false,
             .width = 800, .height = 600});
    ASSERT_TRUE(tab.answer_certificate_question(true)) << tab.closed().value_or("");
    ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); }));
    ASSERT_TRUE(tab.running()) << tab.closed().value_or("") << "\n" << server.log_text();

    // Each round waits for its go file, prints lines of words drawn by its
    // seed (with short pauses, so that pictures in mid-scroll are sent too),
    // then leaves its done file.
    constexpr int kRounds = 4;
    const std::string script =
        "cd " + dir.path().string() + "; for r in $(seq 1 " + std::to_string(kRounds) + "); do " +
        "while [ ! -e go$r ]; do sleep 0.02; done; " +
        "awk -v seed=$r 'BEGIN { srand(seed); n = split(\"gamma mm summit comma alpha hammer m minimum ammo\", w); "
        "for (i = 0; i < 160; i++) { line = i; k = 3 + int(rand() * 16); "
        "for (j = 0; j < k; j++) line = line \" \" w[1 + int(rand() * n)]; print line; "
        "if (i % 8 == 0) system(\"sleep 0.03\") } }'; " +
        "touch done$r; done; sleep 600";
    test::Started xterm = test::start_on_display(
        d, {"xterm", "-fn", "fixed", "-geometry", "128x44+8+8", "-e", "sh", "-c", script}, dir / "xterm.log",
        dir.path());
    for (int round = 1; round <= kRounds; ++round) {
        test::write_file(dir / ("go" + std::to_string(round)), "");
        ASSERT_TRUE(until([&] { return std::filesystem::exists(dir / ("done" + std::to_string(round))); }))
            << test::read_file(dir / "xterm.log");
        std::size_t pixels = 0;
        std::string blocks = "the screen could not be read";
        const bool settled = until(
            [&] {
                auto screen = test::xwd_root(d);
                const test::ScreenPicture shown = tab.frame();
                if (!screen || screen->width != shown.width || screen->height != shown.height) return false;
                blocks = far_blocks(shown, *screen, 48, pixels);
                return pixels == 0;
            },
            5s);
        EXPECT_TRUE(settled) << "round " << round << ": " << pixels << " pixels far off, by block: " << blocks;
    }
}

// The trust file decides without a question once it knows the server; a
// refused question, a changed certificate and "Ignore certificate errors"
// each end or go on as the user expects.
TEST(RdpShadowPeer, CertificateTrustFile) {
    START_SHADOW(server);
    test::TempDir dir;
    const auto trust = dir / "known_rdp_certificates";
    const std::string display = "127.0.0.1:" + std::to_string(server.port());

    // Refused: nothing is written.
    {
        Tab tab({.port = server.port(), .login = login_of(server), .certificates = trust});
        ASSERT_TRUE(tab.answer_certificate_question(false));
        EXPECT_EQ(tab.wait_closed(), "The server certificate was not accepted.");
        EXPECT_FALSE(std::filesystem::exists(trust));
    }
    // Ignored: no question, the file stays untouched.
    {
        Tab tab({.port = server.port(), .login = login_of(server), .certificates = trust, .ignore_certificate = true});
        ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); }));
        EXPECT_TRUE(tab.running()) << tab.closed().value_or("");
        EXPECT_TRUE(tab.saw_status("Certificate not checked (Ignore certificate errors is on)"));
        EXPECT_FALSE(std::filesystem::exists(trust));
    }
    // A different fingerprint on file for this server: refused with the warning.
    const std::string other = "SHA256:" + std::string(95, '0').replace(2, 1, ":");
    ASSERT_TRUE(add_known_certificate(trust, "127.0.0.1", server.port(), other));
    Tab tab({.port = server.port(), .login = login_of(server), .certificates = trust});
    const std::string end = tab.wait_closed();
    EXPECT_TRUE(end.starts_with("WARNING: the certificate of " + display + " has changed since it was accepted.")) << end;
    EXPECT_NE(end.find("Accepted: " + other + ". Now: SHA256:"), std::string::npos) << end;
    EXPECT_NE(end.find("remove the line for " + display + " from " + trust.string()), std::string::npos) << end;
}

// A server without NLA logs in over TLS; with certificate checks off the
// saved password is not sent before the user agrees.
TEST(RdpShadowPeer, TlsOnlyAsksBeforeSendingSavedPasswordUnchecked) {
    START_SHADOW(server, test::RdpShadowOptions{.security = "tls"});
    test::TempDir dir;
    Tab tab({.port = server.port(), .login = login_of(server), .certificates = dir / "known", .ignore_certificate = true});
    const std::optional<ServerCertificate> asked = tab.answer_certificate_question(true);
    ASSERT_TRUE(asked) << tab.closed().value_or("");
    EXPECT_EQ(asked->security, "TLS without Network Level Authentication");
    EXPECT_TRUE(asked->problem && asked->problem->find("saved password") != std::string::npos);
    ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); }));
    EXPECT_TRUE(tab.running()) << tab.closed().value_or("");
    EXPECT_TRUE(tab.saw_status("Logging in (TLS without Network Level Authentication)"));
    EXPECT_FALSE(std::filesystem::exists(dir / "known"));
}

// Each way of failing ends with its own sentence.
TEST(RdpShadowPeer, FailuresEndWithTheirSentences) {
    START_SHADOW(server);
    test::TempDir dir;
    const auto trust = dir / "known";
    {
        Tab tab({.port = server.port(), .login = login_of(server, "not the password"), .certificates = trust});
        ASSERT_TRUE(tab.answer_certificate_question(true));
        EXPECT_EQ(tab.wait_closed(), "The server refused the user name or password.");
    }
    const std::uint16_t nobody = test::free_loopback_port();
    {
        Tab tab({.port = nobody, .login = login_of(server), .certificates = trust});
        const std::string end = tab.wait_closed();
        EXPECT_TRUE(end.starts_with("Cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"))
            << end;
    }
    {
        Tab tab({.host = "no-such-host.invalid", .port = 3389, .login = login_of(server), .certificates = trust});
        EXPECT_TRUE(tab.wait_closed().starts_with("Cannot find no-such-host.invalid: "));
    }
    // Desktop sizes outside what a desktop can be are brought into range; the server's own size is shown.
    for (std::uint16_t size : {std::uint16_t(0), std::uint16_t(65535)}) {
        Tab tab({.port = server.port(), .login = login_of(server), .certificates = trust, .fit = false, .width = size,
                 .height = size});
        ASSERT_TRUE(until([&] { return tab.running() || tab.closed(); }));
        EXPECT_TRUE(tab.running()) << tab.closed().value_or("");
        EXPECT_TRUE(until([&] { return tab.saw_status("Connected, 1024x768"); }));
    }
}

// A server that hangs up once TLS is up ends the login with the stack's reason.
TEST(RdpHangupServer, ClosingAfterTheTlsUpgrade) {
    for (const char* p : {"openssl", "/usr/bin/python3"})
        if (!test::program_on_path(p) && !std::filesystem::exists(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    auto made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=hangup", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    ASSERT_TRUE(made && made->exit_code == 0);
    LaunchPlan plan;
    plan.program = "/usr/bin/python3";
    const auto script = std::filesystem::path(KELVARAN_TEST_DATA).parent_path() / "hangup_rdp_server.py";
    plan.argv = {"/usr/bin/python3", script.string(), (dir / "cert.pem").string(), (dir / "key.pem").string(),
                 (dir / "port").string()};
    test::Started peer;
    if (auto pid = spawn_program(plan)) peer = test::Started(*pid);
    std::uint16_t port = 0;
    ASSERT_TRUE(until([&] {
        const std::string text = test::read_file(dir / "port");
        if (!text.empty()) port = static_cast<std::uint16_t>(std::stoi(text));
        return port != 0;
    }));
    Tab tab({.port = port, .login = RemoteCredentials{"user", "password", ""}, .certificates = dir / "known"});
    const std::optional<ServerCertificate> asked = tab.answer_certificate_question(true);
    ASSERT_TRUE(asked) << tab.closed().value_or("");
    EXPECT_EQ(asked->subject, "CN=hangup");
    const std::string end = tab.wait_closed();
    EXPECT_TRUE(end.starts_with("Login failed: ")) << end;
}

}  // namespace
}  // namespace kv
