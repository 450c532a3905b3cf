// The VNC (RFB 3.3, 3.7 and 3.8) client: the handshake with no login or the
// VNC password, its own 32-bit framebuffer decoded from Raw, CopyRect, RRE,
// Hextile and ZRLE rectangles, desktop-size changes, and the client's
// messages. Everything from the server is bounded before it is used: every
// rectangle is checked against the framebuffer before a byte is written, and
// the sizes of names, reasons, clipboard texts and compressed blocks are
// limited. Every failure is a complete sentence for the user.
#pragma once

#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_desktop/vnc_stream.hpp"

namespace kv {

inline constexpr std::uint32_t kVncMaxSide = 16384;
inline constexpr std::uint32_t kVncMaxText = 4096;              // desktop names and reasons
inline constexpr std::uint32_t kVncMaxCutText = 4 * 1024 * 1024;
inline constexpr std::uint32_t kVncMaxZrleBlock = 64 * 1024 * 1024;

struct VncScreen {
    std::uint32_t id = 0;
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    std::uint32_t flags = 0;
};

namespace vnc_event {
struct Damage {
    std::uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
    bool operator==(const Damage&) const = default;
};
struct Resized {
    std::uint16_t width = 0, height = 0;
    bool operator==(const Resized&) const = default;
};
struct ServerText {
    std::string text;
    bool operator==(const ServerText&) const = default;
};
struct Bell {
    bool operator==(const Bell&) const = default;
};
struct UpdateDone {
    bool operator==(const UpdateDone&) const = default;
};
}  // namespace vnc_event

using VncEvent = std::variant<vnc_event::Damage, vnc_event::Resized, vnc_event::ServerText, vnc_event::Bell,
                              vnc_event::UpdateDone>;

struct VncError {
    enum class Kind : std::uint8_t { LoginFailed, LoginCancelled, Failed };
    Kind kind = Kind::Failed;
    std::string text;
};

// Bounds of one connection besides the fixed ones above.
struct VncLimits {
    VncTimeouts timeouts;
    // The longest side of a picture the GUI can show (0: no further limit).
    std::uint32_t max_picture_side = 0;
};

class VncSession {
public:
    VncSession(std::unique_ptr<VncTransport> transport, VncLimits limits);
    ~VncSession();
    VncSession(const VncSession&) = delete;
    VncSession& operator=(const VncSession&) = delete;

    std::uint32_t minor_version = 3;
    std::uint16_t width = 0, height = 0;
    std::string name;
    // R, G, B and a fourth byte a pixel: 255 from every decoder but Raw,
    // which leaves the server's; the tab's frame makes it 255.
    std::vector<std::uint8_t> framebuffer;
    std::vector<VncScreen> screens;
    bool extended_size_seen = false;
    std::uint16_t pointer_x = 0, pointer_y = 0;
    std::uint8_t button_mask = 0;

    VncTransport& transport() { return *transport_; }
    VncReader& reader() { return reader_; }
    const VncLimits& limits() const { return limits_; }
    z_stream& inflater() { return inflater_; }
    std::vector<std::uint8_t>& zrle_window() { return zrle_window_; }

private:
    std::unique_ptr<VncTransport> transport_;
    VncLimits limits_;
    VncReader reader_;
    z_stream inflater_{};
    std::vector<std::uint8_t> zrle_window_;
};

// Gives the password when the server asks for one; none: the user cancelled.
using VncPasswordSource = std::function<std::optional<std::string>()>;

// Greets the server, logs in, reads the desktop and asks for the first full
// picture.
std::expected<std::unique_ptr<VncSession>, VncError> vnc_handshake(std::unique_ptr<VncTransport> transport,
                                                                   const VncPasswordSource& password,
                                                                   VncLimits limits = {});

// A session as it stands after a handshake with a desktop of this size, for
// feeding server messages directly.
std::unique_ptr<VncSession> vnc_session_after_handshake(std::unique_ptr<VncTransport> transport, std::uint16_t width,
                                                        std::uint16_t height, VncLimits limits = {});

// Waits at most `poll` for the first byte of one server message, then reads
// the whole message and appends what it did; nothing when no byte came.
std::expected<void, VncError> vnc_read_message(VncSession& session, std::chrono::milliseconds poll,
                                               std::vector<VncEvent>& events);

std::expected<void, VncError> vnc_send(VncSession& session, std::span<const std::uint8_t> bytes);
std::expected<void, VncError> vnc_request_update(VncSession& session, bool incremental);
std::expected<void, VncError> vnc_send_key(VncSession& session, std::uint32_t keysym, bool down);
// Sends the session's button mask at its pointer position.
std::expected<void, VncError> vnc_send_pointer(VncSession& session);
std::expected<void, VncError> vnc_send_cut_text(VncSession& session, std::string_view text);
// Sends nothing unless the server announced its screens (ExtendedDesktopSize).
std::expected<void, VncError> vnc_set_desktop_size(VncSession& session, std::uint16_t width, std::uint16_t height);

// The standard answer to the VNC password challenge (DES with the password's
// first 8 bytes, each bit-reversed, as the key). The key is wiped after use.
// Fails when this system's cryptography library offers no DES.
std::expected<std::array<std::uint8_t, 16>, std::string> vnc_auth_response(std::string_view password,
                                                                           std::span<const std::uint8_t, 16> challenge);

}  // namespace kv
