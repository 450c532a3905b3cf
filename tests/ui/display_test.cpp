// The real program under a private X server: screenshots with the theme's
// panel colours at known places, a failing screenshot, and a window that a
// termination signal closes with its settings saved and restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/screenshot.hpp"
#include "gui/xvfb.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/program_on_display.hpp"
#include "support/sshd_fixture.hpp"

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

    // Starts the program in the background with one saved bash session,
    // "bash here", selected; its pid.
    pid_t start_with_bash_here();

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

// Whether the terminal's line at y (its first is at 98, its second at 116)
// holds text, left of the middle, in the light theme.
bool line_inked(const test::ProgramOnDisplay& local, std::uint32_t y) {
    auto image = local.grab();
    return image && ink(*image, 248, y, 200, 14, rgb(0xffffff)) > 20;
}

// The program with its saved bash session ("shell") connected; zenity, when
// it runs, leaves no session bus or accessibility daemons behind.
void start_with_a_shell(test::ProgramOnDisplay& local, std::vector<EnvChange> env = {}) {
    ASSERT_TRUE(local.ok()) << local.error();
    std::ofstream(local.settings_file()) << R"({"last_profile": 1, "sessions": [{"id": 1, "name": "shell",
        "protocol": "LocalShell", "shell": "/bin/bash", "shell_args": "--norc --noprofile", "folder": "Lab"}]})";
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", std::string("disabled:")});
    env.push_back({"NO_AT_BRIDGE", std::string("1")});
    ASSERT_TRUE(local.start(env)) << local.log();
    ASSERT_TRUE(local.xdo({"mousemove", "33", "717", "click", "1"}));  // Connect
    ASSERT_TRUE(test::poll_until([&] { return line_inked(local, 98); })) << local.log();
}

// The pixels of two pictures of one size that differ (all of them when the
// sizes differ).
std::size_t pixels_differing(const DecodedImage& a, const DecodedImage& b) {
    if (a.width != b.width || a.height != b.height) return std::max(a.rgba.size(), b.rgba.size()) / 4;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) n += std::memcmp(&a.rgba[i], &b.rgba[i], 3) != 0;
    return n;
}

