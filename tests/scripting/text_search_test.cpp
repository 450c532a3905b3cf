/*
 * Checks plain search, removal of escape sequences, Latin-1 conversion and regular expression
 * search, called directly from C++ and through the native table that Lua scripts use. The tests
 * are mostly tables of inputs and exact results; the escape table is run a second time through the
 * Python module, so a change to one implementation must be made in the other. Positions follow two
 * conventions: find_text counts UTF-16 units from 0 with an exclusive end, regex_find counts bytes
 * from 1 with an inclusive end. Compiled expressions stay cached between regex_find calls, up to a
 * bound that has its own test.
 */
#include "scripting/text_search.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"
#include "scripting/lua_natives.hpp"
#include "scripting/script_modules.hpp"
#include "support/temp_files.hpp"
#include "scripting/lua_state.hpp"

namespace kv {
namespace {

using test::new_lua_state;
using test::run_chunk;

// A result is start, end and the text before the match; a miss is -1, -1 and an empty text, and an
// empty pattern is a miss too. A character outside the BMP takes two units: in the emoji case
// units 0 and 1 are the emoji, 2 is the space, so "ok" spans 3 to 5.
TEST(FindText, PositionsInUtf16Units) {
    struct Case {
        std::string text, pattern;
        bool ignore_case;
        TextFound expected;
    };
    // Some literals are split because a C++ hex escape takes in every hex digit that follows:
    // "\x9C" directly before "ber" would swallow the b and the e.
    const Case cases[] = {
        {"login: ", "login:", false, {0, 6, ""}},
        {"\xC3\x9C" "ber: ok", "ok", false, {6, 8, "\xC3\x9C" "ber: "}},
        {"\xF0\x9F\x98\x80 ok", "ok", false, {3, 5, "\xF0\x9F\x98\x80 "}},
        {"x\xF0\x9F\x98\x80y", "\xF0\x9F\x98\x80y", false, {1, 4, "x"}},
        {"PASSWORD:", "password:", false, {-1, -1, ""}},
        {"PASSWORD:", "password:", true, {0, 9, ""}},
        {"caf\xC3\x89!", "caf\xC3\xA9", true, {0, 4, ""}},
        {"caf\xC3\x89!", "caf\xC3\xA9", false, {-1, -1, ""}},
        {"", "", false, {-1, -1, ""}},
        {"abc", "", true, {-1, -1, ""}},
        {"ab", "abc", false, {-1, -1, ""}},
        {"aab", "ab", false, {1, 3, "a"}},
        {"abab", "ab", false, {0, 2, ""}},
        // An invalid byte is one U+FFFD character, three bytes in the text before.
        {"\xFFok", "ok", false, {1, 3, "\xEF\xBF\xBD"}},
        {"a\xFF" "b", "\xEF\xBF\xBD" "b", false, {1, 3, "a"}},
    };
    for (const Case& c : cases) {
        TextFound got = find_text(c.text, c.pattern, c.ignore_case);
        EXPECT_EQ(got, c.expected) << c.text << " / " << c.pattern << " / " << c.ignore_case;
    }
}

// The sequences IgnoreEscape leaves out of what ReadString gives, each one
// whole; the Lua native and the Python module's expression agree on every
// case.
TEST(StripEscapeSequences, RemovesWholeSequencesAsThePythonModuleDoes) {
    struct Case {
        std::string text, expected;
    };
    // An escape character that starts no whole sequence stays, and scanning goes on right after
    // it. In "\x1b\x1b[1mA" the first ESC is kept and ESC [1m goes; in "\x1b]a\x1b[1mb" the
    // unfinished OSC stays while the complete colour sequence inside it is removed, which leaves
    // "\x1b]ab".
    const Case cases[] = {
        {"\x1b[1;31mred\x1b[0m", "red"},
        // bash with bracketed paste on, around a command's output.
        {"\x1b[?2004l\r42\r\n\x1b[?2004h$ ", "\r42\r\n$ "},
        {"\x1b[?25l\x1b[2J\x1b[Hready", "ready"},
        {"\x1b[38:2::255:0:0mx\x1b[ q", "x"},
        {"\x1b]0;title\x07x", "x"},
        {"\x1b]0;title\x1b\\x", "x"},
        // An OSC ends at the first terminator: the text after it stays.
        {"\x1b]a\x1b\\b\x1b\\c", "bc"},
        {"\x1b]a\x07" "b\x1b\\c", "bc"},
        {"\x1b]8;;http://h/\x1b\\link\x1b]8;;\x1b\\", "link"},
        // DCS, APC, PM, SOS end at ESC \ only.
        {"\x1bPq#0;2;0;0;0\x07#0~~\x1b\\after", "after"},
        {"\x1b_Gf=100;AAAA\x1b\\x", "x"},
        {"\x1b^note\x1b\\\x1bXsos\x1b\\y", "y"},
        // Character sets and other sequences with intermediates.
        {"\x1b(Bkeep\x1b)0\x1b#8\x1b%G", "keep"},
        // Two-byte sequences: keypad modes, save and restore, index, reset.
        {"\x1b=\x1b>\x1b" "7a\x1b" "8\x1bM\x1b" "D\x1b" "c", "a"},
        // Not finished by the end of the text, or broken by a control: kept.
        {"\x1b]0;no end", "\x1b]0;no end"},
        {"\x1bPq no end", "\x1bPq no end"},
        {"\x1b[1;3", "\x1b[1;3"},
        {"\x1b(", "\x1b("},
        {"end\x1b", "end\x1b"},
        {"\x1b\x1b[1mA", "\x1b" "A"},
        {"\x1b\rB", "\x1b\rB"},
        {"\x1b]a\x1b[1mb", "\x1b]ab"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"", ""},
    };
    // PrintToString makes the control bytes readable in a failure message.
    for (const Case& c : cases) EXPECT_EQ(strip_escape_sequences(c.text), c.expected) << testing::PrintToString(c.text);

    // The Python module, given each text (already valid UTF-8) in hexadecimal.
    test::TempDir folder;
    const auto module = folder / "kelvaran.py";
    // Writes out the text the program itself supplies and loads it by path, so an installed module
    // of the same name is not picked up.
    test::write_file(module, kelvaran_python_module_text());
    std::vector<std::string> argv{std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-c",
                                  "import importlib.util, sys\n"
                                  "found = importlib.util.spec_from_file_location('kelvaran', sys.argv[1])\n"
                                  "k = importlib.util.module_from_spec(found)\n"
                                  "found.loader.exec_module(k)\n"
                                  "for h in sys.argv[2:]:\n"
                                  "    t = bytes.fromhex(h).decode('utf-8')\n"
                                  "    print(k._ESCAPE_SEQUENCE.sub('', t).encode('utf-8').hex())\n",
                                  module.string()};
    // One line of hexadecimal per case, in table order; an empty text gives an empty line.
    // Python's hex() writes lower case, so hex_encode must do so too.
    std::string expected;
    for (const Case& c : cases) {
        // The script decodes strictly and would raise on a lone 0xFF, so invalid bytes become
        // U+FFFD first, which is also what the expected texts hold.
        const std::string valid = utf8_lossy(c.text);
        argv.push_back(hex_encode(valid));
        expected += hex_encode(c.expected) + "\n";
    }
    auto run = run_program(argv);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, expected);
}

TEST(Latin1ToString, EveryByteItsOwnCharacter) {
    EXPECT_EQ(latin1_to_string("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
    // The explicit lengths carry the zero byte, where a plain literal would end. 0x7F stays one
    // byte, while 0x80 is the first that needs two, so three bytes become four.
    EXPECT_EQ(latin1_to_string(std::string("\0\x7F\x80", 3)), std::string("\0\x7F\xC2\x80", 4));
}

// regex_find through the Lua native, its results joined by ",".
std::string lua_regex(const std::string& call) {
    auto L = new_lua_state();
    push_native_table(L.get());
    lua_setglobal(L.get(), "native");
    // The call is pasted in as Lua source, so its escapes are decoded by Lua. pcall turns a raised
    // error into text, and table.pack keeps the count in n, so a nil result is still listed. For
    // ("abc", "(x)?b") pcall gives true, 2, 2, false, and the loop from 2 yields "2,2,false".
    std::string error = run_chunk(L.get(), R"(
        local r = table.pack(pcall(native.regex_find, )" + call + R"())
        if not r[1] then return "error: " .. tostring(r[2]) end
        local out = {}
        for i = 2, r.n do out[#out + 1] = tostring(r[i]) end
        return table.concat(out, ",")
    )", 1);
    if (!error.empty()) return "chunk failed: " + error;
    // The text is copied into the returned string before L is destroyed.
    return lua_tostring(L.get(), -1);
}

TEST(RegexFind, LuaCallingConvention) {
    struct Case {
        std::string call, expected;
    };
    // An empty match ends one before its start, as in "1,0"; a group that took no part is false,
    // and a miss is a single nil. A negative start counts from the end and stops at 1; 0 acts as
    // the place after the last byte, and 5 in "abc" is past it. Starting later does not move ^,
    // and lookbehind still sees the bytes before the start. Each byte is one Latin-1 character, so
    // "." takes half of a UTF-8 é.
    const Case cases[] = {
        {R"~("abc", "b")~", "2,2"},
        {R"~("abc", "(x)?b")~", "2,2,false"},
        {R"~("abc", "")~", "1,0"},
        {R"~("abc", "z")~", "nil"},
        {R"~("abc", "(a)(b)(c)")~", "1,3,a,b,c"},
        {R"~("abc", "(a)|(z)")~", "1,1,a,false"},
        {R"~("aXbX", "X", 3)~", "4,4"},
        {R"~("aXbX", "X", 3.9)~", "4,4"},
        {R"~("aXbX", "X", "3")~", "4,4"},
        {R"~("aXbX", "X", nil)~", "2,2"},
        {R"~("aXbX", ".", -1)~", "4,4"},
        {R"~("aXbX", ".", -100)~", "1,1"},
        {R"~("abc", "", 0)~", "4,3"},
        {R"~("abc", ".", 0)~", "nil"},
        {R"~("abc", "", 4)~", "4,3"},
        {R"~("abc", "", 5)~", "nil"},
        {R"~("abc", "^b", 2)~", "nil"},
        {R"~("abc", "(?<=a)b", 2)~", "2,2"},
        {R"~("\xC3\xA9", ".")~", "1,1"},
        {R"~("\xC3\xA9", "\xC3\xA9")~", "1,2"},
        {R"~("x\xE9y", "\\w+", 2)~", "2,3"},
        {R"~("\xC9", "(?i)\xE9")~", "1,1"},
        {R"~("aa", "(a)\\1")~", "1,2,a"},
        {R"~("xy", "(?<=x)y")~", "2,2"},
        {R"~("k=v", "(?<key>\\w)=(?P=key)?v")~", "1,3,k"},
        {R"~("AB", "a")~", "nil"},
        {R"~("a\nb", "a.b")~", "nil"},
        {R"~("a\nb", "^b")~", "nil"},
        {R"~("ab", "a(?=b)")~", "1,1"},
        {R"~("ab", "a(?!b)")~", "nil"},
        {R"~(12, 2)~", "2,2"},
        {R"~("abc", "b", {})~", "error: bad argument #3 to '?' (number has no integer representation)"},
        {R"~("abc", "b", 2^63)~", "error: bad argument #3 to '?' (number has no integer representation)"},
        {R"~(nil, "b")~", "error: bad argument #1 to '?' (string expected, got nil)"},
        {R"~("abc")~", "error: bad argument #2 to '?' (string expected, got no value)"},
    };
    for (const Case& c : cases) EXPECT_EQ(lua_regex(c.call), c.expected) << c.call;
}

TEST(RegexFind, BadExpressionsNameThemselves) {
    struct Case {
        std::string call, prefix;
    };
    // Just the prefix is fixed, since the rest is the regex engine's wording. The 0xFF case shows
    // that the expression is quoted as valid UTF-8.
    const Case cases[] = {
        {R"~("abc", "(")~", "error: bad regex (: "},
        {R"~("xy", "(?<=x+)y")~", "error: bad regex (?<=x+)y: "},
        {R"~("x", "\xFF(")~", "error: bad regex \xEF\xBF\xBD(: "},
        {R"~("x", string.rep("(", 300) .. "x" .. string.rep(")", 300))~", "error: bad regex (((("},
    };
    for (const Case& c : cases) {
        std::string got = lua_regex(c.call);
        EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << c.call << " gave " << got;
        EXPECT_GT(got.size(), c.prefix.size()) << "the engine's own text follows";
    }
}

TEST(RegexFind, CatastrophicBacktrackingEndsWithAnError) {
    // Nested repetition with a back-reference that can never complete.
    // The subject holds every literal the expressions need, so only a full
    // search can tell that they fail.
    std::string subject = std::string(40, 'a') + "b!";
    // Both expressions can split the run of 40 letters in a huge number of ways, and each split
    // fails at the end: the first needs the text to stop after b, the second needs another "!"
    // after the end.
    for (const char* expression : {"^(a+)+\\1b$", "^(\\w+\\s?)*\\1!$!"}) {
        auto found = regex_find(subject, expression, 1);
        // A finished search without a match would still have a value, holding an empty optional;
        // this demands that the search was given up.
        ASSERT_FALSE(found.has_value()) << expression;
        EXPECT_EQ(found.error().rfind("regex error: ", 0), 0u) << found.error();
    }
    // The same through Lua is a raised error.
    EXPECT_EQ(lua_regex(R"~(string.rep("a", 40) .. "b!", "^(a+)+\\1b$")~").rfind("error: regex error: ", 0), 0u);
}

TEST(RegexFind, CacheIsEmptiedWhenItPassesItsBound) {
    std::string first_error;
    for (int i = 0; i < 600; ++i) {
        std::string expression = "x" + std::to_string(i);
        auto found = regex_find("a x" + std::to_string(i), expression, 1);
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value()) << expression;
        // "a " fills positions 1 and 2, so the match starts at 3.
        EXPECT_EQ((*found)->first, 3u);
        // The extra one allows for the entry that takes the cache past its limit.
        EXPECT_LE(regex_cache_size(), kRegexCacheLimit + 1);
    }
    // 600 insertions: emptied once past 512, so fewer than 600 remain.
    EXPECT_LT(regex_cache_size(), 600u);
    // A hit needs no new entry.
    std::size_t before = regex_cache_size();
    // x599 was the last expression of the loop, so it is still cached.
    ASSERT_TRUE(regex_find("x599", "x599", 1).has_value());
    EXPECT_EQ(regex_cache_size(), before);
}

TEST(TextNatives, FindAndStripFromLua) {
    auto L = new_lua_state();
    push_native_table(L.get());
    lua_setglobal(L.get(), "native");
    // Unlike regex_find, find gives Lua the 0-based positions of find_text. Its flag follows Lua
    // truth, so 1 turns case folding on, and a number is accepted as a pattern through its text
    // form.
    std::string error = run_chunk(L.get(), R"(
        local s, e, before = native.find("PASSWORD:", "password:", 1)
        assert(s == 0 and e == 9 and before == "", "flag given")
        s, e, before = native.find("PASSWORD:", "password:", false)
        assert(s == -1 and e == -1 and before == "", "flag false")
        s, e, before = native.find("x 42 y", 42)
        assert(s == 2 and e == 4 and before == "x ", "number pattern")
        assert(native.strip("\27[1;31mred\27[0m") == "red")
        assert(not pcall(native.find, "text"))
        assert(not pcall(native.strip, {}))
        assert(native.base64("") == "" and native.base64("a") == "YQ==")
    )");
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace kv
