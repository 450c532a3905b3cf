/*
 * Turns the stack's error codes into end texts, clipboard bytes into text and back, and the tab's
 * input into fast-path events. The text functions keep no state; rdp_connect_failure_text passes
 * login failures it has no sentence for to login_error_text. RdpInputState remembers what is held
 * down, and its methods append to the caller's vector in the order the events must be sent. Only
 * ClipQueue takes a lock, so an RdpInputState must not be used by two threads at once.
 */
#include "remote_desktop/rdp_parts.hpp"

#include <algorithm>
#include <cstdio>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

// Searches a lower-cased copy, so the case of the stack's wording does not matter.
// take_remote_events looks for "refused the user name" in the end text, so rewording the first
// sentence changes when a tried login is forgotten.
std::string login_error_text(std::string_view text) {
    const std::string lower = unicode_lower(text);
    const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("logon failure") || has("sec_e_logon_denied") || has("logon_denied"))
        return "The server refused the user name or password.";
    if (has("account restriction") || has("account_restriction"))
        return "The server refused the login (account restriction).";
    if (has("password expired") || has("password_expired") || has("must change"))
        return "The password has expired; change it on the server first.";
    return std::string(text);
}

std::string rdp_security_mode_text(std::uint32_t selected_protocol) {
    constexpr std::uint32_t kSsl = 0x1, kHybrid = 0x2, kRdsTls = 0x4, kHybridEx = 0x8, kAad = 0x10;
    // The NLA bits are tested as a mask, the others by equality: 0x3 gives the CredSSP text, while
    // a mix without NLA, such as 0x5, ends as "protocol 0x5".
    if (selected_protocol & (kHybrid | kHybridEx)) return "TLS with Network Level Authentication (CredSSP)";
    if (selected_protocol == kSsl) return "TLS without Network Level Authentication";
    if (selected_protocol == kRdsTls) return "RDSTLS";
    if (selected_protocol == kAad) return "RDS AAD";
    if (selected_protocol == 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, "protocol 0x%X", selected_protocol);
    return text;
}

std::string rdp_client_name(const char* computer_name) {
    std::string name = "kelvaran";
    // The null test must come first, as the other two read the string. Only the blank test trims;
    // an accepted name keeps its outer spaces.
    if (computer_name != nullptr && is_valid_utf8(computer_name) && !trim(computer_name).empty()) name = computer_name;
    std::size_t pos = 0;
    // Counts code points, not bytes, so the resize never splits a character: twenty two-byte
    // letters are cut to 15 letters, 30 bytes.
    for (int n = 0; n < 15 && pos < name.size(); ++n) next_code_point(name, pos);
    name.resize(pos);
    return name;
}

std::string rdp_connect_failure_text(std::uint32_t code, std::string_view stack_text, RdpConnectPhase phase,
                                     std::string_view host, std::string_view display_name) {
    // Connection failures of the stack (its connect class, 2) by their own number.
    constexpr std::uint32_t kConnectClass = 2;
    // 0x00020014 splits into class 2 and type 0x14, a logon failure. The type numbers below hold
    // for class 2 only.
    const std::uint32_t klass = code >> 16;
    const std::uint32_t type = code & 0xFFFF;
    const std::string stack(stack_text);
    if (klass == kConnectClass) {
        switch (type) {
            case 0x04:  // DNS error
            case 0x05:  // DNS name not found
                return "Cannot find " + std::string(host) + ": " + stack;
            case 0x06:  // TCP connect failed
                return "Cannot connect to " + std::string(display_name) + ": " + stack;
            case 0x08:  // TLS failed
                return "The TLS handshake with the server failed: " + stack;
            case 0x0C:  // security negotiation failed
                return "The server refused the security settings (it needs TLS or NLA): " + stack;
            case 0x14:  // logon failure
            case 0x15:  // wrong password
            case 0x09:  // authentication failed
                // While still Connecting, these three codes break out to the general text, which
                // shows the code, instead of blaming the login.
                if (phase == RdpConnectPhase::LoggingIn) return "The server refused the user name or password.";
                break;
            case 0x17:  // account restriction
            case 0x12:  // account disabled
            case 0x18:  // locked out
            case 0x19:  // account expired
            case 0x1A:  // logon type not granted
                return "The server refused the login (account restriction).";
            case 0x0E:  // password expired
            case 0x0F:  // password certainly expired
            case 0x13:  // must change
                return "The password has expired; change it on the server first.";
            default: break;
        }
    }
    char number[24];
    std::snprintf(number, sizeof number, " (code 0x%08X)", code);
    // The stack's text may still hold wording that login_error_text knows. If not, the "Login
    // failed" prefix survives, and take_remote_events relies on it to forget the login.
    if (phase == RdpConnectPhase::LoggingIn) return login_error_text("Login failed: " + stack + number);
    return "The RDP connection failed: " + stack + number;
}

