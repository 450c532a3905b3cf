// Four local shells in four panes of the main window under a private X
// server: the picture shows each shell's answer in its own quarter, the
// dividers in the theme's colour and the active pane outlined.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Slot {
    int id = 0, tab = 0, min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

Rgba pixel(const DecodedImage& image, int x, int y) {
    const std::size_t i = (std::size_t(y) * image.width + std::size_t(x)) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

int ink(const DecodedImage& image, int x0, int y0, int x1, int y1, Rgba background) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (pixel(image, x, y) != background) ++n;
    return n;
}

TEST(PaneDisplay, FourShellsInFourPanes) {
    test::Xvfb xvfb(1400, 900);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char pattern[] = "/tmp/kv-panes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path png = dir / "four-panes.png", layout = dir / "layout.txt";

    RunOptions o;
    o.timeout = 120s;
    o.working_dir = dir;
    o.env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
             {"HOME", dir.string()},
             {"DISPLAY", xvfb.display()},
             {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    auto run = run_program({std::string(KELVARAN_BINARY_DIR) + "/pane_demo", png.string(), layout.string()}, o);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, "Screenshot saved to " + png.string() + "\n");

    std::vector<Slot> slots;
    std::ifstream in_layout(layout);
    for (std::string line; std::getline(in_layout, line);) {
        std::istringstream words(line);
        std::string word;
        Slot s;
        words >> word >> s.id >> s.tab >> s.min_x >> s.min_y >> s.max_x >> s.max_y;
        slots.push_back(s);
    }
    ASSERT_EQ(slots.size(), 4U);
    // Layout order: top-left, bottom-left, top-right, bottom-right.
    EXPECT_EQ(slots[0].id, 1);
    EXPECT_EQ(slots[1].id, 3);
    EXPECT_EQ(slots[2].id, 2);
    EXPECT_EQ(slots[3].id, 4);
    EXPECT_EQ(slots[0].tab, 1);
    EXPECT_EQ(slots[1].tab, 3);
    EXPECT_EQ(slots[2].tab, 2);
    EXPECT_EQ(slots[3].tab, 4);

    std::ifstream in(png, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto image = decode_image(bytes);
    ASSERT_TRUE(image);
    if (const char* keep = std::getenv("KELVARAN_KEEP_SHOTS")) fs::copy_file(png, fs::path(keep) / "four-panes.png",
                                                                             fs::copy_options::overwrite_existing);

    const Rgba divider = rgb(0x26262A);  // the dark theme's
    const Rgba accent = theme_palette(ThemeChoice::Dark).accent;
    const Rgba terminal = rgb(0xFFFFFF);  // the sessions' background
    // The dividers: between the columns and in each column.
    EXPECT_EQ(pixel(*image, slots[0].max_x + 3, (slots[0].min_y + slots[0].max_y) / 2), divider);
    EXPECT_EQ(pixel(*image, (slots[0].min_x + slots[0].max_x) / 2, slots[0].max_y + 3), divider);
    EXPECT_EQ(pixel(*image, (slots[2].min_x + slots[2].max_x) / 2, slots[2].max_y + 3), divider);
    // The active pane (the fourth) is outlined; the others are not.
    for (const Slot& s : slots) {
        const Rgba edge = pixel(*image, s.min_x + 1, (s.min_y + s.max_y) / 2);
        if (s.id == 4)
            EXPECT_EQ(edge, accent);
        else
            EXPECT_NE(edge, accent) << "pane " << s.id;
    }
    // Each shell's answer on the first rows of its own pane; the rows far
    // below are empty.
    for (const Slot& s : slots) {
        EXPECT_GT(ink(*image, s.min_x + 10, s.min_y + 5, s.max_x - 30, s.min_y + 25, terminal), 20) << "pane " << s.id;
        EXPECT_EQ(ink(*image, s.min_x + 10, s.max_y - 60, s.max_x - 30, s.max_y - 20, terminal), 0) << "pane " << s.id;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
