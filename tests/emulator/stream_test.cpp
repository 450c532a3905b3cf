#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "emulator/screen.hpp"
#include "emulator/screen_internal.hpp"
#include "support.hpp"

namespace kv {
namespace {

using test::recording;

// A stream that mixes every kind of input the parser and handlers take:
// text of all widths, controls, cursor and erase sequences, regions and
// margins, modes, the alternate screen, titles, sixel strings, resets and
// malformed bytes.
std::string mixed_stream(unsigned seed, std::size_t pieces) {
    std::mt19937 rng(seed);
    auto pick = [&](std::initializer_list<std::string> list) { return *(list.begin() + rng() % list.size()); };
    auto num = [&](unsigned max) { return std::to_string(rng() % max); };
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (rng() % 16) {
            case 0:
            case 1:
            case 2: {
                std::size_t n = rng() % 90;
                for (std::size_t k = 0; k < n; ++k) out += static_cast<char>(0x20 + rng() % 95);
                break;
            }
            case 3:
                out += pick({"\xe4\xb8\xad", "\xe6\x96\x87", "e\xcc\x81", "\xcc\x81\xcc\x82", "\xc3\xa9", "\xf0\x9f\x98\x80",
                             "\xef\xb8\x8f", "\xe2\x94\x80\xe2\x94\x82", "\xc3\x28", "\xe4\xb8", "\xff", "\x85", "\x9b"});
                break;
            case 4: out += pick({"\r\n", "\n", "\r", "\b", "\t", "\a", "\x0e", "\x0f", "\x0b", "\x0c", std::string(1, '\0')}); break;
            case 5:
                out += "\x1b[" + num(30) + ";" + num(90) + pick({"H", "f"});
                break;
            case 6:
                out += "\x1b[" + num(12) + pick({"A", "B", "C", "D", "E", "F", "G", "d", "e", "a", "`", "I", "Z", "@", "P", "X",
                                                 "L", "M", "S", "T", "b", "J", "K", "g"});
                break;
            case 7:
                out += "\x1b[" + pick({"0", "1", "2", "3", "?0", "?1", "?2"}) + pick({"J", "K"});
                break;
            case 8:
                out += "\x1b[" + pick({"1", "0", "4", "7", "31", "42", "38;5;" + num(300), "48;2;1;" + num(260) + ";3",
                                       "38:2:9:8:7", "22;23;24", "93;104", "1\"q\x1b[", "0\"q\x1b["}) + "m";
                break;
            case 9:
                out += "\x1b[" + num(26) + ";" + num(26) + "r";
                break;
            case 10:
                out += "\x1b[?" + pick({"69h\x1b[" + num(40) + ";" + num(90) + "s", "69l", "6h", "6l", "7l", "7h", "25l", "1049h",
                                        "1049l", "47h", "47l", "1047l", "1048h", "1048l", "1000h", "1006h", "2004h", "80h"});
                break;
            case 11:
                out += pick({"\x1b" "7", "\x1b" "8", "\x1b[s", "\x1b[u", "\x1b" "D", "\x1bM", "\x1b" "E", "\x1bH", "\x1b(0",
                             "\x1b(B", "\x1b)A", "\x1bN", "\x1bO", "\x1bn", "\x1b#6", "\x1b#3", "\x1b#5", "\x1b#8", "\x1b[4h",
                             "\x1b[4l", "\x1b[20h", "\x1b[20l", "\x1b[!p", "\x1b[3 q"});
                break;
            case 12:
                out += "\x1b]" + pick({"0", "1", "2", "52"}) + ";t" + num(1000) + pick({"\a", "\x1b\\", "\x18"});
                break;
            case 13:
                out += "\x1bP" + pick({"0;1", "", "$"}) + "q\"1;1;20;12#1;2;100;0;0#1~~--!5@\x1b\\";
                break;
            case 14:
                out += pick({"\x1b[?3h", "\x1b[?3l", "\x1b" "c", "\x1b[3J", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;"
                                                             "21;22;23;24;25;26;27;28;29;30;31;32;33m"});
                break;
            default:
                out += "\x1b[" + pick({"?", ">", "=", "", " "}) + num(100) + pick({"c", "n", "t", "p", "$p", "x", "h", "l"});
                break;
        }
    }
    return out;
}

EmulatorScreen feed_split(const std::string& data, const std::vector<std::size_t>& cuts, ScreenOptions options = {}) {
    EmulatorScreen s = new_screen(24, 80, 200, options);
    std::size_t pos = 0;
    for (std::size_t cut : cuts) {
        feed_bytes(s, std::string_view(data).substr(pos, cut - pos));
        pos = cut;
    }
    feed_bytes(s, std::string_view(data).substr(pos));
    return s;
}

std::vector<std::string> streams() {
    return {recording("vim.bin"), recording("vim-wrap.bin"), recording("less.bin"), mixed_stream(1, 3000),
            mixed_stream(2, 3000), mixed_stream(3, 3000),
            // Text that starts left of the left margin and runs into the
            // margins, where a wide character no longer fits and wraps.
            "\x1b[?69h\x1b[3;6s[1;3m\xe4\xb8\x98"};
}

TEST(Streams, RecordingsArePresent) {
    for (const char* name : {"vim.bin", "vim-wrap.bin", "less.bin"}) EXPECT_GT(recording(name).size(), 1000u) << name;
}

TEST(Streams, ChunkSplitInvariance) {
    for (const std::string& data : streams()) {
        std::string whole = test::dump(feed_split(data, {}));
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < data.size(); ++i) every.push_back(i);
        EXPECT_EQ(test::first_difference(test::dump(feed_split(data, every)), whole), "");
        for (unsigned seed = 0; seed < 4; ++seed) {
            std::mt19937 rng(seed);
            std::vector<std::size_t> cuts;
            for (std::size_t pos = 0;;) {
                pos += 1 + rng() % 700;
                if (pos >= data.size()) break;
                cuts.push_back(pos);
            }
            EXPECT_EQ(test::first_difference(test::dump(feed_split(data, cuts)), whole), "") << "seed " << seed;
        }
    }
}

