// The real program under a private X server with an RDP session that uses the
// system RDP program (a stand-in script): Connect asks for the login in the
// tab, the program gets the switches and the password on its standard input,
// and closing the tab ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/program_on_display.hpp"
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Light pixels in the middle of the tab, where the login panel shows.
int light_pixels_in_centre(const std::optional<DecodedImage>& image) {
    if (!image) return 0;
    int n = 0;
    for (std::uint32_t y = 260; y < 600 && y < image->height; ++y)
        for (std::uint32_t x = 450; x < 910 && x < image->width; ++x) {
            const std::uint8_t* p = image->rgba.data() + (std::size_t(y) * image->width + x) * 4;
            if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++n;
        }
    return n;
}

TEST(ExternalRdpProgram, ConnectRunsTheSystemRdpProgramAndClosingTheTabEndsIt) {
    for (const char* p : {"xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    const fs::path program = dir / "rdp-stand-in";
    const std::string record = (dir / "record").string();
    test::write_file(program, "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".args'\n"
                              "cat > '" + record + ".stdin'\n"
                              "echo $$ > '" + record + ".pid'\n"
                              "exec sleep 300\n");
    ::chmod(program.c_str(), 0755);

    test::ProgramOnDisplay local(dir.path());
    ASSERT_TRUE(local.ok()) << local.error();
    std::ofstream(local.settings_file())
        << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "office rdp", "protocol": "Rdp",
               "hostname": "rdp.example", "port": 3390, "username": "CORP\\alice", "rdp_external": true,
               "rdp_program": ")"
        << program.string() << R"(", "folder": "Lab"}]})";
    ASSERT_TRUE(local.start()) << local.log();
    // Connect opens the session selected at start; the tab asks for the password.
    ASSERT_TRUE(local.xdo({"mousemove", "33", "717", "click", "1"}));
    ASSERT_TRUE(test::poll_until([&] { return light_pixels_in_centre(local.grab()) > 50'000; }))
        << local.log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(local.xdo({"type", "--delay", "40", "pass word"}));
    ASSERT_TRUE(local.xdo({"key", "Return"}));

    ASSERT_TRUE(test::poll_until([&] { return fs::exists(record + ".pid"); })) << local.log();
    EXPECT_EQ(test::read_file(record + ".args"),
              "/v:rdp.example:3390\n/u:alice\n/d:CORP\n/dynamic-resolution\n+clipboard\n/cert:tofu\n"
              "/title:office rdp\n/from-stdin:force\n");
    EXPECT_EQ(test::read_file(record + ".stdin"), "pass word\n");
    const pid_t stand_in = std::stoi(test::read_file(record + ".pid"));
    EXPECT_EQ(::kill(stand_in, 0), 0);

    local.keep_shot("external-rdp-tab.png");
    // The tab's close button ends the program.
    ASSERT_TRUE(local.xdo({"mousemove", "433", "78", "click", "1"}));
    EXPECT_TRUE(test::poll_until([&] { return ::kill(stand_in, 0) != 0; }));
    if (::kill(stand_in, 0) == 0) ::kill(stand_in, SIGKILL);
}

}  // namespace
}  // namespace kv
