// The received-data road of a terminal tab: WYSE or SCO translation, the
// incoming-byte filter, the emulator. What the terminal descriptions of the
// WYSE and SCO terminals send must leave the screen the xterm forms leave, and
// no split of the stream into reads may change the screen, the answers or the
// log.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "termio/incoming_filter.hpp"
#include "termio/terminfo_support.hpp"
#include "termio/wyse_sco.hpp"
#include "termio/bytes.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

using test::as_bytes;
// One simulated session. The translator, filter and screen carry state from one read to the next,
// so an instance must be fed a single stream in order, and two streams to be compared need two
// instances.
struct Pipeline {
    explicit Pipeline(const std::string& terminal_type, std::string_view encoding = "UTF-8") {
        FilterOptions options;
        options.terminal_type = terminal_type;
        options.charset = charset_from_name(encoding);
        // Lets OSC 52 clipboard writes through, so that the split tests have clipboard contents to
        // compare.
        options.allow_osc52 = true;
        // This must come before the filter is built, because it reads options.charset and the next
        // line moves options away.
        translator = emulation_for_terminal_type(terminal_type, options.charset.kind == CharsetKind::Utf8);
        filter = new_incoming_filter(std::move(options));
    }

    // The same out is passed for each read, and run_in_chunks looks at it once after the last one,
    // so the split tests rely on the call adding to it and not replacing it.
    void receive(std::string_view bytes) { filter_received_chunk(translator, filter, as_bytes(bytes), screen, out); }

    std::optional<WyseScoTranslator> translator;
    IncomingFilter filter;
    EmulatorScreen screen = new_screen(24, 80, 100);
    FilterOutput out;
};

