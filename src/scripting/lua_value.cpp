/*
 * Converts a script's request to JSON and a reply's result back to Lua values, by recursion in
 * both directions. lua_value_to_json picks the JSON kind from the Lua type and passes tables to
 * table_to_json, which calls it again for each element one level deeper. push_json does the
 * reverse for json_to_lua_value. Both directions limit their depth, grow the Lua stack before
 * using it, and return failures as text. On failure each level pops what it pushed, so the stack
 * is back at its old height when the caller sees the message.
 */
#include "scripting/lua_value.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/unicode.hpp"

namespace kv {
namespace {

constexpr const char* kTooDeep = "API tables are nested too deeply or contain a cycle.";
constexpr const char* kNotFinite = "API numbers must be finite.";
constexpr const char* kNotUtf8 = "API text must be UTF-8; use Screen:SendBytes for binary data.";
constexpr const char* kBadKeys = "API tables need string keys or dense one-based array indexes.";
constexpr const char* kKeyNotUtf8 = "API keys must be UTF-8.";
constexpr const char* kBadKind = "The API accepts strings, numbers, booleans, nil and tables.";
constexpr const char* kNoStack = "Not enough Lua stack to convert the API value.";

// Nesting of a reply that the recursive conversion takes; far above anything
// the application answers, far below what would exhaust the host stack.
constexpr int kReplyMaxDepth = 1000;

// The view points into memory owned by Lua and holds while the string stays on the stack. Call it
// on real strings only: lua_tolstring changes a number in place, which would confuse a running
// lua_next if that number were the key.
std::string_view string_at(lua_State* L, int index) {
    std::size_t length = 0;
    const char* data = lua_tolstring(L, index, &length);
    return {data, length};
}

// `index` must be absolute, as lua_value_to_json makes it, because the walks push keys and values
// above the table. A table becomes an array when its keys are exactly 1..n, and otherwise an
// object with string keys. An empty table has n = 0 and so becomes an empty object.
std::expected<JsonValue, std::string> table_to_json(lua_State* L, int index, int depth) {
    if (!lua_checkstack(L, 4)) return std::unexpected(kNoStack);
    // The raw length is only a candidate: with holes in the table, Lua may report any border, so
    // the walk below has to confirm it.
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, index));

    // First walk: count the pairs and see whether every key is 1..n.
    bool dense = n >= 1;
    lua_Integer pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        ++pairs;
        if (dense) {
            if (!lua_isinteger(L, -2)) {
                dense = false;
            } else {
                lua_Integer key = lua_tointeger(L, -2);
                if (key < 1 || key > n) dense = false;
            }
        }
        lua_pop(L, 1);
    }
    // Keys are distinct, so n keys that all lie in 1..n must be the whole range. {10, 20, 30} has
    // n = 3 and three pairs and passes. {10, 20, x = 1} fails at "x" and is then refused by the
    // object walk because of its integer keys.
    if (dense && pairs == n) {
        JsonArray array;
        array.reserve(static_cast<std::size_t>(n));
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_rawgeti(L, index, i);
            auto element = lua_value_to_json(L, lua_gettop(L), depth + 1);
            // Popped before the error test, so both outcomes leave the stack level.
            lua_pop(L, 1);
            if (!element) return std::unexpected(std::move(element.error()));
            array.push_back(std::move(*element));
        }
        return JsonValue(std::move(array));
    }

    JsonObject object;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Stack: ... key value
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 2);
            return std::unexpected(kBadKeys);
        }
        std::string_view key = string_at(L, -2);
        if (!is_valid_utf8(key)) {
            lua_pop(L, 2);
            return std::unexpected(kKeyNotUtf8);
        }
        auto value = lua_value_to_json(L, lua_gettop(L), depth + 1);
        if (!value) {
            lua_pop(L, 2);
            return std::unexpected(std::move(value.error()));
        }
        object.insert_or_assign(std::string(key), std::move(*value));
        // Drops the value and keeps the key, from which lua_next continues.
        lua_pop(L, 1);
    }
    return JsonValue(std::move(object));
}

