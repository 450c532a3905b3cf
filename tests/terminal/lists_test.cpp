/*
 * Checks the session settings written as tab-separated lines of text: login prompts with their
 * answers, highlighted keywords and key mappings. Each parser gets good and unusable lines mixed
 * and must return the good ones in order. The login steps are also run on a connected tab, which
 * compares received data with the step at next_step and sends its answer on a match. The last test
 * changes the profile of a live tab, where apply_session_settings has to rebuild the parsed lists.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace kv {
namespace {

using namespace test;

TEST(LogonSteps, LineFormat) {
    // Lines without a tab, or with nothing before it, give no step, so seven lines leave four.
    // Spaces around either part are kept, the CR of a CRLF ending is not, and an answer gets a
    // closing carriage return unless it holds \c.
    const std::vector<ExpectStep> steps = parse_expect_steps(
        "no tab on this line\r\n"
        "\tstarts with a tab\n"
        "login:\tadmin\r\n"
        "Password:\t\\c\n"
        " spaced \t a\\tb\\x41\\e \n"
        "\n"
        "last:\tquit");
    const std::vector<ExpectStep> expected = {
        {"login:", Bytes{'a', 'd', 'm', 'i', 'n', '\r'}},
        {"Password:", Bytes{}},
        {" spaced ", Bytes{' ', 'a', '\t', 'b', 'A', 0x1b, ' ', '\r'}},
        {"last:", Bytes{'q', 'u', 'i', 't', '\r'}},
    };
    EXPECT_EQ(steps, expected);
}

TEST(LogonSteps, AnsweredInOrderAsThePromptsArrive) {
    SessionProfile p = raw_profile();
    p.expect_send = "login:\tadmin\nPassword:\t\\c\n$ \texit\n";
    TabFixture f(p);
    f.connect();
    f.receive("Password: login");  // the second step's text before the first: not answered
    EXPECT_EQ(f.link.take(), "");
    f.receive(":");  // the first prompt, split across two reads
    EXPECT_EQ(f.link.take(), "admin\r");
    // The "Password:" received before the first match must not count for the second step, or
    // next_step would be 2 here.
    EXPECT_EQ(f.t().next_step, 1U);
    f.receive("Passw");
    f.receive("ord: \r\nmotd\r\n$ ");  // both remaining prompts in one read
    EXPECT_EQ(f.link.take(), "exit\r");  // \c: the password step sends nothing
    EXPECT_EQ(f.t().next_step, 3U);
    f.receive("login:");
    EXPECT_EQ(f.link.take(), "");
    EXPECT_TRUE(f.t().expect_buffer.empty());  // no longer collected once done
}

TEST(LogonSteps, BufferKeepsItsLastPartAtACharacterBoundary) {
    // A prompt that does not arrive keeps the step pending, because text is collected only while
    // steps remain.
    std::vector<ExpectStep> steps = {{"never", {}}};
    std::string buffer;
    std::size_t next = 0;
    advance_expect(steps, buffer, next, "\xc3\xa9");
    // With the two bytes already waiting this makes kExpectBufferLimit + 1; dropping just the one
    // byte too many would leave a stray continuation byte in front.
    advance_expect(steps, buffer, next, std::string(kExpectBufferLimit - 1, 'x'));
    // The cut fell inside the é: it goes whole.
    EXPECT_EQ(buffer, std::string(kExpectBufferLimit - 1, 'x'));
}

// The texts a keyword line highlights in a sample line.
std::vector<std::string> highlighted(std::string_view line, bool case_sensitive, bool whole, std::string_view text) {
    SessionProfile p;
    // keyword_match_ranges gets only the keyword and the text, so both options must be in the
    // profile before the line is parsed.
    p.keyword_case = case_sensitive;
    p.keyword_whole = whole;
    std::vector<std::string> out;
    for (const Keyword& k : parse_keyword_lines(line, p))
        for (auto [begin, end] : keyword_match_ranges(k, text)) out.emplace_back(text.substr(begin, end - begin));
    return out;
}

TEST(Keywords, LiteralRegexCaseAndWholeWords) {
    using V = std::vector<std::string>;
    // The sample holds [0-9]+ and x*y as plain text, so the two ways of reading a pattern give
    // different results: [0-9]+ finds itself when literal, but 12, 7, 0 and 9 when a third field
    // of 1 makes it a regex.
    const std::string_view text = "Error: 12 errors, error 7 [0-9]+ x*y";
    struct Case {
        std::string_view line;
        bool case_sensitive;
        bool whole;
        V expected;
    };
    for (const Case& c : {
             Case{"error\tred", false, false, V{"Error", "error", "error"}},
             Case{"error\tred", true, false, V{"error", "error"}},
             Case{"error\tred", false, true, V{"Error", "error"}},
             Case{"[0-9]+\t#00ff00\t1", false, false, V{"12", "7", "0", "9"}},
             Case{"[0-9]+\t#00ff00", false, false, V{"[0-9]+"}},
             Case{"[0-9]+\t#00ff00\t 0 ", false, false, V{"[0-9]+"}},
             Case{"x*y\tblue", false, false, V{"x*y"}},
             Case{"x*\tblue\t1", false, false, V{"x"}},  // empty matches are skipped
             Case{"error\tnot-a-colour", false, false, V{}},
             Case{"error", false, false, V{}},
             Case{"(unclosed\tred\t1", false, false, V{}},
             Case{"  \n\n  12\t#0f0\n", false, false, V{"12"}},
         }) {
        EXPECT_EQ(highlighted(c.line, c.case_sensitive, c.whole, text), c.expected) << c.line;
    }
}

TEST(Keywords, ColoursAndOrderOfTheRules) {
    SessionProfile p;
    auto rules = parse_keyword_lines("warn\t#ff8000\nbad line\nfail\tred\r\n", p);
    ASSERT_EQ(rules.size(), 2U);
    EXPECT_EQ(rules[0].colour, (Rgb{255, 128, 0}));
    // The end of a range is exclusive: "fail" starts at byte 2 and its four bytes end before 6.
    EXPECT_EQ(keyword_match_ranges(rules[1], "a fail"), (std::vector<std::pair<std::size_t, std::size_t>>{{2, 6}}));
}

TEST(KeyMappings, LinesInOrderWithBadOnesSkipped) {
    auto mappings = parse_keymap_lines(
        "  Ctrl+Shift+K\tsendline\tls -l  \n"
        "\n"
        "Hyper+K\tsend\tx\n"
        "F5\treconnect\r\n"
        "Alt+1\tnot-an-action\n"
        "Alt+1\tsend\t\\e1");
    ASSERT_EQ(mappings.size(), 3U);
    EXPECT_EQ(mappings[0].key, Key::K);
    EXPECT_TRUE(mappings[0].ctrl && mappings[0].shift && !mappings[0].alt);
    EXPECT_EQ(mappings[0].action, "sendline");
    EXPECT_EQ(mappings[0].value, "ls -l");
    EXPECT_EQ(mappings[1].key, Key::F5);
    EXPECT_EQ(mappings[1].action, "reconnect");
    // The value is kept as written, a backslash, an e and a 1, whereas the login steps expand \e
    // while parsing.
    EXPECT_EQ(mappings[2].value, "\\e1");
}

TEST(TabLists, RebuiltWithTheSettings) {
    SessionProfile p = raw_profile();
    p.keywords = "error\tred";
    p.keymap = "F5\treconnect";
    TabFixture f(p);
    ASSERT_EQ(f.t().keywords.size(), 1U);
    ASSERT_EQ(f.t().key_mappings.size(), 1U);
    p.keywords += "\nwarn\tyellow";
    p.keymap.clear();
    // The lists are replaced, not added to: appending would leave three keywords instead of two,
    // and the old F5 mapping would survive the cleared keymap.
    apply_session_settings(f.t(), p);
    EXPECT_EQ(f.t().keywords.size(), 2U);
    EXPECT_TRUE(f.t().key_mappings.empty());
}

}  // namespace
}  // namespace kv
