// The script object API against the real program under a private X server:
// a small client opens a local shell tab through the request server, then
// runs one table of calls as a Lua script (the program's own --lua mode) and
// as a Python script (python3 with the program's module folder), and both
// must print the same lines.
#include <gtest/gtest.h>

#include <string>

#include "scripting/program_window.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// One call a row: Lua, Python, and the line both print.
struct WindowCase {
    const char* lua;
    const char* python;
    // What both scripts must print for the row. A leading '@' marks a line that ends in the
    // language name: "@copied" stands for "copied lua" in one run and "copied python" in the
    // other.
    const char* expected;
};

// The rows share one shell and run top to bottom, so a row may build on the state left by earlier
// ones. The sent commands are spelled so that the shell's echo of the typing can't satisfy the
// wait: 'kv$((6*7))' only becomes kv42 in the output, and 'ZZ%sP' only becomes ZZTOP there. In the
// WaitForStrings row B2 never appears and A2B does, so MatchIndex 2 shows that the index counts
// from one in Python as well.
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

// Goes in front of the Lua rows, which rely on its app, s and show. Counting with select("#")
// keeps nil arguments in the printed line, and the extra parentheses cut select's result to a
// single value for tostring.
constexpr std::string_view kLuaHead = R"(local app = require("kelvaran").app
local s = app.Screen
local function show(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  print(table.concat(parts, " "))
end
)";

// The Python counterpart of the Lua start. Booleans are written in lower case by hand, because
// str(True) gives "True" while Lua prints "true" and both outputs are compared with the same text.
constexpr std::string_view kPythonHead = R"(import sys
from kelvaran import app
s = app.Screen
def show(*values):
    print(" ".join(("true" if v is True else "false" if v is False else str(v)) for v in values))
)";

// After the shared start of the client (see program_window.hpp).
constexpr std::string_view kWindowClient = R"py(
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

// The expected output is built from the same table as the two scripts, so a new row needs no
// change here as long as it prints exactly one line in each language.
TEST(ScriptApiWindow, LuaAndPythonGiveTheSameResultsAgainstTheProgram) {
    test::ProgramWindow program{"kv-api-window", {{"FENWARY_TAB", std::nullopt}}};
    ASSERT_TRUE(program.ok()) << program.error();
    program.write("client.py", std::string(test::kClientHead) + std::string(kWindowClient));
    std::string lua(kLuaHead), python(kPythonHead), expected;
    for (const WindowCase& c : kCases) {
        // A row takes one source line in each script, and its single show call gives one output
        // line. That keeps output and table in step.
        lua += std::string(c.lua) + "\n";
        python += std::string(c.python) + "\n";
    }
    program.write("api.lua", lua);
    program.write("api.py", python);
    for (const char* name : {"lua", "python"}) {
        // The client prints this heading with the script's exit code before its output. The 0
        // therefore also requires that the script ended without an error.
        expected += std::string("== ") + name + " 0\n";
        for (const WindowCase& c : kCases) {
            std::string line = c.expected;
            // The client passes "lua" or "python" as the script's first argument, which the
            // clipboard row appends to its text. For "@copied" the marker is cut off and the name
            // added, giving "copied lua" in the first round.
            if (line[0] == '@') line = line.substr(1) + " " + name;
            expected += line + "\n";
        }
    }
    // The client prints the quit reply through Python's json.dumps, which puts a space after each
    // colon and comma. This line has to follow that spacing.
    expected += "quit: {\"ok\": true, \"result\": {}}\n";

    auto started = program.start();
    ASSERT_TRUE(started) << started.error();

    // The order matters: the client reads the program as sys.argv[1], the Lua script as
    // sys.argv[2] and the Python script as sys.argv[3].
    auto client = program.run_client(
        {test::ProgramWindow::program(), (program.dir() / "api.lua").string(), (program.dir() / "api.py").string()},
        200s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 0) << client->out << client->err;
    // The client copies the stderr of both scripts to its own, so an error message or traceback
    // from a script shows up next to the mismatch.
    EXPECT_EQ(client->out, expected) << client->err;

    // The client's last request was quit, so by now the program should be ending on its own.
    const bool ended = program.stop(60s);
    EXPECT_TRUE(ended) << "quit closes the window";
}

}  // namespace
}  // namespace kv
