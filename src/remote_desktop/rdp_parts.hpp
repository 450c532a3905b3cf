// The parts of the built-in RDP client that need no protocol stack: the
// texts a failed login or connection ends with, the clipboard's text
// conversions and queue, and the input database that turns the tab's input
// events into RDP fast-path input events.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_desktop/remote_types.hpp"

namespace kv {

// Known login failures become one of three fixed sentences; any other text
// is returned unchanged.
std::string login_error_text(std::string_view text);

// The security the server selected, as the tab's status shows it (security
// protocol bits of the connection confirm; 0: none reported).
std::string rdp_security_mode_text(std::uint32_t selected_protocol);

// The name announced to the server: COMPUTERNAME when it is set and not
// blank, else "kelvaran"; at most 15 characters.
std::string rdp_client_name(const char* computer_name);

// Where a connection attempt was when the stack gave up.
enum class RdpConnectPhase : std::uint8_t { Connecting, LoggingIn };

// The end text of a connection that failed with the stack's error code (its
// class in the high 16 bits), its own text of the code, and the phase.
std::string rdp_connect_failure_text(std::uint32_t code, std::string_view stack_text, RdpConnectPhase phase,
                                     std::string_view host, std::string_view display_name);

// ---- clipboard -------------------------------------------------------------------

inline constexpr std::uint32_t kClipUnicodeText = 13;

// Server data (UTF-16LE, up to the first zero unit) as text with LF line ends.
std::string clip_text_from_utf16(std::span<const std::uint8_t> data);
// Text as the server takes it: CR LF line ends, UTF-16LE, one zero unit.
std::vector<std::uint8_t> clip_text_to_utf16(std::string_view text);

namespace clip_event {
struct Advertise {};
struct RemoteFormats {
    std::vector<std::uint32_t> formats;
};
struct DataRequest {
    std::uint32_t format = 0;
};
struct Data {
    std::optional<std::string> text;
};
}  // namespace clip_event
using ClipEvent = std::variant<clip_event::Advertise, clip_event::RemoteFormats, clip_event::DataRequest,
                               clip_event::Data>;

// Filled by the clipboard channel's notifications, emptied by the session
// loop once per turn. Its lock is its own.
class ClipQueue {
public:
    void push(ClipEvent event);
    std::vector<ClipEvent> take();

private:
    std::mutex mutex_;
    std::vector<ClipEvent> events_;
};

// ---- input -----------------------------------------------------------------------

// One fast-path input event as the stack sends it.
struct FastPathInput {
    enum class Kind : std::uint8_t { Mouse, ExtendedMouse, Keyboard, Unicode };
    Kind kind = Kind::Mouse;
    std::uint16_t flags = 0;
    std::uint16_t code = 0;  // scancode or UTF-16 unit
    std::uint16_t x = 0, y = 0;
    bool operator==(const FastPathInput&) const = default;
};

namespace fastpath {
inline constexpr std::uint16_t kPtrMove = 0x0800, kPtrDown = 0x8000, kPtrButton1 = 0x1000, kPtrButton2 = 0x2000,
                               kPtrButton3 = 0x4000, kPtrWheel = 0x0200, kPtrHWheel = 0x0400;
inline constexpr std::uint16_t kPtrXDown = 0x8000, kPtrXButton1 = 0x0001, kPtrXButton2 = 0x0002;
inline constexpr std::uint16_t kKbdExtended = 0x0100, kKbdDown = 0x4000, kKbdRelease = 0x8000;
}  // namespace fastpath

// Keys, characters and buttons held down and the last pointer position:
// presses of held keys release first, releases of keys not held send nothing.
class RdpInputState {
public:
    // For a server that takes no Unicode input: characters go as the keys of
    // a US keyboard that type them (with Shift where needed); others are dropped.
    void set_unicode(bool unicode) { unicode_ = unicode; }

    void apply(const RemoteInput& input, std::vector<FastPathInput>& out);
    // Releases buttons, then keys (plain before extended, by scancode), then
    // characters; the database is empty afterwards.
    void release_all(std::vector<FastPathInput>& out);

private:
    std::vector<std::uint16_t> keys_;  // scancode | 0x100 when extended
    std::vector<std::uint32_t> chars_;
    std::uint8_t buttons_ = 0;  // bit per button number
    std::uint16_t x_ = 0, y_ = 0;
    bool have_pointer_ = false;
    bool unicode_ = true;
};

// The US-keyboard key (set-1 code) that types an ASCII character, and whether
// it needs Shift; none for other characters.
struct UsKey {
    std::uint8_t scancode = 0;
    bool shift = false;
};
std::optional<UsKey> us_key_for(char32_t c);

}  // namespace kv