// ---- clipboard -------------------------------------------------------------------

std::string clip_text_from_utf16(std::span<const std::uint8_t> data) {
    std::u16string units;
    // Asking for i + 1 in range leaves out a lone last byte, so data of odd length is not read
    // past its end.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // A high surrogate counts only with a low one right after it: 0xD83D 0xDE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600, and ++i steps over the second half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(text, cp);
    }
    std::string out;
    out.reserve(text.size());
    // A CR without an LF after it stays. Comparing bytes is enough, as UTF-8 uses these two values
    // for nothing else.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::uint8_t> clip_text_to_utf16(std::string_view text) {
    std::vector<std::uint8_t> out;
    const auto unit = [&](std::uint16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    // Both line-end styles come out alike: "a\nb" and "a\r\nb" each give the units a, CR, LF, b,
    // 0.
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        if (cp == U'\r' && pos < text.size() && text[pos] == '\n') continue;  // the LF that follows makes the line end
        if (cp == U'\n') {
            unit('\r');
            unit('\n');
        } else if (cp >= 0x10000) {
            // The reverse of the pairing in clip_text_from_utf16: 0x1F600 becomes 0xF600, whose
            // upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<std::uint16_t>(cp));
        }
    }
    unit(0);
    return out;
}

void ClipQueue::push(ClipEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<ClipEvent> ClipQueue::take() {
    std::lock_guard lock(mutex_);
    // Empties the list in the same locked step, so an event pushed later waits for the next take
    // and the caller handles its batch without the lock.
    return std::exchange(events_, {});
}

// ---- input -----------------------------------------------------------------------

namespace {

using FP = FastPathInput;
namespace fp = fastpath;

// Bit 0x100 keeps keys that share a scancode apart in keys_: 0x1D is left Ctrl, 0x11D right Ctrl.
std::uint16_t key_id(bool extended, std::uint8_t scancode) {
    return static_cast<std::uint16_t>(scancode | (extended ? 0x100 : 0));
}

FP key_event(std::uint16_t id, bool down) {
    std::uint16_t flags = down ? fp::kKbdDown : fp::kKbdRelease;
    if (id & 0x100) flags |= fp::kKbdExtended;
    return {FP::Kind::Keyboard, flags, static_cast<std::uint16_t>(id & 0xFF), 0, 0};
}

// A release repeats the units of the press with the release flag set. Values beyond 0x10FFFF send
// nothing.
void char_events(std::uint32_t cp, bool down, std::vector<FP>& out) {
    const std::uint16_t flags = down ? 0 : fp::kKbdRelease;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
        const std::uint32_t v = cp - 0x10000;
        out.push_back({FP::Kind::Unicode, flags, static_cast<std::uint16_t>(0xD800 + (v >> 10)), 0, 0});
        out.push_back({FP::Kind::Unicode, flags, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), 0, 0});
    } else if (cp < 0x10000) {
        out.push_back({FP::Kind::Unicode, flags, static_cast<std::uint16_t>(cp), 0, 0});
    }
}

}  // namespace

