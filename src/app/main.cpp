#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    kv::CommandLine cl = kv::scan_command_line(args);
    switch (cl.action) {
        case kv::StartAction::Help:
            std::fputs(kv::usage_text().c_str(), stdout);
            return 0;
        case kv::StartAction::Version:
            std::fputs(kv::version_text().c_str(), stdout);
            return 0;
        case kv::StartAction::Lua:
            std::fputs("Lua scripts cannot be run yet: this build has no script runner.\n", stderr);
            return 1;
        case kv::StartAction::Window:
            break;
    }
    std::fputs("This build of Kelvaran has no window yet; try --help.\n", stderr);
    return 1;
}