TEST(Streams, QuickPathsMatchTheGeneralPath) {
    for (const std::string& data : streams()) {
        std::string quick = test::dump(feed_split(data, {}));
        std::string general = test::dump(feed_split(data, {}, ScreenOptions{.quick_paths = false}));
        EXPECT_EQ(test::first_difference(quick, general), "");
    }
}

// Dense runs of text of every UTF-8 length, with the sequences at the edges
// of what is printed as it is (the first and last code points of each
// length, C1 controls, surrogates, the replacement character, past
// U+10FFFF, overlong and cut forms), marks and joiners, wide characters
// over wide halves and at the row's end, and the character sets that map
// ASCII bytes, inside and outside margins.
std::string dense_text(unsigned seed, std::size_t count) {
    std::mt19937 rng(seed);
    static const char* const kFragments[] = {
        "a", "z", "#", "~", " ", "\x7f", "\xc2\xa0", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe4\xb8\xad",
        "\xef\xbf\xbf", "\xef\xbf\xbd", "\xe2\x94\x80", "\xc2\x85", "\xc2\x9f", "\xed\xa0\x80", "\xc0\xaf",
        "\xe0\x80\xaf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xe4\xb8",
        "\xcc\x81", "\xcc\x81\xcc\x82\xcc\x83", "\xe2\x80\x8d", "\xef\xb8\x8f", "\xe3\x80\x80", "\x80", "\xff",
        "\r", "\x1b[5G", "\x1b[2@", "\x1b[1P", "\x1b(0", "\x1b(A", "\x1b(B", "\x1b[7m", "\x1b[m", "\x1b[4h", "\x1b[4l",
        "\x1b[?7l", "\x1b[?7h", "\x1b#6", "\x1b[3;9r", "\x1b[r", "\x1b[?69h\x1b[3;8s", "\x1b[?69l",
        // Four-byte forms of small code points (overlong).
        "\xf0\x80\x80\x81", "\xf0\x80\x80\xa3"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        // Mostly printable fragments, so runs grow long.
        std::size_t k = rng() % 4 != 0 ? rng() % 31 : rng() % std::size(kFragments);
        out += kFragments[k];
    }
    return out;
}