std::optional<UsKey> us_key_for(char32_t c) {
    // Set 1 numbers each row from left to right, so the place in a row is the distance from its
    // first scancode: 'd' is at 2 in the third row, 0x1E + 2 = 0x20. kShifted must match kRows
    // place by place.
    static constexpr std::string_view kRows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'", "zxcvbnm,./"};
    static constexpr std::string_view kShifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"", "ZXCVBNM<>?"};
    static constexpr std::uint8_t kFirst[] = {0x02, 0x10, 0x1E, 0x2C};
    if (c == ' ') return UsKey{0x39, false};
    if (c == '\t') return UsKey{0x0F, false};
    if (c == '`') return UsKey{0x29, false};
    if (c == '~') return UsKey{0x29, true};
    if (c == '\\') return UsKey{0x2B, false};
    if (c == '|') return UsKey{0x2B, true};
    for (int row = 0; row < 4; ++row) {
        // The cast keeps only the low byte, so U+0161 would be found as 'a' (0x61); the c < 0x80
        // test rejects such matches.
        if (auto i = kRows[row].find(static_cast<char>(c)); c < 0x80 && i != std::string_view::npos)
            return UsKey{static_cast<std::uint8_t>(kFirst[row] + i), false};
        if (auto i = kShifted[row].find(static_cast<char>(c)); c < 0x80 && i != std::string_view::npos)
            return UsKey{static_cast<std::uint8_t>(kFirst[row] + i), true};
    }
    return std::nullopt;
}

