// Starting scripts as processes: the language by extension, the environment
// they get, their output lines, their end, and stopping them.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "scripting/script_launcher.hpp"
#include "scripting/script_run.hpp"
#include "support/env_guard.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::ScriptFolder;
using ::testing::HasSubstr;

// Every line the script wrote and its closing line, once it has finished.
std::vector<ScriptOutputLine> collect_all(RunningScript& script) {
    // Gathers lines in two ways until the script is done: a short wait on the output queue, then
    // collect_script_output for whatever else is ready. Gives up after 30 seconds so that a
    // hanging script fails the test and doesn't block the run.
    std::vector<ScriptOutputLine> lines;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        // Waiting up to 20 ms here keeps the loop from spinning. The line is stored before the
        // call below adds more, which keeps the lines in the order they were queued.
        if (auto line = script.output().recv_timeout(20ms)) lines.push_back(std::move(*line));
        bool done = collect_script_output(script, [&](bool error, std::string text) {
            lines.push_back({error, std::move(text)});
        });
        if (done) return lines;
    }
    // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
    // and the lines read so far go back to the caller.
    ADD_FAILURE() << "the script did not finish";
    return lines;
}

std::vector<std::string> texts(const std::vector<ScriptOutputLine>& lines) {
    std::vector<std::string> out;
    for (auto& line : lines) out.push_back(line.text);
    return out;
}

ScriptAccess access_in(const ScriptFolder& folder) {
    return write_python_modules(folder.path() / "runtime", 4711, std::string(48, 'a'));
}

// Reads the state letter from /proc/<pid>/stat; no readable line means there is no such process.
// The command name stands in parentheses and may itself hold spaces or ')', so the search runs
// from the end. In "123 (sh) Z 1" the last ')' is at 7 and the state at 9.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (text.empty()) return true;
    // A zombie left for init to reap counts as gone.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Only a dot inside the last path part, after its first character, starts an extension: ".profile"
// and "dir.d/run" have none, and "a.tar.Py" gives just "py".
TEST(ScriptLauncher, TheLanguageFollowsTheExtensionInLowerCase) {
    struct Case {
        const char* name;
        const char* extension;
    } cases[] = {{"logon.LUA", "lua"}, {"x.py", "py"},   {"a.tar.Py", "py"}, {"tool.cmd", "cmd"},
                 {".profile", ""},     {"noext", ""},    {"..", ""},         {"dir.d/run", ""}};
    for (auto& c : cases) EXPECT_EQ(script_extension(c.name), c.extension) << c.name;
}

