// The script object API against the real program under a private X server:
// a small client opens a local shell tab through the request server, then
// runs one table of calls as a Lua script (the program's own --lua mode) and
// as a Python script (python3 with the program's module folder), and both
// must print the same lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

// One call a row: Lua, Python, and the line both print.
struct WindowCase {
    const char* lua;
    const char* python;
    const char* expected;
};

const WindowCase kCases[] = {
    {"show(app.Version)", "show(app.Version)", "1.11.7"},
    {"show(app:GetTabCount(), app:GetActiveTab().id == app:GetScriptTab().id)",
     "show(app.GetTabCount(), app.GetActiveTab().id == app.GetScriptTab().id)", "1 true"},
    {"show(app:GetScriptTab().Caption, app:GetScriptTab().Index, app.Session.Connected)",
     "show(app.GetScriptTab().Caption, app.GetScriptTab().Index, app.Session.Connected)", "Shell 1 true"},
    {"s:Send('echo kv$((6*7))\\r'); show(s:WaitForString('kv42', 30))",
     "s.Send('echo kv$((6*7))\\r'); show(s.WaitForString('kv42', 30))", "true"},
    {"s:Send('echo A$((1+1))B\\r'); show(s:WaitForStrings({'B2', 'A2B'}, 30), s.MatchIndex)",
     "s.Send('echo A$((1+1))B\\r'); show(s.WaitForStrings(['B2', 'A2B'], 30), s.MatchIndex)", "2 2"},
    {"show(s:WaitForString('never', 300, false, true))", "show(s.WaitForString('never', 300, False, True))",
     "false"},
    {"s:Send('clear; printf \"ZZ%sP\\\\n\" TO\\r'); s:WaitForString('ZZTOP', 30); show(s:Get(1, 1, 1, 5))",
     "s.Send('clear; printf \"ZZ%sP\\\\n\" TO\\r'); s.WaitForString('ZZTOP', 30); show(s.Get(1, 1, 1, 5))", "ZZTOP"},
    {"show(s.Rows >= 4, s.Columns >= 20, s.CurrentRow >= 1)", "show(s.Rows >= 4, s.Columns >= 20, s.CurrentRow >= 1)",
     "true true true"},
    {"show('[' .. s.Selection .. ']')", "show('[' + s.Selection + ']')", "[]"},
    {"show(app.Session.Config:GetOption('shell'))", "show(app.Session.Config.GetOption('shell'))", "/bin/bash"},
    {"app.Session.Config:SetOption('logPath', '/tmp/kv-api.log'); show(app.Session.LogFileName)",
     "app.Session.Config.SetOption('logPath', '/tmp/kv-api.log'); show(app.Session.LogFileName)", "/tmp/kv-api.log"},
    {"app.Clipboard.Text = 'copied ' .. arg[1]; show(app.Clipboard.Text)",
     "app.Clipboard.Text = 'copied ' + sys.argv[1]; show(app.Clipboard.Text)", "@copied"},
    {"s:Clear(); show(s.CurrentRow, s.CurrentColumn)", "s.Clear(); show(s.CurrentRow, s.CurrentColumn)", "1 1"},
};

constexpr std::string_view kLuaHead = R"(local app = require("kelvaran").app
local s = app.Screen
local function show(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  print(table.concat(parts, " "))
end
)";

constexpr std::string_view kPythonHead = R"(import sys
from kelvaran import app
s = app.Screen
def show(*values):
    print(" ".join(("true" if v is True else "false" if v is False else str(v)) for v in values))
)";

constexpr std::string_view kClient = R"py(
import glob, json, os, socket, subprocess, sys, time

def runtime_folder():
    deadline = time.time() + 60
    while time.time() < deadline:
        found = glob.glob(os.path.join(os.environ["XDG_RUNTIME_DIR"], "kelvaran-*", "endpoint.json"))
        if found:
            try:
                with open(found[0]) as f:
                    return os.path.dirname(found[0]), json.load(f)
            except ValueError:
                pass
        time.sleep(0.05)
    sys.exit("no endpoint file")

FOLDER, END = runtime_folder()

def ask(op, **keys):
    body = {"op": op, "token": END["token"]}
    body.update(keys)
    with socket.create_connection(("127.0.0.1", END["port"]), timeout=30) as s:
        s.sendall(json.dumps(body).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)

tab = ask("connect", profile={"protocol": "Local Shell", "name": "Shell", "shell": "/bin/bash",
                              "shellArgs": "--norc --noprofile"})["result"]["id"]
deadline = time.time() + 30
while not ask("info", tab=tab)["result"]["connected"]:
    if time.time() > deadline:
        sys.exit("the shell did not start")
    time.sleep(0.05)
env = dict(os.environ, KELVARAN_API_PORT=str(END["port"]), KELVARAN_TOKEN=END["token"], KELVARAN_TAB=tab,
           PYTHONPATH=os.path.join(FOLDER, "python"), PYTHONDONTWRITEBYTECODE="1")
for name, command in (("lua", [sys.argv[1], "--lua", sys.argv[2], "lua"]),
                      ("python", ["/usr/bin/python3", "-u", sys.argv[3], "python"])):
    run = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    print("== " + name + " " + str(run.returncode))
    sys.stdout.write(run.stdout.decode())
    sys.stderr.write(run.stderr.decode())
print("quit:", json.dumps(ask("quit")))
)py";

TEST(ScriptApiWindow, LuaAndPythonGiveTheSameResultsAgainstTheProgram) {
    test::Xvfb xvfb{1280, 900};
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    char pattern[] = "/tmp/kv-api-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "cfg" / "settings.json") << "{}";
    std::ofstream(dir / "client.py") << kClient;
    std::string lua(kLuaHead), python(kPythonHead), expected;
    for (const WindowCase& c : kCases) {
        lua += std::string(c.lua) + "\n";
        python += std::string(c.python) + "\n";
    }
    std::ofstream(dir / "api.lua") << lua;
    std::ofstream(dir / "api.py") << python;
    for (const char* name : {"lua", "python"}) {
        expected += std::string("== ") + name + " 0\n";
        for (const WindowCase& c : kCases) {
            std::string line = c.expected;
            if (line[0] == '@') line = line.substr(1) + " " + name;
            expected += line + "\n";
        }
    }
    expected += "quit: {\"ok\": true, \"result\": {}}\n";

    const std::vector<EnvChange> env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                                        {"HOME", dir.string()},
                                        {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                        {"DISPLAY", xvfb.display()},
                                        {"KELVARAN_NO_UPDATE_CHECK", std::string("1")},
                                        {"KELVARAN_TAB", std::nullopt},
                                        {"FENWARY_TAB", std::nullopt},
                                        {"KELVARAN_STREAM_START", std::nullopt},
                                        {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    LaunchPlan plan;
    plan.program = kProgram;
    plan.argv = {kProgram};
    plan.env = env;
    plan.working_dir = dir;
    plan.stdout_fd = kStreamNull;
    auto started = spawn_program(plan);
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = *started;

    RunOptions options;
    options.timeout = 200s;
    options.env = env;
    options.working_dir = dir;
    auto client = run_program({"/usr/bin/python3", (dir / "client.py").string(), kProgram, (dir / "api.lua").string(),
                               (dir / "api.py").string()},
                              options);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 0) << client->out << client->err;
    EXPECT_EQ(client->out, expected) << client->err;

    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "quit closes the window";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kv
