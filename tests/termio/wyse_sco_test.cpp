/*
 * Feeds Wyse and SCO console output through a translator picked by terminal type and compares the
 * bytes that come out with the expected ANSI sequences. One-off inputs get a new translator each;
 * the split and font tests keep one across calls, because an unfinished code and the selected font
 * live in it. Tables give exact results, the split tests cut one stream at every offset, and the
 * system's terminal descriptions supply codes through tput, none of which may leave printable
 * text.
 */
#include "termio/wyse_sco.hpp"

#include <gtest/gtest.h>

#include <string>

#include "termio/terminfo_support.hpp"
#include "termio/bytes.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

std::string translate(WyseScoTranslator& t, std::string_view in) {
    return test::as_string(translate_wyse_sco(t, test::as_bytes(in)));
}

// An unknown type is recorded as a failure without stopping the test and yields an empty string,
// so a case that expects "" fails through the EXPECT alone.
std::string translate_fresh(std::string_view term, std::string_view in, bool utf8 = false) {
    auto t = emulation_for_terminal_type(term, utf8);
    EXPECT_TRUE(t.has_value()) << term;
    return t ? translate(*t, in) : std::string();
}

TEST(WyseScoTranslator, ChosenByTerminalType) {
    for (auto term : {"sco", "SCOANSI", "sco-ansi"}) {
        auto t = emulation_for_terminal_type(term);
        ASSERT_TRUE(t) << term;
        EXPECT_TRUE(t->is_sco);
    }
    for (auto term : {"wy50", "WY60", "wyse", "Wyse50", "wyse60"}) {
        auto t = emulation_for_terminal_type(term);
        ASSERT_TRUE(t) << term;
        EXPECT_FALSE(t->is_sco);
    }
    // Matching ignores case but takes whole names only: a known name with a suffix, or with a
    // hyphen put in, selects nothing.
    for (auto term : {"xterm", "vt220", "wy-60", "", "scoansi-new"}) EXPECT_FALSE(emulation_for_terminal_type(term));
}

struct TranslateCase {
    // A std::string and not a pointer, so the case that starts with a NUL byte, written with the s
    // suffix, keeps its full length.
    std::string in;
    std::string out;
};

