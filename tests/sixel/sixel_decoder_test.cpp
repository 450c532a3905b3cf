#include <gtest/gtest.h>

#include <string>

#include "sixel/sixel_decoder.hpp"
#include "sixel_test_util.hpp"

namespace kv {
namespace {

using test::decode;
using test::pixel;

constexpr std::uint32_t kBlack = 0x000000FF, kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kRegister1 = 0x3333CCFF;  // 20, 20, 80 percent
constexpr std::uint32_t kRegister2 = 0xCC2121FF;  // 80, 13, 13 percent

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SixelDecoder, OneFullSixelInRegisterOne) {
    auto image = decode("#1~");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1u);
    EXPECT_EQ(image->height, 6u);
    ASSERT_EQ(image->rgba().size(), 6u * 4);
    for (std::uint32_t y = 0; y < 6; ++y) EXPECT_EQ(pixel(*image, 0, y), kRegister1) << y;
}

TEST(SixelDecoder, BackgroundOfPixelsNeverDrawn) {
    struct Case {
        std::uint32_t p2;
        const char* data;
        std::uint32_t background;
    } cases[] = {
        {1, "\"1;1;3;6#1~", 0},
        {0, "\"1;1;3;6#1~", kBlack},
        {2, "\"1;1;3;6#1~", kBlack},
        {7, "\"1;1;3;6#1~", kBlack},
        // register 0 as it is at the end of the image, wherever it was redefined
        {0, "\"1;1;3;6#1~#0;2;100;100;100", kWhite},
        {2, "#0;2;100;100;100\"1;1;3;6#1~", kWhite},
        {1, "\"1;1;3;6#1~#0;2;100;100;100", 0},
    };
    for (const auto& c : cases) {
        auto image = decode(c.data, c.p2);
        ASSERT_TRUE(image) << c.data;
        EXPECT_EQ(pixel(*image, 0, 5), kRegister1) << c.data;  // drawn pixels keep their colour
        EXPECT_EQ(pixel(*image, 1, 0), c.background) << c.p2 << " " << c.data;
        EXPECT_EQ(pixel(*image, 2, 5), c.background) << c.p2 << " " << c.data;
    }
}

TEST(SixelDecoder, ImageSizeFromDataAndRasterAttributes) {
    struct Case {
        const char* data;
        std::uint32_t width, height;
    } cases[] = {
        {"\"1;1;100;50#1!10~", 100, 50},  // declared size wins over smaller data
        {"\"1;1;2;2#1!5~", 5, 6},         // data beyond the declared size widens the image
        {"\"1;1;4;3", 4, 3},              // a command still open at the end is applied
        {"\"2;1#1~", 1, 12},              // aspect 2:1 doubles every sixel row
        {"\"3;2#1~", 1, 12},              // 1.5 rounds to 2
        {"\"7;2#1~", 1, 24},              // 3.5 rounds to 4
        {"\"1;3#1~", 1, 6},               // below one gives one
        {"\"0;1#1~", 1, 6},
        {"\"1;0#1~", 1, 6},
        {"\"100;1#1~", 1, 60},            // at most ten
        {"\"2;1#1~\"1#1-~", 1, 12},       // one number resets the aspect to 1
        {"\"1;1;5;5;9;9;9;9;9;9;9;9", 5, 5},  // numbers past the eighth are dropped
        {"~-~", 1, 12},
        {"~$@", 1, 6},
        {"~!3?", 4, 6},                   // "?" draws nothing but widens
        {"@", 1, 1},                      // height is the lowest drawn row
        {"-----O", 1, 35},
        {"~ \r\n\x01\x7f" "5~", 2, 6},    // stray bytes are ignored
        {"!0~!~", 2, 6},                  // repeat 0 and an empty repeat draw once
    };
    for (const auto& c : cases) {
        auto image = decode(c.data);
        ASSERT_TRUE(image) << c.data;
        EXPECT_EQ(image->width, c.width) << c.data;
        EXPECT_EQ(image->height, c.height) << c.data;
        EXPECT_EQ(image->rgba().size(), std::size_t{c.width} * c.height * 4) << c.data;
    }
}