TEST(ScriptLauncher, PythonModulesArePrivateFilesOfTheRuntimeFolder) {
    ScriptFolder folder;
    ScriptAccess access = access_in(folder);
    EXPECT_EQ(access.python_folder, folder.path() / "runtime" / "python");
    EXPECT_EQ(access.port, 4711);
    EXPECT_EQ(access.token, std::string(48, 'a'));
    struct stat info{};
    ASSERT_EQ(::stat(access.python_folder.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. The modules go with a port and
    // token that give access to the program, so neither group nor others may have any right here.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    for (const char* name : {"kelvaran.py", "fenwary.py", "drovaine.py"}) {
        ASSERT_EQ(::stat((access.python_folder / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600U) << name;
    }
    // Written again, each file is replaced.
    write_python_modules(folder.path() / "runtime", 1, "b");
    std::ifstream in(access.python_folder / "drovaine.py");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first,
              "\"\"\"Drovaine Terminal (the old name of Kelvaran) compatibility: `from drovaine import app` still "
              "works.\"\"\"");
}

// The script prints its own environment, so the checks cover what the child process really
// received, along with its working folder and arguments.
TEST(ScriptLauncher, APythonScriptGetsTheWayBackInItsEnvironment) {
    test::EnvGuard env;
    env.set("PYTHONPATH", "/opt/own");
    env.set("KELVARAN_STREAM_START", "99");
    // Debian's python3 first: shims on PATH can take seconds to start.
    const char* path = std::getenv("PATH");
    env.set("PATH", "/usr/bin:" + std::string(path ? path : "/bin"));
    ScriptFolder folder;
    ScriptAccess access = access_in(folder);
    auto script = folder.write("show.py",
                               "import os, sys\n"
                               "for name in ['KELVARAN_API_PORT', 'DROVAINE_TOKEN', 'FENWARY_TAB', 'KELVARAN_TAB',\n"
                               "             'KELVARAN_STREAM_START', 'FENWARY_STREAM_START', 'KELVARAN_HOST']:\n"
                               "    print(name, os.environ.get(name, '-'))\n"
                               "print(os.environ['PYTHONPATH'])\n"
                               "print(os.getcwd(), sys.argv[1:])\n"
                               "sys.stdout.write('crlf\\r\\n')\n"
                               "sys.stderr.write('trouble\\n')\n");
    // Tab 12 is passed without a stream start. The 99 set in the parent environment above must
    // then not reach the script, which prints "-" for both spellings of that variable.
    auto running = launch_script(access, script, {"one", "two words"}, 12, std::nullopt,
                                 {{"KELVARAN_HOST", "box.example"}});
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(running->name(), "show.py");
    auto lines = collect_all(*running);
    std::vector<std::string> out, err;
    for (auto& line : lines) (line.error ? err : out).push_back(line.text);
    // The module folder comes before the inherited PYTHONPATH entry, "two words" stays one
    // argument, and "crlf" has lost its carriage return. A successful run puts its closing line
    // among the normal lines, not the errors.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "KELVARAN_API_PORT 4711", "DROVAINE_TOKEN " + std::string(48, 'a'), "FENWARY_TAB 12",
                       "KELVARAN_TAB 12", "KELVARAN_STREAM_START -", "FENWARY_STREAM_START -",
                       "KELVARAN_HOST box.example", access.python_folder.string() + ":/opt/own",
                       folder.path().string() + " ['one', 'two words']", "crlf", "Finished show.py"}));
    EXPECT_EQ(err, std::vector<std::string>{"trouble"});
}

TEST(ScriptLauncher, ALuaScriptRunsThroughTheRunnerAndReportsItsExitCode) {
    test::EnvGuard env;
    env.set("KELVARAN_LUA_EXE", KELVARAN_TEST_LUA_RUNNER);
    ScriptFolder folder;
    auto script = folder.write("logon.LUA",
                               "print(arg[1], os.getenv('KELVARAN_STREAM_START'), os.getenv('DROVAINE_TAB'))\n"
                               "io.stderr:write('half line')\n"
                               "os.exit(3)\n");
    // Started with tab 5 and stream start 1234, which the script prints under two different name
    // prefixes. Lua's print separates values with tabs, hence "x\t1234\t5" below.
    auto running = launch_script(access_in(folder), script, {"x"}, 5, 1234, {});
    ASSERT_TRUE(running) << running.error();
    auto lines = collect_all(*running);
    // One line from each pipe and the closing line. "half line" has no newline and must still be
    // delivered when the pipe ends.
    ASSERT_EQ(lines.size(), 3U) << testing::PrintToString(texts(lines));
    // The two pipes are read apart, so only the closing line has a fixed place.
    EXPECT_THAT(std::vector<ScriptOutputLine>(lines.begin(), lines.begin() + 2),
                ::testing::UnorderedElementsAre(ScriptOutputLine{false, "x\t1234\t5"},
                                                ScriptOutputLine{true, "half line"}));
    // An exit code other than 0 turns the closing line into an error line with the code in
    // parentheses.
    EXPECT_EQ(lines[2], (ScriptOutputLine{true, "Failed logon.LUA (3)"}));
    EXPECT_EQ(running->exit_status(), 3);
}

