// The open File menu and the terminal's right-click menu on a real local
// shell, photographed in a light and a dark theme under a private X server.
#include <gtest/gtest.h>

#include <fstream>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<DecodedImage> load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    if (!image) return std::nullopt;
    return std::move(*image);
}

Rgba shot_pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * image.width + x) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

// Pixels of a rectangle that are not the colour given.
int differing(const DecodedImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
              Rgba colour) {
    int n = 0;
    for (std::uint32_t y = y0; y < y0 + h && y < image.height; ++y)
        for (std::uint32_t x = x0; x < x0 + w && x < image.width; ++x)
            if (shot_pixel(image, x, y) != colour) ++n;
    return n;
}

TEST(MenuShots, FileMenuAndTerminalMenuInTwoThemes) {
    test::Xvfb xvfb(1600, 1000);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char pattern[] = "/tmp/kv-menu-shots-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    RunOptions options;
    options.timeout = 120s;
    options.working_dir = dir;
    options.env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                   {"HOME", dir.string()},
                   {"DISPLAY", xvfb.display()},
                   {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    auto run = run_program({std::string(KELVARAN_BINARY_DIR) + "/kelvaran_menu_shots", (dir / "shots").string()},
                           options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;

    const struct {
        const char* name;
        ThemeChoice theme;
    } themes[] = {{"Light", ThemeChoice::Light}, {"Dark", ThemeChoice::Dark}};
    for (const auto& t : themes) {
        SCOPED_TRACE(t.name);
        const auto file_menu = load(dir / "shots" / (std::string("file-menu-") + t.name + ".png"));
        const auto terminal_menu = load(dir / "shots" / (std::string("terminal-menu-") + t.name + ".png"));
        ASSERT_TRUE(file_menu && terminal_menu);
        ASSERT_EQ(file_menu->width, 1120u);
        ASSERT_EQ(file_menu->height, 760u);
        const Rgba panel = theme_palette(t.theme).panel;
        // The menu bar keeps the theme's panel colour right of its titles.
        EXPECT_EQ(shot_pixel(*file_menu, 1000, 12), panel);
        // The open File menu covers the top of the session manager; closed,
        // that corner shows the panel and little text.
        const int open_ink = differing(*file_menu, 8, 30, 200, 180, panel);
        const int closed_ink = differing(*terminal_menu, 8, 30, 200, 180, panel);
        EXPECT_GT(open_ink, closed_ink + 5000);
        // The terminal's menu stands in the middle of the white terminal.
        const Rgba white{255, 255, 255, 255};
        EXPECT_GT(differing(*terminal_menu, 690, 420, 160, 90, white), 8000);
        EXPECT_LT(differing(*file_menu, 690, 420, 160, 90, white), 100);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
