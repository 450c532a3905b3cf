// Handing a captured picture of a window to whoever asked for it. The window
// host captures the rendered frame and calls the receiver given with the
// request; the receiver puts the picture into one process-wide slot and asks
// for a repaint, and the frame that asked takes it out of the slot.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// RGBA, 8 bits a channel, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Puts a picture into the slot, dropping any picture nobody has taken.
void put_screenshot(std::shared_ptr<const RgbaImage> image);
// Takes the picture out of the slot, leaving it empty; none when empty.
std::shared_ptr<const RgbaImage> take_screenshot();

// Receives a captured picture: fills the slot, then (after the slot's lock is
// released) asks for a repaint of the window being painted, so the next frame
// runs even in an idle window.
class ScreenshotReceiver {
public:
    explicit ScreenshotReceiver(std::function<void()> repaint) : repaint_(std::move(repaint)) {}
    void operator()(RgbaImage image) const;

private:
    std::function<void()> repaint_;
};

// The picture as a PNG file's bytes. Fails with "invalid RGBA image
// dimensions" when a side is 0 or the pixels are fewer than width x height x 4
// bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

// Writes the picture as a PNG file (through a temporary file in the same
// folder, renamed over the target). Fails with the encoder's sentence or the
// system's error text.
std::expected<void, std::string> write_png_file(const std::filesystem::path& path, const RgbaImage& image);

}  // namespace kv
