/*
 * Checks how a list of arguments becomes a start action, a screenshot path and Lua arguments, and
 * what the version and usage texts contain.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kv {
namespace {

CommandLine scan(std::vector<std::string> args) {
    // The scanner gets the whole argument vector, so a program name goes in front of the words a
    // case lists.
    args.insert(args.begin(), "kelvaran");
    return scan_command_line(args);
}

TEST(CommandLine, Scan) {
    struct Case {
        std::vector<std::string> args;
        StartAction action;
        std::optional<std::string> screenshot;
    };
    // The first of --help and --version decides the action. A repeated --screenshot without a
    // value clears the earlier a.png. The word after --screenshot is its value even when it looks
    // like an option, so --version becomes the path and the action stays Window.
    const Case cases[] = {
        {{}, StartAction::Window, std::nullopt},
        {{"--help", "--version"}, StartAction::Help, std::nullopt},
        {{"-h"}, StartAction::Help, std::nullopt},
        {{"--version", "--help"}, StartAction::Version, std::nullopt},
        {{"--screenshot", "a.png"}, StartAction::Window, "a.png"},
        {{"--screenshot", "a.png", "--screenshot"}, StartAction::Window, std::nullopt},
        {{"--screenshot", "a.png", "--screenshot-keys", "b.png"}, StartAction::Window, "b.png"},
        {{"--screenshot", "--version"}, StartAction::Window, "--version"},
        {{"--screenshot-bbsdir", "x.png"}, StartAction::Window, std::nullopt},
        {{"--Version"}, StartAction::Window, std::nullopt},
        {{"x", "--lua", "s.lua"}, StartAction::Window, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cl = scan(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.screenshot_path.has_value(), c.screenshot.has_value());
        if (cl.screenshot_path && c.screenshot) {
            EXPECT_EQ(cl.screenshot_path->string(), *c.screenshot);
        }
    }
    // As the first argument --lua takes effect, unlike in the last case above; the words after it
    // go to the script, so --help does not change the action.
    auto lua = scan({"--lua", "s.lua", "--help"});
    EXPECT_EQ(lua.action, StartAction::Lua);
    EXPECT_EQ(lua.lua_args, (std::vector<std::string>{"s.lua", "--help"}));
}

TEST(CommandLine, Texts) {
    EXPECT_EQ(version_text(), "Kelvaran 1.11.7\n");
    // The usage text shows this folder; the variable is removed below so that later tests in the
    // process do not see it.
    setenv("KELVARAN_CONFIG", "/cfg/kelvaran", 1);
    EXPECT_EQ(usage_text(),
              "Kelvaran 1.11.7\n\nUsage: kelvaran [--screenshot FILE.png] [--version]\n"
              "       kelvaran --lua script.lua [arguments]  (run a Lua script; normally started from the Script "
              "menu)\n\nSettings are kept in /cfg/kelvaran (KELVARAN_CONFIG overrides).\n");
    unsetenv("KELVARAN_CONFIG");
    EXPECT_TRUE(args_contain({"kelvaran", "--screenshot-plain"}, "--screenshot-plain"));
    EXPECT_FALSE(args_contain({"kelvaran"}, "--screenshot"));
}

}  // namespace
}  // namespace kv
