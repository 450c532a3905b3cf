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
#include "gui/screenshot.hpp"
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

// Pixels of a rectangle that differ from the background.
int ink(const DecodedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, Rgba bg) {
    int n = 0;
    for (std::uint32_t y = y0; y < y0 + h && y < image.height; ++y)
        for (std::uint32_t x = x0; x < x0 + w && x < image.width; ++x)
            if (pixel(image, x, y) != bg) ++n;
    return n;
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
        Rgba panel, border;
    };
    const Case cases[] = {
        {R"({"theme": "Dark"})", "--screenshot-plain", rgb(0x141415), rgb(0x26262a)},
        {"{}", "--screenshot", rgb(0xf6f6f8), rgb(0xe2e2e8)},
        {R"({"theme": "Twilight", "dark_theme": false})", "--screenshot-plain", rgb(0x2c2240), rgb(0x58467c)},
    };
    // The demo tab's terminal fills the central area with its session's
    // background (white by default, whatever the theme).
    const Rgba terminal = rgb(0xffffff);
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
        EXPECT_EQ(hex(pixel(*image, 700, 400)), hex(terminal)) << "central area, " << c.settings;
        // "Terminal ready." on the demo's second row; nothing far below it.
        EXPECT_GT(ink(*image, 248, 113, 110, 18, terminal), 20) << "demo text, " << c.settings;
        EXPECT_EQ(ink(*image, 248, 400, 400, 18, terminal), 0) << "empty rows, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 239, 400)), hex(c.border)) << "manager outline, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 600, 750)), hex(c.panel)) << "status bar, " << c.settings;
    }
}

// With a global button bar and the command window switched on, the demo tab
// shows both above the status bar: the bar in the panel colour with its
// captions, the command window in the second panel colour, where the
// terminal would reach down otherwise.
TEST_F(Program, ScreenshotShowsTheButtonBarAndTheCommandWindow) {
    const ThemePalette& light = theme_palette(ThemeChoice::Light);
    std::ifstream fixture(std::string(KELVARAN_TEST_DATA) + "/button_bar_settings.json");
    settings(std::string((std::istreambuf_iterator<char>(fixture)), {}));
    const fs::path out = dir / "bars.png";
    auto run = run_program({kProgram, "--screenshot", out.string()}, options());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->height, 760U);
    // Bottom up: status bar 736..760, button bar 704..736, command window 616..704.
    EXPECT_EQ(hex(pixel(*image, 900, 720)), hex(light.panel)) << "button bar";
    EXPECT_GT(ink(*image, 70, 710, 300, 20, light.panel), 20) << "button captions";
    EXPECT_EQ(hex(pixel(*image, 900, 630)), hex(light.panel_alt)) << "command window";
    EXPECT_EQ(hex(pixel(*image, 900, 400)), hex(rgb(0xffffff))) << "terminal above them";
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

// A picture of the program's window (1120 x 760 at the top left of the
// screen), taken from the X server.
std::optional<DecodedImage> grab(const fs::path& dir, const RunOptions& o) {
    const fs::path file = dir / "grab.png";
    auto run = run_program({"import", "-window", "root", "-crop", "1120x760+0+0", file.string()}, o);
    if (!run || run->exit_code != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    if (!image) return std::nullopt;
    return std::move(*image);
}

TEST_F(Program, SavedShellTakesTypedTextAndThreeTabsOpen) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    // Sessions in folders; the local shell is the last one used, so it is
    // selected at start and the Connect button opens it. Nothing here
    // connects anywhere but the local shell.
    settings(R"({"last_profile": 3, "sessions": [
        {"id": 1, "name": "core-sw1", "protocol": "Ssh2", "hostname": "sw1.invalid", "folder": "Network/Switches"},
        {"id": 2, "name": "edge-router", "protocol": "Telnet", "hostname": "gw.invalid", "folder": "Network/Routers"},
        {"id": 3, "name": "bash here", "protocol": "LocalShell", "shell": "/bin/bash",
         "shell_args": "--norc --noprofile", "folder": "Local"},
        {"id": 4, "name": "console", "protocol": "Serial", "folder": "Lab"},
        {"id": 5, "name": "web1", "protocol": "Ssh2", "hostname": "web1.invalid", "folder": "Servers"}]})");
    const pid_t pid = start({kProgram}, environment_with(options().env));
    ASSERT_GT(pid, 0);
    RunOptions o = options();
    o.timeout = 60s;
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o);
    ASSERT_TRUE(found) << found.error();

    const Rgba white = rgb(0xffffff);
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 150; ++i) {
            if (auto image = grab(dir, o); image && done(*image)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    // KELVARAN_KEEP_SHOTS names a folder that keeps the pictures to look at.
    auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / name, {im->width, im->height, im->rgba});
    };
    auto connect = [&] { return run_program({"xdotool", "mousemove", "33", "717", "click", "1"}, o); };

    // The prompt appears on the first row of the new tab's terminal.
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) {
        return pixel(im, 700, 400) == white && ink(im, 248, 95, 80, 18, white) > 20;
    }));
    ASSERT_TRUE(run_program({"xdotool", "type", "--delay", "20", "echo ok"}, o));
    ASSERT_TRUE(run_program({"xdotool", "key", "Return"}, o));
    // The shell's answer "ok" on the second row, and the next prompt on the third.
    EXPECT_TRUE(wait_for([&](const DecodedImage& im) {
        return ink(im, 248, 113, 20, 18, white) > 20 && ink(im, 270, 113, 200, 18, white) == 0 &&
               ink(im, 248, 131, 60, 18, white) > 20;
    }));
    keep("typed.png");

    // Two more tabs: the third one's caption lies where the strip was empty.
    const Rgba strip = [&] {
        auto im = grab(dir, o);
        return im ? pixel(*im, 1000, 70) : Rgba{};
    }();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(connect());
    EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 700, 70) != strip; }));
    keep("three-tabs.png");

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
}  // namespace kv
