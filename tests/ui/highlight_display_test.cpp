// A keyword of the session's Highlighting rows colours its word in a real
// local-shell tab of the program under a private X server: the screenshot
// has the keyword's colour where the word is drawn, and none without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/image_cache.hpp"
#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

// Pixels of the picture in the keyword's red (the middle of a glyph's stroke).
int red_pixels(const DecodedImage& image) {
    int n = 0;
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
        if (image.rgba[i] >= 200 && image.rgba[i + 1] <= 40 && image.rgba[i + 2] <= 40) ++n;
    return n;
}

TEST(HighlightDisplay, AKeywordColoursItsWordInALocalShellTab) {
    test::Xvfb xvfb{1600, 1000};
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char pattern[] = "/tmp/kv-highlight-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::create_directories(dir / "cfg");
    // The demo tab's shell prints the word (its `clear` is the word here).
    std::ofstream(dir / ".bashrc") << "PS1='$ '\nclear() { printf 'ALERT ALERT ALERT\\n'; }\n";

    auto shoot = [&](const std::string& keywords, const std::string& name) -> std::optional<DecodedImage> {
        std::ofstream(dir / "cfg" / "settings.json")
            << R"({"default_session": {"font_size": 30, "keywords": ")" << keywords << R"("}})";
        RunOptions o;
        o.timeout = 120s;
        o.working_dir = dir;
        o.env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                 {"HOME", dir.string()},
                 {"SHELL", std::string("/bin/bash")},
                 {"DISPLAY", xvfb.display()},
                 {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
        const fs::path out = dir / name;
        auto run = run_program({kProgram, "--screenshot-plain", out.string()}, o);
        EXPECT_TRUE(run) << (run ? "" : run.error());
        if (!run) return std::nullopt;
        EXPECT_EQ(run->exit_code, 0) << run->err;
        if (const char* keep = std::getenv("KELVARAN_KEEP_PICTURES"))
            fs::copy_file(out, fs::path(keep) / name, fs::copy_options::overwrite_existing);
        std::ifstream in(out, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        return decode_image(bytes);
    };
    // The keyword as the Highlighting page writes it: pattern, TAB, colour, TAB, regex flag.
    const auto marked = shoot("ALERT\\t#ff0000\\t0", "highlight-on.png");
    const auto plain = shoot("", "highlight-off.png");
    fs::remove_all(dir);
    ASSERT_TRUE(marked && plain);
    EXPECT_GT(red_pixels(*marked), 100);
    EXPECT_EQ(red_pixels(*plain), 0);
}

}  // namespace
}  // namespace kv
