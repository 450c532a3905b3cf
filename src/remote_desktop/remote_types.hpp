// The records a remote-desktop tab and its session thread exchange: the input
// events and requests the tab sends, the phase of the session, the shared
// picture of the remote desktop and the settings one connection attempt
// starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "certs/server_certificate.hpp"
#include "core/boxes.hpp"
#include "terminal/remote_desktop_link.hpp"

namespace kv {

// A login for a remote desktop, and the hint shown when a saved credential
// has no usable password; the tab's link names them.
using RemoteCredentials = DesktopLogin;
using LoginHint = DesktopLoginPrompt;
// Connected, Status, Closed (with whether the session had connected) and
// Clipboard, as the tab polls them.
using RemoteDesktopEvent = RemoteEvent;

// One input event of the tab. Buttons: 0 left, 1 middle, 2 right, 3 and 4
// the extra buttons. Keys are PC set-1 make codes with the E0 flag.
namespace remote_input {
struct ButtonDown {
    std::uint8_t button = 0;
    bool operator==(const ButtonDown&) const = default;
};
struct ButtonUp {
    std::uint8_t button = 0;
    bool operator==(const ButtonUp&) const = default;
};
struct PointerMove {
    std::uint16_t x = 0, y = 0;  // a pixel of the remote desktop
    bool operator==(const PointerMove&) const = default;
};
struct Wheel {
    std::int16_t delta = 0;  // 1/120 notch, -255..255
    bool vertical = true;
    bool operator==(const Wheel&) const = default;
};
struct KeyDown {
    bool extended = false;
    std::uint8_t scancode = 0;
    bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
    bool extended = false;
    std::uint8_t scancode = 0;
    bool operator==(const KeyUp&) const = default;
};
struct CharDown {
    std::uint32_t code_point = 0;
    bool operator==(const CharDown&) const = default;
};
struct CharUp {
    std::uint32_t code_point = 0;
    bool operator==(const CharUp&) const = default;
};
}  // namespace remote_input

using RemoteInput = std::variant<remote_input::ButtonDown, remote_input::ButtonUp, remote_input::PointerMove,
                                 remote_input::Wheel, remote_input::KeyDown, remote_input::KeyUp,
                                 remote_input::CharDown, remote_input::CharUp>;

// What the tab asks of its session thread.
namespace remote_request {
struct Input {
    std::vector<RemoteInput> inputs;
};
struct ReleaseAll {};
struct ClipboardText {
    std::string text;
};
struct CertificateAnswer {
    bool trust = false;
};
struct Login {
    std::optional<RemoteCredentials> credentials;  // none: cancelled
};
}  // namespace remote_request

using RemoteRequest = std::variant<remote_request::Input, remote_request::ReleaseAll, remote_request::ClipboardText,
                                   remote_request::CertificateAnswer, remote_request::Login>;

// The phase of one connection attempt.
namespace remote_status {
struct Connecting {};
struct CertificateQuestion {
    ServerCertificate certificate;
};
struct LoginQuestion {
    std::string user;
    std::string domain;
    std::string prompt;
};
struct Running {};
struct Ended {};
}  // namespace remote_status

using RemoteStatus = std::variant<remote_status::Connecting, remote_status::CertificateQuestion,
                                  remote_status::LoginQuestion, remote_status::Running, remote_status::Ended>;

// A rectangle of the desktop; right and bottom are exclusive.
struct DesktopRect {
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const DesktopRect&) const = default;
};

// The smallest rectangle that holds both.
DesktopRect rect_union(const DesktopRect& a, const DesktopRect& b);

// A desktop's rectangles as boxes, and boxes inside a desktop back.
inline Box as_box(const DesktopRect& r) { return {r.left, r.top, r.right, r.bottom}; }
inline DesktopRect as_desktop_rect(const Box& b) {
    return {static_cast<std::uint16_t>(b.x0), static_cast<std::uint16_t>(b.y0), static_cast<std::uint16_t>(b.x1),
            static_cast<std::uint16_t>(b.y1)};
}

// The shared picture of the remote desktop: RGBA rows from the top, every
// alpha byte 255, and the part the view has not copied into its texture yet:
// `dirty` holds all of it, `dirty_parts` (at most kDirtyParts rectangles
// inside `dirty`; none: all of `dirty`) what changed of it.
struct DesktopFrame {
    static constexpr std::size_t kDirtyParts = 16;
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    std::optional<DesktopRect> dirty;
    std::vector<DesktopRect> dirty_parts;
};

// With the frame's lock held: the rectangle changed.
void mark_dirty(DesktopFrame& frame, const DesktopRect& rect);
// The changed rectangles, then nothing is dirty.
std::vector<DesktopRect> take_dirty(DesktopFrame& frame);

struct DesktopSize {
    std::uint16_t width = 0, height = 0;
    bool operator==(const DesktopSize&) const = default;
};

// What one connection attempt starts from, built from the tab's profile.
struct RemoteSettings {
    std::string host;
    std::string user;
    std::string domain;
    std::filesystem::path certificates_path;
    std::string login_prompt;
    std::optional<RemoteCredentials> saved_credentials;
    std::optional<DesktopSize> desktop_size;  // none: follow the tab's size
    std::uint16_t port = 0;
    bool share_clipboard = false;
    bool ignore_certificate = false;
    bool is_vnc = false;
    // The longest side of a picture this computer's graphics can hold
    // (0: no limit known); a larger desktop is refused.
    std::uint32_t max_picture_side = 0;
};

}  // namespace kv
