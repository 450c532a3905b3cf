// Pictures encoded by a real sixel encoder (img2sixel from libsixel-bin) must
// decode to exactly their source pixels.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "sixel/sixel_decoder.hpp"
#include "sixel_test_util.hpp"

namespace kv {
namespace {

// Four bytes per pixel, row after row from the top; a width of 0 marks a picture that could not be
// loaded.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

Picture load_png(const std::string& path) {
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb_image deliver RGBA whatever the file holds, so the size below uses 4
    // and not channels. The deleter frees the buffer once it has been copied.
    std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load(path.c_str(), &w, &h, &channels, 4), stbi_image_free);
    if (!data) return {};
    return {w, h, std::vector<std::uint8_t>(data.get(), data.get() + std::size_t(w) * h * 4)};
}

struct Encoded {
    std::uint32_t background = 0;  // P2
    std::string data;              // between the final "q" and the string terminator
};

// Splits "ESC P params q data ESC \" as img2sixel writes it in 7-bit form.
std::optional<Encoded> split_dcs(const std::string& out) {
    const auto start = out.find("\x1bP");
    if (start == std::string::npos) return std::nullopt;
    const auto q = out.find('q', start);
    // If q was not found, this search starts at npos and fails as well, so one check after both is
    // enough.
    const auto end = out.find("\x1b\\", q);
    if (q == std::string::npos || end == std::string::npos) return std::nullopt;
    Encoded e;
    const std::string params = out.substr(start + 2, q - start - 2);
    // The leading "0" keeps stoul from throwing on an empty parameter, and parsing stops at the
    // next semicolon: "7;1;75" gives "01;75" and so 1, "7;;75" gives "0;75" and so 0.
    if (const auto semi = params.find(';'); semi != std::string::npos) e.background = std::stoul("0" + params.substr(semi + 1));
    e.data = out.substr(q + 1, end - q - 1);
    return e;
}

struct Case {
    const char* fixture;
    const char* palette_type;  // img2sixel -t
    const char* colour_form;   // how the encoder must define its registers
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.fixture << " as " << c.palette_type; }

class Img2Sixel : public ::testing::TestWithParam<Case> {};

TEST_P(Img2Sixel, DecodesToTheSourcePixels) {
    const Case& c = GetParam();
    ASSERT_TRUE(find_program("img2sixel")) << "img2sixel is missing; scripts/deps.sh installs libsixel-bin";
    const std::string path = std::string(KELVARAN_TEST_DATA) + "/" + c.fixture;
    const Picture source = load_png(path);
    ASSERT_GT(source.width, 0) << "the test picture " << path << " is missing or not a PNG file";

    // -7 asks for 7-bit controls, the form that split_dcs looks for.
    auto run = run_program({"img2sixel", "-7", "-t", c.palette_type, path});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << "img2sixel failed (exit code " << run->exit_code << "): " << run->err;
    auto encoded = split_dcs(run->out);
    ASSERT_TRUE(encoded) << run->out;

    // The stream uses what this test is meant to cover.
    const std::string& d = encoded->data;
    // The data must open with raster attributes that give a 1:1 aspect and the source size; rfind
    // from position 0 tests for a prefix.
    EXPECT_EQ(d.rfind("\"1;1;" + std::to_string(source.width) + ";" + std::to_string(source.height), 0), 0u) << d;
    EXPECT_NE(d.find(c.colour_form), std::string::npos) << d;
    // "!" starts a repeat count and "-" moves to the next band of six rows, so a fixture needs
    // repeated columns and more than six rows.
    EXPECT_NE(d.find('!'), std::string::npos) << "no repeat count in " << d;
    EXPECT_NE(d.find('-'), std::string::npos) << "a single band in " << d;

    auto image = test::decode(d, encoded->background);
    ASSERT_TRUE(image);
    // Sizes are asserted first because the loop indexes both buffers with the source's dimensions.
    ASSERT_EQ(image->width, std::uint32_t(source.width));
    ASSERT_EQ(image->height, std::uint32_t(source.height));
    const auto rgba = image->rgba();
    ASSERT_EQ(rgba.size(), source.rgba.size());
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            // In a picture 16 pixels wide, x 3 and y 2 give (2 * 16 + 3) * 4 = 140. Alpha is
            // compared as well, and the first wrong pixel ends the test.
            const std::size_t i = (std::size_t(y) * source.width + x) * 4;
            ASSERT_TRUE(std::equal(rgba.begin() + i, rgba.begin() + i + 4, source.rgba.begin() + i))
                << "pixel " << x << "," << y << " of " << c.fixture << " with " << c.palette_type;
        }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Img2Sixel,
                         ::testing::Values(Case{"mixed16.png", "rgb", ";2;"}, Case{"mixed16.png", "hls", ";1;"},
                                           Case{"runs4.png", "rgb", ";2;"}, Case{"runs4.png", "hls", ";1;"}),
                         [](const auto& info) {
                             std::string name = info.param.fixture;
                             // Test names may not contain a dot, so the extension is cut off:
                             // mixed16.png with rgb becomes mixed16_rgb. Each name must be unique
                             // within the suite.
                             name = name.substr(0, name.find('.')) + "_" + info.param.palette_type;
                             return name;
                         });

}  // namespace
}  // namespace kv