// Leaves exactly one value on success and nothing on failure. The three slots asked for cover a
// table, a key and a member value; nested calls ask for their own.
std::expected<void, std::string> push_json(lua_State* L, const JsonValue& value, int depth) {
    if (depth > kReplyMaxDepth) return std::unexpected("API reply is nested too deeply.");
    if (!lua_checkstack(L, 3)) return std::unexpected(kNoStack);
    switch (value.kind()) {
        case JsonKind::Null: lua_pushnil(L); break;
        case JsonKind::Bool: lua_pushboolean(L, value.as_bool() ? 1 : 0); break;
        case JsonKind::Number: {
            const JsonNumber& number = value.as_number();
            switch (number.sort()) {
                case JsonNumberSort::Unsigned:
                    // Lua integers are signed 64-bit: 9223372036854775807 stays an integer, while
                    // 9223372036854775808 becomes a float and larger values may lose precision.
                    if (number.unsigned_value() <= static_cast<std::uint64_t>(INT64_MAX))
                        lua_pushinteger(L, static_cast<lua_Integer>(number.unsigned_value()));
                    else
                        lua_pushnumber(L, static_cast<lua_Number>(number.unsigned_value()));
                    break;
                case JsonNumberSort::Negative: lua_pushinteger(L, number.negative_value()); break;
                case JsonNumberSort::Fraction: lua_pushnumber(L, number.fraction_value()); break;
            }
            break;
        }
        case JsonKind::String: {
            const std::string& text = value.as_string();
            lua_pushlstring(L, text.data(), text.size());
            break;
        }
        case JsonKind::Array: {
            const JsonArray& array = value.as_array();
            // The size is only a hint for allocation, capped so that the cast to int holds.
            lua_createtable(L, static_cast<int>(std::min<std::size_t>(array.size(), INT32_MAX)), 0);
            lua_Integer i = 0;
            for (const JsonValue& element : array) {
                ++i;
                // A null leaves a hole but still uses up its index: [1, null, 3] gives t[1] = 1
                // and t[3] = 3, so `#t` is not a dependable count.
                if (element.is_null()) continue;
                if (auto pushed = push_json(L, element, depth + 1); !pushed) {
                    lua_pop(L, 1);
                    return pushed;
                }
                lua_rawseti(L, -2, i);
            }
            break;
        }
        case JsonKind::Object: {
            const JsonObject& object = value.as_object();
            lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(object.size(), INT32_MAX)));
            for (const JsonMember& member : object) {
                // A null member is left out, so a script reads nil for it just as for a missing
                // key.
                if (member.value.is_null()) continue;
                lua_pushlstring(L, member.key.data(), member.key.size());
                if (auto pushed = push_json(L, member.value, depth + 1); !pushed) {
                    // Removes the key and the unfinished table; the failed call has already
                    // removed its own values.
                    lua_pop(L, 2);
                    return pushed;
                }
                lua_rawset(L, -3);
            }
            break;
        }
    }
    return {};
}

}  // namespace

std::expected<JsonValue, std::string> lua_value_to_json(lua_State* L, int index, int depth) {
    // Tested before the type, so plain values count too: a table at level 32 may be empty, but
    // anything inside it is at level 33 and is refused.
    if (depth > kLuaJsonMaxDepth) return std::unexpected(kTooDeep);
    // A relative index would point elsewhere once table_to_json pushes onto the stack.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TNIL:
        case LUA_TNONE: return JsonValue();
        case LUA_TBOOLEAN: return JsonValue(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER: {
            // Integers keep all 64 bits; only floats go on to the test that refuses NaN and
            // infinity. A string such as "10" has type string and stays text.
            if (lua_isinteger(L, index)) return JsonValue::from_i64(lua_tointeger(L, index));
            double number = lua_tonumber(L, index);
            if (!std::isfinite(number)) return std::unexpected(kNotFinite);
            return JsonValue(JsonNumber::from_f64(number));
        }
        case LUA_TSTRING: {
            std::string_view text = string_at(L, index);
            if (!is_valid_utf8(text)) return std::unexpected(kNotUtf8);
            return JsonValue(text);
        }
        case LUA_TTABLE: return table_to_json(L, index, depth);
        default: return std::unexpected(kBadKind);
    }
}

std::expected<void, std::string> json_to_lua_value(lua_State* L, const JsonValue& value) {
    return push_json(L, value, 0);
}

}  // namespace kv
