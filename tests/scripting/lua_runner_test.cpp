/*
 * Runs Lua scripts through the script runner and checks exit codes, error text and what the
 * scripts saw. Most tests write a script into the fixture's temporary folder, call run_lua_script
 * with string streams, and let the script hand back its findings in a file written by the native
 * write_file function. Where printed output matters, the runner works in a forked child whose
 * standard streams feed a pipe. The last test checks clean_script_text directly, without running
 * Lua.
 */
#include "scripting/lua_runner.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using test::read_text_file;
using test::TempFolder;
using test::write_text_file;

// A code of -1 means that nothing ran, which no case expects. After a child run both streams are
// in out and err stays empty.
struct RunResult {
    int code = -1;
    std::string out, err;
};

RunResult run(const std::vector<std::string>& args, const LuaRunnerModules& modules = {}) {
    std::ostringstream out, err;
    RunResult r;
    r.code = run_lua_script(args, out, err, modules);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The test library builds a new fixture for each test, so files are shared within one test but not
// between tests.
class LuaRunner : public ::testing::Test {
protected:
    // Writes the script into the temporary folder and returns its path.
    std::string script(const std::string& name, const std::string& text) {
        // The name may include a subfolder, as pkg/init.lua does; that test creates the subfolder
        // first.
        auto path = folder_.path() / name;
        write_text_file(path, text);
        return path.string();
    }
    // Builds the path without creating the file, so reading it back relies on the script having
    // written it.
    std::string file(const std::string& name) const { return (folder_.path() / name).string(); }
    // A Lua string literal of the text.
    static std::string quoted(const std::string& text) { return "[==[" + text + "]==]"; }

    TempFolder folder_;
};

TEST_F(LuaRunner, ArgumentsBannerAndUsage) {
    // Wrong usage gives 2, which keeps it apart from the 1 of a script that fails.
    RunResult none = run({});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "Usage: kelvaran --lua script.lua [arguments...]\n");
    EXPECT_EQ(none.out, "");

    // As the first argument --version wins and the rest is ignored. After a script path it is an
    // ordinary argument, as a later test shows.
    RunResult version = run({"--version", "whatever", "follows"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "Kelvaran Lua 1.11.7 (Lua 5.4)\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(LuaRunner, UnreadableScriptsNameTheirAbsolutePath) {
    // Even -h is taken as a script path, not as an option.
    for (const std::string& name : {std::string("-h"), std::string("no-such-script.lua")}) {
        RunResult r = run({name});
        EXPECT_EQ(r.code, 1);
        std::string absolute = (std::filesystem::current_path() / name).string();
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind(absolute + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    }
    RunResult folder = run({folder_.path().string()});
    EXPECT_EQ(folder.code, 1);
    EXPECT_EQ(folder.err.rfind(folder_.path().string() + ": ", 0), 0u) << folder.err;
}

TEST_F(LuaRunner, OutcomesAndTheirMessages) {
    struct Case {
        std::string text;
        int code;
        std::vector<std::string> err_parts;  // in order
    };
    // Removing the interpreter line must keep its line break: the script with error on its third
    // line still reports script.lua:3. A text starting with the signature of precompiled chunks
    // has to end as a syntax error. An error object that is a table is described by its __tostring
    // when it has one, otherwise by its type.
    const Case cases[] = {
        {"local x = 1", 0, {}},
        {"#!", 0, {}},
        {"#!/usr/bin/env kelvaran --lua", 0, {}},
        {"\xEF\xBB\xBF#!/usr/bin/env lua\n\nerror('third line')\n", 1,
         {"runtime error: ", "script.lua:3: third line\nstack traceback:\n"}},
        {"\xEF\xBB\xBFreturn 1", 0, {}},
        {"local = 1", 1, {"syntax error: ", "script.lua:1:"}},
        {"error({})", 1, {"runtime error: (error object is a table value)\nstack traceback:"}},
        {"error(setmetatable({}, {__tostring = function() return 'described' end}))", 1,
         {"runtime error: described\nstack traceback:"}},
        {"\x1bLua", 1, {"syntax error: "}},
    };
    for (const Case& c : cases) {
        RunResult r = run({script("script.lua", c.text)});
        EXPECT_EQ(r.code, c.code) << c.text << "\n" << r.err;
        // Each search starts where the previous part was found, which enforces the order: "runtime
        // error: " at 0, then the next part from 0 onwards.
        std::size_t at = 0;
        for (const std::string& part : c.err_parts) {
            at = r.err.find(part, at);
            EXPECT_NE(at, std::string::npos) << "missing " << part << " in " << r.err;
            // Searching on from npos would fail for each later part too and bury the first miss.
            if (at == std::string::npos) break;
        }
        if (c.err_parts.empty()) {
            EXPECT_EQ(r.err, "") << c.text;
        }
        else EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST_F(LuaRunner, ScriptSeesItsArgumentsAndNatives) {
    std::string out = file("out.txt");
    // The script joins its findings with "|" into one line. The names are sorted because pairs has
    // no fixed order, and the full list is compared, so adding a native function means updating
    // both expected strings.
    std::string path = script("args.lua", R"(
        local a, b = ...
        local native = __kelvaran_native
        assert(native == __fenwary_native, "one table under two names")
        local names = {}
        for k, v in pairs(native) do assert(type(v) == "function") names[#names + 1] = k end
        table.sort(names)
        native.write_file()" + quoted(out) + R"(, table.concat({arg[0], #arg, tostring(arg[1]), tostring(arg[2]),
            tostring(a), tostring(b), select("#", ...), table.concat(names, " ")}, "|"))
    )");
    ASSERT_EQ(run({path, "first", "--version"}).code, 0);
    EXPECT_EQ(read_text_file(out),
              path + "|2|first|--version|first|--version|2|base64 find now read_file regex_find rpc sleep strip write_file");
    // Without arguments #arg and select("#", ...) are both 0, and the missing values print as nil.
    ASSERT_EQ(run({path}).code, 0);
    EXPECT_EQ(read_text_file(out),
              path + "|0|nil|nil|nil|nil|0|base64 find now read_file regex_find rpc sleep strip write_file");
}

TEST_F(LuaRunner, ModulesBesideTheScriptComeFirst) {
    script("common.lua", "return {name = 'beside'}");
    std::filesystem::create_directory(folder_.path() / "pkg");
    script("pkg/init.lua", "return {name = 'folder'}");
    std::string out = file("out.txt");
    // The working directory stays as it was, so both modules must be found through the script's
    // own folder, pkg by way of its init.lua.
    std::string path = script("main.lua", "__kelvaran_native.write_file(" + quoted(out) +
                                              ", require('common').name .. ' ' .. require('pkg').name)");
    RunResult r = run({path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_text_file(out), "beside folder");
}

TEST_F(LuaRunner, PreloadsRunOncePerNameAndPreludeRunsFirst) {
    LuaRunnerModules modules;
    // Three names share one source, but each name runs it on its own first require. The global
    // loads counts the runs: fenwary gets 1, kelvaran gets 2, and the second require of kelvaran
    // returns the cached table, hence "2 1 2".
    modules.preloads.push_back({{"kelvaran", "fenwary", "drovaine"}, "@kelvaran.lua",
                                "loads = (loads or 0) + 1 return {n = loads}"});
    modules.preloads.push_back({{"syncterm"}, "@syncterm.lua", "return 'st'"});
    modules.prelude = "prelude_ran = true";
    std::string out = file("out.txt");
    std::string path = script("mods.lua", R"(
        local f = require("fenwary")
        local k = require("kelvaran")
        local k2 = require("kelvaran")
        assert(k == k2 and f ~= k)
        __kelvaran_native.write_file()" + quoted(out) +
                                              R"(, table.concat({loads, f.n, k.n, require("syncterm"), tostring(prelude_ran)}, " "))
    )");
    RunResult r = run({path}, modules);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_text_file(out), "2 1 2 st true");

    LuaRunnerModules broken;
    // The script's first require asks for fenwary, which is absent here. An error naming
    // kelvaran.lua therefore shows that preloads are compiled before the script starts. Lua drops
    // the leading "@" of a chunk name in messages.
    broken.preloads.push_back({{"kelvaran"}, "@kelvaran.lua", "return ("});
    RunResult failed = run({path}, broken);
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err.rfind("kelvaran.lua:1:", 0), 0u) << failed.err;
}

TEST_F(LuaRunner, ScriptSizeLimit) {
    // A comment filling the file exactly to the limit, then one byte more.
    std::string text = "--" + std::string(kLuaScriptLimit - 2, 'x');
    std::string path = script("big.lua", text);
    RunResult exact = run({path});
    EXPECT_EQ(exact.code, 0) << exact.err;
    text.push_back('x');
    write_text_file(path, text);
    RunResult over = run({path});
    EXPECT_EQ(over.code, 1);
    // The size in this message is fixed text, so a change of kLuaScriptLimit has to be matched
    // here.
    EXPECT_EQ(over.err, "Lua script exceeds 16 MB.\n");
}

// Runs the script in a child process with standard output and standard
// error on one pipe, as `kelvaran --lua` runs it; the exit code and what it wrote.
RunResult run_in_child(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    // Text still buffered at the fork would be copied into the child and come out in the pipe as
    // if the script had written it.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        int code = run_lua_script(args);
        // _exit skips the flushing of stdio buffers, so printed text must be flushed first. It
        // also keeps the child from running the test program's own exit handlers.
        std::fflush(stdout);
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    RunResult r;
    // The loop ends when the last write end closes, which is why the parent closed its own copy.
    // Reading comes before waiting because a child blocked on a full pipe would never exit.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, as shells do: SIGABRT, 6, gives 134.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TEST_F(LuaRunner, OutputAndExitCodeOfAWholeRun) {
    struct Case {
        std::string text;
        int code;
        std::string output_start;
    };
    // Standard output to a pipe is fully buffered, so "before" preceding the error message
    // requires a flush before the error is written.
    const Case cases[] = {
        {"print('hello', ...)", 0, "hello\ta\tb\n"},
        {"io.write('partial') os.exit(3, true)", 3, "partial"},
        {"print('before') error('stop')", 1, "before\nruntime error: "},
    };
    for (const Case& c : cases) {
        std::string path = script("whole.lua", c.text);
        RunResult r = run_in_child({path, "a", "b"});
        EXPECT_EQ(r.code, c.code) << c.text << "\n" << r.out;
        // Only the start is compared, as the rest of an error message holds the temporary path.
        EXPECT_EQ(r.out.substr(0, c.output_start.size()), c.output_start) << r.out;
    }
}

TEST(CleanScriptText, ByteOrderMarkAndInterpreterLine) {
    struct Case {
        std::string in, out;
    };
    // Only a complete three-byte mark is removed, and "#!" counts only at the start of what
    // remains. The line break after it stays, which keeps line numbers right.
    const Case cases[] = {
        {"\xEF\xBB\xBF#!/bin/lua\nx()", "\nx()"},
        {"#!", ""},
        {"#!/bin/lua", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {"# not an interpreter line\n", "# not an interpreter line\n"},
        {"x()\n#!", "x()\n#!"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_script_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
