// Conversion between Lua values and JSON value trees for the script request
// client: what a script may send, with the sentence that refuses the rest, and
// how a reply's result becomes Lua values.
#pragma once

#include <expected>
#include <string>

#include <lua.hpp>

#include "json/value.hpp"

namespace kv {

// Tables deeper than this below the request are refused (this also ends a
// table that contains itself).
inline constexpr int kLuaJsonMaxDepth = 32;

// The value at `index` as JSON, `depth` being its nesting level (0 for the
// request itself). Tables are read with raw access only. Never raises a Lua
// error; leaves the stack as it found it.
std::expected<JsonValue, std::string> lua_value_to_json(lua_State* L, int index, int depth);

// Pushes the Lua form of `value`. Fails, pushing nothing, when the Lua stack
// cannot grow or the tree nests deeper than the host stack safely allows; the
// caller raises the message as a Lua error.
std::expected<void, std::string> json_to_lua_value(lua_State* L, const JsonValue& value);

}  // namespace kv
