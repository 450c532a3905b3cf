// The state a remote-desktop tab shares with the session thread of one
// connection attempt, under one lock that is held only for single copies, and
// the operations the session side writes it with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "remote_desktop/remote_types.hpp"

namespace kv {

class RemoteShared {
public:
    RemoteShared();
    ~RemoteShared();
    RemoteShared(const RemoteShared&) = delete;
    RemoteShared& operator=(const RemoteShared&) = delete;

    std::mutex mutex;
    std::vector<RemoteDesktopEvent> events;
    DesktopFrame frame;
    RemoteStatus status = remote_status::Connecting{};
    std::optional<DesktopSize> requested_size;
    std::uint32_t scale_percent = 0;
    bool closed = false;

    // Wakes a session thread that waits on the descriptor (after a request,
    // a size request or the close). Any thread; never blocks.
    void notify() const;
    // Readable while a notification is pending; the session thread waits on it.
    int wake_descriptor() const { return wake_fd_; }
    // Takes the pending notifications.
    void clear_notifications() const;

private:
    int wake_fd_ = -1;
};

using RemoteSharedPtr = std::shared_ptr<RemoteShared>;
using RequestSender = Sender<RemoteRequest>;
using RequestReceiver = Receiver<RemoteRequest>;

// ---- the session side ------------------------------------------------------------

// Appends the event, then wakes the GUI.
void push_remote_event(RemoteShared& shared, RemoteDesktopEvent event);
void push_status_text(RemoteShared& shared, std::string text);
// Replaces the status, then wakes the GUI.
void set_remote_status(RemoteShared& shared, RemoteStatus status);
bool remote_closed(RemoteShared& shared);
std::pair<std::optional<DesktopSize>, std::uint32_t> requested_desktop_size(RemoteShared& shared);

// Asks the tab for a login: the question stays up until the tab answers,
// closes, or drops its requests (none). Other requests meanwhile are dropped.
std::optional<RemoteCredentials> ask_credentials(RemoteShared& shared, RequestReceiver& requests,
                                                 std::string_view user, std::string_view domain,
                                                 std::string_view prompt);

// With the lock held: a new black picture of the size, wholly dirty.
void resize_desktop_frame(DesktopFrame& frame, std::uint16_t width, std::uint16_t height);

// Copies a rectangle of a full picture (4 bytes a pixel) into the frame,
// taking the picture's size first when it differs, every copied pixel made
// opaque. The GUI is not woken.
void store_desktop_region(RemoteShared& shared, std::span<const std::uint8_t> picture, std::uint16_t width,
                          std::uint16_t height, DesktopRect rect);
// The same for several rectangles, under one hold of the lock.
void store_desktop_regions(RemoteShared& shared, std::span<const std::uint8_t> picture, std::uint16_t width,
                           std::uint16_t height, std::span<const DesktopRect> rects);

// Trims both; a user written as DOMAIN\name is split at the first backslash,
// the given domain winning when it is not empty.
std::pair<std::string, std::string> split_user_domain(std::string_view user, std::string_view domain);

}  // namespace kv
