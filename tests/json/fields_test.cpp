// The value kinds read from text and from a tree: what each accepts, what it
// refuses and with which message.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/number_text.hpp"
#include "probe.hpp"

namespace kv::test {
namespace {

// The show overloads turn a value into the text that the case tables expect. They stand before the
// optional template because built-in types such as float bring no namespace of their own to find a
// later overload by.
std::string show(const std::string& s) { return s; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::uint32_t v) { return std::to_string(v); }
std::string show(std::uint16_t v) { return std::to_string(v); }
std::string show(std::uint8_t v) { return std::to_string(v); }
// f32_text writes both infinities as null, so they are spelled out here to keep their sign
// visible: 1e39 shows as "inf" and -1e39 as "-inf".
std::string show(float f) { return std::isinf(f) ? (f < 0 ? "-inf" : "inf") : f32_text(f); }
std::string show(const JsonColour& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}
std::string show(const JsonStringMap& m) {
    std::string s;
    for (const auto& [k, v] : m) s += k + "=" + v + ";";
    return s;
}
template <class T>
std::string show(const std::optional<T>& v) {
    // An empty optional shows as "none", which keeps it apart from a failure's message about null.
    return v ? show(*v) : "none";
}

// The value, or the failure's message without its position.
template <class T>
std::string message_or_value(const JsonResult<T>& r) {
    return r ? show(*r) : r.error().message;
}

// Reads `text` with the text reader and, parsed into a tree, with the tree
// reader; both must agree. Gives their outcome.
template <class TextReader, class TreeReader>
std::string both(std::string_view text, TextReader text_reader, TreeReader tree_reader) {
    // A failure from text must say where it happened, while one from a tree, below, must not,
    // since a tree no longer knows positions. That is why the two are compared by message alone.
    auto from_text = read_whole_text(text, text_reader);
    if (!from_text) {
        EXPECT_TRUE(from_text.error().has_position());
    }
    // The text has to be well-formed JSON even when the reader refuses its value. Malformed input
    // such as "nul" therefore goes through read_whole_text directly in the tests.
    auto tree = parse_json(text);
    EXPECT_TRUE(tree) << text;
    if (!tree) return "unparsable";
    auto from_tree = tree_reader(std::move(*tree));
    if (!from_tree) {
        EXPECT_FALSE(from_tree.error().has_position());
    }
    // A disagreement is recorded here, and the caller then compares the text reader's outcome with
    // its own expectation.
    EXPECT_EQ(message_or_value(from_text), message_or_value(from_tree)) << text;
    return message_or_value(from_text);
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

TEST(JsonFields, WholeNumbersCheckSortAndRange) {
    // The spelling decides the sort before the range is looked at. A whole number out of range is
    // an "invalid value", but 22.0 and 2e1 are floating point and thus an "invalid type", although
    // both are whole. -0 counts as floating point as well.
    const Case u16_cases[] = {
        {"65535", "65535"},
        {" 0 ", "0"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"22.0", "invalid type: floating point `22.0`, expected u16"},
        {"2e1", "invalid type: floating point `20.0`, expected u16"},
        {"-0", "invalid type: floating point `-0.0`, expected u16"},
        {"\"22\"", "invalid type: string \"22\", expected u16"},
        {"null", "invalid type: null, expected u16"},
        {"true", "invalid type: boolean `true`, expected u16"},
        {"[1]", "invalid type: sequence, expected u16"},
        {"{}", "invalid type: map, expected u16"},
    };
    for (const Case& c : u16_cases) EXPECT_EQ(both(c.text, read_u16, read_u16_value), c.expected) << c.text;

    EXPECT_EQ(both("255", read_u8, read_u8_value), "255");
    EXPECT_EQ(both("256", read_u8, read_u8_value), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(both("4294967295", read_u32, read_u32_value), "4294967295");
    EXPECT_EQ(both("4294967296", read_u32, read_u32_value), "invalid value: integer `4294967296`, expected u32");
    // 2^64 - 1 is the largest whole number the parser holds. One more turns into a floating point
    // number, so the failure changes from a range message to a type message with rounded digits.
    EXPECT_EQ(both("18446744073709551615", read_u64, read_u64_value), "18446744073709551615");
    EXPECT_EQ(both("18446744073709551616", read_u64, read_u64_value),
              "invalid type: floating point `1.8446744073709552e+19`, expected u64");
    EXPECT_EQ(both("-5", read_usize, read_usize_value), "invalid value: integer `-5`, expected usize");
    // The smallest signed 64-bit number is still a whole number, so the message repeats its digits
    // exactly.
    EXPECT_EQ(both("-9223372036854775808", read_u64, read_u64_value),
              "invalid value: integer `-9223372036854775808`, expected u64");

    // Positions: after the number or the value read; the text ends early.
    EXPECT_EQ(read_whole_text("\n 65536", read_u16).error().text(),
              "invalid value: integer `65536`, expected u16 at line 2 column 6");
    // A sequence is refused at its opening bracket, column 1, without its elements being read; a
    // number is refused only after its last digit.
    EXPECT_EQ(read_whole_text("[1]", read_u16).error().text(), "invalid type: sequence, expected u16 at line 1 column 1");
    EXPECT_EQ(read_whole_text("  ", read_u16).error().text(), "EOF while parsing a value at line 1 column 2");
    // "nul" is a correct start of null that ends too soon, whereas "x" below can start no value at
    // all, hence the different messages.
    EXPECT_EQ(read_whole_text("nul", read_u16).error().text(), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(read_whole_text("x", read_u16).error().text(), "expected value at line 1 column 1");
}

TEST(JsonFields, FloatsFlagsAndTexts) {
    // An f32 takes numbers of each sort, whole or not. Too large a value becomes infinity and too
    // small a one zero, as 1e39 and 1e-50 show; neither is a failure.
    const Case f32_cases[] = {
        {"14", "14.0"},
        {"14.1", "14.1"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"1e39", "inf"},
        {"-1e39", "-inf"},
        {"18446744073709551615", "1.8446744e+19"},
        {"-9223372036854775808", "-9.223372e+18"},
        {"1e-50", "0.0"},
        {"null", "invalid type: null, expected f32"},
        {"\"1\"", "invalid type: string \"1\", expected f32"},
    };
    for (const Case& c : f32_cases) EXPECT_EQ(both(c.text, read_f32, read_f32_value), c.expected) << c.text;
    // Infinity is written as null, which an f32 refuses and an optional f32 reads as nothing.
    auto infinite = read_whole_text("1e39", read_f32);
    EXPECT_EQ(f32_text(*infinite), "null");
    // The lambda binds the element reader, because read_optional_value takes two arguments and
    // both() calls a tree reader with one.
    EXPECT_EQ(both("null", read_optional_f32, [](JsonValue&& v) { return read_optional_value(std::move(v), read_f32_value); }),
              "none");

    // Nothing is converted: neither the string "true" nor the number 1 passes for a flag.
    const Case flag_cases[] = {
        {"true", "true"},
        {"false", "false"},
        {"\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"1", "invalid type: integer `1`, expected a boolean"},
        {"null", "invalid type: null, expected a boolean"},
    };
    for (const Case& c : flag_cases) EXPECT_EQ(both(c.text, read_flag, read_flag_value), c.expected) << c.text;
    EXPECT_EQ(read_whole_text("tru", read_flag).error().text(), "EOF while parsing a value at line 1 column 3");
    // Literals are matched letter by letter and in lower case, so the failure stands at the
    // capital U, column 3.
    EXPECT_EQ(read_whole_text("trUe", read_flag).error().text(), "expected ident at line 1 column 3");

    const Case text_cases[] = {
        {"\"\"", ""},
        {"\"a\\u0062\\n\\\"\\/\"", "ab\n\"/"},
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
        {"null", "invalid type: null, expected a string"},
        {"5", "invalid type: integer `5`, expected a string"},
        {"-1.5e-7", "invalid type: floating point `-1.5e-7`, expected a string"},
    };
    for (const Case& c : text_cases) EXPECT_EQ(both(c.text, read_json_string, read_string_value), c.expected) << c.text;
    // Texts in messages are quoted with their special characters escaped.
    EXPECT_EQ(both("\"q\\\"b\\\\t\\tr\\rn\\nz\\u0000c\\u0001d\\u007f\"", read_flag, read_flag_value),
              "invalid type: string \"q\\\"b\\\\t\\tr\\rn\\nz\\0c\\u{1}d\\u{7f}\", expected a boolean");
}

TEST(JsonFields, Colours) {
    auto tree_colour = [](JsonValue&& v) { return read_colour_value(std::move(v)); };
    // Elements are checked as they come, before the length: [300] fails on its value although it
    // is also too short.
    const Case cases[] = {
        {"[1, 2, 3]", "1,2,3"},
        {"[ 0 ,0,\n255 ]", "0,0,255"},
        {"[1, 2]", "invalid length 2, expected an array of length 3"},
        {"[]", "invalid length 0, expected an array of length 3"},
        {"[0, 0, 256]", "invalid value: integer `256`, expected u8"},
        {"[300]", "invalid value: integer `300`, expected u8"},
        {"[1, \"2\", 3]", "invalid type: string \"2\", expected u8"},
        {"\"#ff0000\"", "invalid type: string \"#ff0000\", expected an array of length 3"},
        {"{\"r\": 1, \"g\": 2, \"b\": 3}", "invalid type: map, expected an array of length 3"},
        {"null", "invalid type: null, expected an array of length 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(both(c.text, read_colour, tree_colour), c.expected) << c.text;

    // A fourth element: from text the end-of-array check, from a tree the length.
    EXPECT_EQ(read_whole_text("[1, 2, 3, 4]", read_colour).error().text(), "trailing characters at line 1 column 11");
    // The two readers word this failure differently, so both() cannot be used for it.
    EXPECT_EQ(read_colour_value(*parse_json("[1, 2, 3, 4]")).error().text(),
              "invalid length 4, expected fewer elements in array");
    // The column is that of the closing bracket after the comma: the tenth character here, the
    // seventh in the next text.
    EXPECT_EQ(read_whole_text("[1, 2, 3,]", read_colour).error().text(), "trailing comma at line 1 column 10");
    EXPECT_EQ(read_whole_text("[1, 2,]", read_colour).error().text(), "trailing comma at line 1 column 7");
    // After the 1 a separator must follow, and the 2 found instead is the fourth character.
    EXPECT_EQ(read_whole_text("[1 2 3]", read_colour).error().text(), "expected `,` or `]` at line 1 column 4");
    EXPECT_EQ(read_whole_text("[1, 2, 3", read_colour).error().text(), "EOF while parsing a list at line 1 column 8");
    // An early end stands just before the closing bracket.
    EXPECT_EQ(read_whole_text("[1, 2]", read_colour).error().text(),
              "invalid length 2, expected an array of length 3 at line 1 column 5");

    auto tree_optional = [](JsonValue&& v) { return read_optional_value(std::move(v), read_colour_value); };
    EXPECT_EQ(both("null", read_optional_colour, tree_optional), "none");
    EXPECT_EQ(both("[0, 0, 0]", read_optional_colour, tree_optional), "0,0,0");
    // The letter n commits the optional reader to null, so it is the i in column 2 that fails, not
    // the missing bracket of a colour.
    EXPECT_EQ(read_whole_text("nil", read_optional_colour).error().text(), "expected ident at line 1 column 2");
    // colour_to_value must build the same tree that parsing the written colour gives.
    EXPECT_EQ(*parse_json("[7, 8, 9]"), colour_to_value({7, 8, 9}));
}

TEST(JsonFields, StringMapsAndLists) {
    auto map = [](std::string_view text) { return message_or_value(read_whole_text(text, read_string_map)); };
    // A key given twice is kept once with its last value, so "a" ends as y.
    EXPECT_EQ(map("{\"a\": \"x\", \"b\": \"\", \"a\": \"y\"}"), "a=y;b=;");
    EXPECT_EQ(map("{}"), "");
    EXPECT_EQ(map("{\"a\": 1}"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(map("[]"), "invalid type: sequence, expected a map");
    EXPECT_EQ(map("{\"a\": \"x\",}"), "trailing comma");

    // Wraps read_list together with its element reader into the one-argument reader that
    // read_whole_text calls.
    auto list_text = [](std::string_view text) {
        return read_whole_text(text, [](JsonReader& r) { return read_list(r, read_probe); });
    };
    auto list_tree = [](JsonValue&& v) { return read_list_value(std::move(v), read_probe_value); };
    // Generic, so that it takes the result of either list reader. Both returns must have the same
    // type, which ties the message to std::string.
    auto names = [](const auto& r) {
        if (!r) return r.error().message;
        std::string s;
        for (const Probe& p : *r) s += p.name + ";";
        return s;
    };
    EXPECT_EQ(names(list_text("[]")), "");
    // The second element is a record written as a sequence: its values go to the fields by
    // position, so "b" becomes the name and the other fields keep their defaults.
    EXPECT_EQ(names(list_text("[{\"name\": \"a\"}, [\"b\"]]")), "a;b;");
    EXPECT_EQ(names(list_text("null")), "invalid type: null, expected a sequence");
    EXPECT_EQ(names(list_text("{}")), "invalid type: map, expected a sequence");
    // One broken element fails the whole list with that element's failure.
    const std::string broken = "[{\"name\": \"a\"},\n {\"port\": -1}, {\"name\": \"c\"}]";
    EXPECT_EQ(list_text(broken).error().text(), "invalid value: integer `-1`, expected u16 at line 2 column 12");
    EXPECT_EQ(names(list_tree(*parse_json(broken))), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(names(list_tree(*parse_json("[{\"name\": \"a\"}]"))), "a;");
    // A default-constructed JsonValue is null.
    EXPECT_EQ(names(list_tree(JsonValue())), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace kv::test
