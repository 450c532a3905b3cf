// The real program under a private X server, started with no settings: a
// resize of its window, larger and smaller, and the window hidden and shown
// again each show the whole new picture in the next frame, with no pointer
// or key to ask for one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gui/image_cache.hpp"
#include "platform/paths.hpp"
#include "support/program_on_display.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
    bool dark() const { return r < 40 && g < 40 && b < 40; }
};

Pixel at(const DecodedImage& image, int x, int y) {
    const std::size_t i = (std::size_t(y) * image.width + std::size_t(x)) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]};
}

// The window's picture at this size is whole: the menu bar and the status
// bar reach its right edge, and no row of the central area is dark.
std::string whole_picture_problem(const DecodedImage& image, int width, int height) {
    const Pixel menu = at(image, 400, 6), status = at(image, 400, height - 6);
    if (at(image, width - 12, 6) != menu) return "the menu bar stops short of the right edge";
    if (at(image, width - 12, height - 6) != status) return "the status bar stops short of the right edge";
    if (menu.dark() || status.dark()) return "the bars are dark";
    for (int y = 100; y < height - 30; ++y)
        if (at(image, width - 40, y).dark() && at(image, width / 2 + 100, y).dark())
            return "row " + std::to_string(y) + " of the central area is dark";
    return {};
}

TEST(WindowRepaint, AResizeOrAnExposureShowsTheWholePictureInTheNextFrame) {
    for (const char* p : {"xdotool", "import"})
        if (!find_program(p)) GTEST_SKIP() << p << " is not installed";
    test::TempDir dir;
    test::ProgramOnDisplay program(dir.path(), 1600, 1000);
    ASSERT_TRUE(program.ok()) << program.error();
    ASSERT_TRUE(program.start()) << program.log();
    auto found = test::run_on_display(program.display(), {"xdotool", "search", "--onlyvisible", "--name", "^Kelvaran$"});
    ASSERT_TRUE(found && found->exit_code == 0);
    const std::string window = found->out.substr(0, found->out.find('\n'));
    // The pointer stays off the window: nothing but the window system asks
    // for frames.
    ASSERT_TRUE(program.xdo({"mousemove", "1590", "990"}));
    std::this_thread::sleep_for(1s);

    struct Step {
        const char* what;
        int width, height;
    };
    for (const Step& step : {Step{"larger", 1300, 900}, Step{"smaller", 900, 620}, Step{"larger again", 1400, 960}}) {
        ASSERT_TRUE(program.xdo({"windowsize", "--sync", window, std::to_string(step.width),
                                 std::to_string(step.height)}));
        std::this_thread::sleep_for(700ms);
        auto image = test::grab_window_area(program.display(), dir / "grab.png", step.width, step.height);
        ASSERT_TRUE(image);
        EXPECT_EQ(whole_picture_problem(*image, step.width, step.height), "") << step.what;
        if (const char* folder = std::getenv("KELVARAN_KEEP_SHOTS"))
            fs::copy_file(dir / "grab.png", fs::path(folder) / ("resized-" + std::to_string(step.width) + ".png"),
                          fs::copy_options::overwrite_existing);
    }

    // Hidden and shown again: the window system's exposure alone repaints.
    ASSERT_TRUE(program.xdo({"windowunmap", "--sync", window}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(program.xdo({"windowmap", "--sync", window}));
    std::this_thread::sleep_for(700ms);
    auto image = test::grab_window_area(program.display(), dir / "grab.png", 1400, 960);
    ASSERT_TRUE(image);
    EXPECT_EQ(whole_picture_problem(*image, 1400, 960), "") << "after the window was shown again";
}

}  // namespace
}  // namespace kv
