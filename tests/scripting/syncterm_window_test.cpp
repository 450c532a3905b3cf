// The real program under a private X server: a small Python client opens a
// local shell tab through the script request server, then runs a script
// written for SyncTERM's Lua interface with the program's own `--lua` mode
// against that tab, unchanged; then it updates the BBS directory from a list
// on a loopback web server, adds and removes a board, and asks the program
// to quit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "scripting/board_script.hpp"
#include "scripting/program_window.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// After the shared start of the client (see program_window.hpp).
constexpr std::string_view kClient = R"py(
import http.server, threading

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
    test::ProgramWindow program{"kv-syncterm"};
    ASSERT_TRUE(program.ok()) << program.error();
    program.write("client.py", std::string(test::kClientHead) + std::string(kClient));
    program.write("board.lua", test::board_script(30, false));
    const std::filesystem::path dir = program.dir();

    auto started = program.start();
    ASSERT_TRUE(started) << started.error();

    auto client = program.run_client({test::ProgramWindow::program(), (dir / "board.lua").string()}, 150s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 0) << client->out << client->err;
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

    const bool ended = program.stop(60s);
    EXPECT_TRUE(ended) << "quit closes the window";
    // The directory operations worked on the program's own directory file.
    std::ifstream saved(dir / "cfg" / "bbs-directory.json");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"schema\": 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Loop Board"), std::string::npos) << text;
}

}  // namespace
}  // namespace kv
