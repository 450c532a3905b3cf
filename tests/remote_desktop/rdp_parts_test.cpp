// The RDP client's parts that need no server: end texts, clipboard text
// conversions and the input database's fast-path events.
#include <gtest/gtest.h>

#include <string_view>

#include "remote_desktop/rdp_parts.hpp"

namespace kv {
namespace {

namespace ri = remote_input;
namespace fp = fastpath;
using Kind = FastPathInput::Kind;

// The match looks for a marker anywhere in the text and ignores case, so "sec_e_Logon_Denied" and
// "Must Change" both hit. The expired-password case is reached by a spelling with a space as well
// as one with an underscore. Text with no known marker comes back unchanged, so the user still
// sees what the stack said.
TEST(RdpParts, LoginErrorTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"Login failed: STATUS_LOGON_FAILURE [0xC000006D] Logon failure", "The server refused the user name or password."},
        {"Login failed: sec_e_Logon_Denied", "The server refused the user name or password."},
        {"RDP error: ACCOUNT_RESTRICTION", "The server refused the login (account restriction)."},
        {"Login failed: the password Must Change", "The password has expired; change it on the server first."},
        {"Login failed: password_expired", "The password has expired; change it on the server first."},
        {"Login failed: something else", "Login failed: something else"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(login_error_text(in), out) << in;
}

TEST(RdpParts, ConnectFailureTable) {
    // The error class sits in the upper 16 bits and the code in the lower ones: class 2 with code
    // 0x0D makes 0x0002000D, the value the generic sentence prints in eight hex digits.
    const std::uint32_t connect = 2U << 16;
    using P = RdpConnectPhase;
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x0C, "nego", P::Connecting, "h", "h:1"),
              "The server refused the security settings (it needs TLS or NLA): nego");
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x08, "tls", P::Connecting, "h", "h:1"),
              "The TLS handshake with the server failed: tls");
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x05, "dns", P::Connecting, "h", "h:1"), "Cannot find h: dns");
    // For a refused or expired password the table's sentence stands alone and the stack's own
    // text, here "x", is dropped; the handshake and lookup failures above append it.
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x14, "x", P::LoggingIn, "h", "h:1"),
              "The server refused the user name or password.");
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x13, "x", P::LoggingIn, "h", "h:1"),
              "The password has expired; change it on the server first.");
    // Codes the table lacks: the generic sentence with the stack's code.
    EXPECT_EQ(rdp_connect_failure_text(connect | 0x0D, "gone", P::LoggingIn, "h", "h:1"),
              "Login failed: gone (code 0x0002000D)");
    // A class other than 2 misses the table too. The phase picks the generic opening: "Login
    // failed" while logging in, "The RDP connection failed" while connecting.
    EXPECT_EQ(rdp_connect_failure_text(0x00010003, "odd", P::Connecting, "h", "h:1"),
              "The RDP connection failed: odd (code 0x00010003)");
}

