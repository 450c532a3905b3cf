#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/signals.hpp"
#include "ui/host.hpp"

int main(int argc, char** argv) {
    kv::install_panic_hook();
    std::vector<std::string> args(argv, argv + argc);
    kv::ProgramHooks hooks;
    hooks.run_gui = kv::run_main_window;
    return kv::program_main(args, hooks);
}
