// The SyncTERM-style globals for Lua scripts: the module "syncterm" and the
// prelude that loads it on the first read of one of its global names.
#pragma once

#include <string_view>

#include "scripting/lua_runner.hpp"

namespace kv {

std::string_view syncterm_module_text();
// Registered under the name "syncterm", chunk name "@syncterm.lua".
LuaPreload syncterm_preload();
// Run before every script, chunk name "=kelvaran-syncterm".
std::string_view syncterm_prelude_text();

// Adds the module and the prelude to what the runner registers.
void add_syncterm_layer(LuaRunnerModules& modules);

}  // namespace kv
