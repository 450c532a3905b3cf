// The native functions the program gives Lua scripts, gathered in one table.
#pragma once

#include <cstddef>

#include <lua.hpp>

namespace kv {

// Pushes a new table holding the natives rpc, sleep, now, base64, find, strip,
// regex_find, read_file and write_file. `now` counts from the moment of this
// call. Failures of the outside world come back as nil and a message; a
// wrong argument and a bad expression raise Lua errors.
void push_native_table(lua_State* L);

// Largest file the file natives read or write.
inline constexpr std::size_t kLuaFileLimit = 16'777'216;

}  // namespace kv
