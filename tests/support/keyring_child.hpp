// Tests of the desktop password store run again in a child process: with a
// keyring, inside a session bus of its own (dbus-run-session) with a
// throwaway, unlocked GNOME keyring whose HOME and XDG folders are in a
// temporary folder; the bus, the keyring daemon and its files go away with
// the child. A test begins with
//     if (!test::inside_child()) return test::run_again_in_child(true);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/temp_files.hpp"

namespace kv::test {

inline constexpr const char* kInsideMarker = "KELVARAN_TEST_INSIDE_PRIVATE_BUS";

inline bool inside_child() { return env_var(kInsideMarker).has_value(); }

// The current test's --gtest_filter value.
inline std::string running_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test again in a child process, with or without the
// keyring, with the extra environment changes.
inline void run_again_in_child(bool with_keyring, std::vector<EnvChange> extra = {}) {
    ASSERT_TRUE(find_program("dbus-run-session")) << "dbus-run-session is missing (scripts/deps.sh installs it)";
    ASSERT_TRUE(find_program("gnome-keyring-daemon")) << "gnome-keyring-daemon is missing";
    TempDir tmp;
    auto home = tmp / "home", runtime = tmp / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto exe = current_exe_path();
    ASSERT_TRUE(exe);

    RunOptions options;
    options.timeout = std::chrono::seconds(120);
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"XDG_RUNTIME_DIR", runtime.string()},
                   {"DISPLAY", std::nullopt},
                   {"GNOME_KEYRING_CONTROL", std::nullopt},
                   {kInsideMarker, "1"}};
    for (auto& change : extra) options.env.push_back(std::move(change));

    std::vector<std::string> argv;
    if (with_keyring) {
        // The keyring password comes from standard input; the daemon claims the
        // Secret Service name on this bus only.
        options.input = "throwaway-keyring-password";
        argv = {"dbus-run-session", "--", "sh", "-c",
                "gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
                "exec \"$0\" --gtest_filter=\"$1\" </dev/null",
                exe->string(), running_test_filter()};
    } else {
        argv = {exe->string(), "--gtest_filter=" + running_test_filter()};
    }
    auto run = run_program(argv, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out << run->err;
}

// What secret-tool finds for the program's entry of the target, or none.
inline std::optional<std::string> secret_tool_lookup(const std::string& target) {
    auto r = run_program({"secret-tool", "lookup", "target", target, "user", "kelvaran"});
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->out;
}

}  // namespace kv::test
