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
#include "support/temp_files.hpp"
#include "support/vnc_servers.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKelvaranProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

// Light pixels in the middle of the tab, where the login panel shows.
int light_pixels_in_centre(const fs::path& file, const std::string& display) {
    auto run = test::run_on_display(display, {"import", "-window", "root", "-crop", "1120x760+0+0", file.string()});
    if (!run || run->exit_code != 0) return 0;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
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
    fs::create_directories(dir / "cfg");
    const fs::path program = dir / "rdp-stand-in";
    const std::string record = (dir / "record").string();
    test::write_file(program, "#!/bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".args'\n"
                              "cat > '" + record + ".stdin'\n"
                              "echo $$ > '" + record + ".pid'\n"
                              "exec sleep 300\n");
    ::chmod(program.c_str(), 0755);

    test::Xvfb local(1600, 1000);
    ASSERT_TRUE(local.ok()) << local.error();
    std::ofstream(dir / "cfg" / "settings.json")
        << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "office rdp", "protocol": "Rdp",
               "hostname": "rdp.example", "port": 3390, "username": "CORP\\alice", "rdp_external": true,
               "rdp_program": ")"
        << program.string() << R"(", "folder": "Lab"}]})";
    LaunchPlan plan;
    plan.program = kKelvaranProgram;
    plan.argv = {kKelvaranProgram};
    plan.env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                {"HOME", dir.path().string()},
                {"DISPLAY", local.display()},
                {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    const int log = ::open((dir / "program.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    plan.stdout_fd = log;
    plan.stderr_fd = log;
    auto pid = spawn_program(plan);
    ::close(log);
    ASSERT_TRUE(pid) << pid.error();
    test::Started kelvaran(*pid);

    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = test::run_on_display(local.display(), args);
        return run && run->exit_code == 0;
    };
    auto until = [](auto done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    };
    ASSERT_TRUE(xdo({"search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}));
    // Connect opens the session selected at start; the tab asks for the password.
    ASSERT_TRUE(xdo({"mousemove", "33", "717", "click", "1"}));
    ASSERT_TRUE(until([&] { return light_pixels_in_centre(dir / "shot.png", local.display()) > 50'000; }))
        << test::read_file(dir / "program.log");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xdo({"type", "--delay", "40", "pass word"}));
    ASSERT_TRUE(xdo({"key", "Return"}));

    ASSERT_TRUE(until([&] { return fs::exists(record + ".pid"); })) << test::read_file(dir / "program.log");
    EXPECT_EQ(test::read_file(record + ".args"),
              "/v:rdp.example:3390\n/u:alice\n/d:CORP\n/dynamic-resolution\n+clipboard\n/cert:tofu\n"
              "/title:office rdp\n/from-stdin:force\n");
    EXPECT_EQ(test::read_file(record + ".stdin"), "pass word\n");
    const pid_t stand_in = std::stoi(test::read_file(record + ".pid"));
    EXPECT_EQ(::kill(stand_in, 0), 0);

    if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
        (void)test::run_on_display(local.display(), {"import", "-window", "root", "-crop", "1120x760+0+0",
                                                     (fs::path(folder) / "external-rdp-tab.png").string()});
    // The tab's close button ends the program.
    ASSERT_TRUE(xdo({"mousemove", "433", "78", "click", "1"}));
    EXPECT_TRUE(until([&] { return ::kill(stand_in, 0) != 0; }));
    if (::kill(stand_in, 0) == 0) ::kill(stand_in, SIGKILL);
    ::kill(kelvaran.pid(), SIGTERM);
}

}  // namespace
}  // namespace kv
