// The compact and pretty writers, string escaping and the ordering of keys in
// value trees.

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kv {
namespace {

// A settings-like record written straight from its fields, keys in the
// order they are written.
void write_sample(JsonWriter& w) {
    // The calls are chosen for their layouts: an object inside an array, a colour that becomes an
    // array of three numbers, and an empty array and object, which must stay on one line in the
    // pretty style.
    w.begin_object();
    w.key("sessions");
    w.begin_array();
    w.begin_object();
    w.key("name"), w.write_string("a");
    w.key("foreground"), w.write_colour({1, 2, 3});
    w.key("cursor_color"), w.write_null();
    w.end_object();
    w.end_array();
    w.key("credentials");
    w.begin_array();
    w.end_array();
    w.key("window");
    w.begin_object();
    w.end_object();
    // A whole number written as a float keeps its fraction: 1120.0, not 1120.
    w.key("width"), w.write_f32(1120.0f);
    w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
    // Each writer fills its own string from the same calls, so the two texts can differ only by
    // style.
    std::string compact, pretty;
    JsonWriter c(compact, JsonStyle::Compact);
    write_sample(c);
    JsonWriter p(pretty, JsonStyle::Pretty);
    write_sample(p);
    EXPECT_EQ(compact,
              R"({"sessions":[{"name":"a","foreground":[1,2,3],"cursor_color":null}],"credentials":[],"window":{},"width":1120.0})");
    EXPECT_EQ(pretty,
              "{\n"
              "  \"sessions\": [\n"
              "    {\n"
              "      \"name\": \"a\",\n"
              "      \"foreground\": [\n"
              "        1,\n"
              "        2,\n"
              "        3\n"
              "      ],\n"
              "      \"cursor_color\": null\n"
              "    }\n"
              "  ],\n"
              "  \"credentials\": [],\n"
              "  \"window\": {},\n"
              "  \"width\": 1120.0\n"
              "}");
    // The styles differ in white space alone, so both parse to equal trees.
    EXPECT_EQ(*parse_json(compact), *parse_json(pretty));
    EXPECT_EQ(to_json_pretty(JsonValue(JsonObject())), "{}");
    // A nested empty array gets its own indented line but is not opened up itself.
    EXPECT_EQ(to_json_pretty(JsonValue(JsonArray{JsonValue(JsonArray{}), JsonValue(true)})), "[\n  [],\n  true\n]");
    EXPECT_EQ(to_json_pretty(JsonValue("x")), "\"x\"");
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string_view text, written;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"tab\t\x01 end", "\"tab\\t\\u0001 end\""},
        {"\b\f\n\r\"\\", "\"\\b\\f\\n\\r\\\"\\\\\""},
        {std::string_view("nul\0", 4), "\"nul\\u0000\""},
        {"\x1f\x7f/", "\"\\u001f\x7f/\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 become U+FFFD so the file reads back.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    // Only checks that the output parses. Comparing it with the input would fail for the rows
    // whose bad bytes were replaced.
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.written);
        auto back = parse_json(out);
        ASSERT_TRUE(back) << out;
    }
    std::string control;
    // All 32 control characters, NUL included, added one by one; unlike the bad bytes above they
    // must come back unchanged.
    for (char ch = 0; ch < 0x20; ++ch) control.push_back(ch);
    std::string out;
    append_json_string(out, control);
    EXPECT_EQ(parse_json(out)->as_string(), control);
}

TEST(JsonWriter, TreeObjectsKeepKeysInByteOrder) {
    // Inserted out of order on purpose. uid comes before username because i sorts before s.
    JsonObject credential;
    credential.insert_or_assign("name", JsonValue("n"));
    credential.insert_or_assign("username", JsonValue("u"));
    credential.insert_or_assign("uid", JsonValue("0123"));
    credential.insert_or_assign("modified", JsonValue::from_u64(5));
    EXPECT_EQ(to_json_compact(credential), R"({"modified":5,"name":"n","uid":"0123","username":"u"})");

    JsonObject o;
    // Bytes compare as unsigned: the empty key is first, B (0x42) precedes a (0x61), a precedes
    // the longer ab, and the key starting with 0xC3 is last. Signed comparison would put that one
    // near the front.
    for (const char* key : {"b", "\xC3\xA9", "ab", "a", "B", ""}) o.insert_or_assign(key, JsonValue::from_i64(-1));
    // Assigning to a present key replaces its value and adds no second entry.
    o.insert_or_assign("a", JsonValue(false));
    EXPECT_EQ(to_json_compact(o), "{\"\":-1,\"B\":-1,\"a\":false,\"ab\":-1,\"b\":-1,\"\xC3\xA9\":-1}");
    // erase tells whether a key was there, so the second call returns false.
    EXPECT_TRUE(o.erase("ab"));
    EXPECT_FALSE(o.erase("ab"));
    ASSERT_NE(o.find("B"), nullptr);
    EXPECT_EQ(o.find("c"), nullptr);

    // Parsed objects: byte order, and the last of a repeated key.
    auto tree = parse_json(R"({"b": 1, "a": 2, "a": 3, "c": {"y": [], "x": {}}})");
    ASSERT_TRUE(tree);
    // Nested objects are ordered too: x comes before y.
    EXPECT_EQ(to_json_compact(*tree), R"({"a":3,"b":1,"c":{"x":{},"y":[]}})");
    EXPECT_EQ(to_json_pretty(*tree),
              "{\n  \"a\": 3,\n  \"b\": 1,\n  \"c\": {\n    \"x\": {},\n    \"y\": []\n  }\n}");
}

}  // namespace
}  // namespace kv
