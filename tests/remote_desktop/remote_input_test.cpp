// Keys, text, the wheel and the pointer of the remote-desktop tab as input
// events, and the keysyms a VNC server gets for them.
#include <gtest/gtest.h>

#include "remote_desktop/remote_input.hpp"
#include "remote_desktop/vnc_keys.hpp"

namespace kv {
namespace {

namespace ri = remote_input;
using Inputs = std::vector<RemoteInput>;

// One RemoteKeyState serves the three scenarios in a row while only out is cleared, so each
// scenario has to leave the state with nothing pending for the next.
TEST(RemoteKeys, KeysCharactersAndTheCtrlAltEndRemapping) {
    RemoteKeyState state;
    Inputs out;
    // "a" on a US layout: the key goes, its text does not.
    translate_key(state, Key::A, true, {}, out);
    translate_text(state, U"a", out);
    translate_key(state, Key::A, false, {}, out);
    // Text without a mapped key (a dead key's result): sent as a character.
    translate_text(state, U"\u00e9", out);
    EXPECT_EQ(out, (Inputs{ri::KeyDown{false, 0x1E}, ri::KeyUp{false, 0x1E}, ri::CharDown{0xE9}, ri::CharUp{0xE9}}));

    // A key without a code (keypad 1) lets its text through.
    out.clear();
    translate_key(state, Key::Keypad1, true, {}, out);
    translate_text(state, U"1", out);
    EXPECT_EQ(out, (Inputs{ri::CharDown{'1'}, ri::CharUp{'1'}}));

    // Ctrl+Alt+End goes as Ctrl+Alt+Delete; End is released as Delete even
    // after Ctrl and Alt went up first.
    out.clear();
    // The modifier fields are Shift, Ctrl, Alt. Neither Ctrl nor Alt was pressed through
    // translate_key before, yet the expected list opens with 0x1D and 0x38 going down: the call
    // first sends the held modifiers the remote side does not know of, then the key.
    translate_key(state, Key::End, true, {false, true, true}, out);
    translate_key(state, Key::LeftCtrl, false, {false, false, true}, out);
    translate_key(state, Key::LeftAlt, false, {}, out);
    translate_key(state, Key::End, false, {}, out);
    EXPECT_EQ(out, (Inputs{ri::KeyDown{false, 0x1D}, ri::KeyDown{false, 0x38}, ri::KeyDown{true, 0x53},
                           ri::KeyUp{false, 0x1D}, ri::KeyUp{false, 0x38}, ri::KeyUp{true, 0x53}}));
    // The remapping must be remembered from End's press to its release, because the modifiers that
    // caused it may be gone by then. Once released, the entry has to go as well.
    EXPECT_TRUE(state.remapped.empty());
}

TEST(RemoteKeys, ClipboardChordsAsKeys) {
    struct Case {
        const char* name;
        KeyModifierState held;
        Key key;
        Inputs expected;
    };
    // The chord depends on what the remote side already holds. With nothing held, Ctrl is pressed
    // and released around the key; with Ctrl held, the key goes alone. With Shift held, adding
    // Ctrl+V would arrive as Ctrl+Shift+V, so paste goes as Shift+Insert (extended 0x52) and cut
    // as Shift+Delete (extended 0x53).
    const Case cases[] = {
        {"copy without Ctrl held remotely", {}, Key::C,
         {ri::KeyDown{false, 0x1D}, ri::KeyDown{false, 0x2E}, ri::KeyUp{false, 0x2E}, ri::KeyUp{false, 0x1D}}},
        {"copy with Ctrl held", {false, true, false}, Key::C, {ri::KeyDown{false, 0x2E}, ri::KeyUp{false, 0x2E}}},
        {"paste with Shift alone", {true, false, false}, Key::V, {ri::KeyDown{true, 0x52}, ri::KeyUp{true, 0x52}}},
        {"cut with Shift alone", {true, false, false}, Key::X, {ri::KeyDown{true, 0x53}, ri::KeyUp{true, 0x53}}},
    };
    for (const Case& c : cases) {
        RemoteKeyState state;
        Inputs ignored;
        // Brings the state to the held modifiers first. Its own key events land in a separate
        // list, so the comparison sees just what the shortcut adds.
        sync_modifiers(state, c.held, ignored);
        Inputs out;
        send_shortcut_key(state, c.key, out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(RemoteKeys, TypedTextAndTheToolbarKeys) {
    // A line break becomes the Enter key (0x1C), not a character. "\r\n" counts as one break and a
    // lone "\r" as one too, so two Enters come out here.
    EXPECT_EQ(type_text_inputs("a\r\nb\rc"),
              (Inputs{ri::CharDown{'a'}, ri::CharUp{'a'}, ri::KeyDown{false, 0x1C}, ri::KeyUp{false, 0x1C},
                      ri::CharDown{'b'}, ri::CharUp{'b'}, ri::KeyDown{false, 0x1C}, ri::KeyUp{false, 0x1C},
                      ri::CharDown{'c'}, ri::CharUp{'c'}}));
    // The length is given because the text starts with a zero byte, which would end a plain C
    // string at once. Control characters are dropped, including U+0085 in its two-byte form; Tab
    // is the one that survives.
    EXPECT_EQ(type_text_inputs(std::string_view("\0\a\x7f\t\xc2\x85", 6)), (Inputs{ri::CharDown{'\t'}, ri::CharUp{'\t'}}));
    EXPECT_TRUE(type_text_inputs("").empty());
    EXPECT_EQ(ctrl_alt_del_inputs().size(), 6U);
    EXPECT_EQ(windows_key_inputs(), (Inputs{ri::KeyDown{true, 0x5B}, ri::KeyUp{true, 0x5B}}));
}

TEST(RemotePointer, WheelNotchesAndMappedPoints) {
    WheelAccumulator wheel;
    Inputs out;
    // One line is a full notch of 120, while a point is worth 3, so 10 points stay below a notch
    // and wait in the accumulator.
    add_wheel(wheel, 0, 1, WheelUnit::Lines);
    take_wheel_steps(wheel, out);
    EXPECT_EQ(out, (Inputs{ri::Wheel{120, true}}));
    out.clear();
    add_wheel(wheel, 0, 10, WheelUnit::Points);  // 30: not a notch yet
    take_wheel_steps(wheel, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FLOAT_EQ(wheel.vertical, 30);
    // Drops the 30 still waiting, which would otherwise mix into the page step. The page gives a
    // single event of -255 and leaves no remainder.
    wheel = {};
    add_wheel(wheel, 0, -1, WheelUnit::Pages);
    take_wheel_steps(wheel, out);
    EXPECT_EQ(out, (Inputs{ri::Wheel{-255, true}}));
    EXPECT_FLOAT_EQ(wheel.vertical, 0);
    out.clear();
    add_wheel(wheel, 1, 0, WheelUnit::Lines);  // the horizontal direction is reversed
    take_wheel_steps(wheel, out);
    EXPECT_EQ(out, (Inputs{ri::Wheel{-120, false}}));

    // A 1000 x 500 desktop drawn at 100..600, 50..300.
    using P = std::pair<std::uint16_t, std::uint16_t>;
    // The far edge scales to (600 - 100) * 1000 / 500 = 1000, one past the last column, so it is
    // clamped to 999.
    EXPECT_EQ(map_to_desktop(600, 300, 100, 50, 600, 300, 1000, 500), (P{999, 499}));
    EXPECT_EQ(map_to_desktop(350, 175, 100, 50, 600, 300, 1000, 500), (P{500, 250}));
    // Points outside the drawn area are clamped to the nearest edge on each axis separately.
    EXPECT_EQ(map_to_desktop(-40, 900, 100, 50, 600, 300, 1000, 500), (P{0, 499}));
    // An empty desktop has no last pixel to clamp to; the result must be 0 and not 0 - 1 wrapped
    // to 65535.
    EXPECT_EQ(map_to_desktop(5, 5, 0, 0, 10, 10, 0, 0), (P{0, 0}));
}

TEST(VncKeysyms, ScancodesCharactersAndShift) {
    struct Case {
        bool extended;
        std::uint8_t code;
        bool shifted;
        std::optional<std::uint32_t> keysym;
    };
    // Shift changes printable keys but not Delete (extended 0x53). F1 to F10 run in step, 59 + 9 =
    // 68 and 0xFFBE + 9 = 0xFFC7, but F11 jumps to code 87 while its keysym simply follows. Codes
    // without a keysym give nullopt.
    const Case cases[] = {
        {false, 2, false, '1'},        {false, 2, true, '!'},          {false, 13, true, '+'},
        {false, 16, false, 'q'},       {false, 27, true, '}'},         {false, 40, true, '"'},
        {false, 41, true, '~'},        {false, 43, true, '|'},         {false, 53, true, '?'},
        {false, 1, false, 0xFF1B},     {false, 59, false, 0xFFBE},     {false, 68, false, 0xFFC7},
        {false, 87, false, 0xFFC8},    {false, 84, false, std::nullopt}, {true, 0x53, true, 0xFFFF},
        {true, 0x5B, false, 0xFFEB},   {true, 0x1C, false, 0xFF8D},    {true, 0x10, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scancode_to_keysym(c.extended, c.code, c.shifted), c.keysym)
            << int(c.code) << (c.extended ? " ext" : "") << (c.shifted ? " shifted" : "");

    // Both line feed and carriage return become Return. Printable Latin-1 maps to itself; other
    // characters get 0x01000000 added, as 0x20AC shows, and so does the control character 0x85
    // although it is below 0x100.
    for (auto [cp, keysym] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {8, 0xFF08}, {10, 0xFF0D}, {13, 0xFF0D}, {27, 0xFF1B}, {127, 0xFFFF}, {'a', 'a'}, {0xE9, 0xE9},
             {0x85, 0x01000085}, {0x20AC, 0x010020AC}})
        EXPECT_EQ(char_to_keysym(cp), keysym) << cp;

    // A key pressed with Shift is released as the shifted keysym after Shift went up.
    EXPECT_EQ(input_to_keysym(remote_input::KeyDown{false, 2}, {kKeysymShiftL}), 0x21U);
    // The second argument lists the keysyms that are down. The release looks there first, since
    // releasing '1' would leave '!' pressed on the server; with nothing listed it falls back to
    // the unshifted keysym.
    EXPECT_EQ(input_to_keysym(remote_input::KeyUp{false, 2}, {0x21}), 0x21U);
    EXPECT_EQ(input_to_keysym(remote_input::KeyUp{false, 2}, {}), 0x31U);
    EXPECT_EQ(input_to_keysym(remote_input::Wheel{120, true}, {}), std::nullopt);
}

}  // namespace
}  // namespace kv
