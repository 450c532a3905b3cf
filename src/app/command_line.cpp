#include "app/command_line.hpp"

#include "core/version.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

bool takes_screenshot_path(std::string_view arg) {
    return arg == "--screenshot" || arg == "--screenshot-keys" || arg == "--screenshot-sftp" ||
           arg == "--screenshot-plain" || arg == "--screenshot-wizard" || arg == "--screenshot-options" ||
           arg == "--screenshot-copykey" || arg == "--screenshot-keygen";
}

}  // namespace

CommandLine scan_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    if (args.size() >= 2 && args[1] == "--lua") {
        cl.action = StartAction::Lua;
        cl.lua_args.assign(args.begin() + 2, args.end());
        return cl;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            cl.action = StartAction::Help;
            return cl;
        }
        if (a == "--version") {
            cl.action = StartAction::Version;
            return cl;
        }
        if (takes_screenshot_path(a)) {
            if (i + 1 < args.size()) {
                cl.screenshot_path = std::filesystem::path(args[i + 1]);
                ++i;
            } else {
                cl.screenshot_path.reset();
            }
        }
    }
    return cl;
}

bool args_contain(const std::vector<std::string>& args, std::string_view text) {
    for (const auto& a : args)
        if (a == text) return true;
    return false;
}

std::string version_text() { return std::string(kProductName) + " " + kVersion + "\n"; }

std::string usage_text() {
    return std::string(kProductName) + " " + kVersion +
           "\n\nUsage: kelvaran [--screenshot FILE.png] [--version]\n"
           "       kelvaran --lua script.lua [arguments]  (run a Lua script; normally started from the Script menu)\n"
           "\nSettings are kept in " +
           config_dir().string() + " (KELVARAN_CONFIG overrides).\n";
}

}  // namespace kv
