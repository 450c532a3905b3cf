// The real program under a private X server: screenshots with the theme's
// panel colours at known places, a failing screenshot, and a window that a
// termination signal closes with its settings saved and restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        char pattern[] = "/tmp/kv-display-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "cfg");
    }
    void TearDown() override { fs::remove_all(dir); }

    RunOptions options() const {
        RunOptions o;
        o.timeout = 120s;
        o.working_dir = dir;
        // Mesa's driver keeps allocations the leak checker would count.
        o.env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                 {"HOME", dir.string()},
                 {"DISPLAY", xvfb.display()},
                 {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
        return o;
    }
    void settings(const std::string& json) { std::ofstream(dir / "cfg" / "settings.json") << json; }
    std::string settings_text() const {
        std::ifstream in(dir / "cfg" / "settings.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::Xvfb xvfb{1600, 1000};
    fs::path dir;
};

Rgba pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * image.width + x) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

std::string hex(Rgba c) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

TEST_F(Program, ScreenshotShowsThePanelsInTheSavedTheme) {
    struct Case {
        const char* settings;
        const char* option;
        Rgba panel, pane, border;
    };
    const Case cases[] = {
        {R"({"theme": "Dark"})", "--screenshot-plain", rgb(0x141415), rgb(0x0e0e0f), rgb(0x26262a)},
        {"{}", "--screenshot", rgb(0xf6f6f8), rgb(0xe2e2e6), rgb(0xe2e2e8)},
        {R"({"theme": "Twilight", "dark_theme": false})", "--screenshot-plain", rgb(0x2c2240), rgb(0x1e172e),
         rgb(0x58467c)},
    };
    for (const Case& c : cases) {
        settings(c.settings);
        const fs::path out = dir / "shots" / "main.png";
        fs::remove_all(dir / "shots");
        auto run = run_program({kProgram, c.option, out.string()}, options());
        ASSERT_TRUE(run) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->err;
        EXPECT_EQ(run->out, "Screenshot saved to " + out.string() + "\n");
        std::ifstream in(out, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto image = decode_image(bytes);
        ASSERT_TRUE(image) << c.settings;
        ASSERT_EQ(image->width, 1120U);
        ASSERT_EQ(image->height, 760U);
        EXPECT_EQ(hex(pixel(*image, 600, 10)), hex(c.panel)) << "menu bar, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 600, 45)), hex(c.panel)) << "toolbar, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 120, 400)), hex(c.panel)) << "session manager, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 700, 400)), hex(c.pane)) << "central area, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 239, 400)), hex(c.border)) << "manager outline, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 600, 750)), hex(c.panel)) << "status bar, " << c.settings;
    }
}

TEST_F(Program, ScreenshotFailuresEndWithCodeTwo) {
    auto run = run_program({kProgram, "--screenshot-plain", (dir / "shot.bmp").string()}, options());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_TRUE(run->err.find("Screenshot failed: cannot save " + (dir / "shot.bmp").string() + ": ") !=
                std::string::npos)
        << run->err;
    EXPECT_FALSE(fs::exists(dir / "shot.bmp"));
}

TEST_F(Program, NoDisplayIsAStartFailureWithoutMarker) {
    RunOptions o = options();
    o.env.push_back({"DISPLAY", std::nullopt});
    o.env.push_back({"WAYLAND_DISPLAY", std::nullopt});
    o.env.push_back({"PATH", std::string("/nonexistent")});  // no zenity
    auto run = run_program({kProgram}, o);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_TRUE(run->err.starts_with("Kelvaran could not start: ")) << run->err;
    EXPECT_FALSE(fs::exists(dir / "cfg" / "use-directx-renderer"));
}

// Starts the program in the background; its pid.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST_F(Program, TerminationSignalSavesAndTheNextStartRestoresTheSize) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    settings(R"({"window": {"width": 900, "height": 640}})");
    const pid_t pid = start({kProgram}, environment_with(options().env));
    ASSERT_GT(pid, 0);
    RunOptions o = options();
    o.timeout = 60s;
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$",
                              "getwindowgeometry"},
                             o);
    ASSERT_TRUE(found) << found.error();
    EXPECT_NE(found->out.find("Geometry: 900x640"), std::string::npos) << found->out;

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string saved = settings_text();
    EXPECT_NE(saved.find("\"width\": 900"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"sessions\""), std::string::npos);
}

}  // namespace
}  // namespace kv