// Drawn straight to its window, with no frame kept offscreen (as on a GL
// with neither framebuffer objects nor a copy of part of the back buffer),
// the program shows every change of its terminal's rows alone, with the
// cursor hidden so that nothing else in the window changes: a line written
// late between saving and restoring the cursor (a status line), a dragged
// selection and blinking text. Each settled picture is what a whole frame
// drawn afresh (the window hidden and shown again) shows.
TEST(StalePicture, EveryChangeOfTheRowsAloneIsDrawnWithoutAKeptFrame) {
    for (const char* p : {"xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    test::ProgramOnDisplay local(dir.path());
    ASSERT_NO_FATAL_FAILURE(start_with_a_shell(local, {{"KELVARAN_NO_OFFSCREEN_FRAME", std::string("1")}}));
    const Rgba paper = rgb(0xffffff);
    auto whole_frame = [&] {
        auto found = test::run_on_display(local.display(), {"xdotool", "search", "--onlyvisible", "--name", "Kelvaran"});
        if (!found || found->exit_code != 0) return false;
        const std::string window = found->out.substr(0, found->out.find('\n'));
        if (!local.xdo({"windowunmap", "--sync", window}) || !local.xdo({"windowmap", "--sync", window})) return false;
        std::this_thread::sleep_for(800ms);
        return true;
    };
    // The settled picture, against the same after a whole frame.
    auto settled_is_whole = [&](const char* what, DecodedImage& settled) {
        auto shown = local.grab();
        ASSERT_TRUE(shown);
        settled = std::move(*shown);
        ASSERT_TRUE(whole_frame());
        auto whole = local.grab();
        ASSERT_TRUE(whole);
        EXPECT_EQ(pixels_differing(settled, *whole), 0U) << what;
        local.keep_shot(std::string("stale-") + what + ".png");
    };
    auto run = [&](const std::string& command) {
        ASSERT_TRUE(local.xdo({"mousemove", "700", "500", "click", "1"}));
        ASSERT_TRUE(local.xdo({"type", "--delay", "10", command}));
        ASSERT_TRUE(local.xdo({"key", "Return"}));
    };

    // Row 5 from column 5 (the terminal's first row at y 98, rows 18 apart).
    run("printf '\\e[?25l\\e[2J\\e[Hfirst line\\r\\n'; sleep 1.2; printf '\\e7\\e[5;5HLATE\\e8'; sleep 30");
    // The screen cleared, "first line" alone on the first row (the command
    // typed there reached further).
    ASSERT_TRUE(test::poll_until([&] {
        auto image = local.grab();
        return image && ink(*image, 248, 98, 70, 14, paper) > 20 && ink(*image, 330, 98, 400, 14, paper) == 0;
    }));
    std::this_thread::sleep_for(2500ms);
    DecodedImage settled;
    ASSERT_NO_FATAL_FAILURE(settled_is_whole("late-write", settled));
    EXPECT_GT(ink(settled, 270, 170, 50, 16, paper), 20) << "the late write is not shown";

    // A selection dragged over the first line.
    ASSERT_TRUE(local.xdo({"mousemove", "250", "105", "mousedown", "1"}));
    ASSERT_TRUE(local.xdo({"mousemove", "290", "106"}));
    ASSERT_TRUE(local.xdo({"mousemove", "330", "106", "mouseup", "1"}));
    std::this_thread::sleep_for(800ms);
    ASSERT_NO_FATAL_FAILURE(settled_is_whole("selection", settled));
    // Of the 60 x 16 pixels under it, most show the selection's colour.
    EXPECT_LT(ink(settled, 248, 98, 60, 16, rgb(0xa4c8e7)), 60 * 16 - 200) << "the selection is not shaded";

    // Blinking text takes turns in both phases, a frame for each.
    ASSERT_TRUE(local.xdo({"key", "ctrl+c"}));
    run("clear; printf '\\e[?25l\\e[5mBLINKING TEXT\\e[0m\\r\\n'; sleep 30");
    std::this_thread::sleep_for(1500ms);
    int lit = 0, dark = 0;
    for (int i = 0; i < 16 && (lit == 0 || dark == 0); ++i) {
        auto image = local.grab();
        ASSERT_TRUE(image);
        (ink(*image, 248, 98, 100, 16, paper) > 20 ? lit : dark) += 1;
        std::this_thread::sleep_for(230ms);
    }
    EXPECT_GT(lit, 0) << "the blinking text is never shown";
    EXPECT_GT(dark, 0) << "the blinking text is never hidden";
    ASSERT_TRUE(local.xdo({"key", "ctrl+c"}));
}

// The real program on a display of its own, its saved local bash session
// connected, Script > Start Recording chosen and "echo one" typed there.
class RecordingOnDisplay {
public:
    RecordingOnDisplay() : local(dir.path()) {}

    void start() {
        for (const char* p : {"zenity", "xdotool", "import"})
            if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
        ASSERT_NO_FATAL_FAILURE(start_with_a_shell(local));
        script_entry();  // Start Recording
        ASSERT_TRUE(local.xdo({"mousemove", "600", "400", "click", "1"}));
        ASSERT_TRUE(local.xdo({"type", "--delay", "40", "echo one"}));
        ASSERT_TRUE(local.xdo({"key", "Return"}));
        ASSERT_TRUE(test::poll_until([&] { return line_inked(local, 116); }));
    }
    // The fifth row of the Script menu: Start Recording, Stop Recording….
    void script_entry() {
        EXPECT_TRUE(local.xdo({"mousemove", "240", "12", "click", "1"}));
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(local.xdo({"mousemove", "265", "101", "click", "1"}));
        std::this_thread::sleep_for(400ms);
    }
    // Stop Recording… asks in the program's own window in which language to
    // save; its "Save as Python…" button, at the right of the window's
    // bottom row, beside "Save as Lua…".
    void choose_python() {
        std::this_thread::sleep_for(600ms);
        local.keep_shot("recording-question.png");
        ASSERT_TRUE(local.xdo({"mousemove", "611", "435", "click", "1"}));
    }
    // Types the path into the save dialog, which shows under its title.
    void save_as(const fs::path& path) {
        const std::string title = "Save the recording as a Python";  // the dialog's title begins so
        // The dialog's window may be made before it is shown, and a window
        // not yet shown cannot take the focus: try until it can.
        ASSERT_TRUE(test::poll_until(
            [&] { return local.xdo({"search", "--onlyvisible", "--name", title, "windowfocus", "--sync"}); }))
            << local.log();
        ASSERT_TRUE(local.xdo({"key", "ctrl+a"}));
        ASSERT_TRUE(local.xdo({"type", "--delay", "20", path.string()}));
        ASSERT_TRUE(local.xdo({"key", "Return"}));
    }
    bool dialog_shown() const { return local.xdo({"search", "--name", "Save the recording as a Python"}); }
    static bool holds_echo_one(const fs::path& saved) {
        return test::read_file(saved).find("screen.Send(\"echo one\\r\")\n") != std::string::npos;
    }

    static constexpr Rgba kPaper = rgb(0xffffff);  // the terminal's background in the light theme
    test::TempDir dir;
    test::ProgramOnDisplay local;
};

// Then Stop Recording…, Save as Python…: the save dialog (zenity) shows
// under its title, and a name typed there without an extension gets the
// Python script of what was typed, with the extension added.
TEST(RecordingProgram, StopRecordingShowsTheSaveDialogAndSavesTheScript) {
    RecordingOnDisplay rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    if (::testing::Test::IsSkipped()) return;
    rig.local.keep_shot("recording-typed.png");
    rig.script_entry();  // Stop Recording…
    ASSERT_NO_FATAL_FAILURE(rig.choose_python());
    ASSERT_TRUE(test::poll_until([&] { return rig.dialog_shown(); })) << rig.local.log();
    rig.local.keep_shot("recording-dialog.png");
    ASSERT_NO_FATAL_FAILURE(rig.save_as(rig.dir.path() / "typed"));
    const fs::path saved = rig.dir.path() / "typed.py";
    EXPECT_TRUE(test::poll_until([&] { return RecordingOnDisplay::holds_echo_one(saved); }))
        << test::read_file(saved) << rig.local.log();
}

// File > Log Session… (F9) and Tools > Export Settings… in the real program:
// each chooser (zenity) shows under its own title, none under "zenity".
TEST(FileChoosers, LogSessionAndExportSettingsShowTheirTitles) {
    for (const char* p : {"zenity", "xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    test::ProgramOnDisplay local(dir.path());
    start_with_a_shell(local);
    if (HasFatalFailure()) return;

    struct Chooser {
        const char* title;
        std::vector<std::vector<std::string>> open;  // xdotool commands
    };
    const Chooser choosers[] = {
        {"Log Session", {{"mousemove", "600", "400", "click", "1"}, {"key", "F9"}}},
        {"Export Settings", {{"mousemove", "283", "12", "click", "1"}, {"sleep", "0.5"},
                             {"mousemove", "315", "240", "click", "1"}}},
    };
    for (const Chooser& c : choosers) {
        SCOPED_TRACE(c.title);
        for (const auto& command : c.open) ASSERT_TRUE(local.xdo(command));
        const std::string title = "^" + std::string(c.title) + "$";
        ASSERT_TRUE(test::poll_until([&] { return local.xdo({"search", "--onlyvisible", "--name", title}); }))
            << local.log();
        EXPECT_FALSE(local.xdo({"search", "--onlyvisible", "--name", "^zenity$"}));
        local.keep_shot(std::string(c.title) + " chooser.png");
        // The dialog's window may be made before it is shown, and a window
        // not yet shown cannot take the focus: try until it can.
        ASSERT_TRUE(test::poll_until(
            [&] { return local.xdo({"search", "--onlyvisible", "--name", title, "windowfocus", "--sync"}); }))
            << local.log();
        ASSERT_TRUE(local.xdo({"key", "Escape"}));
        ASSERT_TRUE(test::poll_until([&] { return !local.xdo({"search", "--name", title}); }));
    }
}

// The key-pair scene: Session Options with the key-pair window open over
// it, a picture of its own rather than the options scene's.
TEST_F(Program, KeysSceneShowsTheKeyPairWindowOverSessionOptions) {
    std::map<std::string, DecodedImage> shots;
    for (const char* option : {"--screenshot-options", "--screenshot-keys"}) {
        const fs::path out = dir / (std::string(option + 2) + ".png");
        auto run = run_program({kProgram, option, out.string()}, options());
        ASSERT_TRUE(run) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->err;
        std::ifstream in(out, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto image = decode_image(bytes);
        ASSERT_TRUE(image) << option;
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            fs::copy_file(out, fs::path(folder) / out.filename(), fs::copy_options::overwrite_existing);
        shots.emplace(option, std::move(*image));
    }
    const DecodedImage& plain = shots.at("--screenshot-options");
    const DecodedImage& keys = shots.at("--screenshot-keys");
    ASSERT_EQ(plain.width, keys.width);
    ASSERT_EQ(plain.height, keys.height);
    std::size_t differ = 0;
    for (std::size_t i = 0; i + 3 < plain.rgba.size(); i += 4)
        if (!std::equal(plain.rgba.begin() + i, plain.rgba.begin() + i + 4, keys.rgba.begin() + i)) ++differ;
    // A window of 520 points and a page of its own, not a caret's blink.
    EXPECT_GT(differ, 50'000U);
}

TEST_F(Program, ScreenshotShowsThePanelsInTheSavedTheme) {
    struct Case {
        const char* settings;
        const char* option;
        Rgba panel, border;
        bool quick_connect;  // the plain screenshot opens Quick Connect over the demo tab
    };
    const Case cases[] = {
        {R"({"theme": "Dark"})", "--screenshot-plain", rgb(0x141415), rgb(0x26262a), false},
        {"{}", "--screenshot", rgb(0xf6f6f8), rgb(0xe2e2e8), true},
        {R"({"theme": "Dark"})", "--screenshot", rgb(0x141415), rgb(0x26262a), true},
        {R"({"theme": "Twilight", "dark_theme": false})", "--screenshot-plain", rgb(0x2c2240), rgb(0x58467c), false},
    };
    // The demo tab's terminal fills the central area with its session's
    // background (white by default, whatever the theme).
    const Rgba terminal = rgb(0xffffff);
    int shot = 0;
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
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            fs::copy_file(out, fs::path(folder) / ("screenshot-" + std::to_string(shot++) + ".png"),
                          fs::copy_options::overwrite_existing);
        EXPECT_EQ(hex(pixel(*image, 600, 10)), hex(c.panel)) << "menu bar, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 600, 45)), hex(c.panel)) << "toolbar, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 120, 400)), hex(c.panel)) << "session manager, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 1000, 400)), hex(terminal)) << "central area, " << c.settings;
        // "Terminal ready." on the demo's second row; nothing far below it.
        EXPECT_GT(ink(*image, 248, 113, 80, 18, terminal), 20) << "demo text, " << c.settings;
        EXPECT_EQ(ink(*image, 248, 640, 400, 18, terminal), 0) << "empty rows, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 239, 400)), hex(c.border)) << "manager outline, " << c.settings;
        EXPECT_EQ(hex(pixel(*image, 600, 750)), hex(c.panel)) << "status bar, " << c.settings;
        // Quick Connect, 454 points wide and lifted 18 points above the
        // centre, filled with the theme's window colour.
        const ThemePalette& theme = theme_palette(c.panel == rgb(0x141415) ? ThemeChoice::Dark : ThemeChoice::Light);
        if (c.quick_connect) {
            EXPECT_EQ(hex(pixel(*image, 775, 300)), hex(theme.window)) << "Quick Connect, " << c.settings;
            EXPECT_EQ(hex(pixel(*image, 775, 480)), hex(theme.window)) << "Quick Connect, " << c.settings;
            EXPECT_EQ(hex(pixel(*image, 320, 400)), hex(terminal)) << "left of Quick Connect, " << c.settings;
        } else {
            EXPECT_EQ(hex(pixel(*image, 700, 400)), hex(terminal)) << "no dialog, " << c.settings;
        }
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

// The demo's local shell prints a table of box drawing, blocks, CJK and
// Hangul text and combining marks (its ~/.bashrc turns the demo's "clear"
// into printing the table). The double-line frame joins across cells and
// rows, and four different CJK and Hangul characters draw four different
// glyphs, not the same replacement box.
TEST_F(Program, LocalShellShowsFramesCjkAndCombiningMarks) {
    const char* table =
        "\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557 "
        "\u250C\u2500\u2500\u252C\u2500\u2500\u2510 \u250F\u2501\u2501\u2533\u2501\u2501\u2513 \u256D\u2500\u2500\u256E\n"
        "\u2551\u4E2D\u6587\uD55C\uAE00e\u0301         \u2551 "
        "\u2502  \u2502  \u2502 \u2503  \u2503  \u2503 \u2502  \u2502\n"
        "\u255F\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2562 "
        "\u251C\u2500\u2500\u253C\u2500\u2500\u2524 \u2523\u2501\u2501\u254B\u2501\u2501\u252B \u2570\u2500\u2500\u256F\n"
        "\u2551\u65E5\u672C\u8A9E\u304B\u306A        \u2551 "
        "\u2514\u2500\u2500\u2534\u2500\u2500\u2518 \u2517\u2501\u2501\u253B\u2501\u2501\u251B "
        "\u2504\u2508\u254C \u2571\u2572\u2573\n"
        "\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255D "
        "\u2580\u2584\u2588\u258C\u2590\u2591\u2592\u2593\u2596\u2597\u2598\u2599\u259A\u259B\u259C\u259D\u259E\u259F"
        "\u2581\u2582\u2583\u2585\u2586\u2587\n"
        "Marks: e\u0301 s\u0323\u0307 q\u0307\u0323 x\u20DD  Above U+FFFF: \U0001F600\n";
    std::ofstream(dir / "glyphs.txt") << table;
    std::ofstream(dir / ".bashrc") << "PS1='$ '\nclear() { cat \"$HOME/glyphs.txt\"; }\n";
    RunOptions o = options();
    o.env.push_back({"SHELL", std::string("/bin/bash")});
    const fs::path out = dir / "glyphs.png";
    auto run = run_program({kProgram, "--screenshot-plain", out.string()}, o);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
        fs::copy_file(out, fs::path(keep) / "glyph-table.png", fs::copy_options::overwrite_existing);
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    ASSERT_TRUE(image);

    auto dark = [&](int x, int y) {
        const Rgba c = pixel(*image, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        return c.r < 110 && c.g < 110 && c.b < 110;
    };
    // The longest run of dark pixels along a pixel row, from x0 on.
    auto longest_run = [&](int y, int x0, int x1) {
        std::pair<int, int> best{0, -1};
        for (int x = x0; x < x1;) {
            if (!dark(x, y)) {
                ++x;
                continue;
            }
            int end = x;
            while (end < x1 && dark(end, y)) ++end;
            if (end - x > best.second - best.first + 1) best = {x, end - 1};
            x = end;
        }
        return best;
    };
    // The frame's lines: the pixel rows of the central area whose longest
    // dark run is long (the frame is the first thing on the left).
    const int left = 245, right = 700, top = 60, bottom = 700;
    std::vector<std::pair<int, std::pair<int, int>>> lines;  // y, run
    for (int y = top; y < bottom; ++y) {
        const auto run_at = longest_run(y, left, right);
        if (run_at.second - run_at.first >= 100) lines.push_back({y, run_at});
    }
    ASSERT_GE(lines.size(), 5U) << "no frame lines found";
    // Groups of touching pixel rows: top double line (2), middle light line, bottom double line (2).
    std::vector<std::pair<int, std::pair<int, int>>> firsts;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i == 0 || lines[i].first != lines[i - 1].first + 1) firsts.push_back(lines[i]);
    ASSERT_EQ(firsts.size(), 5U) << "expected the frame's five horizontal lines";
    const int xa = firsts[0].second.first;   // the outer left line of the double frame
    const int xb = firsts[0].second.second;  // the outer right line
    const int y_top = firsts[0].first;
    const int y_middle = firsts[2].first;
    const int y_last = firsts[4].first;
    const float ch = static_cast<float>(y_last - y_top) / 4.0F;
    ASSERT_GT(ch, 8.0F);
    // The outer left and right lines run unbroken from the top line to the
    // bottom one, across four row boundaries.
    for (const int x : {xa, xb}) {
        int y = y_top;
        while (y < bottom && dark(x, y)) ++y;
        EXPECT_GE(y, y_last) << "the vertical line at x " << x << " stops at y " << y;
    }
    // The middle light line joins the double verticals on both sides.
    EXPECT_LE(firsts[2].second.first - xa, 8) << "the middle line does not reach the left frame";
    EXPECT_LE(xb - firsts[2].second.second, 8) << "the middle line does not reach the right frame";

    // Row 1 holds 中文한글 in columns 1 to 8: four different glyphs.
    const float cw = static_cast<float>(xb - xa - 3) / 19.0F;
    const float row1_top = static_cast<float>(y_middle) - 1.5F * ch;
    std::vector<int> inks;
    for (int k = 0; k < 4; ++k) {
        const float x0 = static_cast<float>(xa) + 1.5F + (0.5F + 2.0F * static_cast<float>(k)) * cw;
        int n = 0;
        for (int y = static_cast<int>(row1_top) + 1; y < static_cast<int>(row1_top + ch) - 1; ++y)
            for (int x = static_cast<int>(x0) + 1; x < static_cast<int>(x0 + 2 * cw) - 1; ++x) n += dark(x, y);
        inks.push_back(n);
    }
    for (int n : inks) EXPECT_GT(n, 15) << "a CJK cell is (nearly) empty";
    std::vector<int> distinct = inks;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 3U) << "the CJK cells look alike (replacement boxes?): " << inks[0] << " " << inks[1]
                                   << " " << inks[2] << " " << inks[3];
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

pid_t Program::start_with_bash_here() {
    settings(R"({"last_profile": 3, "sessions": [
        {"id": 3, "name": "bash here", "protocol": "LocalShell", "shell": "/bin/bash",
         "shell_args": "--norc --noprofile", "folder": "Local"}]})");
    return start({kProgram}, environment_with(options().env));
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
    for (const EnvChange& e : o.env)
        if (e.name == "DISPLAY" && e.value) return test::grab_window_area(*e.value, dir / "grab.png");
    return std::nullopt;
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


// Asks the window system to close a window, as a window manager's close button does.
bool send_close(const std::string& display, unsigned long window) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
    XCloseDisplay(x);
    return sent;
}

std::vector<std::string> file_lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs xdotool with the arguments: what it printed, or nothing when it failed.
std::string xdotool_output(const RunOptions& o, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto run = run_program(args, o);
    return run && run->exit_code == 0 ? run->out : std::string();
}

// Asked to close by the window system instead (a window manager's close
// box): it asks whether to save the recording, Save as Python… opens the
// save dialog, and the program ends once the script is saved.
TEST(RecordingProgram, TheCloseBoxAsksToSaveTheRecordingAndQuitsOnceItIsSaved) {
    RecordingOnDisplay rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    if (::testing::Test::IsSkipped()) return;
    test::ProgramOnDisplay& local = rig.local;
    auto found = test::run_on_display(local.display(), {"xdotool", "search", "--onlyvisible", "--name", "Kelvaran$"});
    ASSERT_TRUE(found && !found->out.empty()) << local.log();
    ASSERT_TRUE(send_close(local.display(), std::stoul(found->out)));
    // The question, in the middle of the window, over the terminal.
    ASSERT_TRUE(test::poll_until([&] {
        auto image = local.grab();
        return image && pixel(*image, 560, 330) != RecordingOnDisplay::kPaper;
    })) << local.log();
    std::this_thread::sleep_for(500ms);
    local.keep_shot("recording-close-question.png");
    EXPECT_FALSE(local.ended()) << "the program waits for the answer";

    ASSERT_NO_FATAL_FAILURE(rig.choose_python());
    ASSERT_TRUE(test::poll_until([&] { return rig.dialog_shown(); })) << local.log();
    local.keep_shot("recording-close-dialog.png");
    EXPECT_FALSE(local.ended()) << "the program waits for the save dialog";
    const fs::path saved = rig.dir.path() / "closed.py";
    ASSERT_NO_FATAL_FAILURE(rig.save_as(saved));
    EXPECT_TRUE(test::poll_until([&] { return local.ended(); })) << local.log();
    EXPECT_TRUE(RecordingOnDisplay::holds_echo_one(saved)) << test::read_file(saved) << local.log();
}

TEST_F(Program, TabsTearOffIntoWindowsTypeToTheirOwnShellAndDockBack) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    const pid_t pid = start_with_bash_here();
    ASSERT_GT(pid, 0);
    RunOptions o = options();
    o.timeout = 30s;
    auto xdo = [&](std::vector<std::string> args) { return xdotool_output(o, std::move(args)); };
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o);
    ASSERT_TRUE(found) << found.error();
    const unsigned long main_window = std::stoul(found->out);
    // Clock time, not a count of looks: under load each look itself is slow.
    auto until = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    // The tab windows on the screen, by their left edge.
    auto tab_windows = [&] {
        std::map<int, unsigned long> out;
        std::istringstream ids(xdo({"search", "--onlyvisible", "--name", "^bash here - Kelvaran$"}));
        for (unsigned long id; ids >> id;) {
            if (id == main_window) continue;  // it takes its active tab's title too
            std::istringstream geometry(xdo({"getwindowgeometry", "--shell", std::to_string(id)}));
            int x = -1;
            for (std::string line; std::getline(geometry, line);)
                if (line.starts_with("X=")) x = std::stoi(line.substr(2));
            out[x] = id;
        }
        return out;
    };
    // Presses on the point and moves down in steps before letting go, at a
    // hand's pace: the program reads the pointer once a frame, and a loaded
    // machine with a sanitized build draws few frames a second.
    auto drag = [&](int x0, int y0, int x1, int y1) {
        xdo({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1"});
        std::this_thread::sleep_for(300ms);
        for (int i = 1; i <= 6; ++i) {
            xdo({"mousemove", std::to_string(x0 + (x1 - x0) * i / 6), std::to_string(y0 + (y1 - y0) * i / 6)});
            std::this_thread::sleep_for(150ms);
        }
        std::this_thread::sleep_for(300ms);
        xdo({"mouseup", "1"});
    };
    // With no window manager the keyboard goes to the window focused last.
    auto type_at = [&](unsigned long window, int x, int y, const std::string& text) {
        xdo({"mousemove", std::to_string(x), std::to_string(y)});
        xdo({"windowfocus", "--sync", std::to_string(window)});
        xdo({"type", "--delay", "15", text});
        xdo({"key", "Return"});
    };
    auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            (void)run_program({"import", "-window", "root", (fs::path(folder) / name).string()}, o);
    };
    const fs::path log1 = dir / "log1", log2 = dir / "log2";

    // Two tabs of the shell; the second caption lies right of the first.
    auto connect = [&] { xdo({"mousemove", "33", "717", "click", "1"}); };
    connect();
    connect();
    ASSERT_TRUE(until([&] {
        auto im = grab(dir, o);
        return im && pixel(*im, 500, 78) != pixel(*im, 1000, 78);
    }));

    // The first tab, dragged well below the strip, opens in its own window
    // with its corner 100 points left of and 15 above where it was let go.
    drag(345, 78, 345, 300);
    ASSERT_TRUE(until([&] { return tab_windows().size() == 1; }));
    EXPECT_EQ(tab_windows().begin()->first, 245);
    // The second one, let go near the screen's bottom right corner, goes
    // there as far as the window stays whole on the screen.
    drag(345, 78, 1000, 600);
    ASSERT_TRUE(until([&] { return tab_windows().size() == 2; }));
    const auto windows = tab_windows();
    ASSERT_EQ(windows.begin()->first, 245);
    ASSERT_EQ(std::next(windows.begin())->first, 1600 - 820);

    // Each window types to its own shell only.
    type_at(windows.begin()->second, 500, 600, "echo $$ >> " + log1.string());
    ASSERT_TRUE(until([&] { return file_lines(log1).size() == 1; }));
    type_at(std::next(windows.begin())->second, 1300, 800, "echo $$ >> " + log2.string());
    ASSERT_TRUE(until([&] { return file_lines(log2).size() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(file_lines(log1).size(), 1U);
    EXPECT_NE(file_lines(log1)[0], file_lines(log2)[0]);
    keep("tab-windows.png");

    // Closing the first window docks its tab; dropping the second one's
    // handle on the strip, left of that tab, docks it in front of it.
    ASSERT_TRUE(send_close(xvfb.display(), windows.begin()->second));
    ASSERT_TRUE(until([&] { return tab_windows().size() == 1; }));
    // The main window came forward as the first tab docked, over the
    // second window's handle: that window is raised first, as a click on it
    // does.
    xdo({"windowraise", std::to_string(std::next(windows.begin())->second)});
    drag(780 + 235, 460 + 15, 250, 78);
    ASSERT_TRUE(until([&] { return tab_windows().empty(); }));
    keep("docked.png");
    // The first tab is now the second shell: what is typed there lands in its log.
    xdo({"mousemove", "345", "78", "click", "1"});
    type_at(main_window, 700, 400, "echo $$ >> " + log2.string());
    ASSERT_TRUE(until([&] { return file_lines(log2).size() == 2; }));
    EXPECT_EQ(file_lines(log2)[0], file_lines(log2)[1]);

    // Closing the main window while a tab window is open saves and ends.
    drag(345, 78, 345, 300);
    ASSERT_TRUE(until([&] { return tab_windows().size() == 1; }));
    ASSERT_TRUE(send_close(xvfb.display(), main_window));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(settings_text().find("\"window\""), std::string::npos);
}

// Window > Move Tab to New Window with the main window near the screen's
// bottom right corner: the new window opens centred over the main window as
// far as it stays whole on the screen, not with its bottom below the edge.
TEST_F(Program, MoveTabToNewWindowOpensInsideTheScreen) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const pid_t pid = start_with_bash_here();
    ASSERT_GT(pid, 0);
    RunOptions o = options();
    o.timeout = 30s;
    auto xdo = [&](std::vector<std::string> args) { return xdotool_output(o, std::move(args)); };
    auto until = [](auto done) { return test::poll_until(done); };
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o);
    ASSERT_TRUE(found) << found.error();
    const std::string main_window = std::to_string(std::stoul(found->out));
    // Left, top, width, height of a window.
    auto geometry = [&](const std::string& id) {
        std::array<int, 4> g{-1, -1, -1, -1};
        std::istringstream lines(xdo({"getwindowgeometry", "--shell", id}));
        for (std::string line; std::getline(lines, line);)
            for (auto [key, at] : {std::pair("X=", 0), std::pair("Y=", 1), std::pair("WIDTH=", 2), std::pair("HEIGHT=", 3)})
                if (line.starts_with(key)) g[at] = std::stoi(line.substr(std::string_view(key).size()));
        return g;
    };
    xdo({"mousemove", "33", "717", "click", "1"});  // Connect
    ASSERT_TRUE(until([&] { return !xdo({"search", "--name", "^bash here - Kelvaran$"}).empty(); }));

    xdo({"windowmove", "--sync", main_window, "900", "600"});
    ASSERT_TRUE(until([&] { return geometry(main_window)[0] == 900; }));
    xdo({"mousemove", "1400", "800"});
    xdo({"windowfocus", "--sync", main_window});
    xdo({"key", "ctrl+shift+p"});
    std::this_thread::sleep_for(1s);
    xdo({"type", "--delay", "30", "Move Tab to New Window"});
    std::this_thread::sleep_for(500ms);
    xdo({"key", "Return"});
    std::string tab_window;
    ASSERT_TRUE(until([&] {
        std::istringstream ids(xdo({"search", "--onlyvisible", "--name", "^bash here - Kelvaran$"}));
        for (std::string id; ids >> id;)
            if (id != main_window) tab_window = id;
        return !tab_window.empty();
    }));
    // Where it settles: centred over the main window, moved in from the edges.
    std::array<int, 4> g{};
    EXPECT_TRUE(until([&] {
        g = geometry(tab_window);
        return g[0] == 1600 - 820 && g[1] == 1000 - 540;
    })) << g[0] << "," << g[1] << " " << g[2] << "x" << g[3];
    EXPECT_LE(g[0] + g[2], 1600);
    EXPECT_LE(g[1] + g[3], 1000);
    if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
        (void)run_program({"import", "-window", "root", (fs::path(folder) / "moved-tab-window.png").string()}, o);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// A listener on 127.0.0.1 that counts the connections made to it.
struct CountingListener {
    int fd = -1;
    std::uint16_t port = 0;
    int callers = 0;
    CountingListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~CountingListener() { ::close(fd); }
    int count() {
        for (int peer; (peer = ::accept(fd, nullptr, nullptr)) >= 0; ++callers) ::close(peer);
        return callers;
    }
};

// From an empty configuration: the empty window's "Quick Connect…" button
// and then Ctrl+Shift+Q open Quick Connect, where the host name typed right
// away and Enter open a tab (SSH2 to a listener of the test's own).
TEST_F(Program, QuickConnectFromTheEmptyWindowAndItsShortcutOpensTheTypedHost) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    CountingListener listener;
    ASSERT_NE(listener.port, 0);
    RunOptions o = options();
    // No session bus may be started for this display.
    o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
    const pid_t pid = start({kProgram}, environment_with(o.env));
    ASSERT_GT(pid, 0);
    o.timeout = 60s;
    auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o);
    ASSERT_TRUE(found) << found.error();
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = run_program(args, o);
        return run && run->exit_code == 0;
    };
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 150; ++i) {
            if (auto image = grab(dir, o); image && done(*image)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / name, {im->width, im->height, im->rgba});
    };
    const ThemePalette& light = theme_palette(ThemeChoice::Light);
    // The Quick Connect window over the central area, right of its fields.
    auto quick_connect_shown = [&](const DecodedImage& im) { return pixel(im, 775, 300) == light.window; };
    auto type_host_and_port = [&] {
        // The host field has the keyboard as the window opens: its text
        // cursor shows (a loaded machine may show the window a frame before).
        EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 431, 281).r < 100; }));
        EXPECT_TRUE(xdo({"type", "--delay", "20", "127.0.0.1"}));
        EXPECT_TRUE(xdo({"mousemove", "470", "316", "click", "1", "key", "ctrl+a"}));  // the port field
        EXPECT_TRUE(xdo({"type", "--delay", "20", std::to_string(listener.port)}));
        EXPECT_TRUE(xdo({"key", "Return"}));
    };

    // The notice's button in the empty central area, which has its colour
    // away from the notice too.
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return !quick_connect_shown(im); }));
    if (auto im = grab(dir, o)) EXPECT_EQ(hex(pixel(*im, 1000, 600)), hex(light.extreme)) << "empty central area";
    ASSERT_TRUE(xdo({"mousemove", "680", "345", "click", "1"}));
    ASSERT_TRUE(wait_for(quick_connect_shown));
    keep("quick-connect-empty-window.png");
    type_host_and_port();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (listener.count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.count(), 1) << "listening on port " << listener.port;
    // The tab's terminal (white) replaces the notice, and the window is gone.
    EXPECT_TRUE(wait_for([&](const DecodedImage& im) {
        return !quick_connect_shown(im) && pixel(im, 700, 400) == rgb(0xffffff);
    }));
    keep("quick-connect-tab.png");

    // The shortcut opens it again over the tab.
    ASSERT_TRUE(xdo({"key", "ctrl+shift+q"}));
    ASSERT_TRUE(wait_for(quick_connect_shown));
    type_host_and_port();
    const auto second = std::chrono::steady_clock::now() + 30s;
    while (listener.count() < 2 && std::chrono::steady_clock::now() < second) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.count(), 2);
    EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return !quick_connect_shown(im); }));

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // "Save session" was ticked: both are saved sessions now.
    EXPECT_NE(settings_text().find("\"port\": " + std::to_string(listener.port)), std::string::npos);
}

