/*
 * Takes one picture of the window over several frames and writes it as a PNG. screenshot_step asks
 * for the picture in one frame and polls take_screenshot in later ones, with the flags in AppState
 * recording how far it has come. A picture that arrives goes to save_screenshot, whose error text
 * ends the attempt as Failed.
 */
#include "ui/screenshot_step.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kv {

std::expected<void, std::string> save_screenshot(const std::filesystem::path& path, const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.pixels.empty())
        return std::unexpected(std::string("the renderer returned an empty image"));
    // A bare file name such as "shot.png" has an empty parent, and then no folder is created.
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("cannot create " + parent.string() + ": " + ec.message());
    }
    // Four bytes per pixel: a 2 x 3 image needs at least 24 bytes. The cast comes first so that
    // the product is computed in std::size_t.
    if (image.pixels.size() < std::size_t(image.width) * image.height * 4)
        return std::unexpected(std::string("invalid RGBA image dimensions"));
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".png")
        return std::unexpected("cannot save " + path.string() + ": the file name names no image format this " +
                               "program writes (use .png)");
    if (auto written = write_png_file(path, image); !written)
        return std::unexpected("cannot save " + path.string() + ": " + written.error());
    return {};
}

ScreenshotProgress screenshot_step(AppState& app, FrameWindow& window) {
    window.request_repaint_after(std::chrono::milliseconds(16));
    if (app.screenshot_done || !app.screenshot || app.frame_count < kScreenshotFrame)
        return ScreenshotProgress::Waiting;
    if (!app.screenshot_requested) {
        window.request_screenshot();
        app.screenshot_requested = true;
        return ScreenshotProgress::Waiting;
    }
    // Polled before the give-up test, so a picture that arrives in frame 136 itself is still
    // saved.
    if (std::shared_ptr<const RgbaImage> image = take_screenshot()) {
        if (auto saved = save_screenshot(*app.screenshot, *image); !saved) {
            std::fprintf(stderr, "Screenshot failed: %s\n", saved.error().c_str());
            return ScreenshotProgress::Failed;
        }
        std::printf("Screenshot saved to %s\n", app.screenshot->string().c_str());
        std::fflush(stdout);
        app.screenshot_done = true;
        window.request_close();
        return ScreenshotProgress::Saved;
    }
    if (app.frame_count >= kScreenshotGiveUpFrame) {
        std::fputs("screenshot: no result, exiting with failure\n", stderr);
        return ScreenshotProgress::Failed;
    }
    return ScreenshotProgress::Waiting;
}

}  // namespace kv
