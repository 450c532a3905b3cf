/*
 * Feeds terminal byte streams to the incoming filter and checks what comes out: screen contents,
 * cursor and modes, replies to the host, log text and clipboard texts. A Session ties one filter
 * to one screen and one output, and the filter keeps unfinished sequences and characters between
 * calls, so a test can cut its input anywhere. Some tests compare with fixed answers; others give
 * the same bytes to several sessions in different pieces and require equal results. Output gathers
 * over the calls of a session, so tests that need the share of a single read clear it themselves.
 */
#include "termio/incoming_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "termio/bytes.hpp"

namespace kv {
namespace {

using namespace std::string_literals;

using test::as_bytes;
// A terminal session without a connection: bytes in, screen and output out.
struct Session {
    // The wrap setting lives in the screen, so it has to be applied before the first byte arrives.
    // The body runs after the members are built, so screen and filter both exist here.
    explicit Session(FilterOptions options = {}) : filter(new_incoming_filter(std::move(options))) {
        apply_line_wrap_setting(filter, screen);
    }

    // Returns the session so that reads can be chained. Nothing in out is cleared between calls,
    // so expected values cover everything received so far.
    Session& receive(std::string_view bytes) {
        filter_incoming_bytes(filter, as_bytes(bytes), screen, out);
        return *this;
    }
    std::string replies() const { return std::string(out.replies.begin(), out.replies.end()); }
    // The text of a visible row without trailing blanks.
    std::string row(std::size_t i) const {
        std::string text = row_text(active_grid(screen).rows.at(i));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    CursorPos cursor() const { return cursor_position(screen); }
    const Cell& cell(std::size_t r, std::size_t c) const { return active_grid(screen).rows.at(r).cells.at(c); }
    // Compares with a new screen of the same size that went through the same wrap setting, so a
    // session with wrapping switched off is not taken for a changed one. Replies, log text and
    // clipboard texts do not count as a change.
    bool untouched() const {
        EmulatorScreen fresh = new_screen(24, 80, 100);
        apply_line_wrap_setting(filter, fresh);
        return active_grid(screen).rows == active_grid(fresh).rows && cursor() == cursor_position(fresh) &&
               screen.modes == fresh.modes && screen.title == fresh.title && screen.attrs == fresh.attrs;
    }

    EmulatorScreen screen = new_screen(24, 80, 100);
    IncomingFilter filter;
    FilterOutput out;
};

FilterOptions with_type(std::string type) {
    FilterOptions o;
    o.terminal_type = std::move(type);
    return o;
}

TEST(TerminalAnswers, DeviceAttributesByTerminalType) {
    struct Case {
        std::string type;
        std::string query;
        std::string answer;
    };
    // The type is matched with regard to case, and both xterm and xterm-256color get the xterm
    // answer, while xter, VT220 and the empty type fall back to ?1;2c. A parameter of 0 means the
    // same as none; with 1 there is no reply.
    const Case cases[] = {
        {"xterm-256color", "\x1b[c", "\x1b[?62;4;22c"},
        {"xterm", "\x1b[0c", "\x1b[?62;4;22c"},
        {"xter", "\x1b[c", "\x1b[?1;2c"},
        {"ansi", "\x1b[c", "\x1b[?1;2c"},
        {"vt220", "\x1b[c", "\x1b[?62;1;2;6;22c"},
        {"VT220", "\x1b[c", "\x1b[?1;2c"},
        {"Xterm-256color", "\x1b[c", "\x1b[?1;2c"},
        {"", "\x1b[c", "\x1b[?1;2c"},
        {"vt220", "\x1b[>c", "\x1b[>1;10;0c"},
        {"vt220", "\x1b[>0c", "\x1b[>1;10;0c"},
        {"xterm-256color", "\x1b[>c", "\x1b[>0;10;1c"},
        {"xterm", "\x1b[1c", ""},  // not a query: fed to the screen
    };
    for (const auto& c : cases) {
        Session s(with_type(c.type));
        s.receive(c.query);
        // substr(1) keeps the ESC byte out of the failure message.
        EXPECT_EQ(s.replies(), c.answer) << c.type << " " << c.query.substr(1);
        EXPECT_TRUE(s.untouched()) << c.type;
    }
}

TEST(TerminalAnswers, StatusAndCursorReports) {
    Session s;
    // Three queries in one read must be answered in the order they came. Reports count from 1,
    // while cursor() counts from 0, so the home position is reported as 1;1.
    s.receive("\x1b[5n\x1b[6n\x1b[?6n");
    EXPECT_EQ(s.replies(), "\x1b[0n\x1b[1;1R\x1b[?1;1R");
    EXPECT_TRUE(s.untouched());

    Session moved;
    moved.receive("\x1b[12;40H\x1b[6n");
    EXPECT_EQ(moved.replies(), "\x1b[12;40R");

    // At a pending wrap the last column is reported.
    Session wrap;
    wrap.receive(std::string(80, 'x') + "\x1b[6n");
    // After 80 characters the stored column is 80, one past the last zero-based column 79. Adding
    // one as usual would report 81, so the report has to be held at 80.
    EXPECT_EQ(wrap.cursor().col, 80);
    EXPECT_EQ(wrap.replies(), "\x1b[1;80R");

    // The alternate screen has a cursor of its own.
    Session alt;
    alt.receive("\x1b[5;5H\x1b[?1049h\x1b[H\x1b[6n");
    EXPECT_EQ(alt.replies(), "\x1b[1;1R");

    Session other;
    // Status requests with other numbers get no reply at all, not even an error.
    other.receive("\x1b[7n\x1b[?5n");
    EXPECT_EQ(other.replies(), "");
}

// The cursor report at the margins, at the pending-wrap column and in origin
// mode, on an 80 x 24 screen. The answers are xterm's (patch 379, 80 x 24)
// for the same bytes after a full reset.
TEST(TerminalAnswers, CursorReportsAtMarginsAndInOriginMode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    // Mode 69 has to be set first: without it, CSI s is the request to save the cursor and sets no
    // margins.
    const std::string margins = "\x1b[?69h\x1b[2;5s";  // columns 2 to 5
    const std::string region = "\x1b[3;10r";          // rows 3 to 10
    // A pending wrap at the right margin must be told apart from a cursor placed just beyond it:
    // abcd from column 2 fills columns 2 to 5 and reports 5, while CUP to column 6 reports 6. The
    // difference has to survive DECSC and DECRC as well as a visit to the alternate screen. In
    // origin mode, positions are relative to the region: rows 3 to 10 hold eight rows, so row 20
    // is reported as 8, and columns 2 to 5 hold four, so column 9 is reported as 4.
    const Case cases[] = {
        {"CUP 5;6", "\x1b[5;6H", "\x1b[5;6R"},
        {"CUP beyond the last column", "\x1b[5;99H", "\x1b[5;80R"},
        {"written into the last column", "\x1b[5;79Hab", "\x1b[5;80R"},
        {"pending wrap, then LF", "\x1b[5;79Hab\n", "\x1b[6;80R"},
        {"pending wrap, then CUU", "\x1b[5;79Hab\x1b[A", "\x1b[4;80R"},
        {"pending wrap, then CUF", "\x1b[5;79Hab\x1b[C", "\x1b[5;80R"},
        {"pending wrap, DECSC, CUP 1;1, DECRC", "\x1b[5;79Hab\x1b" "7\x1b[H\x1b" "8", "\x1b[5;80R"},
        {"margins, CUP one column beyond the right margin", margins + "\x1b[5;6H", "\x1b[5;6R"},
        {"margins, CUP on the right margin", margins + "\x1b[5;5H", "\x1b[5;5R"},
        {"margins, CUP 5;10", margins + "\x1b[5;10H", "\x1b[5;10R"},
        {"margins, CUP left of the left margin", margins + "\x1b[5;1H", "\x1b[5;1R"},
        {"margins, CHA one column beyond the right margin", margins + "\x1b[5;2H\x1b[6G", "\x1b[5;6R"},
        {"margins, CUP 5;10, CUB 4", margins + "\x1b[5;10H\x1b[4D", "\x1b[5;6R"},
        {"margins, CUP one beyond, CUF", margins + "\x1b[5;6H\x1b[C", "\x1b[5;7R"},
        {"margins, CUP 5;3, CUF 10", margins + "\x1b[5;3H\x1b[10C", "\x1b[5;5R"},
        {"margins, written up to the right margin", margins + "\x1b[5;2Habcd", "\x1b[5;5R"},
        {"margins, a wide character up to the right margin", margins + "\x1b[5;2Hab\xe6\xbc\xa2", "\x1b[5;5R"},
        {"margins, pending wrap, then SGR", margins + "\x1b[5;2Habcd\x1b[1m", "\x1b[5;5R"},
        {"margins, pending wrap, then ED", margins + "\x1b[5;2Habcd\x1b[J", "\x1b[5;5R"},
        {"margins, pending wrap, then LF", margins + "\x1b[5;2Habcd\n", "\x1b[6;5R"},
        {"margins, pending wrap, then IND", margins + "\x1b[5;2Habcd\x1b" "D", "\x1b[6;5R"},
        {"margins, pending wrap, then CUU", margins + "\x1b[5;2Habcd\x1b[A", "\x1b[4;5R"},
        {"margins, pending wrap, then CUD", margins + "\x1b[5;2Habcd\x1b[B", "\x1b[6;5R"},
        {"margins, pending wrap, then VPA 8", margins + "\x1b[5;2Habcd\x1b[8d", "\x1b[8;5R"},
        {"margins, pending wrap, then BS and CUF", margins + "\x1b[5;2Habcd\b\x1b[C", "\x1b[5;5R"},
        {"margins, pending wrap, then CUP to the same place", margins + "\x1b[5;2Habcd\x1b[5;6H", "\x1b[5;6R"},
        {"margins, pending wrap, then DECSTBM", margins + "\x1b[5;2Habcd\x1b[1;20r", "\x1b[1;1R"},
        {"margins, pending wrap, DECSC, CUP 1;1, DECRC", margins + "\x1b[5;2Habcd\x1b" "7\x1b[H\x1b" "8",
         "\x1b[5;5R"},
        {"margins, CUP one beyond, DECSC, CUP 1;1, DECRC", margins + "\x1b[5;6H\x1b" "7\x1b[H\x1b" "8",
         "\x1b[5;6R"},
        {"margins, pending wrap, the alternate screen and back", margins + "\x1b[5;2Habcd\x1b[?1049h\x1b[?1049l",
         "\x1b[5;5R"},
        {"margins, autowrap off, written past the right margin", "\x1b[?7l" + margins + "\x1b[5;2Habcdef",
         "\x1b[5;5R"},
        {"DECOM, CUP 2;4", region + "\x1b[?6h\x1b[2;4H", "\x1b[2;4R"},
        {"DECOM, CUP below the region", region + "\x1b[?6h\x1b[20;4H", "\x1b[8;4R"},
        {"DECOM, pending wrap at the last column", region + "\x1b[?6h\x1b[2;79Hab", "\x1b[2;80R"},
        {"DECOM, margins, CUP 2;3", "\x1b[?69h" + region + "\x1b[2;5s\x1b[?6h\x1b[2;3H", "\x1b[2;3R"},
        {"DECOM, margins, CUP beyond the right margin", "\x1b[?69h" + region + "\x1b[2;5s\x1b[?6h\x1b[2;9H",
         "\x1b[2;4R"},
        {"DECOM, margins, written up to the right margin",
         "\x1b[?69h" + region + "\x1b[2;5s\x1b[?6h\x1b[2;1Habcd", "\x1b[2;4R"},
        {"DECOM off again, CUP 2;4", region + "\x1b[?6h\x1b[?6l\x1b[2;4H", "\x1b[2;4R"},
    };
    for (const auto& c : cases) {
        Session s;
        // The report request travels in the same read as the setup, so it must see the cursor as
        // the bytes just before it left it.
        s.receive(c.bytes + "\x1b[6n");
        EXPECT_EQ(s.replies(), c.answer) << c.name;
    }
}

TEST(TerminalAnswers, ModeRequests) {
    struct Case {
        std::string setup;
        std::string query;
        std::string answer;
    };
    const Case cases[] = {
        {"\x1b[?2004h", "\x1b[?2004$p", "\x1b[?2004;1$y"},
        {"", "\x1b[?2004$p", "\x1b[?2004;2$y"},
        {"", "\x1b[?12345$p", "\x1b[?12345;0$y"},
        {"", "\x1b[?99999$p", ""},
        {"", "\x1b[?$p", ""},
        {"", "\x1b[$p", ""},
        {"", "\x1b[?-1$p", ""},
        {"", "\x1b[?+7$p", "\x1b[?7;1$y"},
        {"", "\x1b[??7$$p", "\x1b[?7;1$y"},
        {"", "\x1b[?25$p", "\x1b[?25;1$y"},
        {"\x1b[?25l", "\x1b[?25$p", "\x1b[?25;2$y"},
        {"\x1b[?1h", "\x1b[?1$p", "\x1b[?1;1$y"},
        {"\x1b=", "\x1b[?66$p", "\x1b[?66;1$y"},
        {"\x1b[?5h", "\x1b[?5$p", "\x1b[?5;1$y"},
        {"\x1b[?6h", "\x1b[?6$p", "\x1b[?6;1$y"},
        {"\x1b[?69h", "\x1b[?69$p", "\x1b[?69;1$y"},
        {"\x1b[?80h", "\x1b[?80$p", "\x1b[?80;1$y"},
        {"\x1b[?9h", "\x1b[?9$p", "\x1b[?9;1$y"},
        {"\x1b[?1003h", "\x1b[?1003$p", "\x1b[?1003;1$y"},
        {"\x1b[?1005h", "\x1b[?1005$p", "\x1b[?1005;1$y"},
        {"\x1b[?1047h", "\x1b[?47$p", "\x1b[?47;1$y"},
        {"\x1b[4h", "\x1b[4$p", "\x1b[4;1$y"},
        {"\x1b[20h", "\x1b[20$p", "\x1b[20;1$y"},
        {"", "\x1b[2$p", "\x1b[2;0$y"},
    };
    for (const auto& c : cases) {
        Session s;
        s.receive(c.setup).receive(c.query);
        EXPECT_EQ(s.replies(), c.answer) << c.setup.substr(1) << " " << c.query.substr(1);
    }
}

TEST(SessionSettings, AlternateScreenAndLineWrapRequestsAreFiltered) {
    FilterOptions no_alt;
    no_alt.allow_alternate = false;
    Session s(no_alt);
    // The cursor is hidden first, so that its return proves the 25 of the list was carried out
    // although the 1049 beside it was dropped.
    s.receive("\x1b[?25l\x1b[?1049;25h");
    EXPECT_FALSE(mode_set(s.screen, kModeAltScreen));
    EXPECT_FALSE(mode_set(s.screen, kModeCursorHidden));
    // All three numbers for the alternate screen are covered, and leaving a screen that was never
    // entered must not disturb the main one.
    s.receive("\x1b[?1049h\x1b[?47h\x1b[?1047;47l");
    EXPECT_FALSE(mode_set(s.screen, kModeAltScreen));
    s.receive("text");
    EXPECT_EQ(s.row(0), "text");

    FilterOptions no_wrap;
    no_wrap.line_wrap = false;
    Session w(no_wrap);
    EXPECT_FALSE(w.screen.autowrap);
    w.receive("\x1b[?7h");
    EXPECT_FALSE(w.screen.autowrap);
    // The 85 characters exceed the 80 columns by five; with wrapping off, none of them may reach
    // the second row.
    w.receive(std::string(85, 'x'));
    EXPECT_EQ(w.row(1), "");
    w.receive("\x1b[?7;1h");  // the other request of the list still passes
    EXPECT_TRUE(mode_set(w.screen, kModeAppCursor));
    EXPECT_FALSE(w.screen.autowrap);

    Session plain;
    // With the default options, the host may still switch wrapping off by itself.
    plain.receive("\x1b[?7l");
    EXPECT_FALSE(plain.screen.autowrap);
}

TEST(Stream, SequencesAndC1ControlsSplitAcrossChunks) {
    Session whole;
    whole.receive("\x1b[31mR");
    Session split;
    // The first read ends inside the colour parameter, so the filter has to keep ESC [ 3 until 1m
    // completes it.
    split.receive("\x1b[3").receive("1mR");
    EXPECT_EQ(split.cell(0, 0), whole.cell(0, 0));
    // Makes sure the colour took effect at all; otherwise the comparisons with this cell would
    // also hold if both sessions had ignored the sequence.
    EXPECT_NE(whole.cell(0, 0).attrs, CellAttrs{});

    Session c1;
    // C2 9B is the UTF-8 form of the control CSI, here cut between its two bytes. The literal is
    // split because a hex escape takes in every hex digit after it, and 31 would become part of
    // \x9b.
    c1.receive("\xc2").receive("\x9b" "31mR");
    EXPECT_EQ(c1.cell(0, 0), whole.cell(0, 0));

    Session nel;
    // C2 85 is NEL, which moves to the start of the next line. The log receives neither the
    // control nor a line break in its place, hence abc.
    nel.receive("ab\xc2\x85" "c");
    EXPECT_EQ(nel.row(0), "ab");
    EXPECT_EQ(nel.row(1), "c");
    EXPECT_EQ(nel.out.log_text, "abc");

    Session dropped;
    dropped.receive("a\xc2\x80" "b");
    EXPECT_EQ(dropped.row(0), "ab");
}

// Long runs of text are taken 16 bytes at a time: a control, DEL, a C1 control
// or a non-ASCII character at any place of a run (and CR with and without
// translation) gives the same screen and log as the same bytes one at a time;
// without a reader the log text is not built and the screen is the same.
TEST(Stream, LongTextRunsMatchByteByByte) {
    // The last two entries are incomplete on their own: a lone ESC joins with the letter that
    // follows it, and a lone C2 is a lead byte without its second byte.
    const std::string specials[] = {"\r", "\n", "\t", "\x07", "\x7f", "\xc2\x85", "\xc3\xa9", "\x1b[1m", "\x1b", "\xc2"};
    for (bool translate_cr : {false, true}) {
        for (const std::string& special : specials) {
            // Steps of 3 from 0 to 39 place the special at different offsets within a 16-byte
            // block, such as 15 and 18 on either side of the first boundary. The 50 letters leave
            // at least 11 after it.
            for (std::size_t at = 0; at < 40; at += 3) {
                std::string text;
                for (int k = 0; k < 50; ++k) text += static_cast<char>('a' + k % 26);
                text.insert(at, special);
                text += "\r\nend";
                FilterOptions options;
                options.translate_cr = translate_cr;
                Session whole(options);
                whole.receive(text);
                Session bytes(options);
                std::string log;
                for (char c : text) {
                    bytes.receive(std::string(1, c));
                    log += bytes.out.log_text;
                    // Cleared after each byte, or the next round would add the same text to log
                    // again.
                    bytes.out.log_text.clear();
                }
                Session quiet(options);
                // Must be switched off before the first read, since the log text is built while
                // bytes are received.
                quiet.out.collect_log_text = false;
                quiet.receive(text);
                SCOPED_TRACE(testing::PrintToString(special) + " at " + std::to_string(at) + (translate_cr ? " translated" : ""));
                EXPECT_EQ(active_grid(whole.screen).rows, active_grid(bytes.screen).rows);
                EXPECT_EQ(whole.cursor(), bytes.cursor());
                EXPECT_EQ(whole.out.log_text, log);
                EXPECT_EQ(active_grid(quiet.screen).rows, active_grid(whole.screen).rows);
                EXPECT_EQ(quiet.cursor(), whole.cursor());
                EXPECT_EQ(quiet.out.log_text, "");
            }
        }
    }
}

// Runs long enough to go to the emulator straight from the read buffer, each
// followed by a byte that ends them (a C1 control in its UTF-8 form, a lone
// lead byte, DEL, ESC, NUL, a character cut by the end of the read), read
// whole and cut at every place near the end of the run, against reading a
// byte at a time.
TEST(Stream, LongRunsFromTheReadBufferMatchCutReads) {
    const std::string run(70, 'r');
    // The NUL is built with std::string(1, '\0') because a string made from a plain literal would
    // end at it. The raw 85 is not a control here: in UTF-8 it is a stray continuation byte.
    const std::string afters[] = {"\xc2\x9b" "1mX", "\xc2", "\xc3\xa9", "\x7f" "d", "\x1b[2m" "e", std::string(1, '\0') + "n",
                                  "\xe4\xb8", "\r\n", "\xc2\x85" "z", "\x85" "q"};
    for (bool bbs : {false, true}) {
        for (const std::string& after : afters) {
            FilterOptions options;
            options.ansi_bbs = bbs;
            // The last two runs are separated by a valid two-byte character, so a long run is also
            // tried right after a decoded character.
            const std::string text = run + after + run + "\xc3\xa9" + run;
            Session whole(options);
            std::string whole_log;
            for (char c : text) {  // a byte at a time: no run is long
                whole.receive(std::string(1, c));
                whole_log += whole.out.log_text;
                whole.out.log_text.clear();
            }
            // Puts the collected pieces back, so that the checks below can compare with this
            // session's log as if it had not been cleared.
            whole.out.log_text = whole_log;
            std::vector<std::size_t> cuts{text.size()};  // one read
            // The cuts run from two bytes before the end of the run to two bytes past the special.
            // With a two-byte special that is 68 to 74, which includes the cut between its bytes
            // at 71. The entry for text.size() makes the second read empty.
            for (std::size_t cut = run.size() - 2; cut <= run.size() + after.size() + 2; ++cut) cuts.push_back(cut);
            for (std::size_t cut : cuts) {
                Session two(options);
                two.receive(text.substr(0, cut));
                std::string log = two.out.log_text;
                two.out.log_text.clear();
                two.receive(text.substr(cut));
                log += two.out.log_text;
                SCOPED_TRACE(testing::PrintToString(after) + " cut at " + std::to_string(cut) + (bbs ? " bbs" : ""));
                EXPECT_EQ(active_grid(two.screen).rows, active_grid(whole.screen).rows);
                EXPECT_EQ(two.cursor(), whole.cursor());
                EXPECT_EQ(log, whole.out.log_text);
            }
        }
    }
}

TEST(Stream, Latin1AndIsoCharsetsTakeRawC1Controls) {
    FilterOptions latin1;
    latin1.charset = charset_from_name("latin1");
    Session s(latin1);
    // In Latin-1 a raw 9B is CSI, so 9B 2J clears junk from the screen, and ESC [ H brings the
    // cursor home. The log keeps junk, because clearing affects only the screen; the control 81
    // leaves no trace in either.
    s.receive("junk\x9b" "2J\x1b[H\x81" "caf\xe9");
    EXPECT_EQ(s.row(0), "caf\xc3\xa9");
    EXPECT_EQ(s.out.log_text, "junkcaf\xc3\xa9");

    // The 8-bit ST ends an OSC string.
    s.receive("\x9d" "2;title\x9c" "!");
    EXPECT_EQ(s.screen.title, "title");

    FilterOptions latin2;
    latin2.charset = charset_from_name("ISO-8859-2");
    Session l2(latin2);
    // A1 is a printable letter in ISO-8859-2 and takes two bytes in UTF-8 but one cell, so the
    // bold B stands in column 1.
    l2.receive("\xa1\x9b" "1mB");
    EXPECT_EQ(l2.row(0), "\xc4\x84" "B");
    EXPECT_TRUE(l2.cell(0, 1).attrs.has(CellAttrs::kBold));

    // windows-1252 ("ascii"): 0x80..0x9F are printable.
    FilterOptions ascii;
    ascii.charset = charset_from_name("ascii");
    Session a(ascii);
    // The same byte 9B that starts a sequence in Latin-1 must print as a quotation mark here, so
    // whether it is a control depends on the charset.
    a.receive("\x80\x9b");
    EXPECT_EQ(a.row(0), "\xe2\x82\xac\xe2\x80\xba");
}

TEST(Stream, CharactersSplitAcrossReadsReachTheLogWhole) {
    struct Case {
        std::string encoding;
        std::string bytes;
        std::string text;
    };
    // The gb18030 characters take four bytes each, and their second and fourth bytes are ASCII
    // digits such as 30. If a cut character were given up at the end of a read, those digits would
    // show as text.
    const Case cases[] = {
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!"},
        {"Shift_JIS", "a\x82\xa0\x82\xa2z", "a\xe3\x81\x82\xe3\x81\x84z"},
        {"gb18030", "\x81\x30\x84\x36\x90\x30\x81\x30", "\xc2\xa5\xf0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        FilterOptions o;
        o.charset = charset_from_name(c.encoding);
        // Splitting at 0 and at the full length makes one of the two reads empty, which must
        // change nothing.
        for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
            Session s(o);
            s.receive(c.bytes.substr(0, i)).receive(c.bytes.substr(i));
            EXPECT_EQ(s.out.log_text, c.text) << c.encoding << " split at " << i;
            EXPECT_EQ(s.row(0), c.text) << c.encoding << " split at " << i;
        }
    }
    // Malformed input still shows as replacement characters.
    Session bad;
    // FF can never begin a character and is replaced at once. E2 82 could still become one, so it
    // waits for the next read; the carriage return then breaks it off, and one replacement
    // character comes before the return in the log.
    bad.receive("a\xff" "b\xe2\x82");
    bad.receive("\r");
    EXPECT_EQ(bad.out.log_text, "a\xef\xbf\xbd" "b\xef\xbf\xbd\r");

    // A character broken off by a C1 control in its UTF-8 form (C2 87) is
    // shown at once, not held back as if the read had cut it off.
    for (std::size_t i = 0; i <= 4; ++i) {
        // E4 announces two continuation bytes, but C2 is not one, so E4 alone becomes the
        // replacement character. C2 87 adds nothing to the log.
        const std::string bytes = "x\xe4\xc2\x87";
        Session s;
        s.receive(bytes.substr(0, i)).receive(bytes.substr(i));
        EXPECT_EQ(s.out.log_text, "x\xef\xbf\xbd") << "split at " << i;
    }
}

TEST(SessionSettings, CarriageReturnTranslation) {
    FilterOptions o;
    o.translate_cr = true;
    Session s(o);
    // The CR at the end of the first read already counts as a line break, so the LF that opens the
    // second must be swallowed; a second break would push two to row 2. A lone CR and a CR LF
    // within one read also give one line each.
    s.receive("one\r").receive("\ntwo\rthree\r\n");
    EXPECT_EQ(s.row(0), "one");
    EXPECT_EQ(s.row(1), "two");
    EXPECT_EQ(s.row(2), "three");
    EXPECT_EQ(s.cursor(), (CursorPos{3, 0}));
    EXPECT_EQ(s.out.log_text, "one\ntwo\nthree\n");

    Session plain;
    // Without translation, CR LF stays as it is in the log, while BEL and BS are left out of it.
    plain.receive("a\tb\r\nc\x07\x08");
    EXPECT_EQ(plain.out.log_text, "a\tb\r\nc");
}

TEST(SessionSettings, AnsiBbsShowsControlGlyphs) {
    FilterOptions o;
    o.ansi_bbs = true;
    o.charset = charset_from_name("cp437");
    Session s(o);
    // The s suffix makes a std::string that keeps the NUL inside; a plain literal would end there.
    // NUL shows nothing, while 03, 05, 7F and 01 become glyphs, so 05 does not ask for the
    // answerback here.
    s.receive("x\x03\x05\x7f\x00\x01y\xb0"s);
    EXPECT_EQ(s.row(0), "x\xe2\x99\xa5\xe2\x99\xa3\xe2\x8c\x82\xe2\x98\xba" "y\xe2\x96\x91");
    EXPECT_EQ(s.out.log_text, "x\xe2\x99\xa5\xe2\x99\xa3\xe2\x8c\x82\xe2\x98\xba" "y\xe2\x96\x91");
    // CR, LF, TAB and BS keep their effect: z fills column 0, the tab leads to column 8, w is
    // written there, and BS lets the exclamation mark overwrite it.
    s.receive("\r\nz\tw\x08!");
    EXPECT_EQ(s.row(1), "z       !");
    s.receive("\x0c");
    EXPECT_EQ(s.row(0), "");
    EXPECT_EQ(s.row(1), "");
    EXPECT_EQ(s.cursor(), (CursorPos{0, 0}));
    // Here clearing the screen also brings the cursor home; it stood at 5;5 just before and must
    // end at 0,0.
    s.receive("abc\x1b[5;5H\x1b[2J");
    EXPECT_EQ(s.row(0), "");
    EXPECT_EQ(s.cursor(), (CursorPos{0, 0}));

    // Outside code page 437 the controls act as controls.
    FilterOptions utf;
    utf.ansi_bbs = true;
    Session u(utf);
    // With UTF-8, 03 and NUL draw nothing. The form feed still clears the screen, so the row is
    // empty although the log holds ab.
    u.receive("a\x03\x00" "b\x0c"s);
    EXPECT_EQ(u.row(0), "");
    EXPECT_EQ(u.out.log_text, "ab");
}

TEST(SessionSettings, AnswerbackAndHighBit) {
    FilterOptions o;
    o.answerback = {'k', 'v', '\r'};
    o.strip_high_bit = true;
    Session s(o);
    // 05 asks for the answerback. Dropping the high bit turns C1 into 41, which is A, and E2 into
    // 62, which is b. This must happen before decoding, as the two bytes are not valid UTF-8.
    s.receive("\x05\xc1\xe2");
    EXPECT_EQ(s.replies(), "kv\r");
    EXPECT_EQ(s.row(0), "Ab");
    Session none;
    none.receive("\x05");
    EXPECT_EQ(none.replies(), "");
}

TEST(Clipboard, Osc52WritesAndOffers) {
    const std::string hello = "\x1b]52;c;aGVsbG8=\x07";
    FilterOptions on;
    on.allow_osc52 = true;
    Session s(on);
    s.receive(hello).receive("\x1b]52;;d29ybGQ=\x1b\\").receive("\x1b]52;c;\x07");
    EXPECT_EQ(s.out.clipboard_writes, (std::vector<std::string>{"hello", "world", ""}));
    EXPECT_FALSE(s.out.offered_clipboard);
    EXPECT_TRUE(s.untouched());

    Session off;
    // When writes are switched off, an empty text does not replace the offer, so hello remains;
    // the next text that is not empty does replace it.
    off.receive(hello + "\x1b]52;c;\x07");
    EXPECT_TRUE(off.out.clipboard_writes.empty());
    EXPECT_EQ(off.out.offered_clipboard, std::optional<std::string>("hello"));
    off.receive("\x1b]52;c;d29ybGQ=\x07");
    EXPECT_EQ(off.out.offered_clipboard, std::optional<std::string>("world"));

    // A question mark asks for the clipboard's contents and must get no reply, even with writes
    // allowed. The x behind each sequence shows that its end was still found.
    for (std::string ignored : {"\x1b]52;c;?\x07", "\x1b]52;c;not base64!\x07"}) {
        Session i(on);
        i.receive(ignored + "x");
        EXPECT_EQ(i.out.clipboard_writes, (std::vector<std::string>{})) << ignored.substr(1);
        EXPECT_EQ(i.row(0), "x");
        EXPECT_EQ(i.replies(), "");
    }
    // Invalid UTF-8 in the data is replaced.
    Session bad(on);
    // The data decodes to the single byte FF.
    bad.receive("\x1b]52;c;/w==\x07");
    EXPECT_EQ(bad.out.clipboard_writes, (std::vector<std::string>{"\xef\xbf\xbd"}));
}

TEST(Clipboard, OverlongOsc52IsIgnored) {
    FilterOptions on;
    on.allow_osc52 = true;
    // Base64 of a text just too long to be taken (the whole sequence limit is
    // 1,048,575 bytes), then one that fits.
    const std::string prefix = "\x1b]52;c;";  // 7 bytes; BEL adds one
    // Prefix and BEL make up 8 bytes, so the first sequence is 1,048,576 bytes long and the second
    // 1,048,575, the largest size taken. The shorter one carries 1,048,567 digits, which is no
    // multiple of four, so base64 without padding has to be accepted too.
    std::string too_long = prefix + std::string(1048576 - 8, 'A') + "\x07";
    std::string fits = prefix + std::string(1048575 - 8, 'A') + "\x07";
    Session s(on);
    s.receive(too_long).receive(fits).receive("x");
    ASSERT_EQ(s.out.clipboard_writes.size(), 1u);
    EXPECT_EQ(s.row(0), "x");
}

TEST(Titles, IgnoredOrPassedOn) {
    Session s;
    s.receive("\x1b]0;first\x07");
    EXPECT_EQ(s.screen.title, "first");
    s.receive("\x1b]2;second\x1b\\");
    EXPECT_EQ(s.screen.title, "second");

    FilterOptions o;
    o.ignore_title = true;
    Session ignored(o);
    // Covers OSC 0, 2 and 1, the last without any text. untouched() compares the title as well, so
    // none of them may have set it.
    ignored.receive("\x1b]0;first\x07\x1b]2;x\x1b\\\x1b]1\x07");
    EXPECT_TRUE(ignored.untouched());
}

TEST(ControlStrings, LimitsAndCancels) {
    // A 2 MiB OSC string keeps its first 1 MiB; what follows prints normally.
    Session osc;
    // The part beyond the limit is dropped but still belongs to the string until BEL; otherwise a
    // long row of T would be printed before the word after.
    osc.receive("\x1b]2;" + std::string(2 * 1024 * 1024, 'T') + "\x07" "after");
    EXPECT_EQ(osc.row(0), "after");
    EXPECT_LE(osc.screen.title.size(), 1048576u);

    // CAN inside an OSC string ends it without effect.
    Session can;
    can.receive("\x1b]2;never\x18" "text");
    EXPECT_EQ(can.screen.title, "");
    EXPECT_EQ(can.row(0), "text");

    // A long DCS string reaches the emulator in parts without leaking text.
    Session dcs;
    dcs.receive("\x1bP" "1$r" + std::string(200000, 'q') + "\x1b\\" "after");
    EXPECT_EQ(dcs.row(0), "after");
    EXPECT_EQ(dcs.replies(), "");

    // CAN in a DCS string the emulator already holds part of.
    Session dcs_can;
    // The cancel has to end the string for the emulator as well as for the filter, or text would
    // be swallowed as more string data.
    dcs_can.receive("\x1bP" "1$r" + std::string(70000, 'q') + "\x18" "text");
    EXPECT_EQ(dcs_can.row(0), "text");

    // An ESC inside a string ends it and starts the next sequence.
    Session esc;
    // Unlike CAN, the ESC lets the unfinished title take effect, and the bold B proves that the
    // same ESC also began the next sequence.
    esc.receive("\x1b]2;t\x1b[1mB");
    EXPECT_EQ(esc.screen.title, "t");
    EXPECT_TRUE(esc.cell(0, 0).attrs.has(CellAttrs::kBold));

    // An overlong CSI sequence is handed over as it is.
    Session csi;
    csi.receive("\x1b[" + std::string(600, '1') + "mok");
    EXPECT_EQ(csi.out.replies, Bytes{});
    // Looks for ok anywhere in the row, since the test does not fix what an overlong sequence
    // leaves on the screen, only that the text after it gets through.
    EXPECT_NE(csi.row(0).find("ok"), std::string::npos);
}

}  // namespace
}  // namespace kv
