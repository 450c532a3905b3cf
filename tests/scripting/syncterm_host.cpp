// The `--lua` runner with the program's modules, as a program of its own, so
// tests can run scripts that end the process (quit, a closed connection).
#include <string>
#include <vector>

#include "scripting/script_modules.hpp"

int main(int argc, char** argv) {
    return kv::run_lua_script(std::vector<std::string>(argv + 1, argv + argc), kv::embedded_lua_modules());
}
