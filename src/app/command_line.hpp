// The command line of the program: what the scan of the arguments decides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class StartAction { Window, Help, Version, Lua };

struct CommandLine {
    StartAction action = StartAction::Window;
    std::optional<std::filesystem::path> screenshot_path;
    std::vector<std::string> lua_args;  // the script path and its arguments, for Lua
};

// args holds every argument, the program name first.
CommandLine scan_command_line(const std::vector<std::string>& args);
// True when one of the arguments (the program name included) is exactly text.
bool args_contain(const std::vector<std::string>& args, std::string_view text);

std::string version_text();
// The usage text with the configuration folder, exactly as printed.
std::string usage_text();

}  // namespace kv
