#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/signals.hpp"
#include "core/step_trace.hpp"
#include "platform/process.hpp"
#include "scripting/lua_runner.hpp"
#include "scripting/script_modules.hpp"
#include "ssh/askpass.hpp"
#include "ssh/install.hpp"
#include "ui/host.hpp"

int main(int argc, char** argv) {
    // The start's steps, for the start-up benchmark (see step_trace.hpp).
    kv::trace_step("start_main");
    kv::install_panic_hook();
    // Mesa's software renderer draws on the window's own thread unless the
    // user chose a number of threads (see the window host); set while this
    // is the only thread, and not passed on to the programs started.
    kv::set_own_environment_variable("LP_NUM_THREADS", "0");
    // Before the settings are read on a thread of their own (see the call).
    kv::keep_large_allocations_mapped();
    // Room for the script server's idle connections besides the tabs'.
    kv::raise_descriptor_limit();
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
