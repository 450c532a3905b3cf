// The program's `--lua` mode on its own, for tests that start Lua scripts as
// processes: `lua_runner --lua script.lua [arguments...]`.
#include <string>
#include <vector>

#include "scripting/lua_runner.hpp"
#include "scripting/script_modules.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--lua") args.erase(args.begin());
    return kv::run_lua_script(args, kv::embedded_lua_modules());
}
