/*
 * Implements the record that a session thread and the GUI exchange state through. The session side
 * stores pixels, events and status under the mutex and calls wake_ui for events and status, while
 * notify wakes the session thread in the other direction through an eventfd. Changed areas are
 * gathered by mark_dirty and handed over by take_dirty. Functions taking a RemoteShared lock its
 * mutex themselves, so a caller must not hold it; those taking a DesktopFrame don't lock.
 */
#include "remote_desktop/remote_shared.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.hpp"
#include "core/wake.hpp"

namespace kv {

// store_desktop_regions sets the alpha byte by OR-ing 0xFF000000 into a whole pixel word, which
// reaches the fourth byte only in this byte order.
static_assert(std::endian::native == std::endian::little, "pixels are kept as little-endian RGBA words");

DesktopRect rect_union(const DesktopRect& a, const DesktopRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Keeps two records of the change: one rectangle bounding everything, and a list of parts built by
// add_box with kDirtyParts as its limit. Right and bottom are exclusive, so a rectangle with left
// equal to right is empty and ignored.
void mark_dirty(DesktopFrame& frame, const DesktopRect& rect) {
    if (rect.left >= rect.right || rect.top >= rect.bottom) return;
    frame.dirty = frame.dirty ? rect_union(*frame.dirty, rect) : rect;
    std::vector<Box> boxes;
    boxes.reserve(frame.dirty_parts.size() + 1);
    for (const DesktopRect& r : frame.dirty_parts) boxes.push_back(as_box(r));
    add_box(boxes, as_box(rect), DesktopFrame::kDirtyParts);
    frame.dirty_parts.clear();
    for (const Box& b : boxes) frame.dirty_parts.push_back(as_desktop_rect(b));
}

// Hands over the parts and resets both records, so the next call reports only later changes. The
// bounding rectangle serves when no parts are listed.
std::vector<DesktopRect> take_dirty(DesktopFrame& frame) {
    std::vector<DesktopRect> parts = std::move(frame.dirty_parts);
    if (parts.empty() && frame.dirty) parts.push_back(*frame.dirty);
    frame.dirty.reset();
    frame.dirty_parts.clear();
    return parts;
}

// Non-blocking mode lets notify return even when the counter is full, and clear_notifications
// return when nothing is pending. If the descriptor can't be made it is negative, and both do
// nothing.
RemoteShared::RemoteShared() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RemoteShared::~RemoteShared() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RemoteShared::notify() const {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter already wakes the reader.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void RemoteShared::clear_notifications() const {
    if (wake_fd_ < 0) return;
    std::uint64_t count = 0;
    // One read returns the whole count and resets it to zero, so several notifications are taken
    // together.
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void push_remote_event(RemoteShared& shared, RemoteDesktopEvent event) {
    {
        std::lock_guard lock(shared.mutex);
        shared.events.push_back(std::move(event));
    }
    // Called after the lock is released, so the GUI does not wake up only to wait for this thread.
    wake_ui();
}

void push_status_text(RemoteShared& shared, std::string text) {
    push_remote_event(shared, {RemoteEvent::Status{std::move(text)}});
}

void set_remote_status(RemoteShared& shared, RemoteStatus status) {
    // Receives the replaced status so that its strings are freed after the lock is released.
    RemoteStatus old;
    {
        std::lock_guard lock(shared.mutex);
        old = std::exchange(shared.status, std::move(status));
    }
    wake_ui();
}

bool remote_closed(RemoteShared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.closed;
}

std::pair<std::optional<DesktopSize>, std::uint32_t> requested_desktop_size(RemoteShared& shared) {
    std::lock_guard lock(shared.mutex);
    return {shared.requested_size, shared.scale_percent};
}

// Blocks the session thread, and must be called without the mutex held, since the status calls and
// remote_closed take it.
std::optional<RemoteCredentials> ask_credentials(RemoteShared& shared, RequestReceiver& requests,
                                                 std::string_view user, std::string_view domain,
                                                 std::string_view prompt) {
    set_remote_status(shared, remote_status::LoginQuestion{std::string(user), std::string(domain), std::string(prompt)});
    push_status_text(shared, "Waiting for the user name and password");
    std::optional<RemoteCredentials> result;
    while (!remote_closed(shared)) {
        // The wait is cut into 200 ms slices because closing sets a flag that the channel does not
        // report; each round checks it again.
        std::optional<RemoteRequest> request = requests.recv_timeout(std::chrono::milliseconds(200));
        if (!request) {
            if (requests.disconnected()) break;
            continue;
        }
        if (auto* login = std::get_if<remote_request::Login>(&*request)) {
            result = std::move(login->credentials);
            break;
        }
    }
    // Reached on an answer, a close and a dropped channel alike, so the question never outlives
    // the wait.
    set_remote_status(shared, remote_status::Connecting{});
    return result;
}

void resize_desktop_frame(DesktopFrame& frame, std::uint16_t width, std::uint16_t height) {
    // The new pixels are complete before the frame is touched, so a failed allocation leaves the
    // old picture whole.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    // Alpha is each fourth byte: a 2 x 1 picture has 8 bytes, with 3 and 7 set to 255.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    frame.pixels = std::move(pixels);
    frame.width = width;
    frame.height = height;
    // Old dirty areas refer to the former size and could reach outside the new picture.
    frame.dirty.reset();
    frame.dirty_parts.clear();
    mark_dirty(frame, DesktopRect{0, 0, width, height});
}

void store_desktop_region(RemoteShared& shared, std::span<const std::uint8_t> picture, std::uint16_t width,
                          std::uint16_t height, DesktopRect rect) {
    store_desktop_regions(shared, picture, width, height, std::span(&rect, 1));
}

void store_desktop_regions(RemoteShared& shared, std::span<const std::uint8_t> picture, std::uint16_t width,
                           std::uint16_t height, std::span<const DesktopRect> rects) {
    // A picture too short for its stated size is dropped before any row is read, leaving the frame
    // unchanged.
    if (picture.size() < std::size_t(width) * height * 4) return;
    std::lock_guard lock(shared.mutex);
    DesktopFrame& frame = shared.frame;
    if (frame.width != width || frame.height != height) resize_desktop_frame(frame, width, height);
    const std::size_t stride = std::size_t(width) * 4;
    for (DesktopRect rect : rects) {
        // Clips the local copy of the rectangle to the picture, keeping the row loop inside both
        // buffers, which now have equal size and stride.
        rect.right = std::min(rect.right, width);
        rect.bottom = std::min(rect.bottom, height);
        if (rect.left >= rect.right || rect.top >= rect.bottom) continue;
        const std::size_t offset = std::size_t(rect.left) * 4;
        const std::size_t count = std::size_t(rect.right - rect.left);
        for (std::size_t row = rect.top; row < rect.bottom; ++row) {
            std::uint8_t* dst = frame.pixels.data() + row * stride + offset;
            const std::uint8_t* src = picture.data() + row * stride + offset;
            // Every pixel of the frame is opaque, whatever the picture's fourth byte.
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t v;
                // memcpy moves the word without requiring the picture's bytes to be aligned for
                // 32-bit access.
                std::memcpy(&v, src + i * 4, 4);
                v |= 0xFF000000U;
                std::memcpy(dst + i * 4, &v, 4);
            }
        }
        // Marked under the same lock as the copy, so a reader holding it never sees an area
        // reported without its pixels.
        mark_dirty(frame, rect);
    }
}

std::pair<std::string, std::string> split_user_domain(std::string_view user_text, std::string_view domain_text) {
    std::string user(trim(user_text));
    std::string domain(trim(domain_text));
    // "CORP\ann" with an empty domain gives "ann" and "CORP"; with the domain "LAB" the prefix is
    // discarded and "LAB" stays. Later backslashes remain in the user name.
    if (const std::size_t slash = user.find('\\'); slash != std::string::npos) {
        std::string before = user.substr(0, slash);
        user = user.substr(slash + 1);
        if (domain.empty()) domain = std::move(before);
    }
    return {std::move(user), std::move(domain)};
}

}  // namespace kv