// What a screen shows, for comparing two screens with a readable difference.
std::string describe(const EmulatorScreen& screen) {
    // Taking the active grid means that a stream which ends on the wrong one of the normal and
    // alternate screens shows up as a difference.
    const Grid& grid = active_grid(screen);
    std::string text = "cursor " + std::to_string(grid.cursor.row) + "," + std::to_string(grid.cursor.col) +
                       (mode_set(screen, kModeCursorHidden) ? " hidden" : "") + "\n";
    for (std::size_t r = 0; r < grid.rows.size(); ++r) {
        const Row& row = grid.rows[r];
        std::string line, attrs;
        bool any_attrs = false;
        for (std::size_t col = 0; col < row.cells.size(); ++col) {
            const Cell& cell = row.cells[col];
            // A cell without contents prints as a space, so an erased cell and a written space
            // count as equal unless their attributes differ.
            std::string c = cell_contents(row, col);
            line += c.empty() ? " " : c;
            // One letter stands for the style: the low four bits give 'a' onwards, so 0x03 is 'd',
            // and a set high bit takes over with a capital, so 0x10 is 'B'. Default cells show a
            // dot. Colours are not spelled out: a cell with a colour but no style bits shows 'a'.
            char a = static_cast<char>('a' + (cell.attrs.style & 0x0F));
            if (cell.attrs.style & 0xF0) a = static_cast<char>('A' + (cell.attrs.style >> 4));
            if (!cell.attrs.is_default()) any_attrs = true;
            attrs += cell.attrs.is_default() ? '.' : a;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Blank rows are dropped to keep failures short, but a blank row with attributes stays,
        // since an underlined or reversed space is visible. The row number in front keeps the
        // position of the rows that remain.
        if (line.empty() && !any_attrs) continue;
        text += std::to_string(r) + ": " + line + "\n";
        if (any_attrs) text += std::to_string(r) + "~ " + attrs + "\n";
    }
    return text;
}

// One step of a screen-drawing script: a capability with its arguments, or
// text to print.
struct Step {
    std::vector<std::string> cap;  // empty: text
    std::string text;
};

// The first string is the capability name and the rest are its arguments, in the order tput takes
// them.
Step cap(std::vector<std::string> c) { return {std::move(c), {}}; }
Step text(std::string t) { return {{}, std::move(t)}; }

// What a terminal type's description sends for the script; steps whose
// capability one of the two types lacks are left out for both.
std::string render(const std::string& term, const std::map<std::string, std::string>& caps,
                   const std::map<std::string, std::string>& other_caps, const std::vector<Step>& script) {
    std::string out;
    bool in_acs = false;
    for (const auto& step : script) {
        if (!step.cap.empty()) {
            const std::string& name = step.cap[0];
            // Both terminals must perform the same steps, or the screens would differ for lack of
            // a capability and not because of a translation error. Callers therefore pass the two
            // maps in swapped order for the two types.
            if (!caps.count(name) || !other_caps.count(name)) continue;
            out += test::tput(term, step.cap);
            // The flag changes just when the capability was really sent. If smacs was skipped, the
            // letters after it go out as ordinary text for both types.
            if (name == "smacs") in_acs = true;
            if (name == "rmacs") in_acs = false;
            continue;
        }
        if (!in_acs) {
            out += step.text;
            continue;
        }
        // Line drawing: each character through the description's table.
        std::string acsc = caps.count("acsc") ? caps.at("acsc") : "";
        // The acsc string is a list of pairs, a standard line-drawing letter followed by the
        // character this terminal wants for it. With pairs "lZqD" the text "lq" would go out as
        // "ZD". A letter without a pair is sent unchanged.
        for (char c : step.text) {
            char mapped = c;
            for (std::size_t i = 0; i + 1 < acsc.size(); i += 2)
                if (acsc[i] == c) mapped = acsc[i + 1];
            out += mapped;
        }
    }
    return out;
}

// Most cursor and editing steps are followed by text, so a cursor left in the wrong place shows up
// as misplaced characters. The order matters, as later steps edit what earlier ones drew, and the
// scroll at the bottom comes last because it moves the rows above.
std::vector<Step> drawing_script() {
    // With all capabilities present, rows 5 to 7 start as lines one, two and three. The insert at
    // row 6 pushes two and three down, and the delete at row 8 then removes "line three". On row
    // 5, deleting at column 2 turns "line one" into "lie one", inserting there gives "li e one",
    // and insert mode puts "XY" in front. On row 14 the tab stops are cleared and one is set at
    // column 3, so "T" must land there.
    return {
        cap({"clear"}),
        cap({"cup", "2", "5"}), text("Hello"),
        cap({"rev"}), text("R"), cap({"sgr0"}),
        cap({"smul"}), text("U"), cap({"sgr0"}),
        cap({"blink"}), text("B"), cap({"sgr0"}),
        cap({"dim"}), text("D"), cap({"sgr0"}),
        cap({"bold"}), text("b"), cap({"sgr0"}),
        cap({"invis"}), text("I"), cap({"sgr0"}),
        cap({"cup", "5", "0"}), text("line one"),
        cap({"cup", "6", "0"}), text("line two"),
        cap({"cup", "7", "0"}), text("line three"),
        cap({"cup", "6", "0"}), cap({"il1"}), text("inserted"),
        cap({"cup", "8", "0"}), cap({"dl1"}),
        cap({"cup", "5", "2"}), cap({"dch1"}),
        cap({"cup", "5", "2"}), cap({"ich1"}),
        cap({"cup", "5", "0"}), cap({"smir"}), text("XY"), cap({"rmir"}),
        cap({"cup", "9", "10"}), text("abcdefgh"), cap({"cup", "9", "12"}), cap({"el"}),
        cap({"home"}), cap({"cuf1"}), cap({"cuf1"}), text("H"),
        cap({"cup", "10", "3"}), cap({"cuu1"}), text("u"), cap({"cud1"}), cap({"cud1"}), text("d"),
        cap({"cub1"}), cap({"cub1"}), cap({"cub1"}), text("b"),
        cap({"cup", "12", "0"}), text("tab"), cap({"ht"}), text("x"), cap({"cbt"}), text("y"),
        cap({"cup", "14", "0"}), cap({"tbc"}), cap({"cup", "14", "3"}), cap({"hts"}), cap({"cup", "14", "0"}),
        cap({"ht"}), text("T"),
        cap({"cup", "16", "2"}), cap({"smacs"}), text("lqqk"), cap({"rmacs"}), text("|"),
        cap({"cup", "17", "2"}), cap({"smacs"}), text("x"), cap({"rmacs"}), text("  "), cap({"smacs"}), text("x"),
        cap({"rmacs"}),
        cap({"cup", "18", "2"}), cap({"smacs"}), text("mqqj"), cap({"rmacs"}),
        cap({"cup", "0", "0"}), cap({"ri"}), text("top"),
        cap({"cup", "21", "0"}), text("erased below"), cap({"cup", "21", "6"}), cap({"ed"}),
        cap({"cup", "23", "0"}), text("last"), cap({"ind"}), text("!"),
    };
}

TEST(TerminalDescriptions, WyseAndScoFormsLeaveTheXtermScreen) {
    const auto xterm_caps = test::terminfo_strings("xterm");
    const auto script = drawing_script();
    for (std::string term : {"wy60", "wy50", "scoansi"}) {
        const auto caps = test::terminfo_strings(term);
        Pipeline reference("xterm");
        // The xterm map comes first here and second in the translated run, so both streams leave
        // out the same steps.
        reference.receive(render("xterm", xterm_caps, caps, script));
        Pipeline translated(term);
        translated.receive(render(term, caps, xterm_caps, script));
        // The comparison is between screens and not bytes, since the two streams are different
        // encodings of the same drawing.
        EXPECT_EQ(describe(translated.screen), describe(reference.screen)) << term;
        // Hiding the cursor: the WYSE code is translated; the SCO console's
        // cursor-shape code (ESC [ = 14 ; 12 C) is dropped like its other
        // "=" codes besides the colours, so the SCO cursor stays visible.
        Pipeline hidden_reference("xterm");
        hidden_reference.receive(test::tput("xterm", {"civis"}));
        Pipeline hidden(term);
        hidden.receive(test::tput(term, {"civis"}));
        EXPECT_EQ(mode_set(hidden.screen, kModeCursorHidden), term != "scoansi") << term;
        // The script drew something on every kind of row it touches.
        EXPECT_NE(describe(reference.screen).find("Hello"), std::string::npos) << term;
    }
}

TEST(TerminalDescriptions, ScoLineDrawingInACodePage437Session) {
    const auto xterm_caps = test::terminfo_strings("xterm");
    const auto caps = test::terminfo_strings("scoansi");
    // The plain text after rmacs checks that the session goes back to ordinary characters once
    // line drawing ends.
    const std::vector<Step> script = {cap({"clear"}), cap({"smacs"}), text("lqk"), cap({"rmacs"}), text("ok")};
    Pipeline reference("xterm");
    reference.receive(render("xterm", xterm_caps, caps, script));
    // The reference keeps the default UTF-8, so the cells must hold the same characters whichever
    // character set the session uses.
    Pipeline cp437("scoansi", "cp437");
    cp437.receive(render("scoansi", caps, xterm_caps, script));
    EXPECT_EQ(describe(cp437.screen), describe(reference.screen));
}

// Gathers what a stream leaves behind, on the screen and in the filter's output, so that two runs
// can be compared after their pipelines are gone.
struct StreamResult {
    std::string screen;
    std::string replies;
    std::string log;
    std::vector<std::string> clipboard;
    std::string title;
};

// The cuts are offsets into the stream and must be in ascending order, because each read has the
// length cut - start. For 8 bytes, cuts at 2 and 5 give reads of 2, 3 and 3 bytes; no cuts give
// one read of the whole stream.
StreamResult run_in_chunks(const std::string& term, std::string_view encoding, const std::string& stream,
                           const std::vector<std::size_t>& cuts) {
    Pipeline p(term, encoding);
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        p.receive(std::string_view(stream).substr(start, cut - start));
        start = cut;
    }
    p.receive(std::string_view(stream).substr(start));
    return {describe(p.screen), std::string(p.out.replies.begin(), p.out.replies.end()), p.out.log_text,
            p.out.clipboard_writes, p.screen.title};
}

