// The VNC client's reader of server messages on arbitrary bytes, as they come
// after the handshake: the first two bytes pick the desktop size and how many
// bytes each read gets, the rest are the server's messages. Every message is
// read until the bytes run out or the client refuses one; the framebuffer must
// have the size last told and every damaged rectangle must lie inside the
// desktop of its time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "remote_desktop/vnc_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t width = static_cast<std::uint16_t>(1 + data[0] % 96);
    const std::uint16_t height = static_cast<std::uint16_t>(1 + data[1] % 64);
    const std::size_t chunk = 1 + (data[0] >> 4) * 97;
    kv::VncLimits limits;
    limits.max_picture_side = 512;  // the graphics limit: desktops beyond it are refused
    auto session = kv::vnc_session_after_handshake(
        std::make_unique<kv::MemoryTransport>(std::vector<std::uint8_t>(data + 2, data + size), chunk), width, height,
        limits);
    if (!session) std::abort();
    std::vector<kv::VncEvent> events;
    // A damaged rectangle lies inside the desktop as it is when the rectangle
    // comes: a size change later in the same update makes it a new picture.
    std::uint16_t shown_width = session->width, shown_height = session->height;
    while (true) {
        events.clear();
        if (!kv::vnc_read_message(*session, std::chrono::milliseconds(0), events)) break;
        for (const kv::VncEvent& event : events) {
            if (const auto* r = std::get_if<kv::vnc_event::Resized>(&event)) {
                shown_width = r->width;
                shown_height = r->height;
            } else if (const auto* d = std::get_if<kv::vnc_event::Damage>(&event)) {
                if (d->x0 >= d->x1 || d->y0 >= d->y1 || d->x1 > shown_width || d->y1 > shown_height) std::abort();
            }
        }
        const kv::VncSession& s = *session;
        if (s.width != shown_width || s.height != shown_height) std::abort();
        if (s.framebuffer.size() != std::size_t(s.width) * s.height * 4) std::abort();
    }
    return 0;
}
