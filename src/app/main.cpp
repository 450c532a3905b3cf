#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/signals.hpp"
#include "scripting/lua_runner.hpp"
#include "ssh/askpass.hpp"
#include "ui/host.hpp"

int main(int argc, char** argv) {
    kv::install_panic_hook();
    std::vector<std::string> args(argv, argv + argc);
    kv::ProgramHooks hooks;
    hooks.run_gui = kv::run_main_window;
    hooks.askpass_may_answer = kv::askpass_may_answer;
    hooks.run_lua = [](const std::vector<std::string>& lua_args) { return kv::run_lua_script(lua_args); };
    return kv::program_main(args, hooks);
}
