// The terminal widget in a real window on a private X server: keys typed
// with xdotool reach a local shell, and a picture of colour tables, text
// attributes, a double-height line, a sixel image and a VGA-font BBS line
// shows the right colours at known places.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string demo() { return std::string(KELVARAN_BINARY_DIR) + "/terminal_view_demo"; }

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char pattern[] = "/tmp/kv-terminal-view-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds patience = 30s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l))
        if (l == line) return true;
    return false;
}

RunOptions demo_options() {
    RunOptions options;
    options.timeout = 3min;
    // Mesa's driver keeps allocations the leak checker would count.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    return options;
}

TEST(TerminalDisplay, TypedKeysReachTheShell) {
    if (!run_program({"xdotool", "version"})) GTEST_SKIP() << "xdotool is not installed";
    test::Xvfb xvfb(1200, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto rows = dir.path / "rows.txt";
    const auto stop = dir.path / "stop";
    auto run = std::async(std::launch::async, [&] {
        return run_program({demo(), "shell", rows.string(), stop.string()}, demo_options());
    });
    struct Stopper {
        std::filesystem::path stop;
        ~Stopper() { std::ofstream(stop) << "stop"; }
    } stopper{stop};

    // The shell's prompt ("bash-5.2$ ", or "#" as root) is on the screen.
    ASSERT_TRUE(wait_for([&] { return read_file(rows).find("bash") != std::string::npos; })) << read_file(rows);
    std::string window;
    ASSERT_TRUE(wait_for([&] {
        auto found = run_program({"xdotool", "search", "--name", "Kelvaran terminal demo"});
        if (!found || found->exit_code != 0) return false;
        window = found->out.substr(0, found->out.find('\n'));
        return !window.empty();
    }));
    ASSERT_TRUE(run_program({"xdotool", "windowfocus", "--sync", window}));
    auto typed = run_program({"xdotool", "type", "--delay", "30", "echo ok"});
    ASSERT_TRUE(typed && typed->exit_code == 0) << (typed ? typed->err : typed.error());
    ASSERT_TRUE(run_program({"xdotool", "key", "Return"}));
    EXPECT_TRUE(wait_for([&] { return has_line(read_file(rows), "ok"); })) << read_file(rows);

    std::ofstream(stop) << "stop";
    auto result = run.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->err;
}

struct Picture {
    DecodedImage image;
    explicit Picture(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (auto decoded = decode_image(bytes)) image = std::move(*decoded);
    }
    std::string at(float fx, float fy) const {
        const auto x = static_cast<std::size_t>(fx), y = static_cast<std::size_t>(fy);
        if (x >= image.width || y >= image.height) return "outside";
        const std::size_t i = (y * image.width + x) * 4;
        char text[16];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]);
        return text;
    }
    int count_if(float x0, float y0, float x1, float y1, const std::function<bool(const std::uint8_t*)>& test) const {
        int n = 0;
        for (float y = y0; y < y1; ++y)
            for (float x = x0; x < x1; ++x) {
                const auto px = static_cast<std::size_t>(x), py = static_cast<std::size_t>(y);
                if (px < image.width && py < image.height) n += test(&image.rgba[(py * image.width + px) * 4]);
            }
        return n;
    }
    // Pixels in the box whose channels are each within 40 of the colour's
    // (text edges are blended with the background).
    int count_near(float x0, float y0, float x1, float y1, Rgba colour) const {
        int n = 0;
        for (float y = y0; y < y1; ++y)
            for (float x = x0; x < x1; ++x) {
                const auto px = static_cast<std::size_t>(x), py = static_cast<std::size_t>(y);
                if (px >= image.width || py >= image.height) continue;
                const std::uint8_t* c = &image.rgba[(py * image.width + px) * 4];
                n += std::abs(c[0] - colour.r) <= 40 && std::abs(c[1] - colour.g) <= 40 &&
                     std::abs(c[2] - colour.b) <= 40;
            }
        return n;
    }
};

TEST(TerminalDisplay, ColourTablesAttributesImagesAndTheVgaFont) {
    test::Xvfb xvfb(1200, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TempDir dir;
    const auto png = dir.path / "colours.png";
    const auto layout_file = dir.path / "layout.txt";
    auto run = run_program({demo(), "colours", png.string(), layout_file.string()}, demo_options());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "terminal-colours.png",
                                   std::filesystem::copy_options::overwrite_existing);

    std::istringstream layout(read_file(layout_file));
    std::string name;
    float cw = 0, ch = 0, right_x = 0, vw = 0, vh = 0;
    layout >> name >> cw >> ch >> name >> right_x >> vw >> vh;
    ASSERT_GT(cw, 0);
    ASSERT_GT(vw, 0) << read_file(layout_file);
    const Picture p(png);
    ASSERT_GT(p.image.width, 0u);
    // The middle of the cell block starting at a column, on a row.
    auto cell = [&](float column, float row) { return p.at((column + 1.5F) * cw, (row + 0.5F) * ch); };

    // 16 colours: blocks of three cells from column 4.
    EXPECT_EQ(cell(4 + 3 * 0, 0), "#000000");
    EXPECT_EQ(cell(4 + 3 * 1, 0), "#CD3131");
    EXPECT_EQ(cell(4 + 3 * 4, 0), "#00569C");
    EXPECT_EQ(cell(4 + 3 * 9, 0), "#F14C4C");
    EXPECT_EQ(cell(4 + 3 * 15, 0), "#FFFFFF");
    // 256 colours: the cube's red, green, blue and yellow, a grey.
    EXPECT_EQ(cell(4, 1), "#FF0000");
    EXPECT_EQ(cell(7, 1), "#00FF00");
    EXPECT_EQ(cell(10, 1), "#0000FF");
    EXPECT_EQ(cell(13, 1), "#FFFF00");
    EXPECT_EQ(cell(16, 1), "#585858");
    // RGB colours.
    EXPECT_EQ(cell(4, 2), "#0C2238");
    EXPECT_EQ(cell(7, 2), "#C86432");
    // Inverse blanks are black on the white background.
    EXPECT_EQ(cell(0, 3), "#000000");
    // Bold red text is drawn in bright red somewhere on its row.
    EXPECT_GT(p.count_near(0, 3 * ch, 80 * cw, 4 * ch, Rgba{241, 76, 76, 255}), 3);
    // The double-height line's blue text is taller than a row: its top half
    // on one row, its bottom half (the glyphs' feet) on the next.
    auto bluish = [](const std::uint8_t* c) { return c[2] > 120 && c[2] - c[0] > 60; };
    EXPECT_GT(p.count_if(0, 4 * ch, 40 * cw, 5 * ch, bluish), 100);
    EXPECT_GT(p.count_if(0, 5 * ch, 40 * cw, 6 * ch, bluish), 10);
    EXPECT_EQ(p.count_if(0, 6 * ch, 40 * cw, 7 * ch, bluish), 0);
    // The sixel image is red from row 6.
    EXPECT_EQ(p.at(cw, 6 * ch + 3), "#FF0000");

    // The VGA pane: a bright yellow full block, the BBS text on VGA blue.
    EXPECT_EQ(p.at(right_x + vw * 0.5F, vh * 0.5F), "#FFFF55");
    EXPECT_EQ(p.at(right_x + vw * 4.5F, vh * 0.1F), "#0000AA");
    EXPECT_EQ(p.at(right_x + vw * 40, vh * 10), "#000000");
}

}  // namespace
}  // namespace kv
