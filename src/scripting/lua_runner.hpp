// The command-line Lua runner: `kelvaran --lua script.lua [arguments...]`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kv {

// A Lua module compiled at start and found by `require` under each name.
struct LuaPreload {
    std::vector<std::string> names;
    std::string chunk_name;  // "@kelvaran.lua"
    std::string text;
};

// What the program embeds into every script's state besides the natives.
struct LuaRunnerModules {
    std::vector<LuaPreload> preloads;
    // Run after the preloads are registered, before the script (empty: none).
    std::string prelude;
    std::string prelude_chunk_name = "=kelvaran-syncterm";
};

// Largest script the runner reads.
inline constexpr std::size_t kLuaScriptLimit = 16'777'216;

// Runs the script named by the first of `args` (the arguments after "--lua")
// with the rest as its arguments. Returns 0 on success and for "--version",
// 1 for any failure after the arguments were accepted, 2 without arguments.
// The banner goes to `out`; the usage text and failures go to `err`; the
// script writes wherever its own Lua code writes.
int run_lua_script(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const LuaRunnerModules& modules = {});
// The same with standard output and standard error.
int run_lua_script(const std::vector<std::string>& args, const LuaRunnerModules& modules = {});

// Removes a leading UTF-8 byte-order mark, then the bytes of a first line
// that begins with "#!" (its line feed stays, so line numbers hold).
std::string clean_script_text(std::string text);

}  // namespace kv
