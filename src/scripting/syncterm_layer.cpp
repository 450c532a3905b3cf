/*
 * Wraps two embedded Lua texts as string views and registers them with a runner's modules. Each
 * length is the distance between a text's begin and end symbols; add_syncterm_layer copies the
 * texts into owned strings.
 */
#include "scripting/syncterm_layer.hpp"

#include <string>

extern "C" {
extern const char kv_script_text_syncterm_lua[];
extern const char kv_script_text_syncterm_lua_end[];
extern const char kv_script_text_syncterm_prelude_lua[];
extern const char kv_script_text_syncterm_prelude_lua_end[];
}

namespace kv {

std::string_view syncterm_module_text() {
    return {kv_script_text_syncterm_lua,
            static_cast<std::size_t>(kv_script_text_syncterm_lua_end - kv_script_text_syncterm_lua)};
}

std::string_view syncterm_prelude_text() {
    return {kv_script_text_syncterm_prelude_lua,
            static_cast<std::size_t>(kv_script_text_syncterm_prelude_lua_end - kv_script_text_syncterm_prelude_lua)};
}

LuaPreload syncterm_preload() { return LuaPreload{{"syncterm"}, "@syncterm.lua", std::string(syncterm_module_text())}; }

void add_syncterm_layer(LuaRunnerModules& modules) {
    modules.preloads.push_back(syncterm_preload());
    // The module is appended to the preloads already there, whereas the prelude and its chunk name
    // replace earlier values.
    modules.prelude = std::string(syncterm_prelude_text());
    modules.prelude_chunk_name = "=kelvaran-syncterm";
}

}  // namespace kv
