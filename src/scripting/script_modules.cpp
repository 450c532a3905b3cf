/*
 * Hands out the script modules built into the program and packs the Lua ones for the runner. The
 * Kelvaran texts are bytes linked into the program, while the two Python alias modules are
 * literals that import everything from kelvaran.py and rename its error class.
 */
#include "scripting/script_modules.hpp"

#include "scripting/syncterm_layer.hpp"

extern "C" {
extern const char kv_script_text_kelvaran_lua[];
extern const char kv_script_text_kelvaran_lua_end[];
extern const char kv_script_text_kelvaran_py[];
extern const char kv_script_text_kelvaran_py_end[];
}

namespace kv {

std::string_view kelvaran_lua_module_text() {
    // The length is the distance between the two symbols, so no closing zero byte is needed. The
    // view points into the program's own data and stays valid for the whole run.
    return {kv_script_text_kelvaran_lua,
            static_cast<std::size_t>(kv_script_text_kelvaran_lua_end - kv_script_text_kelvaran_lua)};
}

std::string_view kelvaran_python_module_text() {
    return {kv_script_text_kelvaran_py,
            static_cast<std::size_t>(kv_script_text_kelvaran_py_end - kv_script_text_kelvaran_py)};
}

std::string_view fenwary_python_module_text() {
    return "\"\"\"Fenwary Terminal compatibility: `from fenwary import app` works in Kelvaran.\"\"\"\n"
           "from kelvaran import *  # noqa: F401,F403\n"
           "from kelvaran import KelvaranError as FenwaryError, app  # noqa: F401\n";
}

std::string_view drovaine_python_module_text() {
    return "\"\"\"Drovaine Terminal (the old name of Kelvaran) compatibility: `from drovaine import app` still "
           "works.\"\"\"\n"
           "from kelvaran import *  # noqa: F401,F403\n"
           "from kelvaran import KelvaranError as DrovaineError, app  # noqa: F401\n";
}

LuaRunnerModules embedded_lua_modules() {
    LuaRunnerModules modules;
    modules.preloads.push_back(
        {{"kelvaran", "fenwary", "drovaine"}, "@kelvaran.lua", std::string(kelvaran_lua_module_text())});
    add_syncterm_layer(modules);
    return modules;
}

}  // namespace kv
