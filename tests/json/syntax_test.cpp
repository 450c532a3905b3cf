// Every syntax failure of JSON text with its full text (message, line and
// column), read once into a value tree and once straight into a record.

#include <gtest/gtest.h>

#include <string>

#include "probe.hpp"

namespace kv::test {
namespace {

constexpr const char* kSame = "same";

struct SyntaxCase {
    std::string text;
    std::string tree;               // the outcome of parsing into a tree
    std::string record = kSame;     // the outcome of reading a Probe from the text
};

std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonSyntax, TreeAndRecordReadersGiveTheSameFailures) {
    const std::string deep = nested_arrays(128);
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}\t\r\n  ", "ok"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\f}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1", "EOF while parsing a list at line 1 column 1"},
        {"{\"v\": [1, 2", "EOF while parsing a list at line 1 column 11"},
        {"{\"v\": [1,", "EOF while parsing a value at line 1 column 9"},
        {"{\"v\": 1", "EOF while parsing an object at line 1 column 7"},
        {"{\"v\": 1,", "EOF while parsing a value at line 1 column 8"},
        {"{\"v\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"v\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"v\": \"ab", "EOF while parsing a string at line 1 column 9"},
        {"{\"v\": \"\\u00", "EOF while parsing a string at line 1 column 11"},
        {"{\"v\": \"\\", "EOF while parsing a string at line 1 column 8"},
        {"{\"v\": +1}", "expected value at line 1 column 7"},
        {"{\"v\": .5}", "expected value at line 1 column 7"},
        {"{\"v\": tru}", "expected ident at line 1 column 10"},
        {"{\"v\": nul", "EOF while parsing a value at line 1 column 9"},
        {"{\"v\": nulL}", "expected ident at line 1 column 10"},
        {"{\"v\" 1}", "expected `:` at line 1 column 6"},
        {"{\"v\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
        {"{\"v\": 1 \"w\": 2}", "expected `,` or `}` at line 1 column 9"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"v\": 1, 2}", "key must be a string at line 1 column 10"},
        {"{\"v\": [1,]}", "trailing comma at line 1 column 10"},
        {"{\"v\": 1 , }", "trailing comma at line 1 column 11"},
        {"{\"v\": [,1]}", "expected value at line 1 column 8"},
        {"{\"v\": \"\\x\"}", "invalid escape at line 1 column 9"},
        {"{\"v\": \"\\u12G4\"}", "invalid escape at line 1 column 12"},
        {"{\"v\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"v\": \"\xC3\x28\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"v\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
        {"{\"v\": \"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 19"},
        {"{\"v\": \"\\ud800x\"}", "unexpected end of hex escape at line 1 column 14"},
        {"{\"v\": \"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 15"},
        {"{\"v\": \"\\ud83d\\ude00\"}", "ok"},
        {"{\"v\": -}", "invalid number at line 1 column 8"},
        {"{\"v\": -", "EOF while parsing a value at line 1 column 7"},
        {"{\"v\": 01}", "invalid number at line 1 column 8"},
        {"{\"v\": 1.}", "invalid number at line 1 column 9"},
        {"{\"v\": 1.e5}", "invalid number at line 1 column 9"},
        {"{\"v\": 1e}", "invalid number at line 1 column 9"},
        {"{\"v\": 1e+}", "invalid number at line 1 column 10"},
        {"{\"v\": 1e400}", "number out of range at line 1 column 11"},
        {"{\"v\": -" + std::string(400, '9') + "}", "number out of range at line 1 column 407"},
        {"{\"v\":\r\n  [\r\n  x]}", "expected value at line 3 column 3"},
        // Only a reader from text sees keys twice, and only a record has keys
        // of its own, a type and a nesting budget free of skipped values.
        {"{\"next_id\": 1, \"next_id\": 2}", "ok", "duplicate field `next_id` at line 1 column 24"},
        {"{\"next_id\": 1, \"next_id\"", "EOF while parsing an object at line 1 column 24",
         "duplicate field `next_id` at line 1 column 24"},
        {"{\"Name\": 1, \"Name\": [], \"Name\": {}}", "ok"},
        {"42", "ok", "invalid type: integer `42`, expected struct Probe at line 1 column 2"},
        {"\"abc\"", "ok", "invalid type: string \"abc\", expected struct Probe at line 1 column 5"},
        {"null", "ok", "invalid type: null, expected struct Probe at line 1 column 4"},
        // The object is the first level, so its 127th array is one too many.
        {"{\"x\": " + deep + "}", "recursion limit exceeded at line 1 column 133", "ok"},
        {"{\"v\": " + deep + "}", "recursion limit exceeded at line 1 column 133"},
        // A typed value refuses an array before descending into it.
        {deep, "recursion limit exceeded at line 1 column 128",
         "invalid type: sequence, expected a string at line 1 column 2"},
        {"{\"x\": \"\xC3\x28\"}", "invalid unicode code point at line 1 column 10", "ok"},
        {"{\"x\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13", "ok"},
        {"{\"x\": 1e400}", "number out of range at line 1 column 11", "ok"},
        {"{\"x\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
        {"{\"x\": {\"a\" 1}}", "expected `:` at line 1 column 12"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(outcome(parse_json(c.text)), c.tree);
        EXPECT_EQ(outcome(probe_from_text(c.text)), c.record == kSame ? c.tree : c.record);
        // The check that builds nothing fails exactly where the tree does.
        EXPECT_EQ(outcome(read_whole_text(c.text, [](JsonReader& r) { return r.check_value(); })), c.tree);
    }
}

TEST(JsonSyntax, NestingLimitIs127Levels) {
    ASSERT_TRUE(parse_json(nested_arrays(127)));
    std::string mixed;
    for (int i = 0; i < 127; ++i) mixed += i % 2 ? "[" : "{\"k\":";
    mixed += "0";
    for (int i = 127; i-- > 0;) mixed += i % 2 ? "]" : "}";
    EXPECT_TRUE(parse_json(mixed));
    // A record counts as a level: 126 more fit below it.
    EXPECT_TRUE(probe_from_text("{\"v\": " + nested_arrays(126) + "}"));
    EXPECT_EQ(outcome(probe_from_text("{\"v\": " + nested_arrays(127) + "}")),
              "recursion limit exceeded at line 1 column 133");
}

TEST(JsonSyntax, DeeplyNestedUnknownValueIsSkippedWithoutRecursion) {
    constexpr std::size_t kDepth = 1'000'000;
    std::string text = "{\"unknown\": ";
    for (std::size_t i = 0; i < kDepth; ++i) text += i % 2 ? "{\"a\":" : "[";
    std::string closing = "0";
    for (std::size_t i = kDepth; i-- > 0;) closing += i % 2 ? "}" : "]";
    auto good = probe_from_text(text + closing + ", \"port\": 7}");
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->port, 7);
    // Damaged at the very bottom: the failure is found, the stack survives.
    auto bad = probe_from_text(text + "x" + closing.substr(1) + "}");
    EXPECT_EQ(bad.error().message, "expected value");
    EXPECT_EQ(bad.error().column, text.size() + 1);
    // The same text as a tree stops at the nesting limit.
    EXPECT_EQ(parse_json(text + closing + "}").error().message, "recursion limit exceeded");
}

TEST(JsonSyntax, PositionsCountLineFeedsAndBytes) {
    // Carriage returns count as bytes of their line; multi-byte characters as bytes.
    auto e = parse_json("{\r\n\"é\": 1,\n  \"x\" 2}").error();
    EXPECT_EQ(e.text(), "expected `:` at line 3 column 7");
    // A failure inside a nested record's list keeps its own position.
    auto f = probe_from_text("{\"name\": \"a\",\n \"colour\": [1, 2, 300]}").error();
    EXPECT_EQ(f.text(), "invalid value: integer `300`, expected u8 at line 2 column 21");
}

}  // namespace
}  // namespace kv::test