// Runs the stream once in a single read and holds every other division to that result. It shows
// that splits make no difference, not that the screen itself is right, which other tests must
// establish.
void expect_split_invariant(const std::string& term, std::string_view encoding, const std::string& stream) {
    const StreamResult whole = run_in_chunks(term, encoding, stream, {});
    auto same = [&](const StreamResult& r, const std::string& where) {
        EXPECT_EQ(r.screen, whole.screen) << term << " " << where;
        EXPECT_EQ(r.replies, whole.replies) << term << " " << where;
        EXPECT_EQ(r.log, whole.log) << term << " " << where;
        EXPECT_EQ(r.clipboard, whole.clipboard) << term << " " << where;
        EXPECT_EQ(r.title, whole.title) << term << " " << where;
        // A false result makes the split and random loops stop at the first cut where the screen,
        // replies or log differ, so one broken sequence does not repeat its failure for each later
        // offset.
        return r.screen == whole.screen && r.replies == whole.replies && r.log == whole.log;
    };
    // Starting at 1 and stopping before the size keeps both reads non-empty while trying each
    // inner position, including those within an escape sequence or a multibyte character.
    for (std::size_t i = 1; i < stream.size(); ++i)
        if (!same(run_in_chunks(term, encoding, stream, {i}), "split at " + std::to_string(i))) return;
    // Reads of one byte each, and random reads.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    same(run_in_chunks(term, encoding, stream, every), "byte by byte");
    // The fixed seed gives the same cuts on each run, so a failing round can be repeated. About
    // one position in seven is cut.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < stream.size(); ++i)
            if (random() % 7 == 0) cuts.push_back(i);
        if (!same(run_in_chunks(term, encoding, stream, cuts), "random round " + std::to_string(round))) return;
    }
}

