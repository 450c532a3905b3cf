// Runs the widget gallery on a private X server and checks the colours of
// each theme at known places in its pictures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "gui/image_cache.hpp"
#include "gui/palette.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

// One line of layout.txt. The zero defaults give an empty box at the origin for a name that was
// not read.
struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

// A decoded picture with pixel access. A file that cannot be read or decoded leaves the image
// empty, so ok() has to be checked before at() or count(), which do no range checks.
class Picture {
public:
    explicit Picture(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        if (auto image = decode_image(bytes)) image_ = std::move(*image);
    }
    bool ok() const { return image_.width > 0; }
    std::uint32_t width() const { return image_.width; }
    std::uint32_t height() const { return image_.height; }
    Rgba at(float fx, float fy) const {
        // Coordinates are cut to whole pixels, so 1070.5 reads column 1070. The data is row by row
        // with four bytes per pixel: in a picture 1120 wide, (3, 2) starts at byte (2 x 1120 + 3)
        // x 4 = 8972.
        const auto x = static_cast<std::uint32_t>(fx), y = static_cast<std::uint32_t>(fy);
        const std::size_t i = (std::size_t(y) * image_.width + x) * 4;
        return {image_.rgba[i], image_.rgba[i + 1], image_.rgba[i + 2], image_.rgba[i + 3]};
    }
    // Counts exact matches only, so blended pixels at the edges of letters do not count.
    int count(const Box& box, Rgba colour) const {
        int n = 0;
        for (float y = box.y; y < box.y + box.h; ++y)
            for (float x = box.x; x < box.x + box.w; ++x) n += at(x, y) == colour;
        return n;
    }

private:
    DecodedImage image_;
};

// Leaves out alpha. Comparing these strings instead of the structs makes a failed check print
// readable colours.
std::string describe(Rgba c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
    return text;
}

TEST(Gallery, EachThemeShowsItsPanelTextAndAccentColours) {
    test::Xvfb xvfb(1600, 1000);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char pattern[] = "/tmp/kv-gallery-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern has to be a writable array and is
    // copied into the path only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path out = pattern;

    RunOptions options;
    options.timeout = std::chrono::minutes(10);
    // Mesa's driver keeps allocations the leak checker would count.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    // No theme is named, so a single run draws all of them.
    auto run = run_program({std::string(KELVARAN_BINARY_DIR) + "/kelvaran_gui_gallery", out.string()}, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;

    std::map<std::string, Box> layout;
    std::ifstream layout_file(out / "layout.txt");
    std::string line;
    while (std::getline(layout_file, line)) {
        std::istringstream fields(line);
        std::string name;
        Box b;
        // Splits at white space, which works because the gallery writes names without spaces.
        fields >> name >> b.x >> b.y >> b.w >> b.h;
        layout[name] = b;
    }
    // Checked before use, because operator[] below would quietly insert an empty box for a missing
    // name and the samples would land near the origin.
    for (const char* name : {"panel", "tool:Find", "selected-session", "heading", "body", "progress"})
        ASSERT_TRUE(layout.contains(name)) << name;

    for (const ThemeRow& row : kThemeTable) {
        const std::string theme(row.saved_name);
        SCOPED_TRACE(theme);
        const ThemePalette& p = theme_palette(row.choice);
        const Picture picture(out / ("gallery-" + theme + ".png"));
        ASSERT_TRUE(picture.ok());
        EXPECT_EQ(picture.width(), 1120u);
        EXPECT_EQ(picture.height(), 760u);

        const Box& panel = layout["panel"];
        EXPECT_EQ(describe(picture.at(panel.x + panel.w / 2, panel.y + panel.h / 2)), describe(p.panel));
        // The selected toolbar button and the selected session row are filled
        // with the selection colour.
        const Box& find = layout["tool:Find"];
        // At half height the rounded corners are out of the way, and three pixels from the left
        // edge the sample lies beside the icon.
        EXPECT_EQ(describe(picture.at(find.x + 3, find.y + find.h / 2)), describe(p.accent_fill));
        const Box& session = layout["selected-session"];
        EXPECT_EQ(describe(picture.at(session.x + session.w - 4, session.y + session.h / 2)),
                  describe(p.accent_fill));
        // Text is drawn in the theme's text colour; the filled part of a
        // progress bar in its accent.
        EXPECT_GT(picture.count(layout["heading"], p.text) + picture.count(layout["body"], p.text), 5);
        const Box& progress = layout["progress"];
        EXPECT_EQ(describe(picture.at(progress.x + 6, progress.y + progress.h / 2)), describe(p.accent));
    }
    // Reached only when no ASSERT has failed; a fatal failure returns earlier and leaves the
    // pictures in place.
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace kv
