/*
 * Tests mouse reporting in two layers. The first test calls encode_mouse_report directly and pins
 * the bytes and the largest position of each encoding. The second sets modes by feeding escape
 * sequences to an emulator screen, then asks mouse_report_for_screen whether an event is reported
 * and in which form. Positions are counted from zero in the code and from one in the reports.
 */
#include "termio/mouse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(MouseReports, EncodingsAndTheirLimits) {
    // An empty bytes field means the position does not fit the encoding, so no report may be made;
    // a clipped position would point at the wrong cell.
    struct Case {
        MouseEncoding encoding;
        std::uint8_t button;
        std::uint16_t column, row;
        bool released;
        std::optional<std::string> bytes;
    };
    // X10 sends each value plus 32, and positions also gain 1: column 222 gives 222 + 1 + 32 =
    // 255, the last value of a byte, so 223 has no report. The release with button 2 | 4 | 16
    // gives 3 + 4 + 16 + 32 = 55, which is 0x37. The UTF-8 form encodes the same sum as a
    // character: 2014 gives 2047, the last one that fits two bytes, and 2015 is refused.
    const Case cases[] = {
        {MouseEncoding::Sgr, 0, 0, 0, false, "\x1b[<0;1;1M"},
        {MouseEncoding::Sgr, 0, 0, 0, true, "\x1b[<0;1;1m"},
        {MouseEncoding::Sgr, 34, 4999, 299, false, "\x1b[<34;5000;300M"},  // no limit
        {MouseEncoding::X10, 0, 0, 0, false, "\x1b[M\x20\x21\x21"},
        {MouseEncoding::X10, 0, 0, 0, true, "\x1b[M\x23\x21\x21"},
        // A release keeps the modifier bits (shift 4, ctrl 16) and reports button 3.
        {MouseEncoding::X10, 2 | 4 | 16, 9, 4, true, "\x1b[M\x37\x2a\x25"},
        {MouseEncoding::X10, 64, 222, 222, false, "\x1b[M\x60\xff\xff"},  // wheel up at the limit
        {MouseEncoding::X10, 0, 223, 0, false, std::nullopt},
        {MouseEncoding::X10, 0, 0, 223, false, std::nullopt},
        {MouseEncoding::Utf8, 0, 94, 0, false, "\x1b[M\x20\x7f\x21"},
        {MouseEncoding::Utf8, 0, 223, 0, false, "\x1b[M\x20\xc4\x80\x21"},  // U+0100
        {MouseEncoding::Utf8, 32, 2014, 2014, false, "\x1b[M\x40\xdf\xbf\xdf\xbf"},
        {MouseEncoding::Utf8, 0, 2015, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = encode_mouse_report(c.encoding, c.button, c.column, c.row, c.released);
        // Staying in an optional lets one comparison cover both the bytes and the case of no
        // report.
        std::optional<std::string> text;
        if (got) text = std::string(got->begin(), got->end());
        EXPECT_EQ(text, c.bytes) << int(c.encoding) << " " << c.column << "," << c.row;
    }
}

TEST(MouseReports, TheScreensModeChoosesTheEvents) {
    // Builds a fresh screen for each case, so modes set by one case cannot affect the next.
    auto screen_with = [](std::string_view setup) {
        EmulatorScreen screen = new_screen(24, 80, 0);
        feed_bytes(screen, setup);
        return screen;
    };
    auto report = [](const EmulatorScreen& screen, MouseEvent e) -> std::string {
        auto r = mouse_report_for_screen(screen, e);
        return r ? std::string(r->begin(), r->end()) : "<none>";
    };
    // The three trailing flags add 4, 8 and 16 to the button code. This press sets the first and
    // last, hence 0 + 4 + 16 + 32 = 0x34 in the 1000 mode.
    const MouseEvent press{MouseAction::Press, MouseButton::Left, 0, 0, true, false, true};
    const MouseEvent release{MouseAction::Release, MouseButton::Right, 1, 2};
    const MouseEvent drag{MouseAction::Motion, MouseButton::Left, 3, 4};
    const MouseEvent hover{MouseAction::Motion, MouseButton::None, 3, 4};
    const MouseEvent wheel{MouseAction::Press, MouseButton::WheelDown, 0, 0, false, true};
    // A wheel step has no release of its own, so this event must give nothing even in a mode that
    // reports releases.
    const MouseEvent wheel_release{MouseAction::Release, MouseButton::WheelDown, 0, 0};

    struct Case {
        std::string setup;
        MouseEvent event;
        std::string bytes;
    };
    // The 9, 1000, 1002 and 1003 modes choose which events count, while 1005 and 1006 change just
    // the format, so the two kinds are combined freely. In the SGR rows the wheel gives 65 + 8 =
    // 73, a left drag 0 + 32 and a hover 3 + 32 = 35. Column 300 in the UTF-8 form is 300 + 33 =
    // 333, sent as the bytes 0xC5 0x8D.
    const Case cases[] = {
        {"", press, "<none>"},
        // X10 mode: presses without modifiers, nothing else.
        {"\x1b[?9h", press, "\x1b[M\x20\x21\x21"},
        {"\x1b[?9h", release, "<none>"},
        {"\x1b[?9h", drag, "<none>"},
        // Presses (with shift 4 and ctrl 16) and releases.
        {"\x1b[?1000h", press, "\x1b[M\x34\x21\x21"},
        {"\x1b[?1000h", release, "\x1b[M\x23\x22\x23"},
        {"\x1b[?1000h\x1b[?1006h", release, "\x1b[<2;2;3m"},
        {"\x1b[?1000h", drag, "<none>"},
        {"\x1b[?1000h\x1b[?1006h", wheel, "\x1b[<73;1;1M"},
        {"\x1b[?1000h", wheel_release, "<none>"},
        // Motion with a button held; any motion.
        {"\x1b[?1002h\x1b[?1006h", drag, "\x1b[<32;4;5M"},
        {"\x1b[?1002h", hover, "<none>"},
        {"\x1b[?1003h\x1b[?1006h", hover, "\x1b[<35;4;5M"},
        {"\x1b[?1003h\x1b[?1005h", MouseEvent{MouseAction::Press, MouseButton::Middle, 300, 0},
         "\x1b[M\x21\xc5\x8d\x21"},
    };
    for (const auto& c : cases) EXPECT_EQ(report(screen_with(c.setup), c.event), c.bytes) << c.setup;
}

}  // namespace
}  // namespace kv