TEST(ScriptLauncher, FailuresAreSentencesForTheActivityLog) {
    ScriptFolder folder;
    ScriptAccess access = access_in(folder);
    auto missing = launch_script(access, folder.path() / "gone.lua", {}, 1, std::nullopt, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Script not found: " + (folder.path() / "gone.lua").string());
    // A folder exists but is no script, and gets the same sentence as a missing file.
    auto a_folder = launch_script(access, folder.path(), {}, 1, std::nullopt, {});
    ASSERT_FALSE(a_folder);
    EXPECT_EQ(a_folder.error(), "Script not found: " + folder.path().string());
    // Not a program: other files are started directly.
    auto plain = launch_script(access, folder.write("tool.cmd", "echo hi\n"), {}, 1, std::nullopt, {});
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error(), HasSubstr("Could not start the script: "));
    // Without python3 on PATH.
    test::EnvGuard env;
    // Points PATH at a folder that was never created, so no python3 can be found. This comes last
    // because the cases above should run with the normal PATH.
    env.set("PATH", (folder.path() / "empty").string());
    auto python = launch_script(access, folder.write("a.py", "print(1)\n"), {}, 1, std::nullopt, {});
    ASSERT_FALSE(python);
    EXPECT_THAT(python.error(), HasSubstr("Could not start python3 ("));
    EXPECT_THAT(python.error(), HasSubstr("). Install Python 3 to run .py scripts."));
}

// The script writes 3000 short lines, one of 200000 characters, one with an invalid byte and one
// without a newline. Together they cover the waiting limit, the length limit, the byte replacement
// and the unfinished end.
TEST(ScriptLauncher, OutputLinesAreBoundedAndNeverLost) {
    ScriptFolder folder;
    auto script = folder.write("flood.sh",
                               "#!/bin/sh\n"
                               "i=0\n"
                               "while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done\n"
                               "head -c 200000 /dev/zero | tr '\\000' x\n"
                               "printf '\\nbad \\377 byte\\n'\n"
                               "printf 'no end'\n");
    ::chmod(script.c_str(), 0700);
    auto running = launch_script(access_in(folder), script, {}, 1, std::nullopt, {});
    ASSERT_TRUE(running) << running.error();
    // The script writes more lines than may wait; it is held until they are taken.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (running->output().queued() < kScriptLineQueue && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running->output().queued(), kScriptLineQueue);
    // With the queue full the script is still blocked in the middle of its writing, so it can't
    // have an exit status yet.
    EXPECT_FALSE(running->exit_status());
    auto lines = collect_all(*running);
    // After the 3000 numbered lines come the long line, the one with the bad byte, "no end" and
    // the closing line.
    ASSERT_EQ(lines.size(), 3000U + 4U);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(lines[i].text, "line" + std::to_string(i));
    // The long line is cut at the limit and its rest thrown away: the next entry is already the
    // following line, not a second piece of x characters.
    EXPECT_EQ(lines[3000].text, std::string(kScriptLineLimit, 'x'));
    EXPECT_EQ(lines[3001].text, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(lines[3002].text, "no end");
    EXPECT_EQ(lines[3003].text, "Finished flood.sh");
}

TEST(ScriptLauncher, DroppingARunningScriptStopsItAndItsChildren) {
    ScriptFolder folder;
    auto script = folder.write("forever.sh", "#!/bin/sh\nsleep 1000 &\necho $!\nwait\n");
    ::chmod(script.c_str(), 0700);
    // Held in an optional so that reset() can destroy it at a chosen moment, between the checks
    // before and after.
    std::optional<RunningScript> running;
    {
        auto started = launch_script(access_in(folder), script, {}, 1, std::nullopt, {});
        ASSERT_TRUE(started) << started.error();
        // Moving must hand over the process entirely. The moved-from object is destroyed at the
        // end of this block, and that must not stop the script.
        running.emplace(std::move(*started));
    }
    auto line = running->output().recv_timeout(10s);
    ASSERT_TRUE(line);
    // The script prints $!, the process id of its background sleep, which is the only way the test
    // learns of the child.
    pid_t child = std::stoi(line->text);
    pid_t shell = running->pid();
    EXPECT_FALSE(running->exit_status());
    running.reset();
    // The shell has to be gone as soon as reset() returns. The child gets up to 10 seconds below,
    // since it is no direct child of this process.
    EXPECT_TRUE(process_gone(shell));
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!process_gone(child) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(child));
}

}  // namespace
}  // namespace kv
