// The real program under a private X server with a VNC session to TigerVNC's
// Xvnc, which shows an xterm: the tab shows the remote desktop, and what is
// typed into the program's window reaches the xterm.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/screenshot.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/program_on_display.hpp"
#include "support/rdp_shadow_fixture.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pixels of the colour in the window's central area, each channel within
// the tolerance (an RDP server's codec may round colours).
int count_colour_in_centre(const DecodedImage& image, Rgba c, int tolerance = 0) {
    int n = 0;
    const auto near = [&](std::uint8_t a, std::uint8_t b) { return std::abs(int(a) - int(b)) <= tolerance; };
    for (std::uint32_t y = 100; y < 700 && y < image.height; ++y)
        for (std::uint32_t x = 260; x < 1100 && x < image.width; ++x) {
            const std::size_t i = (std::size_t(y) * image.width + x) * 4;
            if (near(image.rgba[i], c.r) && near(image.rgba[i + 1], c.g) && near(image.rgba[i + 2], c.b)) ++n;
        }
    return n;
}

TEST(RemoteDesktopProgram, VncTabShowsTheDesktopAndTypesIntoIt) {
    for (const char* p : {"Xvnc", "xterm", "xsetroot", "xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    test::Xvnc server(dir.path(), 800, 600);
    ASSERT_TRUE(server.ok()) << test::read_file(dir / "xvnc.log");
    const std::string& remote = server.display();
    ASSERT_TRUE(test::run_on_display(remote, {"xsetroot", "-solid", "#2e6f40"}));
    const fs::path typed = dir / "typed.txt";
    test::Started xterm = test::start_on_display(
        remote,
        {"xterm", "-geometry", "80x24+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11", "-e", "sh", "-c",
         "echo 'Kelvaran over VNC'; read line; printf '%s' \"$line\" > " + typed.string() + "; sleep 600"},
        dir / "xterm.log", dir.path(), {{"LC_ALL", "C.UTF-8"}});

    test::ProgramOnDisplay local(dir.path());
    ASSERT_TRUE(local.ok()) << local.error();
    std::ofstream(local.settings_file())
        << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "lab desktop", "protocol": "Vnc",
               "hostname": "127.0.0.1", "port": )"
        << server.port() << R"(, "rdp_fit": true, "folder": "Lab"}]})";
    ASSERT_TRUE(local.start()) << local.log();
    // Connect opens the session selected at start; the desktop's colour shows.
    ASSERT_TRUE(local.xdo({"mousemove", "33", "717", "click", "1"}));
    const Rgba root = rgb(0x2e6f40);
    EXPECT_TRUE(test::poll_until([&] {
        auto image = local.grab();
        return image && count_colour_in_centre(*image, root) > 50'000;
    })) << local.log();

    // Click into the picture over the xterm, then type: the keys go to the xterm.
    ASSERT_TRUE(local.xdo({"mousemove", "440", "260", "click", "1"}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(local.xdo({"type", "--delay", "40", "Hello, VNC"}));
    ASSERT_TRUE(local.xdo({"key", "Return"}));
    EXPECT_TRUE(test::poll_until([&] { return test::read_file(typed) == "Hello, VNC"; })) << test::read_file(typed);

    local.keep_shot("vnc-tab.png");
}

// The same with RDP against FreeRDP's shadow server: the login typed into the
// tab's panel, the shadowed desktop in the tab, keys typed into its xterm.
TEST(RemoteDesktopProgram, RdpTabShowsTheShadowedDesktopAndTypesIntoIt) {
    if (auto missing = test::rdp_shadow_missing()) GTEST_SKIP() << *missing;
    for (const char* p : {"xterm", "xsetroot", "xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    auto started = test::RdpShadowServer::start({.width = 800, .height = 600});
    ASSERT_TRUE(started) << started.error();
    test::RdpShadowServer& server = **started;
    test::TempDir dir;
    const std::string& remote = server.display();
    ASSERT_TRUE(test::run_on_display(remote, {"xsetroot", "-solid", "#2e6f40"}));
    const fs::path typed = dir / "typed.txt";
    test::Started xterm = test::start_on_display(
        remote,
        {"xterm", "-geometry", "80x24+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11", "-e", "sh", "-c",
         "echo 'Kelvaran over RDP'; read line; printf '%s' \"$line\" > " + typed.string() + "; sleep 600"},
        dir / "xterm.log", dir.path(), {{"LC_ALL", "C.UTF-8"}});

    test::ProgramOnDisplay local(dir.path());
    ASSERT_TRUE(local.ok()) << local.error();
    std::ofstream(local.settings_file())
        << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "shadowed desktop", "protocol": "Rdp",
               "hostname": "127.0.0.1", "username": ")"
        << server.user() << R"(", "port": )" << server.port()
        << R"(, "rdp_fit": true, "rdp_ignore_certificate": true, "folder": "Lab"}]})";
    ASSERT_TRUE(local.start()) << local.log();
    // Connect; the login panel takes the password (the user name is the profile's).
    ASSERT_TRUE(local.xdo({"mousemove", "33", "717", "click", "1"}));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(local.xdo({"type", "--delay", "40", server.password()}));
    ASSERT_TRUE(local.xdo({"key", "Return"}));
    const Rgba root = rgb(0x2e6f40);
    EXPECT_TRUE(test::poll_until([&] {
        auto image = local.grab();
        return image && count_colour_in_centre(*image, root, 8) > 50'000;
    })) << local.log();

    ASSERT_TRUE(local.xdo({"mousemove", "440", "260", "click", "1"}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(local.xdo({"type", "--delay", "40", "Hello, RDP"}));
    ASSERT_TRUE(local.xdo({"key", "Return"}));
    EXPECT_TRUE(test::poll_until([&] { return test::read_file(typed) == "Hello, RDP"; })) << test::read_file(typed);

    local.keep_shot("rdp-tab.png");
}

}  // namespace
}  // namespace kv
