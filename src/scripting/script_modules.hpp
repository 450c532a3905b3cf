// The Lua modules every script of the `--lua` runner finds: the object API
// under "kelvaran", "fenwary" and "drovaine" when the program carries it, and
// the SyncTERM-style layer with its prelude.
#pragma once

#include "scripting/lua_runner.hpp"

namespace kv {

LuaRunnerModules embedded_lua_modules();

}  // namespace kv