void RdpInputState::apply(const RemoteInput& input, std::vector<FastPathInput>& out) {
    namespace ri = remote_input;
    // Sends only changes: a press of a held button or a release of a free one is dropped. The
    // event carries the position of the last PointerMove.
    const auto button_event = [&](std::uint8_t button, bool down) {
        if (button > 4) return;
        const std::uint8_t bit = static_cast<std::uint8_t>(1U << button);
        if (down == bool(buttons_ & bit)) return;
        buttons_ = down ? (buttons_ | bit) : (buttons_ & ~bit);
        if (button <= 2) {
            // RDP calls the right button 2 and the middle one 3, so the tab's numbers 1 and 2
            // trade places.
            static constexpr std::uint16_t kFlag[3] = {fp::kPtrButton1, fp::kPtrButton3, fp::kPtrButton2};
            out.push_back({FP::Kind::Mouse, static_cast<std::uint16_t>(kFlag[button] | (down ? fp::kPtrDown : 0)), 0,
                           x_, y_});
        } else {
            const std::uint16_t flag = button == 3 ? fp::kPtrXButton1 : fp::kPtrXButton2;
            out.push_back({FP::Kind::ExtendedMouse, static_cast<std::uint16_t>(flag | (down ? fp::kPtrXDown : 0)), 0,
                           x_, y_});
        }
    };
    if (const auto* b = std::get_if<ri::ButtonDown>(&input)) return button_event(b->button, true);
    if (const auto* b = std::get_if<ri::ButtonUp>(&input)) return button_event(b->button, false);
    if (const auto* m = std::get_if<ri::PointerMove>(&input)) {
        // x_ and y_ start at 0, so without have_pointer_ a first move to 0,0 would pass for a
        // repeat and be dropped.
        if (have_pointer_ && m->x == x_ && m->y == y_) return;
        have_pointer_ = true;
        x_ = m->x;
        y_ = m->y;
        out.push_back({FP::Kind::Mouse, fp::kPtrMove, 0, x_, y_});
        return;
    }
    if (const auto* w = std::get_if<ri::Wheel>(&input)) {
        // A bigger delta is cut, not spread over several events, as the flags leave nine bits for
        // it. -120 becomes 0x188 below.
        const int delta = std::clamp<int>(w->delta, -255, 255);
        if (delta == 0) return;
        const auto rotation = static_cast<std::uint16_t>(delta & 0x1FF);  // 9-bit two's complement, sign in 0x100
        out.push_back({FP::Kind::Mouse, static_cast<std::uint16_t>((w->vertical ? fp::kPtrWheel : fp::kPtrHWheel) | rotation),
                       0, x_, y_});
        return;
    }
    if (const auto* k = std::get_if<ri::KeyDown>(&input)) {
        const std::uint16_t id = key_id(k->extended, k->scancode);
        // A held key pressed again gets a release before the new press. keys_ still holds it once,
        // so one KeyUp ends it.
        if (std::find(keys_.begin(), keys_.end(), id) != keys_.end()) out.push_back(key_event(id, false));
        else keys_.push_back(id);
        out.push_back(key_event(id, true));
        return;
    }
    if (const auto* k = std::get_if<ri::KeyUp>(&input)) {
        const std::uint16_t id = key_id(k->extended, k->scancode);
        if (std::erase(keys_, id) == 0) return;
        out.push_back(key_event(id, false));
        return;
    }
    if (!unicode_) {
        // Characters as US keys: the press types it whole, the release is
        // already done.
        if (const auto* c = std::get_if<ri::CharDown>(&input)) {
            const std::optional<UsKey> key = us_key_for(c->code_point);
            if (!key) return;
            // 0x2A and 0x36 are left and right Shift. 'A' with no Shift held sends 2A down, 1E
            // down, 1E up, 2A up; 'a' with left Shift held sends 2A up, 1E down, 1E up, 2A down.
            // keys_ is not changed, so the user's own Shift still counts as held afterwards.
            const bool shift_held = std::find(keys_.begin(), keys_.end(), 0x2A) != keys_.end() ||
                                    std::find(keys_.begin(), keys_.end(), 0x36) != keys_.end();
            const bool add_shift = key->shift && !shift_held;
            const bool drop_shift = !key->shift && shift_held;
            if (add_shift) out.push_back(key_event(0x2A, true));
            if (drop_shift) {
                for (std::uint16_t id : {0x2A, 0x36})
                    if (std::find(keys_.begin(), keys_.end(), id) != keys_.end()) out.push_back(key_event(id, false));
            }
            out.push_back(key_event(key->scancode, true));
            out.push_back(key_event(key->scancode, false));
            if (add_shift) out.push_back(key_event(0x2A, false));
            if (drop_shift) {
                for (std::uint16_t id : {0x2A, 0x36})
                    if (std::find(keys_.begin(), keys_.end(), id) != keys_.end()) out.push_back(key_event(id, true));
            }
            return;
        }
        if (std::holds_alternative<ri::CharUp>(input)) return;
    }
    if (const auto* c = std::get_if<ri::CharDown>(&input)) {
        if (std::find(chars_.begin(), chars_.end(), c->code_point) != chars_.end()) char_events(c->code_point, false, out);
        else chars_.push_back(c->code_point);
        char_events(c->code_point, true, out);
        return;
    }
    if (const auto* c = std::get_if<ri::CharUp>(&input)) {
        if (std::erase(chars_, c->code_point) == 0) return;
        char_events(c->code_point, false, out);
    }
}

void RdpInputState::release_all(std::vector<FastPathInput>& out) {
    namespace ri = remote_input;
    // apply clears the bit and sends the last pointer position. That position is kept, so a later
    // move to the same spot still sends nothing.
    for (std::uint8_t b = 0; b < 5; ++b)
        if (buttons_ & (1U << b)) apply(ri::ButtonUp{b}, out);
    std::vector<std::uint16_t> keys = std::exchange(keys_, {});
    std::sort(keys.begin(), keys.end());  // plain keys (below 0x100) before extended ones
    for (std::uint16_t id : keys) out.push_back(key_event(id, false));
    for (std::uint32_t cp : std::exchange(chars_, {})) char_events(cp, false, out);
}

}  // namespace kv