// The command palette (Ctrl+Shift+P) and the About window (Help > About
// Kelvaran) in a light and a dark theme, each in the theme's window colour.
TEST_F(Program, PaletteAndAboutInBothThemes) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    for (const ThemeChoice theme : {ThemeChoice::Light, ThemeChoice::Dark}) {
        const std::string name = theme == ThemeChoice::Light ? "Light" : "Dark";
        settings(R"({"theme": ")" + name + R"("})");
        const Rgba fill = theme_palette(theme).window;
        RunOptions o = options();
        o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
        o.timeout = 60s;
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            auto run = run_program(args, o);
            return run && run->exit_code == 0;
        };
        auto wait_for = [&](auto done) {
            for (int i = 0; i < 150; ++i) {
                if (auto image = grab(dir, o); image && done(*image)) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        };
        auto keep = [&](const std::string& file) {
            if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
                if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / file, {im->width, im->height, im->rgba});
        };
        // One run for each window, so that each starts from the same screen.
        for (const bool about : {false, true}) {
            const pid_t pid = start({kProgram}, environment_with(o.env));
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
            ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == theme_palette(theme).panel; }));
            if (about) {
                ASSERT_TRUE(xdo({"mousemove", "378", "12", "click", "1"}));  // Help
                std::this_thread::sleep_for(400ms);
                ASSERT_TRUE(xdo({"mousemove", "410", "82", "click", "1"}));  // About Kelvaran
                // 460 points wide and centred: its fill right of the text.
                EXPECT_TRUE(wait_for([&](const DecodedImage& im) {
                    return pixel(im, 775, 230) == fill && pixel(im, 345, 510) == fill && pixel(im, 320, 380) != fill;
                })) << name;
                keep("about-" + name + ".png");
            } else {
                ASSERT_TRUE(xdo({"key", "ctrl+shift+p"}));
                ASSERT_TRUE(xdo({"type", "--delay", "20", "tab"}));
                // 480 points wide; three commands match. It opened listing
                // every command and keeps its top as the list shortens, so
                // the filter field stays where the typing goes.
                EXPECT_TRUE(wait_for([&](const DecodedImage& im) {
                    return pixel(im, 790, 150) == fill && pixel(im, 325, 150) == fill && pixel(im, 310, 150) != fill &&
                           pixel(im, 790, 270) != fill;
                })) << name;
                keep("palette-" + name + ".png");
            }
            ::kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
    }
}

