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

// The quick CSI reader (parameters read a block at a time, SGR applied to the
// pen without building Params) against the general state machine, fed whole,
// a byte at a time and cut at every place, with and without room behind the
// sequence for the block reader. Screens, pens and debug reports all agree.
TEST(ByteEntry, QuickCsiReaderMatchesTheStateMachine) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += i == 0 ? "1" : ";3";
    std::string wide;  // more parameter bytes than the block reader looks at
    for (int i = 0; i < 24; ++i) wide += "4;";
    const std::string cases[] = {
        // Empty and defaulted values.
        "\x1b[m", "\x1b[;m", "\x1b[;;1m", "\x1b[;7H", "\x1b[H", "\x1b[;H", "\x1b[0;0H", "\x1b[3;5f", "\x1b[2;3;4H",
        // Colours given with too few or out-of-range values.
        "\x1b[38m", "\x1b[48m", "\x1b[38;5m", "\x1b[38;5;m", "\x1b[38;2;1;2m", "\x1b[48;2;1;2;3m", "\x1b[38;5;256m",
        "\x1b[38;2;255;256;0m", "\x1b[38;5;7;1m", "\x1b[38;3;1m", "\x1b[38;5:1;4m", "\x1b[38;2;1:2;3;4m",
        "\x1b[1;38;5;200;48;2;9;8;7;3m",
        // Colon groups.
        "\x1b[38:5:100m", "\x1b[48:2:10:20:30m", "\x1b[38:2::10:20:30m", "\x1b[38:5m", "\x1b[4:3m", "\x1b[1:2;3m",
        "\x1b[:1m", "\x1b[38:5:300;1m", "\x1b[5:3;10H", "\x1b[?1:2h", "\x1b[::m",
        // Resets of one colour, and one colour or reset alone.
        "\x1b[39;49m", "\x1b[1;39m", "\x1b[49;4m", "\x1b[39m", "\x1b[49m", "\x1b[0m", "\x1b[33m", "\x1b[47m",
        // Long and overlong numbers.
        "\x1b[0031m", "\x1b[00031m", "\x1b[00000000001m", "\x1b[99999m", "\x1b[65536;1m", "\x1b[4294967297m",
        "\x1b[38;5;0000000000099m", "\x1b[99999;99999H",
        // Many values and many bytes.
        "\x1b[" + many + "m", "\x1b[" + wide + "1m", "\x1b[1;2;3;4;5;7;8;9;21;22;23;24;25;27;28;29;31;42;93;104;1;1;1;1;1;1;1;1;1;1;1;1m",
        // Intermediates and private markers.
        "\x1b[ m", "\x1b[1 m", "\x1b[?1m", "\x1b[>4;2m", "\x1b[1?m", "\x1b[=5m", "\x1b[?25l", "\x1b[1\"q",
        // Cursor moves, erases, regions, lines and characters, with default,
        // zero, large and extra values, ":" groups and unknown modes.
        "\x1b[K", "xyz\x1b[2D\x1b[0K", "xyz\x1b[2D\x1b[1K", "\x1b[2K", "\x1b[5K", "\x1b[1:2K", "\x1b[1;2;3K",
        "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[3J", "\x1b[9J", "xyz\x1b[3D\x1b[2X", "\x1b[X", "\x1b[0X", "\x1b[99999X",
        "\x1b[2;4r", "\x1b[r", "\x1b[;3r", "\x1b[3;2r", "\x1b[2;99r", "\x1b[2:1;3r", "\x1b[2L", "\x1b[M", "\x1b[9M",
        "xyz\x1b[3D\x1b[3@", "xyz\x1b[3D\x1b[2P", "\x1b[2A", "\x1b[B", "\x1b[0C", "\x1b[D", "\x1b[2E", "\x1b[F",
        "\x1b[5G", "\x1b[2`", "\x1b[3d", "\x1b[0d", "\x1b[2e", "\x1b[a", "\x1b[I", "\x1b[2Z", "z\x1b[3b", "\x1b[g",
        "\x1b[3g", "\x1b[2g", "\x1b[S", "\x1b[2T", "\x1b[?6h\x1b[2;3r\x1b[5d\x1b[2;2H", "\x1b[4;5;6H", "\x1b[0;0f",
        "\x1b#6\x1b[2;25H",
        // Index, next line, reverse index and the saved cursor between
        // sequences, with character sets and regions.
        "\x1b" "D", "\x1b" "E", "\x1bM\x1bM", "\x1b[2;3r\x1b[3;1H\x1b" "D\x1b" "D\x1b[2;1H\x1bM\x1bM",
        "\x1b" "7\x1b[3;3H\x1b(0qq\x1b" "8qq", "\x1b(0\x1b" "7\x1b(B\x1b" "8qq", "\x1b[?6h\x1b[2;3r\x1b" "7\x1b[?6l\x1b" "8\x1b[5H",
        // Sequences broken by controls and escapes.
        "\x1b[1;31\x1b[32m", "\x1b[3\n1m", "\x1b[31\x18m", "\x1b[38;5;12\x1b[m", "\x1b[38;5\x1b" "7",
    };
    static std::string* log = nullptr;
    auto run = [](const std::string& bytes, bool quick, const std::vector<std::size_t>& cuts) {
        std::string seen;
        log = &seen;
        set_emulator_log_sink([](std::string_view m) { *log += std::string(m) + "\n"; });
        EmulatorScreen s = new_screen(4, 30, 2, ScreenOptions{.quick_paths = quick});
        std::size_t pos = 0;
        for (std::size_t cut : cuts) {
            feed_bytes(s, std::string_view(bytes).substr(pos, cut - pos));
            pos = cut;
        }
        feed_bytes(s, std::string_view(bytes).substr(pos));
        set_emulator_log_sink(nullptr);
        log = nullptr;
        return dump(s) + "\nlog:\n" + seen;
    };
    const std::string start = "\x1b[2;4H\x1b[1;3;38;5;9;48;2;1;2;3mA";
    for (const std::string& c : cases) {
        for (const std::string& tail : {std::string("Xy"), "Xy" + std::string(40, 'w')}) {
            const std::string bytes = start + c + tail;
            const std::string general = run(bytes, false, {});
            EXPECT_EQ(test::first_difference(run(bytes, true, {}), general), "") << c;
            std::vector<std::size_t> every;
            for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
            EXPECT_EQ(test::first_difference(run(bytes, true, every), general), "") << c << " byte by byte";
            for (std::size_t cut = start.size(); cut <= start.size() + c.size(); ++cut) {
                EXPECT_EQ(test::first_difference(run(bytes, true, {cut}), general), "") << c << " cut at " << cut;
            }
        }
    }
}

