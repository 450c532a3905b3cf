// The real program under a private X server, driven from outside by a small
// Python client over the script request server: it finds the port and the
// token in the program's runtime folder, opens a local shell, types into it,
// reads the screen back, closes the tab and asks the program to quit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Exit 0 when every step went as expected; each step prints one line.
constexpr std::string_view kClient = R"py(
import glob, json, os, socket, sys, time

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

def until(condition, what):
    deadline = time.time() + 30
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.05)
    sys.exit("timed out waiting for " + what)

print("wrong token:", json.dumps(ask("tabs", token="0" * 48)))
print("tabs:", json.dumps(ask("tabs")))
opened = ask("connect", profile={"protocol": "Local Shell", "name": "e2e", "shell": "/bin/bash",
                                 "shellArgs": "--norc --noprofile"})
tab = opened["result"]["id"]
print("connect:", json.dumps(opened))
until(lambda: ask("info", tab=tab)["result"]["connected"], "the shell")
print("send:", json.dumps(ask("send", tab=tab, text="echo o''k\r")))

def screen():
    info = ask("info", tab=tab)["result"]
    region = ask("screen.region", tab=tab, top=1, left=1, bottom=info["rows"], right=info["columns"])
    return [line.rstrip() for line in region["result"]["text"].split("\n")]

until(lambda: "ok" in screen(), "ok on the screen")
print("screen has ok")
print("close:", json.dumps(ask("close", tab=tab)))
print("tabs:", json.dumps(ask("tabs")))
print("quit:", json.dumps(ask("quit")))
)py";

class ScriptedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        char pattern[] = "/tmp/kv-scripted-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "cfg");
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir / "cfg" / "settings.json") << "{}";
        std::ofstream(dir / "client.py") << kClient;
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    std::vector<EnvChange> environment() const {
        return {{"KELVARAN_CONFIG", (dir / "cfg").string()},
                {"HOME", dir.string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"DISPLAY", xvfb.display()},
                {"KELVARAN_NO_UPDATE_CHECK", std::string("1")},
                {"ASAN_OPTIONS", std::string("detect_leaks=0")}};
    }
    // Waits for the program to end by itself; its exit code, or -1.
    int wait_for_exit(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return exit_code_from_wait_status(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    test::Xvfb xvfb{1280, 900};
    fs::path dir;
    pid_t pid = -1;
};

TEST_F(ScriptedProgram, ClientOpensAShellTypesReadsTheScreenAndQuits) {
    LaunchPlan plan;
    plan.program = kProgram;
    plan.argv = {kProgram};
    plan.env = environment();
    plan.working_dir = dir;
    plan.stdout_fd = kStreamNull;
    auto started = spawn_program(plan);
    ASSERT_TRUE(started) << started.error();
    pid = *started;

    RunOptions o;
    o.timeout = 120s;
    o.env = environment();
    o.working_dir = dir;
    auto client = run_program({"/usr/bin/python3", (dir / "client.py").string()}, o);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->exit_code, 0) << client->out << client->err;
    EXPECT_EQ(client->out,
              "wrong token: {\"error\": \"Not authorised\", \"ok\": false}\n"
              "tabs: {\"ok\": true, \"result\": {\"tabs\": []}}\n"
              "connect: {\"ok\": true, \"result\": {\"id\": \"1\"}}\n"
              "send: {\"ok\": true, \"result\": {\"sent\": true}}\n"
              "screen has ok\n"
              "close: {\"ok\": true, \"result\": {}}\n"
              "tabs: {\"ok\": true, \"result\": {\"tabs\": []}}\n"
              "quit: {\"ok\": true, \"result\": {}}\n");
    EXPECT_EQ(wait_for_exit(60s), 0) << "quit closes the window";
    // The runtime folder goes with the program.
    EXPECT_TRUE(fs::is_empty(dir / "run"));
}

}  // namespace
}  // namespace kv