TEST(WyseTranslation, CodesBecomeAnsiSequences) {
    // Address bytes carry the position plus 0x1f: 0x37 is 55, less 31 gives row 24, and 0x4f gives
    // column 48. The character after ESC G is a set of bits: ";" is 0x3b, whose bits 1, 2 and 8
    // give 8, 5 and 4, while the 0x40 in "p" gives 2. After ESC ` 6 the pair ESC ) and ESC (
    // switches reverse instead of dim, until ESC ` 7.
    const TranslateCase cases[] = {
        {"\x1b=  ", "\x1b[1;1H"},
        {"\x1b=\x37\x4f", "\x1b[24;48H"},
        {"\x1b=\x05\x21", "\x1b[1;2H"},  // a byte below 0x20 counts as 1
        {"\x1b" "a12R40C", "\x1b[12;40H"},
        {"\x1b" "a0R0C", "\x1b[1;1H"},
        {"\x1b" "a12C", ""},
        {"\x1b" "a123456789R1Cx", "R1Cx"},  // a ninth digit abandons the code and is dropped
        {"\x1b" "a+5R+7C", "5R+7C"},       // "+" is not an address character: abandoned at once
        {"\x1bG4", "\x1b[0;7m"},
        {"\x1bG0", "\x1b[0m"},
        {"\x1bG ", "\x1b[0m"},
        {"\x1bGp", "\x1b[0;2m"},
        {"\x1bG;", "\x1b[0;8;5;4m"},
        {"\x1b" "fstatus text\rafter", "after"},
        {"\x1b[1m", "1m"},
        {"plain\r\n\ttext\x08", "plain\r\n\ttext\x08"},
        {"\x00\x0b\x0c\x1a\x1e"s, "\x1b[A\x1b[C\x1b[H\x1b[2J\x1b[H"},
        {"\x1b*\x1b+\x1b:\x1b;", "\x1b[H\x1b[2J\x1b[H\x1b[2J\x1b[H\x1b[2J\x1b[H\x1b[2J"},
        {"\x1b" "E\x1bR\x1bQ\x1bW\x1bT\x1bt\x1bY\x1by\x1bI\x1bj", "\x1b[L\x1b[M\x1b[@\x1b[P\x1b[K\x1b[K\x1b[J\x1b[J\x1b[Z\x1bM"},
        {"\x1bq\x1br", "\x1b[4h\x1b[4l"},
        {"\x1b`0\x1b`1\x1b`5", "\x1b[?25l\x1b[?25h"},
        {"\x1b(\x1b)", "\x1b[22m\x1b[2m"},
        {"\x1b" "A11x\x1b" "e1y\x1bxzq", "xyq"},
        {"\x1bH\x01x\x1bHz", "xz"},
        {"\x1b\x1b=  ", "\x1b[1;1H"},
        {"\x1b~", ""},
        // Codes of the wy50 and wy60 descriptions beyond the basic set.
        {"\x1b{", "\x1b[H"},
        {"\x1b" "1\x1b" "0", "\x1bH\x1b[3g"},
        {"\x1b" "d/\x1b" "d.\x1b" "d$\x1b" "d*", "\x1b[?7h\x1b[?7l"},
        {"\x1b" "cB0\x1b" "cC1\x1b" "c20\x1b" "c21\x1b" "c0x", ""},
        {"\x1bwJ\x1bw1\x1b~!\x1b~4\x1b" "eG\x1b" "e(", ""},
        {"\x1b`8\x1b`9", "\x1b[?5h\x1b[?5l"},
        {"\x1b`6\x1b)\x1b(\x1b`7\x1b)", "\x1b[7m\x1b[27m\x1b[2m"},
        {"\x1bZ1@ls\r\x7fok", "ok"},
        {"\x1bz0label\rok", "ok"},
        {"\x0e\x0f\x14", "\x14"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate_fresh("wy60", c.in), c.out) << c.in;
}

// ESC ( 0 and ESC ( B enclose only characters that have a DEC form, so the "!" inside a run costs
// a switch out and another in. On the wy50 the characters 2, :, 3 and 6 become l, q, k and x.
TEST(WyseTranslation, LineDrawingBecomesDecGraphics) {
    // wy60: ESC c E ... ESC c D; "Z" is the upper-left corner, "D" a line.
    EXPECT_EQ(translate_fresh("wy60", "\x1b" "cEZDD?\x1b" "cDZ"), "\x1b(0lqqk\x1b(BZ");
    // A character of the set without a DEC form is shown as itself.
    EXPECT_EQ(translate_fresh("wy60", "\x1b" "cEZ!D\x1b" "cD"), "\x1b(0l\x1b(B!\x1b(0q\x1b(B");
    // wy50: ESC H STX ... ESC H ETX, and ESC H with one character.
    EXPECT_EQ(translate_fresh("wy50", "\x1bH\x02" "2:3\x1bH\x03" "2\x1bH6"), "\x1b(0lqk\x1b(B2\x1b(0x\x1b(B");
}

TEST(WyseTranslation, ACodeSplitAcrossChunksIsTranslatedWhole) {
    const std::string whole = "ab\x1b=\x37\x4f" "c\x1b" "a12R40C\x1bG4\x1b" "fx\ry\x1b" "cEZ\x1b" "cD";
    // The unsplit translation is the reference, so this checks only that a cut makes no
    // difference; the exact sequences are left to the tables.
    const std::string expected = translate_fresh("wy60", whole);
    // Both ends count: at 0 and at the full size one of the chunks is empty.
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        auto t = emulation_for_terminal_type("wy60");
        std::string out = translate(*t, whole.substr(0, i));
        out += translate(*t, whole.substr(i));
        EXPECT_EQ(out, expected) << "split at " << i;
    }
}

// Everything the wy50 and wy60 descriptions send for output (cursor motion,
// clears, attributes, modes, initialisation) becomes sequences and controls
// only: no byte of a code is left to print as text.
TEST(WyseTranslation, TerminalDescriptionsLeaveNoStrayText) {
    auto printable_left = [](const std::string& s) {
        std::string left;
        for (std::size_t i = 0; i < s.size(); ++i) {
            auto b = static_cast<unsigned char>(s[i]);
            if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
                // The scan stops on the final byte, 0x40 to 0x7e, and the loop's own ++i then
                // steps over it.
                i += 2;
                while (i < s.size() && (s[i] < 0x40 || s[i] > 0x7e)) ++i;
            } else if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '(') {
                i += 2;
            } else if (b == 0x1b) {
                // The two-byte sequences, such as ESC M and ESC H.
                ++i;
            } else if (b >= 0x20 && b != 0x7f) {
                left.push_back(s[i]);
            }
        }
        return left;
    };
    for (std::string term : {"wy50", "wy60"}) {
        auto caps = test::terminfo_strings(term);
        int checked = 0;
        for (const auto& [name, value] : caps) {
            // Keys are input; acsc is a table; these take user text.
            if (name.starts_with("k") || name == "acsc" || name == "pfx" || name == "pfloc" || name == "pln" ||
                name == "tsl" || name == "fsl" || name == "ll")
                continue;
            if (value.find('%') != std::string::npos) continue;  // parameterised: below
            std::string out = translate_fresh(term, test::tput(term, {name}));
            EXPECT_EQ(printable_left(out), "") << term << " " << name;
            ++checked;
        }
        // Without a minimum, a description that came back nearly empty would pass with nothing
        // checked.
        EXPECT_GT(checked, 20) << term;
        // cup counts from zero, so this is the bottom right corner of a 24 by 80 screen.
        EXPECT_EQ(printable_left(translate_fresh(term, test::tput(term, {"cup", "23", "79"}))), "");
        // A step of 37 samples 14 of the 512 combinations and still sets each of the nine
        // attributes at least once: 37, 74, 148 and 296 cover all the bits between them.
        for (int attrs = 0; attrs < 512; attrs += 37) {
            std::vector<std::string> args = {"sgr"};
            // The lowest bit becomes the first argument: 37 gives 1 0 1 0 0 1 0 0 0.
            for (int bit = 0; bit < 9; ++bit) args.push_back((attrs >> bit) & 1 ? "1" : "0");
            EXPECT_EQ(printable_left(translate_fresh(term, test::tput(term, args))), "") << term << " sgr " << attrs;
        }
        // A status line: the text is dropped with its code.
        EXPECT_EQ(translate_fresh(term, test::tput(term, {"tsl"}) + "status" + test::tput(term, {"fsl"})), "");
    }
}

