#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/debug_log.hpp"
#include "emulator/screen.hpp"
#include "support.hpp"

namespace kv {
namespace {

using test::cursor;
using test::dump;
using test::line;
using test::screen_with;

TEST(ByteEntry, SequencesAndCharactersSplitAcrossCalls) {
    struct Case {
        const char* whole;
        std::size_t split;
    };
    for (Case c : {Case{"\x1b[31mx", 3}, Case{"a\xe4\xb8\xadz", 2}, Case{"a\xe4\xb8\xadz", 3},
                   Case{"\x1b]2;title\x07", 5}, Case{"\x1b[?1049hq", 4}, Case{"\x1bP1;2q#1~\x1b\\k", 6}}) {
        std::string whole = c.whole;
        EmulatorScreen one = screen_with(whole);
        EmulatorScreen two = screen_with(whole.substr(0, c.split));
        feed_bytes(two, whole.substr(c.split));
        EXPECT_EQ(dump(one), dump(two)) << c.whole;
    }
    EmulatorScreen red = screen_with("\x1b[3");
    feed_bytes(red, "1mx");
    EXPECT_EQ(red.primary_grid.rows[0].cells[0].attrs.fg, CellColour::palette(1));
}

TEST(ByteEntry, MalformedUtf8) {
    struct Case {
        const char* bytes;
        const char* text;  // row 0 afterwards
    };
    const Case cases[] = {
        {"\xc3\x28", "\xef\xbf\xbd("},              // the breaking byte is processed again
        {"\xe4\xb8", ""},                           // still open: nothing printed yet
        {"\xe4\xb8z", "\xef\xbf\xbdz"},
        {"\xed\xa0\x80", "\xef\xbf\xbd"},           // a surrogate: A0 breaks ED and is then dropped
        {"\xf4\x90", "\xef\xbf\xbd"},               // past U+10FFFF
        {"\xc0\xaf", ""},                           // never-valid lead bytes are dropped
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},   // a complete four-byte character
    };
    for (const Case& c : cases) EXPECT_EQ(line(screen_with(c.bytes), 0), c.text) << c.bytes;