TEST(Streams, DenseMixedTextTakesTheQuickPathAlike) {
    struct Case {
        unsigned seed;
        std::uint16_t cols;
    };
    for (const Case& c : {Case{1, 80}, Case{2, 11}, Case{3, 10}, Case{4, 2}, Case{5, 33}}) {
        const std::string data = dense_text(c.seed, 4000);
        auto run = [&](ScreenOptions options, std::size_t chunk) {
            EmulatorScreen s = new_screen(12, c.cols, 50, options);
            for (std::size_t i = 0; i < data.size(); i += chunk)
                feed_bytes(s, std::string_view(data).substr(i, chunk));
            return test::dump(s);
        };
        const std::string general = run(ScreenOptions{.quick_paths = false}, data.size());
        // Both ways of decoding characters and of storing ASCII cells, where
        // the processor has the quick one.
        const bool extract = detail::fast_bit_extract;
        const bool wide_stores = detail::wide_cell_stores;
        for (bool use_extract : {false, extract}) {
            detail::fast_bit_extract = use_extract;
            detail::wide_cell_stores = use_extract ? wide_stores : false;
            for (std::size_t chunk : {data.size(), std::size_t{1}, std::size_t{7}, std::size_t{300}})
                EXPECT_EQ(test::first_difference(run({}, chunk), general), "")
                    << "seed " << c.seed << " chunk " << chunk << " extract " << use_extract;
        }
        detail::fast_bit_extract = extract;
        detail::wide_cell_stores = wide_stores;
    }
}

// Feeds data whole and in small pieces with the quick paths and expects
// the screen the general path leaves.
void expect_quick_path_alike(const std::string& data) {
    auto shown = [](const std::string& text) {
        std::string out;
        for (unsigned char ch : text) {
            if (ch >= 0x20 && ch < 0x7F) out += static_cast<char>(ch);
            else out += "<" + std::to_string(ch) + ">";
        }
        return out;
    };
    auto run = [&](ScreenOptions options, std::size_t chunk) {
        EmulatorScreen s = new_screen(6, 80, 10, options);
        for (std::size_t i = 0; i < data.size(); i += chunk) feed_bytes(s, std::string_view(data).substr(i, chunk));
        return test::dump(s);
    };
    const std::string general = run(ScreenOptions{.quick_paths = false}, data.size());
    // Both ways of storing ASCII cells, where the processor has the quick one.
    const bool wide_stores = detail::wide_cell_stores;
    for (bool use_wide : {false, wide_stores}) {
        detail::wide_cell_stores = use_wide;
        for (std::size_t chunk : {data.size(), std::size_t{1}, std::size_t{5}, std::size_t{17}})
            EXPECT_EQ(test::first_difference(run({}, chunk), general), "")
                << shown(data) << " chunk " << chunk << " wide stores " << use_wide;
    }
    detail::wide_cell_stores = wide_stores;
}

