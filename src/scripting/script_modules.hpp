// The script modules the program carries as text: the Lua module "kelvaran"
// (also required as "fenwary" and "drovaine") and the Python module
// kelvaran.py with its two alias modules.
#pragma once

#include <string_view>

#include "scripting/lua_runner.hpp"

namespace kv {

std::string_view kelvaran_lua_module_text();
std::string_view kelvaran_python_module_text();

// The alias modules written beside kelvaran.py.
std::string_view fenwary_python_module_text();
std::string_view drovaine_python_module_text();

// What `kelvaran --lua` registers in every script's state.
LuaRunnerModules embedded_lua_modules();

}  // namespace kv
