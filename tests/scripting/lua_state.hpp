// A Lua state with the standard libraries for tests, and running a chunk.
#pragma once

#include <memory>
#include <string>

#include <lua.hpp>

namespace kv::test {

struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};
using LuaState = std::unique_ptr<lua_State, LuaCloser>;

inline LuaState new_lua_state() {
    LuaState L(luaL_newstate());
    luaL_openlibs(L.get());
    return L;
}

// Runs the chunk and leaves its results on the stack; the error text when it fails.
inline std::string run_chunk(lua_State* L, const std::string& code, int results = LUA_MULTRET) {
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK ||
        lua_pcall(L, 0, results, 0) != LUA_OK) {
        std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "(no message)";
        lua_pop(L, 1);
        return message;
    }
    return {};
}

}  // namespace kv::test