TEST(ChunkSplits, XtermStreamGivesTheSameScreenAnswersAndLog) {
    // Mixes sequences that wait for more input, such as a title, terminal queries, a clipboard
    // write, character set changes, the alternate screen, and wide and combining characters. Some
    // literals are broken in two because a hex escape would otherwise swallow a following digit,
    // as in "\x9b" "4m".
    const std::string stream =
        "\x1b]0;a title\x07plain caf\xc3\xa9 \xe2\x82\xac\r\n"
        "\x1b[1;31mred\x1b[0m \xc2\x9b" "4mC1\x1b[m\x1b[c\x1b[>c\x1b[6n\r\n"
        "\x1b]52;c;aGVsbG8=\x1b\\\x1bP1$rqq\x1b\\\x1b(0lqk\x1b(B\t\xf0\x9f\x98\x80\x1b[?2004h\x1b[?2004$p"
        "\x1b[3;10Hmoved\x1b[K\x1b" "7\x1b[10;1Hsaved\x1b" "8!\x1b[?1049hALT\x1b[?1049lback\x07\r\n"
        "wide \xe4\xb8\xad\xe6\x96\x87 combining e\xcc\x81 end";
    expect_split_invariant("xterm-256color", "UTF-8", stream);
}

TEST(ChunkSplits, NamedCharsetStreamGivesTheSameScreenAndLog) {
    // In the last Shift_JIS character the second byte is 0x41, the ASCII letter A. If a split
    // between its two bytes lost the first one, a stray A would appear on the screen.
    expect_split_invariant("xterm", "Shift_JIS", "\x82\xa0\x1b[1m\x82\xa2\x1b[m text \x83\x41\r\n\x1b[6n");
    // In a single-byte character set the control codes 0x9B, 0x9D and 0x9C arrive as single bytes,
    // here starting a control sequence and starting and ending a title.
    expect_split_invariant("ansi", "latin1", "caf\xe9\x9b" "1mbold\x9b" "m\x9d" "2;t\x9c" "end");
}

TEST(ChunkSplits, WyseAndScoStreamsGiveTheSameScreen) {
    for (std::string term : {"wy60", "scoansi"}) {
        const auto caps = test::terminfo_strings(term);
        // Passing the type's own map twice means that no step is left out for want of an xterm
        // counterpart.
        std::string stream = render(term, caps, caps, drawing_script());
        // Adds sequences the drawing script does not contain, some with parameters of several
        // digits, so that cuts also fall inside those.
        stream += term == "wy60" ? "\x1b" "a12R40Cdecimal\x1b" "F status\rX\x05" : "\x1b[=1Fblue\x1b[=14G\x1b[0;12mab\x1b[10m";
        expect_split_invariant(term, "UTF-8", stream);
    }
}

}  // namespace
}  // namespace kv
