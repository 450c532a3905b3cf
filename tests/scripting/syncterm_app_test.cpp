// A script written for SyncTERM's Lua interface, run unchanged by the `--lua`
// runner against a local shell tab of an application object: the real request
// server, operation table, object API module and SyncTERM-style layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "scripting/script_ops.hpp"
#include "scripting/script_runtime.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The echo of a typed line cannot satisfy either wait. The shell joins t''wo into two only in its
// output, and Lua's \\033 reaches the shell as the text \033, which printf turns into an escape
// character. The coloured output then matches ABC once its sequences are removed.
constexpr const char* kBoardScript = R"LUA(
-- A logon script of the kind BBS users keep for SyncTERM.
set_timeout(20)
sendln("echo one; echo t''wo")
local index, text = expect("zzz", "two")
log("matched", index, text)
sendln("printf 'A\\033[1mB\\033[0mC\\n'")
print(expect("ABC"))
local columns, rows = screen_size()
print(columns, rows)
local shown = false
for row = 1, rows do
  local line = screen(row)
  if line and line:find("ABC", 1, true) then shown = true end
end
print("on screen", shown)
print(regex.match("user=alice", "user=(\\w+)"))
print(bbs.name, bbs.conn_type)
sendln("exit")
idle()
print("done")
)LUA";

TEST(SynctermApp, BoardScriptAgainstALocalShellTab) {
    test::TempFolder folder;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", folder.path().string());

    AppState app = new_app_state(Settings{}, AppEnvironment{});
    auto runtime = std::make_shared<ScriptRuntime>();
    ApiServerOptions options;
    options.wake = [] {};
    runtime->server = start_script_api(options);
    ASSERT_TRUE(runtime->server.endpoint) << runtime->server.error.value_or("");
    const std::uint16_t port = runtime->server.endpoint->port;
    const std::string token = runtime->server.endpoint->token;
    install_script_runtime(app, runtime);

    SessionProfile shell = default_session_profile();
    shell.name = "Board";
    shell.protocol = Protocol::LocalShell;
    shell.shell = "/bin/sh";
    shell.rows = 24;
    shell.columns = 80;
    auto tab = open_profile_tab(app, shell);
    ASSERT_TRUE(tab) << tab.error();

    const fs::path script = folder.path() / "board.lua";
    test::write_text_file(script, kBoardScript);
    int out[2];
    // Close-on-exec keeps stray copies of both ends out of the runner. The parent closes its own
    // write end right after the spawn; otherwise the final read loop would never see end of file.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    LaunchPlan plan;
    plan.program = KELVARAN_TEST_LUA_RUNNER;
    plan.argv = {plan.program, script.string()};
    // The start position is unset so that a value inherited from the surrounding environment
    // cannot shift where the script begins reading.
    plan.env = {{"KELVARAN_API_PORT", std::to_string(port)},
                {"KELVARAN_TOKEN", token},
                {"KELVARAN_TAB", std::to_string(*tab)},
                {"KELVARAN_STREAM_START", std::nullopt}};
    plan.stdout_fd = out[1];
    auto child = spawn_program(plan);
    ::close(out[1]);
    ASSERT_TRUE(child) << child.error();

    // The application's side: the background tick and the frame, until the script ends.
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG returns 0 while the runner lives, which leaves this thread free to keep the
    // application moving; a blocking wait would stop the tab and the request handling the script
    // relies on. Past the limit the child is killed and reaped, so status reports the kill instead
    // of a normal exit.
    while (::waitpid(*child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(*child, SIGKILL);
            ::waitpid(*child, &status, 0);
            break;
        }
        for (TabEntry& entry : app.tabs) poll_tab(entry.tab);
        script_background_tick(app, *runtime);
        script_frame_step(app, *runtime);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string printed;
    char buffer[4096];
    // Reading after the exit works because the script prints a few short lines that fit in the
    // pipe's buffer. Much larger output would block the runner in its write until the limit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);

    EXPECT_EQ(exit_code_from_wait_status(status), 0) << printed;
    EXPECT_EQ(printed,
              "matched 2 two\n"
              "1 ABC\n"
              "80 24\n"
              "on screen true\n"
              "alice\n"
              "Board Local Shell\n"
              "done\n");
    // Drops the application's reference; the local pointer, declared after app, then goes before
    // app does.
    app.script_host.runtime.reset();
}

}  // namespace
}  // namespace kv
