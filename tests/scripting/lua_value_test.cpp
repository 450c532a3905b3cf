/*
 * Checks the conversion of Lua values to request JSON and of reply JSON back to Lua values. For
 * requests, an expression is evaluated in a fresh Lua state and the result compared as compact
 * JSON text or as the refusal message. For replies, the parsed JSON is pushed above a Lua function
 * that describes it, and the description is compared. Both directions are also checked for nesting
 * limits and for leaving the Lua stack at its former height.
 */
#include "scripting/lua_value.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "scripting/lua_state.hpp"

namespace kv {
namespace {

using test::new_lua_state;
using test::run_chunk;

// Evaluates `expression` in Lua and converts the value; the JSON text or the message.
std::string sent_as(const std::string& expression) {
    auto L = new_lua_state();
    // Asking for exactly one result puts a value at index -1 even when the expression is nil.
    std::string error = run_chunk(L.get(), "return " + expression, 1);
    if (!error.empty()) return "LUA ERROR: " + error;
    int top = lua_gettop(L.get());
    auto value = lua_value_to_json(L.get(), -1, 0);
    // The height must be unchanged after a refusal too, although the conversion may stop in the
    // middle of a table.
    EXPECT_EQ(lua_gettop(L.get()), top) << expression;
    if (!value) return value.error();
    return to_json_compact(*value);
}

TEST(LuaValueToJson, RequestValues) {
    // Refused for mixed keys, for holes, and for indexes that are zero, negative or fractional.
    // {1, nil, 3} has a hole, while {1, 2, nil} is simply two elements. The order of assignment
    // does not matter: t[2] set before t[1] still makes an array.
    const std::string kKeys = "API tables need string keys or dense one-based array indexes.";
    // A table that contains itself gets the same message as one nested too deeply.
    const std::string kDeep = "API tables are nested too deeply or contain a cycle.";
    struct Case {
        std::string lua;
        std::string json;
    };
    // An empty table becomes {} even where a list may be meant, because Lua cannot tell the two
    // apart. Object keys come out sorted. Integers stay exact down to math.mininteger, but 2^63 is
    // a float in Lua and is written with an exponent. The bytes ED A0 80 encode a surrogate, which
    // is not valid UTF-8. Metatables are ignored: __index, __len and __pairs have no influence.
    const Case cases[] = {
        {R"({op = "tabs"})", R"({"op":"tabs"})"},
        {R"({files = {"a", "b"}})", R"({"files":["a","b"]})"},
        {R"({files = {}})", R"({"files":{}})"},
        {R"({})", R"({})"},
        {R"((function() local t = {} t[2] = "b" t[1] = "a" return t end)())", R"(["a","b"])"},
        {R"({["1"] = "x"})", R"({"1":"x"})"},
        {R"({b = 1, a = 2, c = {z = true, y = false}})", R"({"a":2,"b":1,"c":{"y":false,"z":true}})"},
        {"{n = 3}", R"({"n":3})"},
        {"{n = 3.0}", R"({"n":3.0})"},
        {"{n = -7}", R"({"n":-7})"},
        {"{n = math.mininteger}", R"({"n":-9223372036854775808})"},
        {"{n = 2^63}", R"({"n":9.223372036854776e+18})"},
        {"{n = math.huge}", "API numbers must be finite."},
        {"{n = -math.huge}", "API numbers must be finite."},
        {"{n = 0/0}", "API numbers must be finite."},
        {"nil", "null"},
        {"true", "true"},
        {R"("caf\u{E9}")", "\"caf\xC3\xA9\""},
        {R"({s = "\xFF"})", "API text must be UTF-8; use Screen:SendBytes for binary data."},
        {R"({s = "\xED\xA0\x80"})", "API text must be UTF-8; use Screen:SendBytes for binary data."},
        {R"({["\xC3"] = 1})", "API keys must be UTF-8."},
        {R"({1, 2, x = 3})", kKeys},
        {R"({[1] = "a", [3] = "c"})", kKeys},
        {R"({[0] = "a"})", kKeys},
        {R"({[-1] = "a"})", kKeys},
        {R"({[1.5] = "a"})", kKeys},
        {R"({[true] = "a"})", kKeys},
        {R"({[{}] = "a"})", kKeys},
        {R"({1, nil, 3})", kKeys},
        {R"({1, 2, nil})", "[1,2]"},
        {R"({f = print})", "The API accepts strings, numbers, booleans, nil and tables."},
        {R"({co = coroutine.create(function() end)})", "The API accepts strings, numbers, booleans, nil and tables."},
        {R"({f = io.stdout})", "The API accepts strings, numbers, booleans, nil and tables."},
        {R"((function() local t = {} t.self = t return t end)())", kDeep},
        {R"((function() local a, b = {}, {} a[1] = b b[1] = a return a end)())", kDeep},
        {R"(setmetatable({own = 1}, {__index = function() return "x" end, __len = function() return 5 end}))",
         R"({"own":1})"},
        {R"(setmetatable({}, {__pairs = function() error("consulted") end}))", "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(sent_as(c.lua), c.json) << c.lua;
}

// A value nested `levels` tables deep: {{...{leaf}...}}.
std::string nested(int levels, const std::string& leaf) {
    std::string text = leaf;
    // Wraps from the inside out, so nested(2, "1") gives {{1}} and zero levels give the bare leaf.
    for (int i = 0; i < levels; ++i) text = "{" + text + "}";
    return text;
}

TEST(LuaValueToJson, DepthBoundaryOfThirtyTwo) {
    // The outermost table is depth 0, so the 33rd table is at depth 32.
    EXPECT_EQ(sent_as(nested(33, "")), std::string(32, '[') + "{}" + std::string(32, ']'));
    // The limit counts plain values as well as tables. With 33 tables the leaf 1 sits at depth 33
    // and is refused; with 32 tables it sits at depth 32 and passes.
    EXPECT_EQ(sent_as(nested(33, "1")), "API tables are nested too deeply or contain a cycle.");
    EXPECT_EQ(sent_as(nested(32, "1")), std::string(32, '[') + "1" + std::string(32, ']'));
    EXPECT_EQ(sent_as(nested(33, "{}")), "API tables are nested too deeply or contain a cycle.");
}

TEST(LuaValueToJson, FirstFailureEndsTheConversion) {
    // Arrays fail at their first bad element in order.
    EXPECT_EQ(sent_as(R"({1, "\xFF", math.huge})"), "API text must be UTF-8; use Screen:SendBytes for binary data.");
    // The same two bad elements in the other order, so the other message must win.
    EXPECT_EQ(sent_as(R"({1, math.huge, "\xFF"})"), "API numbers must be finite.");
}

// The reply's JSON text converted to Lua, then described by a Lua function.
std::string received_as(const std::string& json, const std::string& describe) {
    auto parsed = parse_json(json);
    EXPECT_TRUE(parsed.has_value()) << json;
    if (!parsed) return {};
    auto L = new_lua_state();
    // The function has to be on the stack before its argument, since lua_pcall expects the
    // argument on top.
    EXPECT_EQ(run_chunk(L.get(), "return " + describe, 1), "");
    auto pushed = json_to_lua_value(L.get(), *parsed);
    EXPECT_TRUE(pushed.has_value());
    if (lua_pcall(L.get(), 1, 1, 0) != LUA_OK) return std::string("LUA ERROR: ") + lua_tostring(L.get(), -1);
    // The description must be a string or number, because lua_tostring gives null for other types.
    // The text is copied into the result before the state closes.
    return lua_tostring(L.get(), -1);
}

TEST(JsonToLuaValue, ReplyValues) {
    // math.type gives nil for anything but a number, so type then names the value.
    const std::string kType = "function(v) return math.type(v) or type(v) end";
    const std::string kShow = "function(v) return tostring(v) end";
    const std::string kKeys = R"(function(t)
        local keys = {}
        for k, v in pairs(t) do keys[#keys + 1] = tostring(k) .. "=" .. tostring(v) .. ":" .. (math.type(k) or type(k)) end
        table.sort(keys)
        return table.concat(keys, ",")
    end)";
    struct Case {
        std::string json;
        // Refers to one of the strings above, which outlive the table of cases.
        const std::string& describe;
        std::string expected;
    };
    // 9223372036854775807 is the largest Lua integer, so one more becomes a float. A null in an
    // array leaves a hole and the later elements keep their index: [1, null, 3] fills 1 and 3. A
    // null member disappears, and the object key "1" stays a string.
    const Case cases[] = {
        {"18446744073709551615", kType, "float"},
        {"18446744073709551615", kShow, "1.844674407371e+19"},
        {"9223372036854775807", kType, "integer"},
        {"9223372036854775807", kShow, "9223372036854775807"},
        {"9223372036854775808", kType, "float"},
        {"-1", kType, "integer"},
        {"-9223372036854775808", kShow, "-9223372036854775808"},
        {"1.5", kType, "float"},
        {"3.0", kType, "float"},
        {"null", kShow, "nil"},
        {"true", kShow, "true"},
        {"\"\\u00e9\"", kShow, "\xC3\xA9"},
        {"[1, null, 3]", kKeys, "1=1:integer,3=3:integer"},
        {"[]", kKeys, ""},
        {R"({"a": null, "b": [true], "1": 2})", kKeys, "1=2:string,b=table: :string"},
    };
    for (const Case& c : cases) {
        std::string got = received_as(c.json, c.describe);
        // Adding 7 keeps "table: " itself and cuts off the address. Should the text be missing,
        // npos + 7 wraps round to 6, and six characters cannot equal the longer expected start.
        if (c.expected.find("table: ") != std::string::npos) {
            // Table addresses vary; compare up to them.
            EXPECT_EQ(got.substr(0, got.find("table: ") + 7), c.expected.substr(0, c.expected.find("table: ") + 7))
                << c.json;
        } else {
            EXPECT_EQ(got, c.expected) << c.json;
        }
    }
}

TEST(JsonToLuaValue, RoundTripOfNestedValues) {
    // The text must already be in the writer's form for an exact match: keys sorted, no spaces. An
    // empty array would not survive the trip, as it returns as {}.
    const std::string text = R"({"files":["a","b"],"n":{"f":0.25,"i":-3,"u":7},"s":"x"})";
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    auto L = new_lua_state();
    ASSERT_TRUE(json_to_lua_value(L.get(), *parsed).has_value());
    auto back = lua_value_to_json(L.get(), -1, 0);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(to_json_compact(*back), text);
}

TEST(JsonToLuaValue, DeeplyNestedReplyIsRefusedNotACrash) {
    auto parsed = std::make_unique<JsonValue>(JsonArray{});
    // Each round moves the value built so far into a new one-element array, so nothing is copied.
    // The result is an empty array inside 5000 others.
    for (int i = 0; i < 5000; ++i) {
        JsonArray outer;
        outer.push_back(std::move(*parsed));
        *parsed = JsonValue(std::move(outer));
    }
    auto L = new_lua_state();
    int top = lua_gettop(L.get());
    auto pushed = json_to_lua_value(L.get(), *parsed);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), "API reply is nested too deeply.");
    // Tables already begun when the limit is hit must be off the stack again.
    EXPECT_EQ(lua_gettop(L.get()), top);
}

}  // namespace
}  // namespace kv
