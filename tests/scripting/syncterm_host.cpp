// The `--lua` runner with the program's modules, as a program of its own, so
// tests can run scripts that end the process (quit, a closed connection).
// Where the program does not carry the object API module, a small stand-in
// with its request function takes its place.
#include <string>
#include <vector>

#include "scripting/script_modules.hpp"

namespace {

constexpr const char* kRequestModule = R"LUA(
local native = __kelvaran_native
local M = {}
function M.rpc(op, tab, values)
  local request = values or {}
  request.op = op
  request.tab = tab
  local result, problem = native.rpc(request)
  if problem ~= nil then error("KelvaranError: " .. problem, 2) end
  return result
end
return M
)LUA";

}  // namespace

int main(int argc, char** argv) {
    kv::LuaRunnerModules modules = kv::embedded_lua_modules();
    bool has_api = false;
    for (const kv::LuaPreload& preload : modules.preloads)
        for (const std::string& name : preload.names) has_api = has_api || name == "kelvaran";
    if (!has_api) modules.preloads.push_back({{"kelvaran", "fenwary", "drovaine"}, "@kelvaran.lua", kRequestModule});
    return kv::run_lua_script(std::vector<std::string>(argv + 1, argv + argc), modules);
}
