#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/signals.hpp"
#include "scripting/lua_runner.hpp"
#include "scripting/script_modules.hpp"
#include "ssh/askpass.hpp"
#include "ssh/install.hpp"
#include "ui/host.hpp"

int main(int argc, char** argv) {
    kv::install_panic_hook();
    // The OpenSSH option and FIPS checks of the profile check, and the
    // OpenSSH client's algorithm arguments.
    kv::install_ssh_support();
    std::vector<std::string> args(argv, argv + argc);
    kv::ProgramHooks hooks;
    hooks.run_gui = kv::run_main_window;
    hooks.askpass_may_answer = kv::askpass_may_answer;
    hooks.run_lua = [](const std::vector<std::string>& lua_args) { return kv::run_lua_script(lua_args, kv::embedded_lua_modules()); };
    return kv::program_main(args, hooks);
}