// With the wizard turned off: the toolbar's New Session opens Session
// Options, where a name, the sshd fixture's address and a user are typed and
// OK saves the session; a double-click on it in the session manager opens
// the tab, where the password is typed and the server lets the user in.
TEST_F(Program, NewSessionFromTheToolbarIsSavedAndLogsInFromTheManager) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    auto started = test::SshdServer::start();
    ASSERT_TRUE(started) << started.error();
    const test::SshdServer& server = **started;
    fs::create_directories(dir / ".ssh");
    // The built-in engine's own default is the account's file, not $HOME's.
    std::ofstream(dir / ".ssh" / "known_hosts") << server.known_hosts_line("ed25519") << "\n";
    settings(R"({"use_wizard": false})");
    RunOptions o = options();
    o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
    o.env.push_back({"SSH_AUTH_SOCK", ""});
    const pid_t pid = start({kProgram}, environment_with(o.env));
    ASSERT_GT(pid, 0);
    o.timeout = 60s;
    ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = run_program(args, o);
        return run && run->exit_code == 0;
    };
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 200; ++i) {
            if (auto image = grab(dir, o); image && done(*image)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / name, {im->width, im->height, im->rgba});
    };
    const ThemePalette& light = theme_palette(ThemeChoice::Light);
    // The window's page area, right of its fields.
    auto options_shown = [&](const DecodedImage& im) { return pixel(im, 900, 560) == light.window; };
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == light.panel; }));
    ASSERT_TRUE(xdo({"mousemove", "22", "43", "click", "1"}));  // New Session
    ASSERT_TRUE(wait_for(options_shown));
    auto type_into_field = [&](const char* x, const char* y, const std::string& text) {
        EXPECT_TRUE(xdo({"mousemove", x, y, "click", "1"}));
        EXPECT_TRUE(xdo({"key", "ctrl+a"}));
        EXPECT_TRUE(xdo({"type", "--delay", "20", text}));
    };
    type_into_field("611", "208", "fixture");
    type_into_field("611", "276", "127.0.0.1");
    type_into_field("521", "310", std::to_string(server.port()));
    type_into_field("586", "343", test::login_user());
    keep("session-options-new.png");
    // The SSH2 page: the known-hosts file that holds the fixture's key.
    ASSERT_TRUE(xdo({"mousemove", "246", "220", "click", "1"}));
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 200, 220) != light.window; }));
    type_into_field("604", "262", (dir / ".ssh" / "known_hosts").string());
    ASSERT_TRUE(xdo({"mousemove", "893", "637", "click", "1"}));  // OK
    const std::string port_line = "\"port\": " + std::to_string(server.port());
    for (int i = 0; i < 200 && settings_text().find(port_line) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    const std::string saved = settings_text();
    EXPECT_NE(saved.find(port_line), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"username\": \"" + test::login_user() + "\""), std::string::npos);
    EXPECT_NE(saved.find("known_hosts\""), std::string::npos);
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return !options_shown(im); }));

    // The new session is the first of its folder in the manager.
    ASSERT_TRUE(xdo({"mousemove", "22", "189", "click", "--repeat", "2", "--delay", "80", "1"}));
    // The terminal shows the password prompt.
    const Rgba white = rgb(0xffffff);
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) {
        return pixel(im, 700, 400) == white && ink(im, 250, 100, 600, 60, white) > 20;
    }));
    keep("session-options-login.png");
    ASSERT_TRUE(xdo({"type", "--delay", "20", std::string(test::kTestUserPassword)}));
    ASSERT_TRUE(xdo({"key", "Return"}));
    EXPECT_TRUE(server.wait_for_log("Accepted", 60s)) << server.log_text();

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// From an empty configuration: the toolbar's New Session opens the wizard;
// Local Shell on the first step, the shell on the second, a name that is
// already taken in its folder refused on the third, then another name with
// "Connect when finished" opens the saved session in a tab that runs a
// command.
TEST_F(Program, NewSessionWizardFromEmptyConfigurationToAConnectedShell) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    RunOptions o = options();
    o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
    const pid_t pid = start({kProgram}, environment_with(o.env));
    ASSERT_GT(pid, 0);
    o.timeout = 60s;
    ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
    auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto run = run_program(args, o);
        return run && run->exit_code == 0;
    };
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 200; ++i) {
            if (auto image = grab(dir, o); image && done(*image)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / name, {im->width, im->height, im->rgba});
    };
    const ThemePalette& light = theme_palette(ThemeChoice::Light);
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == light.panel; }));
    // Below the wizard on every step: the central area.
    auto central = [&](const DecodedImage& im) { return pixel(im, 560, 650); };

    // Step 1, 520 points wide around the centre: the protocol list.
    ASSERT_TRUE(xdo({"mousemove", "22", "43", "click", "1"}));  // New Session
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) {
        return pixel(im, 700, 380) == light.window && pixel(im, 290, 380) == central(im);
    }));
    keep("wizard-step-1.png");
    ASSERT_TRUE(xdo({"mousemove", "440", "357", "click", "1"}));
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 450, 540) != central(im); }));
    ASSERT_TRUE(xdo({"mousemove", "397", "460", "click", "1"}));  // Local Shell
    ASSERT_TRUE(xdo({"mousemove", "771", "464", "click", "1"}));  // Next >
    // Step 2: "< Back" is there; the shell field.
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 685, 465) != light.window; }));
    ASSERT_TRUE(xdo({"mousemove", "578", "361", "click", "1"}));
    ASSERT_TRUE(xdo({"type", "--delay", "20", "/bin/sh"}));
    keep("wizard-step-2.png");
    ASSERT_TRUE(xdo({"mousemove", "771", "465", "click", "1"}));  // Next >
    // Step 3 is taller: the window keeps its top and reaches further down.
    auto top_kept = [&](const DecodedImage& im) { return pixel(im, 560, 265) == central(im); };
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 560, 560) != central(im) && top_kept(im); }));
    // The default configuration's "Local Shell" is in the same folder.
    ASSERT_TRUE(xdo({"mousemove", "535", "363", "click", "1", "key", "ctrl+a"}));
    ASSERT_TRUE(xdo({"type", "--delay", "20", "Local Shell"}));
    ASSERT_TRUE(xdo({"mousemove", "771", "583", "click", "1"}));  // Finish
    // The sentence makes the window taller still, downwards: the fields stay.
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 560, 620) != central(im) && top_kept(im); }));
    keep("wizard-step-3-name-taken.png");
    ASSERT_TRUE(xdo({"mousemove", "535", "363", "click", "1", "key", "ctrl+a"}));
    ASSERT_TRUE(xdo({"type", "--delay", "20", "Wizard shell"}));
    ASSERT_TRUE(xdo({"mousemove", "319", "530", "click", "1"}));  // Connect when finished
    keep("wizard-step-3.png");
    ASSERT_TRUE(xdo({"mousemove", "771", "614", "click", "1"}));  // Finish

    // The tab's terminal fills the central area; a command runs in it.
    const Rgba white = rgb(0xffffff);
    ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 700, 400) == white; }));
    for (int i = 0; i < 200 && settings_text().find("Wizard shell") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    const std::string saved = settings_text();
    EXPECT_NE(saved.find("\"name\": \"Wizard shell\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"shell\": \"/bin/sh\""), std::string::npos);
    ASSERT_TRUE(xdo({"type", "--delay", "20", "echo wizard-$((6*7))"}));
    ASSERT_TRUE(xdo({"key", "Return"}));
    // The answer on the terminal's second row.
    EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return ink(im, 248, 113, 80, 18, white) > 20; }));
    keep("wizard-connected.png");

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// The Connection, SSH2, Forwarding, Serial and Appearance pages of a new
// session in both themes, each on the theme's window colour.
TEST_F(Program, SessionOptionsPagesInBothThemes) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    for (const ThemeChoice theme : {ThemeChoice::Light, ThemeChoice::Dark}) {
        const std::string name = theme == ThemeChoice::Light ? "Light" : "Dark";
        settings(R"({"use_wizard": false, "theme": ")" + name + R"("})");
        const ThemePalette& palette = theme_palette(theme);
        RunOptions o = options();
        o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
        o.timeout = 60s;
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            auto run = run_program(args, o);
            return run && run->exit_code == 0;
        };
        auto wait_for = [&](auto done) {
            for (int i = 0; i < 150; ++i) {
                if (auto image = grab(dir, o); image && done(*image)) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        };
        auto keep = [&](const std::string& file) {
            if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
                if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / file, {im->width, im->height, im->rgba});
        };
        const pid_t pid = start({kProgram}, environment_with(o.env));
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
        ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == palette.panel; }));
        ASSERT_TRUE(xdo({"mousemove", "22", "43", "click", "1"}));  // New Session
        struct Page {
            const char* name;
            const char* x;
            const char* y;
            std::uint32_t fill_x = 900, fill_y = 560;  // a place of the page with nothing drawn on it
        };
        for (const Page& page : {Page{"connection", "246", "186"}, Page{"ssh2", "246", "220"},
                                 Page{"forwarding", "260", "254"}, Page{"serial", "246", "322"},
                                 Page{"appearance", "260", "526", 850, 420}}) {
            ASSERT_TRUE(xdo({"mousemove", page.x, page.y, "click", "1"}));
            // The page row is marked, and the page area has the window's colour.
            EXPECT_TRUE(wait_for([&](const DecodedImage& im) {
                return pixel(im, page.fill_x, page.fill_y) == palette.window &&
                       pixel(im, 200, std::stoul(page.y)) != palette.window;
            })) << name << " " << page.name;
            keep(std::string("session-options-") + page.name + "-" + name + ".png");
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
}

