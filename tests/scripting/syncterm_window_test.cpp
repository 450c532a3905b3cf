// The real program under a private X server: a small Python client opens a
// local shell tab through the script request server, then runs a script
// written for SyncTERM's Lua interface with the program's own `--lua` mode
// against that tab, unchanged; then it updates the BBS directory from a list
// on a loopback web server, adds and removes a board, and asks the program
// to quit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/xvfb.hpp"
#include "platform/process.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(KELVARAN_BINARY_DIR) + "/kelvaran";

// The shell echoes each typed line, so the awaited texts must not occur in the commands
// themselves: t''wo turns into two, and the printf arguments into an unbroken ABC, when the shell
// runs them. "two" is the second pattern, hence index 2 in the expected output. The bold codes
// around B must not keep expect or the screen search from finding ABC. This raw literal keeps the
// double backslashes, which Lua reduces to one.
constexpr std::string_view kBoardScript = R"LUA(
set_timeout(30)
sendln("echo one; echo t''wo")
local index, text = expect("zzz", "two")
log("matched", index, text)
sendln("printf 'A\\033[1mB\\033[0mC\\n'")
print(expect("ABC"))
local columns, rows = screen_size()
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

// Each request opens its own connection, sends one JSON line with the token from the endpoint file
// and reads up to the newline that ends the answer. A ValueError while loading that file is taken
// as incomplete JSON and tried again. What the client prints to stdout is compared word for word
// below, so a new print needs a matching expected line; sys.exit with a message writes to stderr
// and gives exit code 1.
constexpr std::string_view kClient = R"py(
import glob, http.server, json, os, socket, subprocess, sys, threading, time

def endpoint():
    deadline = time.time() + 60
    while time.time() < deadline:
        found = glob.glob(os.path.join(os.environ["XDG_RUNTIME_DIR"], "kelvaran-*", "endpoint.json"))
        if found:
            try:
                with open(found[0]) as f:
                    return json.load(f)
            except ValueError:
                pass
        time.sleep(0.05)
    sys.exit("no endpoint file")

END = endpoint()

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

opened = ask("connect", profile={"protocol": "Local Shell", "name": "Board", "shell": "/bin/bash",
                                 "shellArgs": "--norc --noprofile"})
tab = opened["result"]["id"]
deadline = time.time() + 30
while not ask("info", tab=tab)["result"]["connected"]:
    if time.time() > deadline:
        sys.exit("the shell did not start")
    time.sleep(0.05)
env = dict(os.environ, KELVARAN_API_PORT=str(END["port"]), KELVARAN_TOKEN=END["token"], KELVARAN_TAB=tab)
run = subprocess.run([sys.argv[1], "--lua", sys.argv[2]], env=env, stdin=subprocess.DEVNULL,
                     capture_output=True, timeout=90)
sys.stdout.write(run.stdout.decode())
sys.stderr.write(run.stderr.decode())
print("exit code", run.returncode)

# A BBS list on a loopback web server; the directory is read at its first
# operation, so it names the server's port.
class Lists(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = b"[Listed Board]\naddress=127.0.0.1\nport=2323\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
web = http.server.HTTPServer(("127.0.0.1", 0), Lists)
threading.Thread(target=web.serve_forever, daemon=True).start()
directory = os.path.join(os.environ["KELVARAN_CONFIG"], "bbs-directory.json")
with open(directory, "w") as f:
    json.dump({"schema": 1, "lists": [{"name": "Loop List", "url": "http://127.0.0.1:%d/loop.lst" % web.server_port}],
               "entries": []}, f)
print("update:", json.dumps(ask("bbsdir.update")))
# The frames take the download in and save the directory without being asked.
deadline = time.time() + 60
while "Listed Board" not in open(directory).read():
    if time.time() > deadline:
        sys.exit("the list was not taken in")
    time.sleep(0.05)
state = ask("bbsdir.state")["result"]
print("listed:", state["busy"], [[e["group"], e["name"], e["host"], e["port"]] for e in state["entries"]
                                  if e["group"] == "Loop List"])
web.shutdown()
added = ask("bbsdir.add", entry={"name": "Loop Board", "host": "127.0.0.1", "port": 2323})
print("add:", added["ok"])
state = ask("bbsdir.state")["result"]
print("shown:", [[e["group"], e["name"]] for e in state["entries"] if e["id"] == added["result"]["id"]])
print("remove:", json.dumps(ask("bbsdir.remove", name=" loop BOARD ")))
print("quit:", json.dumps(ask("quit")))
)py";

TEST(SynctermWindow, BoardScriptRunsAgainstAShellTabOfTheProgram) {
    // The display must be up before the environment is built, since its name goes into DISPLAY,
    // and it has to outlast the program that draws on it.
    test::Xvfb xvfb{1280, 900};
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // mkdtemp replaces the X characters in place, so this is a writable array, and dir is taken
    // from it after the call.
    char pattern[] = "/tmp/kv-syncterm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "run");
    // The XDG convention wants a runtime directory that its owner alone can use; replace drops the
    // group and other bits.
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Each temporary stream closes at the end of its statement, so the three files are fully
    // written before a process reads them.
    std::ofstream(dir / "cfg" / "settings.json") << "{}";
    std::ofstream(dir / "client.py") << kClient;
    std::ofstream(dir / "board.lua") << kBoardScript;
    // Program and client share this list: the common XDG_RUNTIME_DIR lets the client find the
    // endpoint file, and the common KELVARAN_CONFIG makes the directory file it writes the one the
    // program reads. The client adds port, token and tab itself for the --lua run.
    const std::vector<EnvChange> env = {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                                        {"HOME", dir.string()},
                                        {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                        {"DISPLAY", xvfb.display()},
                                        {"KELVARAN_NO_UPDATE_CHECK", std::string("1")},
                                        {"KELVARAN_TAB", std::nullopt},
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
    options.timeout = 150s;
    options.env = env;
    options.working_dir = dir;
    auto client = run_program({"/usr/bin/python3", (dir / "client.py").string(), kProgram, (dir / "board.lua").string()},
                              options);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 0) << client->out << client->err;
    // The name and protocol given to connect come back as bbs.name and bbs.conn_type in "Board
    // Local Shell". The False after "listed:" is the busy flag once the list has been taken in.
    // Single quotes come from printed Python lists, double quotes from json.dumps. The remove
    // request spells the name " loop BOARD ", so outer spaces and case must not matter.
    EXPECT_EQ(client->out,
              "matched 2 two\n"
              "1 ABC\n"
              "on screen true\n"
              "alice\n"
              "Board Local Shell\n"
              "done\n"
              "exit code 0\n"
              "update: {\"ok\": true, \"result\": {}}\n"
              "listed: False [['Loop List', 'Listed Board', '127.0.0.1', 2323]]\n"
              "add: True\n"
              "shown: [['Your BBS systems', 'Loop Board']]\n"
              "remove: {\"ok\": true, \"result\": {\"ok\": true}}\n"
              "quit: {\"ok\": true, \"result\": {}}\n")
        << client->err;

    int status = 0;
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        // Without WNOHANG this would block for as long as the program stayed open; polling lets
        // the 60 s deadline apply.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Kill and reap a program that is still running, so that it does not outlive the test or write
    // into the directory removed below.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "quit closes the window";
    // The directory operations worked on the program's own directory file.
    std::ifstream saved(dir / "cfg" / "bbs-directory.json");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // An empty or missing file would also lack "Loop Board", so finding the schema is what gives
    // the next check its meaning.
    EXPECT_NE(text.find("\"schema\": 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Loop Board"), std::string::npos) << text;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kv