// What the colour forms leave in the pen, read with the quick reader.
TEST(ByteEntry, QuickSgrColours) {
    struct Case {
        std::string bytes;
        CellColour fg;
        CellColour bg;
        bool bold;
    };
    const std::string pad(20, ' ');  // room behind for the block reader
    const Case cases[] = {
        {"\x1b[38;5;200m", CellColour::palette(200), {}, false},
        {"\x1b[48;2;1;2;3;1m", {}, CellColour::rgb(1, 2, 3), true},
        {"\x1b[38:2:4:5:6;48:5:7m", CellColour::rgb(4, 5, 6), CellColour::palette(7), false},
        {"\x1b[31;42;38;5;256;1m", CellColour::palette(1), CellColour::palette(2), false},  // stops at 256
        {"\x1b[38;2;1;2m\x1b[1m", {}, {}, true},                                            // too few: nothing
        {"\x1b[93;104;39m", {}, CellColour::palette(12), false},
        {"\x1b[1;38;5;0009m", CellColour::palette(9), {}, true},
    };
    for (const Case& c : cases) {
        for (const std::string& tail : {std::string(), pad}) {
            EmulatorScreen s = screen_with(c.bytes + tail);
            EXPECT_EQ(s.attrs.fg, c.fg) << c.bytes;
            EXPECT_EQ(s.attrs.bg, c.bg) << c.bytes;
            EXPECT_EQ(s.attrs.has(CellAttrs::kBold), c.bold) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace kv
