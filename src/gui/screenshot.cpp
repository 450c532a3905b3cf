/*
 * Passes captured pictures through one shared slot and turns them into PNG bytes or files. The
 * receiver fills the slot before it asks for a repaint, so the frame that follows finds the
 * picture there. Saving encodes the whole PNG in memory first, so a picture that cannot be encoded
 * leaves the disk untouched.
 */
#include "gui/screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <stb_image_write.h>

#include "core/text.hpp"
#include "platform/random.hpp"

namespace kv {

namespace {

std::mutex g_slot_mutex;
std::shared_ptr<const RgbaImage> g_slot;

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// A write may take fewer bytes than asked for, so the loop goes on from what is done; a call
// interrupted by a signal is repeated. On false, errno still holds the cause.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the bytes to a new temporary file beside the target, flushes it to
// disk and renames it over the target, so a reader never sees half a file.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      const std::vector<std::uint8_t>& bytes) {
    // A bare name such as shot.png has no parent and means the current folder.
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const std::string tag = random_hex(6).value_or(std::to_string(::getpid()));
    std::string temp_name(1, '.');
    temp_name += path.filename().string();
    temp_name += '.';
    temp_name += tag;
    temp_name += ".tmp";
    const std::filesystem::path temp = folder / temp_name;
    // O_EXCL makes the open fail when the name is already taken, so another writer's file is not
    // overwritten.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error());
    const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // The error text is taken before close, and below before unlink, since either call may change
    // errno.
    const std::string error = ok ? std::string() : last_os_error();
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = ok ? last_os_error() : error;
        ::unlink(temp.c_str());
        return std::unexpected(why);
    }
    // Flushing the folder lets the rename itself survive a crash. A failure here is ignored: the
    // new file is already in place.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

void put_screenshot(std::shared_ptr<const RgbaImage> image) {
    // Declared outside the locked block, so an old picture is let go after the mutex is released.
    std::shared_ptr<const RgbaImage> dropped;
    {
        std::lock_guard lock(g_slot_mutex);
        dropped = std::exchange(g_slot, std::move(image));
    }
}

std::shared_ptr<const RgbaImage> take_screenshot() {
    std::lock_guard lock(g_slot_mutex);
    return std::exchange(g_slot, nullptr);
}

void ScreenshotReceiver::operator()(RgbaImage image) const {
    put_screenshot(std::make_shared<const RgbaImage>(std::move(image)));
    if (repaint_) repaint_();
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
    // Counted in 64 bits: 65536 x 65536 x 4 would wrap to 0 in 32 bits and let an empty buffer
    // pass.
    const std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
    // The side limit keeps the row length within an int: 0x7FFFFFF x 4 is 536870908.
    if (image.width == 0 || image.height == 0 || image.pixels.size() < needed || image.width > 0x7FFFFFF ||
        image.height > 0x7FFFFFF)
        return std::unexpected(std::string("invalid RGBA image dimensions"));
    std::vector<std::uint8_t> out;
    const int ok = stbi_write_png_to_func(append_bytes, &out, static_cast<int>(image.width),
                                          static_cast<int>(image.height), 4, image.pixels.data(),
                                          static_cast<int>(image.width * 4));
    if (!ok) return std::unexpected(std::string("the PNG encoder failed"));
    return out;
}

std::expected<void, std::string> write_png_file(const std::filesystem::path& path, const RgbaImage& image) {
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    return write_file_replacing(path, *png);
}

}  // namespace kv