TEST(SixelDecoder, PixelHeightStretchesEverySixelRow) {
    auto image = decode("\"2;1#1@#2A");  // bit 0 in register 1, then bit 1 in register 2
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 2u);
    ASSERT_EQ(image->height, 4u);
    EXPECT_EQ(pixel(*image, 0, 0), kRegister1);
    EXPECT_EQ(pixel(*image, 0, 1), kRegister1);
    EXPECT_EQ(pixel(*image, 0, 2), kBlack);
    EXPECT_EQ(pixel(*image, 1, 0), kBlack);
    EXPECT_EQ(pixel(*image, 1, 2), kRegister2);
    EXPECT_EQ(pixel(*image, 1, 3), kRegister2);
}

TEST(SixelDecoder, NoImage) {
    for (const char* data : {
             "",
             "???",                 // wide but no pixel drawn and no size declared
             "#1;2;100;0;0$-",
             "\"1;1;5;0",          // one declared side is zero
             "!4097~",             // run ends past column 4096
             "~!4096~",
             "!4097?",             // also for a character that draws nothing
             "\"1;1;4097;1",       // declared size above 4096
             "\"1;1;1;4097",
             "!99999999999~",      // numbers stop at 1,000,000 without overflowing
             "!4097~\"1;1;5;5~",   // nothing after a failure counts
         }) {
        EXPECT_FALSE(decode(data)) << data;
    }
    // the band of a drawing character must end by row 4096
    EXPECT_FALSE(decode(repeated("-", 682) + "~"));
    EXPECT_FALSE(decode("\"2;1" + repeated("-", 341) + "~"));
    // ... where its drawn pixels are: the last band may draw in its first four rows only
    EXPECT_FALSE(decode(repeated("-", 682) + "O"));           // row 4096
    EXPECT_FALSE(decode("\"2;1" + repeated("-", 341) + "C"));  // rows 4096..4097
}

TEST(SixelDecoder, LargestRunsAndBandsAreAccepted) {
    auto wide = decode("!4096~");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width, 4096u);

    auto tall = decode(repeated("-", 681) + "~");  // rows 4086..4091
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->height, 4092u);

    // The last band of an image as tall as the limit draws in its rows 4092..4095.
    for (const std::string& data : {"#1" + repeated("-", 682) + "N", "\"2;1#1" + repeated("-", 341) + "B",
                                    "\"1;1;1;4096" + repeated("-", 682) + "#1N"}) {
        auto full = decode(data);
        ASSERT_TRUE(full) << data.substr(0, 8);
        EXPECT_EQ(full->height, 4096u);
        EXPECT_NE(pixel(*full, 0, 4095), pixel(*full, 0, 4091));
    }

    // an empty sixel below the limit only moves on
    auto declared = decode("\"1;1;1;1" + repeated("-", 700) + "?");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->height, 1u);
}

TEST(SixelDecoder, ColourRegisters) {
    struct Case {
        const char* data;
        std::uint32_t colour;
    } cases[] = {
        {"~", kBlack},                        // register 0 until one is chosen
        {"#2~", kRegister2},
        {"#7~", 0x878787FF},                  // default palette: 53 percent grey
        {"#9~", 0x545499FF},
        {"#15~", 0xCCCCCCFF},
        {"#16~", kBlack},                     // registers past 15 start black
        {"#1023;2;0;100;0~", 0x00FF00FF},     // the last register
        {"#3;2;200;0;0~", 0xFF0000FF},        // percentages stop at 100
        {"#3;2;50;25;75~", 0x8040BFFF},
        {"#1#1024~", kRegister1},             // register 1024 changes nothing
        {"#1#1024;2;100;100;100~", kRegister1},
        {"#2;3;50;50;50~", kRegister2},       // unknown colour system: register unchanged
        {"#2;2;100~", kRegister2},            // fewer than five numbers only select
        {"#5;1;0;50;100~", 0x0000FFFF},       // hue 0 is blue
        {"#5;1;120;50;100~", 0xFF0000FF},     // 120 red
        {"#5;1;240;50;100~", 0x00FF00FF},     // 240 green
        {"#5;1;480;50;100~", 0xFF0000FF},     // hue modulo 360
        {"#5;1;60;50;100~", 0xFF00FFFF},      // magenta between blue and red
        {"#5;1;180;50;100~", 0xFFFF00FF},
        {"#5;1;0;50;0~", 0x808080FF},         // 127.5 rounds up
        {"#5;1;0;100;100~", kWhite},
        {"#5;1;0;0;100~", kBlack},
        {"#5;1;0;200;0~", kWhite},            // lightness stops at 100
        {"#5;1;120;25;100~", 0x800000FF},
        {"#2;2;0;0;100#1;2;100;0;0#2~", 0x0000FFFF},  // registers are independent
    };
    for (const auto& c : cases) {
        auto image = decode(c.data);
        ASSERT_TRUE(image) << c.data;
        EXPECT_EQ(pixel(*image, 0, 0), c.colour) << c.data << std::hex << " got " << pixel(*image, 0, 0);
    }
}