TEST(ScoTranslation, ColourFontAndPassThrough) {
    // SCO colour numbers have red and blue swapped against ANSI: 1 becomes 4, hence 34, and 14 is
    // bright 6, which becomes bright 3, hence 103. Font parameters 10 to 12 are taken out of an
    // SGR, and the sequence goes too when nothing else is left, but an SGR that came without
    // parameters stays.
    const TranslateCase cases[] = {
        {"\x1b[=1F", "\x1b[34m"},
        {"\x1b[=14G", "\x1b[103m"},
        {"\x1b[=7F\x1b[=0G", "\x1b[37m\x1b[40m"},
        {"\x1b[=20F", ""},
        {"\x1b[=F", ""},
        {"\x1b[=14;12C", ""},
        {"\x1b[38;5;12m", "\x1b[38;5;12m"},
        {"\x1b[38;2;12;10;11m", "\x1b[38;2;12;10;11m"},
        {"\x1b[12m", ""},
        {"\x1b[m", "\x1b[m"},
        {"\x1b[0;10m", "\x1b[0m"},
        {"\x1b[1;11;4m", "\x1b[1;4m"},
        {"\x1b[H\x1b[2J\x1b[5;10H\x1b[?7h\x1b" "7\x1b" "8", "\x1b[H\x1b[2J\x1b[5;10H\x1b[?7h\x1b" "7\x1b" "8"},
        {"\x1b\x1b[A", "\x1b\x1b[A"},
        {"\x1b[1\x1b[2J", "\x1b[1\x1b[2J"},
        {"text\r\n\x01", "text\r\n\x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate_fresh("scoansi", c.in), c.out) << c.in;

    // One translator for the whole run, since the font chosen by one call must shape the text of
    // the next.
    auto t = emulation_for_terminal_type("sco");
    EXPECT_EQ(translate(*t, "\x1b[0;12m"), "\x1b[0m");
    EXPECT_TRUE(t->alternate_font);
    EXPECT_EQ(translate(*t, "a\x01"), "\xe1\x01");  // the CP437 byte of ß for the session's decoding
    // Here 10 is a palette index; read as a font parameter it would switch the alternate font off.
    EXPECT_EQ(translate(*t, "\x1b[38;5;10m"), "\x1b[38;5;10m");
    EXPECT_TRUE(t->alternate_font);
    EXPECT_EQ(translate(*t, "\x1b[10ma"), "a");

    EXPECT_EQ(translate_fresh("sco", "\x1b[12ma", true), "\xc3\x9f");  // U+00DF in a UTF-8 session
}

TEST(ScoTranslation, OverlongParametersPassUnchanged) {
    // 128 digits are more than any built-in integer holds, and the ";" adds one more byte; neither
    // form may lose or change a byte.
    std::string params(128, '1');
    EXPECT_EQ(translate_fresh("sco", "\x1b[" + params + ";m"), "\x1b[" + params + ";m");
    EXPECT_EQ(translate_fresh("sco", "\x1b[" + params + "m"), "\x1b[" + params + "m");
}

TEST(ScoTranslation, ASequenceSplitAcrossChunksIsTranslatedWhole) {
    // The cut between a and b shows that the font outlives a chunk, those inside 0;12m that
    // half-read parameters do.
    const std::string whole = "x\x1b[=1F\x1b[0;12mab\x1b[10m\x1b[2Jc";
    const std::string expected = translate_fresh("sco", whole);
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        auto t = emulation_for_terminal_type("sco");
        std::string out = translate(*t, whole.substr(0, i));
        out += translate(*t, whole.substr(i));
        EXPECT_EQ(out, expected) << "split at " << i;
    }
}

}  // namespace
}  // namespace kv