// Bits 0x2 and 0x8 both name NLA, and no bits give an empty text. A client name that is null,
// blank or not valid UTF-8 falls back to the default. Longer names are cut to 15 characters, not
// bytes: fifteen two-byte letters, 30 bytes, survive whole.
TEST(RdpParts, SecurityModeAndClientName) {
    EXPECT_EQ(rdp_security_mode_text(0x2), "TLS with Network Level Authentication (CredSSP)");
    EXPECT_EQ(rdp_security_mode_text(0x8), "TLS with Network Level Authentication (CredSSP)");
    EXPECT_EQ(rdp_security_mode_text(0x1), "TLS without Network Level Authentication");
    EXPECT_EQ(rdp_security_mode_text(0), "");
    EXPECT_EQ(rdp_client_name(nullptr), "kelvaran");
    EXPECT_EQ(rdp_client_name("   "), "kelvaran");
    EXPECT_EQ(rdp_client_name("\xff\xfe"), "kelvaran");
    EXPECT_EQ(rdp_client_name("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(rdp_client_name("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"),
              "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4");
}

// Writes each unit low byte first, so U+00E9 becomes E9 00. No zero unit is added; a test that
// wants one puts it in the literal.
std::vector<std::uint8_t> utf16(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// The sv suffix keeps the zeros inside the literals; a plain pointer would end the view at the
// first one. The lone surrogate's literal is split in two because "b" is a hex digit and would
// otherwise join the escape.
TEST(RdpParts, ClipboardTextBothWays) {
    using namespace std::string_view_literals;
    // Every line ends with CR LF, then one zero unit.
    EXPECT_EQ(clip_text_to_utf16("a\r\nb\nc"), utf16(u"a\r\nb\r\nc\0"sv));
    // U+1F600 lies above U+FFFF and takes two units, D83D DE00, so its bytes are 3D D8 00 DE.
    EXPECT_EQ(clip_text_to_utf16("\u00e9\U0001F600"), utf16(u"\u00e9\U0001F600\0"sv));
    // Up to the first zero unit, CR LF as LF, an odd last byte ignored.
    std::vector<std::uint8_t> data = utf16(u"x\r\ny\0more"sv);
    EXPECT_EQ(clip_text_from_utf16(data), "x\ny");
    data = utf16(u"gr\u00fc\u00df \U0001F600"sv);
    // This data has no zero unit either, so the text must also end properly where the bytes run
    // out.
    data.push_back(0x41);
    EXPECT_EQ(clip_text_from_utf16(data), "gr\u00fc\u00df \U0001F600");
    // An unpaired surrogate becomes U+FFFD.
    EXPECT_EQ(clip_text_from_utf16(utf16(u"a\xD800" u"b"sv)), "a\uFFFDb");
}

// Returns only the events of this call, in order, while held keys, buttons and the pointer
// position stay in the state for the next call.
std::vector<FastPathInput> apply(RdpInputState& state, std::vector<RemoteInput> inputs) {
    std::vector<FastPathInput> out;
    for (const RemoteInput& i : inputs) state.apply(i, out);
    return out;
}

// Press and release are separate flags, one of which is set; the extended flag tells apart keys
// that share a scan code.
FastPathInput key(std::uint8_t code, bool down, bool extended = false) {
    return {Kind::Keyboard, static_cast<std::uint16_t>((down ? fp::kKbdDown : fp::kKbdRelease) | (extended ? fp::kKbdExtended : 0)),
            code, 0, 0};
}

// One state runs through the whole test, so each step depends on what earlier ones left held and
// on the pointer staying at 5, 6. Wheel turns are nine-bit two's complement: -120 is 512 - 120 =
// 392, or 0x188, while 300 does not fit and is capped at 0xFF.
TEST(RdpParts, InputDatabase) {
    RdpInputState s;
    // Moves to the same spot send nothing; buttons go where the pointer is.
    EXPECT_EQ(apply(s, {ri::PointerMove{5, 6}, ri::PointerMove{5, 6}, ri::ButtonDown{2}, ri::ButtonDown{2}}),
              (std::vector<FastPathInput>{{Kind::Mouse, fp::kPtrMove, 0, 5, 6},
                                          {Kind::Mouse, fp::kPtrDown | fp::kPtrButton2, 0, 5, 6}}));
    // Button 3 is the first that needs the extended mouse event, with its own down flag.
    EXPECT_EQ(apply(s, {ri::ButtonDown{3}}),
              (std::vector<FastPathInput>{{Kind::ExtendedMouse, fp::kPtrXDown | fp::kPtrXButton1, 0, 5, 6}}));
    // Wheel rotation in nine bits, the sign in 0x100.
    EXPECT_EQ(apply(s, {ri::Wheel{-120, true}, ri::Wheel{300, false}}),
              (std::vector<FastPathInput>{{Kind::Mouse, fp::kPtrWheel | 0x188, 0, 5, 6},
                                          {Kind::Mouse, fp::kPtrHWheel | 0xFF, 0, 5, 6}}));
    // A held key pressed again is released first; a key not held is not released.
    EXPECT_EQ(apply(s, {ri::KeyDown{true, 0x53}, ri::KeyDown{true, 0x53}, ri::KeyUp{false, 0x1E}, ri::KeyDown{false, 0x1D}}),
              (std::vector<FastPathInput>{key(0x53, true, true), key(0x53, false, true), key(0x53, true, true),
                                          key(0x1D, true)}));
    // Characters as UTF-16 units.
    EXPECT_EQ(apply(s, {ri::CharDown{0x1F600}, ri::CharUp{0x1F600}, ri::CharUp{0x1F600}}),
              (std::vector<FastPathInput>{{Kind::Unicode, 0, 0xD83D, 0, 0},
                                          {Kind::Unicode, 0, 0xDE00, 0, 0},
                                          {Kind::Unicode, fp::kKbdRelease, 0xD83D, 0, 0},
                                          {Kind::Unicode, fp::kKbdRelease, 0xDE00, 0, 0}}));
    // Left down on purpose, so that a character is among the things held below; U+1F600 was
    // already let go.
    apply(s, {ri::CharDown{'q'}});
    // Everything held goes up: buttons, plain keys, extended keys, characters.
    std::vector<FastPathInput> released;
    // The order is by kind, not by time: 0x1D was pressed after 0x53 but goes up first. A button's
    // release is its flag without the down flag.
    s.release_all(released);
    EXPECT_EQ(released, (std::vector<FastPathInput>{{Kind::Mouse, fp::kPtrButton2, 0, 5, 6},
                                                    {Kind::ExtendedMouse, fp::kPtrXButton1, 0, 5, 6},
                                                    key(0x1D, false),
                                                    key(0x53, false, true),
                                                    {Kind::Unicode, fp::kKbdRelease, 'q', 0, 0}}));
    // Emptied so that the second call shows the state itself was cleared: nothing is released
    // twice.
    released.clear();
    s.release_all(released);
    EXPECT_TRUE(released.empty());
}

// A character's down event sends the whole key stroke and its up event nothing, which is why '1'
// is released without a CharUp. 'H' is wrapped in Shift (0x2A), and U+2603, which has no US key,
// sends nothing.
TEST(RdpParts, CharactersAsUsKeysWithoutUnicodeInput) {
    RdpInputState s;
    s.set_unicode(false);
    EXPECT_EQ(apply(s, {ri::CharDown{'H'}, ri::CharUp{'H'}, ri::CharDown{'1'}, ri::CharDown{0x2603}}),
              (std::vector<FastPathInput>{key(0x2A, true), key(0x23, true), key(0x23, false), key(0x2A, false),
                                          key(0x02, true), key(0x02, false)}));
    // With Shift held, a plain character lets go of it for the key.
    apply(s, {ri::KeyDown{false, 0x2A}});
    // Shift is pressed again afterwards because the user still holds it; with it left down during
    // the stroke, the server would type 'A'.
    EXPECT_EQ(apply(s, {ri::CharDown{'a'}}),
              (std::vector<FastPathInput>{key(0x2A, false), key(0x1E, true), key(0x1E, false), key(0x2A, true)}));
}

}  // namespace
}  // namespace kv