TEST(SixelDecoder, CanvasGrowsByDoublingUpToTheCap) {
    struct Case {
        std::string data;
        std::uint32_t width, height;
    } cases[] = {
        {"", 0, 0},
        {"???", 0, 0},                 // nothing drawn, nothing allocated
        {"~", 64, 64},                 // at least 64 each way
        {"!100~", 100, 64},            // more than double: exactly what is needed
        {"~!64~", 128, 64},            // a little more: doubled
        {"!3000~~", 4096, 64},         // doubling stops at 4096
        {repeated("-", 11) + "~", 64, 72},
        {"~" + repeated("-", 11) + "~", 64, 128},
        {"\"1;1;100;50", 100, 64},
        {"\"1;1;100;0", 0, 0},         // a declared size with a zero side allocates nothing
        {"\"1;1;4096;4096", 4096, 4096},
    };
    for (const auto& c : cases) {
        SixelDecoder decoder(0);
        decoder.decode_sixel(std::span(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()));
        decoder.decode_sixel('$');  // ends an open command
        EXPECT_EQ(decoder.canvas_width(), c.width) << c.data;
        EXPECT_EQ(decoder.canvas_height(), c.height) << c.data;
        EXPECT_EQ(decoder.canvas().pixel_count(), std::size_t{c.width} * c.height) << c.data;
    }
}

TEST(SixelDecoder, PixelsSurviveCanvasGrowth) {
    // register 1 in the first band, register 2 far right and two bands lower
    auto image = decode("#1~-#2!70?~-" + repeated("-", 10) + "!100?@");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 101u);
    ASSERT_EQ(image->height, 73u);
    EXPECT_EQ(pixel(*image, 0, 0), kRegister1);
    EXPECT_EQ(pixel(*image, 0, 5), kRegister1);
    EXPECT_EQ(pixel(*image, 70, 6), kRegister2);
    EXPECT_EQ(pixel(*image, 70, 11), kRegister2);
    EXPECT_EQ(pixel(*image, 100, 72), kRegister2);
    EXPECT_EQ(pixel(*image, 1, 0), kBlack);
    EXPECT_EQ(pixel(*image, 69, 6), kBlack);
    EXPECT_EQ(pixel(*image, 100, 71), kBlack);
}

// The largest image keeps one canvas: the finished image is the canvas itself,
// and the buffer holds no more than the image needs.
TEST(SixelDecoder, LargestImageKeepsOneCanvas) {
    const std::size_t largest = std::size_t{4096} * 4096 * 4;
    const std::string bands = repeated("#1!4096~-", 682);  // rows 0..4091; 4092..4095 background

    SixelDecoder declared(0);
    const std::string raster = "\"1;1;4096;4096";
    for (char c : raster + bands) declared.decode_sixel(static_cast<std::uint8_t>(c));
    ASSERT_EQ(declared.canvas().size(), largest);
    const std::uint32_t* canvas = declared.canvas().words();
    auto image = declared.finish_sixel();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels.words(), canvas);
    EXPECT_EQ(image->rgba().size(), largest);
    EXPECT_LT(image->pixels.allocated_bytes(), largest + 8192);
    EXPECT_EQ(pixel(*image, 4095, 4091), kRegister1);
    EXPECT_EQ(pixel(*image, 4095, 4095), kBlack);

    // Grown from data alone, through a canvas taller than the image: trimmed in place.
    SixelDecoder grown(0);
    for (char c : bands) grown.decode_sixel(static_cast<std::uint8_t>(c));
    ASSERT_EQ(grown.canvas().size(), largest);
    image = grown.finish_sixel();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->height, 4092u);
    const std::size_t needed = std::size_t{4096} * 4092 * 4;
    EXPECT_EQ(image->rgba().size(), needed);
    EXPECT_LT(image->pixels.allocated_bytes(), needed + 8192);

    // A small image in a larger canvas gives the slack back too.
    auto small = decode("\"1;1;100;50#1~");
    ASSERT_TRUE(small);
    EXPECT_LT(small->pixels.allocated_bytes(), std::size_t{100} * 50 * 4 + 1024);
}

}  // namespace
}  // namespace kv