    // An ESC after a stray lead byte still starts its sequence.
    EmulatorScreen s = screen_with("\xe4\x1b[31mx");
    EXPECT_EQ(line(s, 0), "\xef\xbf\xbdx");
    EXPECT_EQ(s.primary_grid.rows[0].cells[1].attrs.fg, CellColour::palette(1));
    EXPECT_EQ(s.error_count, 1u);
}

TEST(ByteEntry, EightBitBytesInGround) {
    // C1 controls are executed (counted as unhandled), CSI and OSC introducers dropped.
    EmulatorScreen s = screen_with("a\x85" "b\x9b" "31mc\x9c\x90\x9d");
    EXPECT_EQ(line(s, 0), "ab31mc");
    EXPECT_EQ(s.error_count, 2u);
    EXPECT_EQ(s.primary_grid.rows[0].cells[5].attrs.fg, CellColour{});
    EXPECT_EQ(line(screen_with("a\x7f" "b"), 0), "ab");
}

TEST(ByteEntry, ParameterLimits) {
    std::string many = "\x1b[";
    for (int i = 0; i < 33; ++i) many += i == 0 ? "1" : ";1";
    EmulatorScreen s = screen_with(many + "m");
    EXPECT_TRUE(s.parser.ignore);  // delivered with the ignore flag set
    EXPECT_TRUE(s.attrs.has(CellAttrs::kBold));
    EXPECT_EQ(s.parser.params.size(), 32u);

    EXPECT_EQ(cursor(screen_with("\x1b[99999;3H", 24, 80)).row, 23);  // saturates, then clamps
    EmulatorScreen sub = screen_with("\x1b[38:2:1:2:3m");
    EXPECT_EQ(sub.attrs.fg, CellColour::rgb(1, 2, 3));
    EmulatorScreen three = screen_with("\x1b[1;2;3#q");  // more intermediates than kept still reach the handler
    EXPECT_FALSE(three.parser.ignore);
    EmulatorScreen inter = screen_with("\x1b[ !\"q");
    EXPECT_TRUE(inter.parser.ignore);
}

TEST(ByteEntry, ControlsInsideSequences) {
    // C0 controls inside a CSI sequence act at once; CAN and SUB abort it.
    EmulatorScreen s = screen_with("abc\x1b[\rCx");
    EXPECT_EQ(line(s, 0), "axc");
    EmulatorScreen c = screen_with("\x1b[31\x18mx");
    EXPECT_EQ(line(c, 0), "mx");
    EXPECT_EQ(c.attrs.fg, CellColour{});
    EXPECT_EQ(c.error_count, 1u);
    // ESC inside a sequence starts a new one.
    EmulatorScreen e = screen_with("\x1b[31\x1b[32mx");
    EXPECT_EQ(e.attrs.fg, CellColour::palette(2));
    // A private marker after parameters makes the sequence ignored.
    EmulatorScreen ig = screen_with("\x1b[1?5Ax");
    EXPECT_EQ(line(ig, 0), "x");
}

TEST(ByteEntry, OscStrings) {
    struct Case {
        std::string bytes;
        const char* title;
    };
    const Case cases[] = {
        {"\x1b]2;hello\x07", "hello"},
        {"\x1b]2;hello\x1b\\", "hello"},
        {"\x1b]2;hel\x18lo", "hel"},  // CAN ends the string, which is dispatched
        {"\x1b]2;a\x01" "b\x07", "ab"},  // other controls are dropped
        {"\x1b]2;" + std::string(1100, 'x') + "\x07", nullptr},
    };
    for (const Case& c : cases) {
        EmulatorScreen s = screen_with(c.bytes);
        if (c.title != nullptr) {
            EXPECT_EQ(s.title, c.title);
        } else {
            EXPECT_EQ(s.title, std::string(1022, 'x'));  // 1024 bytes of data in all
        }
    }
}

TEST(ByteEntry, RowText) {
    Row r = new_row(12);
    set_cell(r.cells[0], U'a', {});
    set_cell(r.cells[1], U'b', {});
    set_cell(r.cells[5], U'c', {});
    EXPECT_EQ(row_text(r, 0, 12), "ab   c");
    EXPECT_EQ(row_text(r, 1, 3), "b");
    EXPECT_EQ(row_text(r, 2, 4), "   c");
    EXPECT_EQ(row_text(r, 6, 6), "");
    Row w = new_row(6);
    set_cell(w.cells[0], U'\u4E2D', {});
    w.cells[1].len = Cell::kContinuation;
    set_cell(w.cells[2], U'x', {});
    EXPECT_EQ(row_text(w, 0, 6), "\u4E2Dx");
    EXPECT_EQ(cell_contents(w, 1), "");
    EXPECT_EQ(row_text(new_row(5), 0, 5), "");
}

TEST(ByteEntry, UnhandledSequencesReachTheDebugLog) {
    static std::vector<std::string> seen;
    seen.clear();
    set_emulator_log_sink([](std::string_view m) { seen.emplace_back(m); });
    screen_with("\x1b[>c\x1b[?2$p\x1b[5;6t\x1b[?12345h\x1b[13m\x1b]52;c;eA==\x07\x1b#7\x1bP$qm\x1b\\");
    set_emulator_log_sink(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "unhandled csi sequence: CSI 62 0 c",
                        "unhandled csi sequence: CSI ? 2 p",
                        "unhandled csi sequence: CSI 5 ; 6 t",
                        "unhandled DECSET mode: 12345",
                        "unhandled SGR mode: 13",
                        "unhandled osc sequence: OSC \"52\" ; \"c\" ; \"eA==\"",
                        "unhandled escape code: ESC 35 55",
                        "unhandled dcs sequence: DCS 36 0 q",
                    }));
}

}  // namespace
}  // namespace kv
