#include "scripting/script_modules.hpp"

#include <string>

#include "scripting/script_texts.hpp"
#include "scripting/syncterm_layer.hpp"

namespace kv {

LuaRunnerModules embedded_lua_modules() {
    LuaRunnerModules modules;
    if (auto api = embedded_script_text("kelvaran.lua"))
        modules.preloads.push_back(LuaPreload{{"kelvaran", "fenwary", "drovaine"}, "@kelvaran.lua", std::string(*api)});
    add_syncterm_layer(modules);
    return modules;
}

}  // namespace kv
