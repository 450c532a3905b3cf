// The real program under a private X server, driven from outside by a small
// Python client over the script request server: it finds the port and the
// token in the program's runtime folder, opens a local shell, types into it,
// reads the screen back, closes the tab and asks the program to quit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "scripting/program_window.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// After the shared client head: exit 0 when every step went as expected; each
// step prints one line.
constexpr std::string_view kSteps = R"py(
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

TEST(ScriptedProgram, ClientOpensAShellTypesReadsTheScreenAndQuits) {
    test::ProgramWindow program{"kv-scripted"};
    ASSERT_TRUE(program.ok()) << program.error();
    program.write("client.py", std::string(test::kClientHead) + std::string(kSteps));
    auto started = program.start();
    ASSERT_TRUE(started) << started.error();

    auto client = program.run_client({}, 120s);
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
    EXPECT_TRUE(program.stop(60s)) << "quit closes the window";
    EXPECT_EQ(program.exit_code(), 0);
    // The runtime folder goes with the program.
    EXPECT_TRUE(std::filesystem::is_empty(program.dir() / "run"));
}

}  // namespace
}  // namespace kv