// Global Options, Button Bars, SSH Agent and Updates, each opened from its
// menu, in a light and a dark theme; a theme chosen in Global Options shows
// in the next frame; the key-pair window in its screenshot scene.
TEST_F(Program, OptionAndToolWindowsInBothThemes) {
    if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    if (!find_program("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
    struct Window {
        const char* name;
        int menu_x, item_x, item_y;  // the menu's title, then its entry
        std::uint32_t fill_x, fill_y;  // a place of the window with nothing drawn on it
    };
    const Window windows[] = {
        {"global-options", 131, 157, 101, 760, 160},
        {"button-bars", 282, 308, 177, 860, 360},
        {"ssh-agent", 282, 308, 139, 800, 300},
        {"updates", 378, 422, 57, 740, 345},
    };
    for (const ThemeChoice theme : {ThemeChoice::Light, ThemeChoice::Dark}) {
        const std::string name = theme == ThemeChoice::Light ? "Light" : "Dark";
        const Rgba fill = theme_palette(theme).window;
        RunOptions o = options();
        o.env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()});
        o.env.push_back({"SSH_AUTH_SOCK", (dir / "no-agent.sock").string()});
        o.env.push_back({"KELVARAN_UPDATE_URL", std::nullopt});
        o.env.push_back({"KELVARAN_NO_UPDATE_CHECK", "1"});
        o.timeout = 60s;
        auto xdo = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "xdotool");
            auto run = run_program(args, o);
            return run && run->exit_code == 0;
        };
        auto wait_for = [&](auto done) {
            for (int i = 0; i < 150; ++i) {
                if (auto image = grab(dir, o); image && done(*image)) return true;
                std::this_thread::sleep_for(100ms);
            }
            return false;
        };
        auto keep = [&](const std::string& file) {
            if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
                if (auto im = grab(dir, o)) (void)write_png_file(fs::path(folder) / file, {im->width, im->height, im->rgba});
        };
        for (const Window& w : windows) {
            SCOPED_TRACE(std::string(w.name) + " " + name);
            settings(R"({"theme": ")" + name + R"("})");
            const pid_t pid = start({kProgram}, environment_with(o.env));
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvaran$"}, o));
            ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == theme_palette(theme).panel; }));
            ASSERT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, w.fill_x, w.fill_y) != fill; }));
            ASSERT_TRUE(xdo({"mousemove", std::to_string(w.menu_x), "12", "click", "1"}));
            std::this_thread::sleep_for(400ms);
            ASSERT_TRUE(xdo({"mousemove", std::to_string(w.item_x), std::to_string(w.item_y), "click", "1"}));
            EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, w.fill_x, w.fill_y) == fill; }));
            keep(std::string(w.name) + "-" + name + ".png");
            if (theme == ThemeChoice::Light && std::string_view(w.name) == "global-options") {
                // Charcoal from the theme list: the panels turn dark at once,
                // and OK writes it.
                ASSERT_TRUE(xdo({"mousemove", "540", "369", "click", "1"}));
                std::this_thread::sleep_for(400ms);
                ASSERT_TRUE(xdo({"mousemove", "470", "414", "click", "1"}));
                const Rgba dark_panel = theme_palette(ThemeChoice::Dark).panel;
                EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 600, 10) == dark_panel; }));
                ASSERT_TRUE(xdo({"mousemove", "790", "716", "click", "1"}));  // OK
                const Rgba dark_fill = theme_palette(ThemeChoice::Dark).window;
                EXPECT_TRUE(wait_for([&](const DecodedImage& im) { return pixel(im, 760, 160) != dark_fill; }));
                EXPECT_NE(settings_text().find("\"theme\": \"Dark\""), std::string::npos) << settings_text();
            }
            ::kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }

        // The key-pair window opens from Session Options: its screenshot scene.
        settings(R"({"theme": ")" + name + R"("})");
        const fs::path out = dir / ("keygen-" + name + ".png");
        auto run = run_program({kProgram, "--screenshot-keygen", out.string()}, o);
        ASSERT_TRUE(run) << run.error();
        ASSERT_EQ(run->exit_code, 0) << run->err;
        std::ifstream in(out, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto image = decode_image(bytes);
        ASSERT_TRUE(image);
        EXPECT_EQ(pixel(*image, 790, 260), fill) << hex(pixel(*image, 790, 260));
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            fs::copy_file(out, fs::path(folder) / out.filename(), fs::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace kv