// Short runs of ASCII text between sequences, at every kind of end: another
// sequence, a control, DEL, a C1 or a UTF-8 character, a mark, the line's end
// (with autowrap on and off), wide halves, mapped character sets, margins,
// double-width rows and insert mode. Each is fed whole, with plenty behind it,
// and in small pieces, against the general path; the REP after each run
// shows the last character.
TEST(Streams, ShortAsciiRunsTakeTheQuickPathAlike) {
    const std::string tail = "\x1b[2b\x1b[m" + std::string(20, ' ') + "\r\n";
    const std::string bodies[] = {
        "ab\x1b[1mcd\x1b[2b",
        "a\x1b[31mbcdefghijklmnop\x1b[m",           // 16 letters: past one block
        "abcdefghijklmno\x1b[m",                    // 15 letters, then ESC
        "\x1b[1;76Habcdefgh\x1b[m",                 // cut by the line's end
        "\x1b[1;73Habc\x1b[1;72Hd\x1b[m",            // eight cells left, then nine
        "\x1b[1;80Hab\r\x1b[3Cx",                   // one cell left, then wraps
        "\x1b[1;81Hxyz\x1b[1;80Hq\xcc\x81r",        // a mark at the line's end
        "\x1b[?7l\x1b[1;77Habcdefg\x1b[?7h",        // autowrap off
        "ab\xc3\xa9" "cd\xe4\xb8\xad" "ef",          // UTF-8 after the runs
        "ab\xc2\x9b" "1mcd\xc2\x85" "ef",            // C1 after the runs
        "ab\x7f" "cd\x08" "ef\x07gh\x0e" "ij\x0f",   // DEL and controls
        "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\x1b[1;2Hab\x1b[1;3Hc\x1b[1;4Hd\x1b[m",  // over wide halves
        "\x1b(0" "ab`cdxq\x1b(B" "ef",             // line drawing set
        "\x1b(A" "ab#cd\x1b(B" "e#f",              // UK set
        "\x1b(A" "\xc3\xa9#\xe4\xb8\xad#x\x1b(B",     // UK set inside UTF-8 text
        "\x1b)0\x0e" "abjk\x0f" "lm",              // shifted set
        "\x1b" "N" "abc\x1b" "Ode",                 // single shifts
        "\x1b[?69h\x1b[5;20s\x1b[1;2Habcdefgh\x1b[1;18Hxyzuvw\x1b[?69l",  // margins
        "\x1b#6abcdefghij\x1b[m\x1b#5",             // double width row
        "\x1b[4habcd\x1b[1;1Hxy\x1b[4l",            // insert mode
        "\x1b[?1049habc\x1b[2;79Hdefg\x1b[?1049l",  // alternate screen
        "ab\x1b" "7cd\x1b" "8ef",                   // saved cursor
        // Runs longer than a block: to a sequence, a control, UTF-8, the
        // line's end, a mapped character set.
        "\x1b[31m" + std::string(40, 'x') + "\x1b[m" + std::string(23, 'y') + "\r\n",
        std::string(33, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\x1b[K",
        "\x1b[1;9H" + std::string(75, 'c') + "d\x1b[1;40H" + std::string(41, 'e') + "\r",
        "\x1b[1;64H" + std::string(16, 'k') + "\x1b[1;64H" + std::string(17, 'l') + "\b" + std::string(18, 'm'),
        std::string(47, 'n') + "\x1b(0" + std::string(20, 'q') + "\x1b(B" + std::string(18, 'o'),
    };
    for (const std::string& body : bodies) expect_quick_path_alike(body + tail + body + tail);
    // Runs shorter than a block and long runs that meet a wide character at
    // each place of the first blocks and of a last part shorter than a block
    // (its left or right half first), on a row of one style and on a row of
    // two.
    for (int at = 0; at < 23; ++at) {
        for (const char* style : {"", "\x1b[44m"}) {
            for (std::size_t length : {5, 21, 24}) {
                const std::string wide = "\x1b[1;" + std::to_string(11 + at) + "H\xe4\xb8\xad";
                expect_quick_path_alike(wide + "\x1b[1;12H" + style + std::string(length, 'w') + tail);
            }
        }
    }
}

// Text that runs past the line's end and goes on on the next row: in the
// middle of the screen, at its bottom, at the bottom of a scroll region and
// below one, with the last cell emptied or the cursor restored while the
// wrap waits, onto a double-width row and into a mapped character set.
TEST(Streams, TextWrapsOntoTheNextRowAlike) {
    const std::string run(30, 'w');
    const std::string forms[] = {
        "\x1b[1;75H" + run,
        "\x1b[6;70H" + run + run,
        "\x1b[2;4r\x1b[4;71H" + run + "\x1b[r",
        "\x1b[2;4r\x1b[6;71H" + run + "\x1b[r",
        "\x1b[1;71H" + std::string(10, 'e') + "\x1b[1K" + run,
        "\x1b[1;71H" + std::string(10, 'e') + "\x1b[K\x1b[44m" + run + "\x1b[m",
        "\x1b[1;75H" + std::string(6, 'h') + "\x1b" "7\x1b[5;5H\x1b[2K\x1b" "8" + run,
        "\x1b[2;1H\x1b#6\x1b[1;71H" + run,
        "\x1b[1;75H" + std::string(6, 'k') + "\x1b(0" + run + "\x1b(B",
        "\x1b[1;75H" + std::string(6, 'k') + "\x1b[1;73Habcdefgh\x1b[2b",
    };
    for (const std::string& form : forms) expect_quick_path_alike(form + "\r\n" + std::string(20, ' ') + "\r\n" + form);
}

// Colour changes next to the palette form the quick path sets at once (one
// to three digits up to 255, then "m"): longer numbers, larger values, a
// missing number, more values, ":" forms, other prefixes and final bytes.
TEST(Streams, PaletteColoursTakeTheQuickPathAlike) {
    const char* const forms[] = {
        "\x1b[38;5;0m",   "\x1b[48;5;255m",  "\x1b[38;5;7m",    "\x1b[48;5;42m",   "\x1b[38;5;256m",
        "\x1b[48;5;999m", "\x1b[38;5;007m",  "\x1b[38;5;0255m", "\x1b[38;5;m",     "\x1b[38;5;12;1m",
        "\x1b[48;5;12:1m", "\x1b[38:5:12m",  "\x1b[?38;5;1m",   "\x1b[28;5;1m",    "\x1b[38;4;1m",
        "\x1b[38;5;1H",   "\x1b[58;5;3m",   "\x1b[38;5;1\x1b[m", "\x1b[38;5;12\r",
        "\x1b[4;58;2;1;2;3m", "\x1b[58:2::4:5:6;0m", "\x1b[58;5;9;39m\x1b[0m",
    };
    for (const char* form : forms) {
        const std::string body = std::string("\x1b[1;31;42ma") + form + "bc\x1b[m ";
        expect_quick_path_alike(body + body + "\r\n" + std::string(20, ' ') + "\r\n");
    }
}

// Cursor positions and the other short sequences the quick path reads at
// once (none, one or two numbers of one or two digits, then a final byte):
// longer and missing numbers, zeros, values past the screen, other
// separators and final bytes, more values, a private marker, a sequence cut
// short, modes the quick loop must read again, and origin mode inside a
// scroll region.
TEST(Streams, CursorPositionsTakeTheQuickPathAlike) {
    const char* const forms[] = {
        "\x1b[5;7H",   "\x1b[05;7H",  "\x1b[12;34H", "\x1b[1;9H",   "\x1b[0;0H",    "\x1b[99;99H",
        "\x1b[123;4H", "\x1b[1;234H", "\x1b[;5H",    "\x1b[5;H",    "\x1b[5H",      "\x1b[H",
        "\x1b[5;7f",   "\x1b[5:7H",   "\x1b[?5;7H",  "\x1b[5;7;9H", "\x1b[5;7\x1b[m", "\x1b[5;7\r",
        "\x1b[5;7m",   "\x1b[5;7 H",  "\x1b[K",      "\x1b[1K",     "\x1b[3X",      "\x1b[12C",
        "\x1b[2;3r",   "\x1b[;m",     "\x1b[5;m",    "\x1b[1;44m",  "\x1b[99b",     "\x1b[4h",
        "\x1b[s",      "\x1b[u",      "\x1b[2:4m",   "\x1b[100D",   "\x1b[;;H",     "\x1b[7;J",
    };
    for (const char* prefix : {"", "\x1b[2;4r\x1b[?6h"}) {
        for (const char* form : forms) {
            const std::string body = std::string("ab") + form + "cd";
            expect_quick_path_alike(std::string(prefix) + body + body + "\x1b[?6l\x1b[r" + std::string(20, ' ') + "\r\n");
        }
    }
}

// Erasing with a colour stores the same cell over every column asked, both
// ways of storing, at every count and start (odd ones leave a single cell),
// and not one cell past them.
TEST(Streams, ColouredFillsCoverExactlyTheirCells) {
    Cell value;
    value.attrs.bg = CellColour::rgb(1, 2, 3);
    value.attrs.style = CellAttrs::kBold;
    Cell guard;
    guard.ch = U'#';
    guard.len = 1;
    const bool wide_stores = detail::wide_cell_stores;
    for (bool use_wide : {false, wide_stores}) {
        detail::wide_cell_stores = use_wide;
        for (std::size_t start = 0; start < 3; ++start) {
            for (std::size_t n = 0; n <= 40; ++n) {
                std::vector<Cell> cells(n + 6, guard);
                detail::fill_cells(cells.data() + start, n, value);
                for (std::size_t i = 0; i < cells.size(); ++i)
                    ASSERT_EQ(cells[i], i >= start && i < start + n ? value : guard)
                        << "wide " << use_wide << " start " << start << " count " << n << " cell " << i;
            }
        }
    }
    detail::wide_cell_stores = wide_stores;
}

TEST(Streams, TheQuickPathChoiceSurvivesAFullReset) {
    EmulatorScreen s = new_screen(24, 80, 200, ScreenOptions{.quick_paths = false});
    feed_bytes(s, std::string_view("abc\x1b" "cdef"));
    EXPECT_FALSE(s.options.quick_paths);
    EXPECT_EQ(test::dump(s), test::dump(feed_split("abc\x1b" "cdef", {})));
}

}  // namespace
}  // namespace kv
