/*
 * Follows a picture from its arrival in a slot that holds one image, out of it again, through the
 * PNG encoder and onto disk. The slot keeps its picture between calls, so each slot test leaves it
 * empty for the next. The PNG tests decode what was written, to compare the picture itself and not
 * the encoded bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gui/image_cache.hpp"
#include "gui/screenshot.hpp"

namespace kv {
namespace {

// The four channels follow different formulas, so swapped channels or axes show. Alpha starts at
// 200 and stays below 250, so an encoder that dropped it would fail the round trip.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            image.pixels[i++] = static_cast<std::uint8_t>(x * 9);
            image.pixels[i++] = static_cast<std::uint8_t>(y * 5);
            image.pixels[i++] = static_cast<std::uint8_t>(x ^ y);
            image.pixels[i++] = static_cast<std::uint8_t>(200 + x % 50);
        }
    return image;
}

TEST(ScreenshotSlot, TheLatestPictureWinsAndTakingEmptiesTheSlot) {
    EXPECT_EQ(take_screenshot(), nullptr);
    put_screenshot(std::make_shared<RgbaImage>(gradient(2, 2)));
    put_screenshot(std::make_shared<RgbaImage>(gradient(3, 1)));
    auto image = take_screenshot();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(take_screenshot(), nullptr);
}

TEST(ScreenshotSlot, ReceiverFillsTheSlotBeforeAskingForARepaint) {
    std::shared_ptr<const RgbaImage> seen_in_repaint;
    int repaints = 0;
    ScreenshotReceiver receiver([&] {
        ++repaints;
        seen_in_repaint = take_screenshot();  // the slot's lock is free again here
    });
    receiver(gradient(4, 3));
    EXPECT_EQ(repaints, 1);
    // Null here would mean that the repaint was asked for before the picture was stored.
    ASSERT_NE(seen_in_repaint, nullptr);
    EXPECT_EQ(seen_in_repaint->height, 3u);
}

TEST(Png, RoundTripAndRefusedDimensions) {
    const RgbaImage image = gradient(7, 5);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    auto decoded = decode_image(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 7u);
    EXPECT_EQ(decoded->rgba, image.pixels);

    RgbaImage short_buffer = gradient(7, 5);
    // 7 x 5 pixels of 4 bytes make 140; this leaves 139.
    short_buffer.pixels.pop_back();
    for (const RgbaImage& bad : {RgbaImage{0, 5, {}}, RgbaImage{5, 0, {}}, short_buffer}) {
        auto result = encode_png(bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "invalid RGBA image dimensions");
    }
}

TEST(Png, WritingReplacesTheFileAndLeavesNoTemporaryFile) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kv-png-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::filesystem::path file = dir / "shot.png";
    // The unnamed stream closes at the end of the statement, so the old bytes are in the file
    // before it is replaced.
    std::ofstream(file) << "old";
    ASSERT_TRUE(write_png_file(file, gradient(6, 6)));
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 6u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    auto missing = write_png_file(dir / "no-such-folder" / "shot.png", gradient(2, 2));
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT: the missing folder is reported, not created.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv
