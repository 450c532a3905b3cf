// Scripts started in tabs of a headless application object, against the real
// request server and operations: the tabs run cat or bash in a pseudo
// terminal, or bash over SSH on a throwaway sshd; the test thread does what
// the background thread and the frames do.
#include "scripting/script_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "scripting/recording.hpp"
#include "scripting/script_run.hpp"
#include "scripting/cat_session.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"
#include "support/memory_clipboard.hpp"
#include "ssh/install.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

using test::MemoryClipboard;

using test::cat_session;

struct StartFixture {
    test::EnvGuard env;
    test::ScriptFolder folder;
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    AppState app;
    ScriptRuntime* runtime = nullptr;

    StartFixture() {
        env.set("XDG_RUNTIME_DIR", folder.path().string());
        env.set("KELVARAN_LUA_EXE", KELVARAN_TEST_LUA_RUNNER);
        // Debian's python3 first: shims on PATH can take seconds to start.
        const char* path = std::getenv("PATH");
        env.set("PATH", "/usr/bin:" + std::string(path ? path : "/bin"));
        AppEnvironment environment;
        environment.clipboard = clipboard;
        // SSH2 tabs on the built-in engine, as the program opens them.
        install_ssh_support();
        environment.tabs.transports = ssh_transport_table();
        app = new_app_state(Settings{}, std::move(environment));
        ApiServerOptions options;
        options.wake = [] {};
        auto made = start_script_runtime(options);
        EXPECT_TRUE(made->server.endpoint) << made->server.error.value_or("");
        EXPECT_TRUE(made->access);
        runtime = made.get();
        install_script_runtime(app, std::move(made));
    }
    ~StartFixture() { app.script_host.runtime.reset(); }

    // One turn of the background thread and one frame.
    void turn() {
        for (TabEntry& entry : app.tabs) poll_tab(entry.tab);
        app.env.services.scripts.background_tick(app);
        app.env.services.scripts.frame_step(app);
    }
    bool until(const std::function<bool()>& condition) {
        return test::wait_until([&] {
            turn();
            return condition();
        });
    }
    std::uint64_t open_cat() {
        auto id = open_profile_tab(app, cat_session());
        EXPECT_TRUE(id) << id.error();
        TerminalTab& tab = app.tabs.back().tab;
        EXPECT_TRUE(until([&] { return tab.state == TabState::Connected; })) << tab.status_text;
        return *id;
    }
    TerminalTab& tab(std::uint64_t id) { return app.tabs[*tab_index(app, id)].tab; }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        for (auto& entry : app.activity().activity_lines) lines.push_back((entry.is_error ? "! " : "") + entry.text);
        return lines;
    }
    // Runs the script in the tab until it has ended.
    void run(std::uint64_t id, const std::filesystem::path& script, std::vector<std::string> args = {}) {
        start_script(app, *tab_index(app, id), script.string(), args, false);
        EXPECT_TRUE(until([&] { return runtime->running.empty(); })) << testing::PrintToString(log());
    }
};

TEST(ScriptStart, LuaAndPythonScriptsDriveATabThroughTheProgram) {
    StartFixture f;
    std::uint64_t id = f.open_cat();
    auto lua = f.folder.write("drive.lua",
                              "local app = require('kelvaran').app\n"
                              "local s = app.Screen\n"
                              "s:Send('ping ' .. arg[1] .. '\\r')\n"
                              "print(s:WaitForString('ping lua', 20), s:ReadString('\\n', 20) ~= nil)\n"
                              "app.Clipboard.Text = 'from lua'\n"
                              "print(app.Clipboard.Text, app:GetTabCount(), app:GetScriptTab().Caption, s.Rows)\n"
                              "print(app.Session.Config:GetOption('shell'))\n");
    f.run(id, lua, {"lua"});
    EXPECT_THAT(f.log(), Contains("Started drive.lua in cat"));
    EXPECT_THAT(f.log(), Contains("drive.lua: true\ttrue"));
    EXPECT_THAT(f.log(), Contains("drive.lua: from lua\t1\tcat\t24"));
    EXPECT_THAT(f.log(), Contains("drive.lua: /bin/cat"));
    EXPECT_EQ(f.log().back(), "Finished drive.lua");
    EXPECT_EQ(f.clipboard->text, "from lua");
    EXPECT_THAT(transcript_text(f.tab(id).transcript), HasSubstr("ping lua"));

    auto python = f.folder.write("drive.py",
                                 "import sys\n"
                                 "from kelvaran import app\n"
                                 "s = app.Screen\n"
                                 "s.Send('ping ' + sys.argv[1] + '\\r')\n"
                                 "print(s.WaitForString('ping python', 20))\n"
                                 "app.Clipboard.Text = 'from python'\n"
                                 "print(app.Clipboard.Text, app.GetTabCount(), app.GetScriptTab().Caption, s.Rows)\n"
                                 "sys.exit(4)\n");
    f.run(id, python, {"python"});
    EXPECT_THAT(f.log(), Contains("Started drive.py in cat"));
    EXPECT_THAT(f.log(), Contains("drive.py: True"));
    EXPECT_THAT(f.log(), Contains("drive.py: from python 1 cat 24"));
    EXPECT_EQ(f.log().back(), "! Failed drive.py (4)");
    EXPECT_EQ(f.clipboard->text, "from python");
}

TEST(ScriptStart, OneScriptPerTabAndTheScriptEndsWithItsTab) {
    StartFixture f;
    std::uint64_t id = f.open_cat();
    auto forever = f.folder.write("forever.lua", "print('waiting')\nrequire('kelvaran').app.Screen:WaitForString('never')\n");
    start_script(f.app, 0, forever.string(), {}, false);
    ASSERT_TRUE(f.until([&] { return f.log().size() >= 2; })) << testing::PrintToString(f.log());
    start_script(f.app, 0, forever.string(), {}, false);
    EXPECT_EQ(f.log().back(), "! A script is already running in tab cat; cancel it first.");
    EXPECT_EQ(f.app.script_host.running_scripts, 1U);
    pid_t pid = f.runtime->running.begin()->second.script.pid();

    // The tab goes away: its script is stopped.
    f.app.tabs.clear();
    f.turn();
    EXPECT_TRUE(f.runtime->running.empty());
    EXPECT_EQ(f.app.script_host.running_scripts, 0U);
    EXPECT_NE(::kill(pid, 0), 0);
    (void)id;

    start_script(f.app, 0, forever.string(), {}, false);  // no tab at that index: nothing
    std::size_t lines = f.log().size();
    start_script(f.app, 0, (f.folder.path() / "missing.lua").string(), {}, false);
    EXPECT_EQ(f.log().size(), lines);
    f.open_cat();
    start_script(f.app, 0, "  " + (f.folder.path() / "missing.lua").string() + " ", {}, false);
    EXPECT_EQ(f.log().back(), "! Script not found: " + (f.folder.path() / "missing.lua").string());
}

// What the reference promises when a script names a tab that is not there or
// starts the session log before it has a file name, in both languages, from
// the program's own operations.
TEST(ScriptStart, AMissingTabAndALogWithoutAFileNameRaiseTheProgramsError) {
    StartFixture f;
    std::uint64_t id = f.open_cat();
    const std::filesystem::path log_file = f.folder.path() / "cat.log";
    auto lua = f.folder.write("refused.lua",
                              "local app = require('kelvaran').app\n"
                              "print(select(2, pcall(function() app:GetTab(99) end)))\n"
                              "print(select(2, pcall(function() app:GetTab(0) end)))\n"
                              "print(select(2, pcall(function() app.Session:Log(true) end)))\n"
                              "print(app.Session.Logging)\n"
                              "app.Session.LogFileName = arg[1]\n"
                              "print(app.Session:Log(true), app.Session.Logging, app.Session:Log(false))\n");
    f.run(id, lua, {log_file.string()});
    // Lua names the script's line for the missing tab, as for a wrong index.
    const std::string script = lua.string();
    EXPECT_THAT(f.log(), Contains("refused.lua: " + script + ":2: Tab index is out of range (one-based)"));
    EXPECT_THAT(f.log(), Contains("refused.lua: " + script + ":3: Tab index is out of range (one-based)"));
    EXPECT_THAT(f.log(), Contains("refused.lua: KelvaranError: Choose a log file or disable automatic logging."));
    EXPECT_THAT(f.log(), Contains("refused.lua: false"));
    EXPECT_THAT(f.log(), Contains("refused.lua: true\ttrue\tfalse"));
    EXPECT_EQ(f.log().back(), "Finished refused.lua");

    auto python = f.folder.write("refused.py",
                                 "import sys\n"
                                 "from kelvaran import app, KelvaranError\n"
                                 "for call in (lambda: app.GetTab(99), lambda: app.Session.Log(True)):\n"
                                 "    try:\n"
                                 "        call()\n"
                                 "        print('no error')\n"
                                 "    except KelvaranError as e:\n"
                                 "        print('KelvaranError:', e)\n"
                                 "try:\n"
                                 "    app.GetTab(99)\n"
                                 "except IndexError as e:\n"
                                 "    print('also an IndexError:', e)\n"
                                 "try:\n"
                                 "    app.GetTab(0)\n"
                                 "except IndexError as e:\n"
                                 "    print('IndexError:', e)\n"
                                 "print(app.Session.Logging)\n"
                                 "app.Session.LogFileName = sys.argv[1]\n"
                                 "print(app.Session.Log(True), app.Session.Logging, app.Session.Log(False))\n");
    // A tab of its own: the first has a log file name now.
    f.run(f.open_cat(), python, {log_file.string()});
    EXPECT_THAT(f.log(), Contains("refused.py: KelvaranError: Tab index is out of range (one-based)"));
    EXPECT_THAT(f.log(), Contains("refused.py: KelvaranError: Choose a log file or disable automatic logging."));
    EXPECT_THAT(f.log(), Contains("refused.py: also an IndexError: Tab index is out of range (one-based)"));
    EXPECT_THAT(f.log(), Contains("refused.py: IndexError: Tabs are one-based"));
    EXPECT_THAT(f.log(), Contains("refused.py: False"));
    EXPECT_THAT(f.log(), Contains("refused.py: True True False"));
    EXPECT_EQ(f.log().back(), "Finished refused.py");
    EXPECT_TRUE(std::filesystem::exists(log_file));
}

// A tab whose program takes every byte it is sent, unchanged, into a file.
std::uint64_t open_recorder_tab(StartFixture& f, const std::filesystem::path& file) {
    SessionProfile p = cat_session();
    p.name = "raw";
    p.shell = "/bin/sh";
    p.shell_args = "-c 'stty raw -echo && echo ready && exec cat > " + file.string() + "'";
    auto id = open_profile_tab(f.app, p);
    EXPECT_TRUE(id) << id.error();
    TerminalTab& tab = f.tab(*id);
    EXPECT_TRUE(f.until([&] { return transcript_text(tab.transcript).find("ready") != std::string::npos; }))
        << tab.status_text << transcript_text(tab.transcript);
    return *id;
}

TEST(ScriptStart, RecordedTypingReplaysTheSameBytesInAFreshTab) {
    StartFixture f;
    std::uint64_t typed = open_recorder_tab(f, f.folder.path() / "typed.bin");
    TerminalTab& tab = f.tab(typed);
    tab.recorder.emplace();
    std::string expected;
    auto type = [&](std::string_view keys) {
        send_typed_bytes(tab, std::span(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()));
        expected += keys;
    };
    for (char c : std::string("ls -l")) type(std::string(1, c));
    type("\r");
    type("\x1b[A");
    type("caf\xC3\xA9 \"q\" \\ \t x\r");
    ASSERT_TRUE(f.until([&] { return test::read_text(f.folder.path() / "typed.bin") == expected; }));
    std::vector<RecordedInput> steps = std::move(*tab.recorder);
    tab.recorder.reset();
    ASSERT_EQ(steps.size(), 3U);

    for (auto [name, language] : {std::pair{"replay.lua", ScriptLanguage::Lua},
                                  std::pair{"replay.py", ScriptLanguage::Python}}) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = f.folder.path() / (std::string(name) + ".bin");
        std::uint64_t fresh = open_recorder_tab(f, file);
        f.run(fresh, f.folder.write(name, save_recording(steps, language)));
        EXPECT_EQ(f.log().back(), std::string("Finished ") + name);
        EXPECT_TRUE(f.until([&] { return test::read_text(file) == expected; }))
            << testing::PrintToString(test::read_text(file));
    }
}


// The fenced blocks of a language in a Markdown text.
std::vector<std::string> fenced_blocks(const std::string& text, const std::string& language) {
    std::vector<std::string> blocks;
    const std::string open = "\n```" + language + "\n";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const std::size_t end = text.find("\n```", at);
        if (end == std::string::npos) break;
        blocks.push_back(text.substr(at, end - at + 1));
        at = end;
    }
    return blocks;
}

// Whether the tab received the text.
bool received(StartFixture& f, std::uint64_t id, std::string_view text) {
    return transcript_text(f.tab(id).transcript).find(text) != std::string::npos;
}

// A local bash tab's session, with bracketed paste on as Debian's readline
// has it by default (an inputrc that says so, readable by other users too,
// makes sure of it) and the prompt "$ ".
SessionProfile local_bash(StartFixture& f) {
    const std::filesystem::path inputrc =
        f.folder.write("inputrc", "$include /etc/inputrc\nset enable-bracketed-paste on\n");
    ::chmod(f.folder.path().c_str(), 0711);
    ::chmod(inputrc.c_str(), 0644);
    f.env.set("INPUTRC", inputrc.string());
    f.env.set("PS1", "$ ");
    SessionProfile local = cat_session();
    local.name = "bash";
    local.shell = "/bin/bash";
    local.shell_args = "--noprofile --norc";
    return local;
}

// The README's examples, cut from its text, run against bash in a local
// shell tab and in an SSH tab, each with bracketed paste on (Debian's
// default; an inputrc that says so makes sure of it, and the tab is seen to
// receive bash's switch) and print the shell's answer.
TEST(ScriptStart, TheReadmeExamplesReadBashsAnswerInALocalAndAnSshTab) {
    const std::string readme = test::read_text(KELVARAN_README);
    const std::vector<std::string> lua = fenced_blocks(readme, "lua");
    const std::vector<std::string> python = fenced_blocks(readme, "python");
    ASSERT_EQ(lua.size(), 1U);
    ASSERT_EQ(python.size(), 1U);
    auto user = test::ensure_password_user("kvtestbash", test::kTestUserPassword, "/bin/bash");
    if (!user) GTEST_SKIP() << user.error();

    StartFixture f;
    const SessionProfile local = local_bash(f);
    const std::filesystem::path inputrc = f.folder.path() / "inputrc";
    test::SshdOptions options;
    options.config_lines = {"SetEnv INPUTRC=" + inputrc.string()};
    auto server = test::SshdServer::start(options);
    ASSERT_TRUE(server) << server.error();
    auto key = test::make_key_pair((*server)->home() / ".ssh", "id_ed25519", "ed25519");
    ASSERT_TRUE(key) << key.error();
    (*server)->authorize(key->public_line);
    const std::filesystem::path known_hosts = (*server)->home() / ".ssh" / "known_hosts";
    test::write_text_file(known_hosts, (*server)->known_hosts_line("ed25519") + "\n");
    f.env.set("SSH_AUTH_SOCK", std::nullopt);

    SessionProfile ssh = default_session_profile();
    ssh.name = "bash over ssh";
    ssh.protocol = Protocol::Ssh2;
    ssh.ssh_engine = SshEngine::Builtin;
    ssh.hostname = "127.0.0.1";
    ssh.port = (*server)->port();
    ssh.username = *user;
    ssh.known_hosts_file = known_hosts.string();
    ssh.ssh_ignore_config = true;
    ssh.identity_file = key->private_key.string();
    ssh.keepalive_seconds = 0;

    for (const SessionProfile& profile : {local, ssh}) {
        SCOPED_TRACE(profile.name);
        auto id = open_profile_tab(f.app, profile);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(f.until([&] { return received(f, *id, "\x1b[?2004h"); }))
            << f.tab(*id).status_text << testing::PrintToString(transcript_text(f.tab(*id).transcript));
        for (const auto& [name, code] : {std::pair{"readme.lua", lua[0]}, std::pair{"readme.py", python[0]}}) {
            SCOPED_TRACE(name);
            const std::size_t before = f.log().size();
            f.run(*id, f.folder.write(name, code));
            const std::vector<std::string> all = f.log();
            const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            EXPECT_EQ(lines, (std::vector<std::string>{"Started " + std::string(name) + " in " + profile.name,
                                                       std::string(name) + ": The shell says 42",
                                                       "Finished " + std::string(name)}))
                << testing::PrintToString(transcript_text(f.tab(*id).transcript));
        }
        // The answer came as bash sends it, after its bracketed-paste switch.
        EXPECT_THAT(transcript_text(f.tab(*id).transcript), HasSubstr("\x1b[?2004l\r42\r\n"));
    }
}

// Typed into bash key by key, as a user types and waits: the recording holds
// every command line whole with its Enter, even those with a password
// prompt's words in them, and none of the passwords; replayed in a fresh
// bash it runs every line to the last (no line left in an open quote).
TEST(ScriptStart, ARecordingOfBashKeepsEveryCommandLineAndNoPassword) {
    StartFixture f;
    const SessionProfile bash = local_bash(f);
    // A stand-in for mysql's own password prompt.
    const std::string mysql = "mysql() { read -s -p 'Enter password: ' p; echo; }\r";
    struct Line {
        std::string typed;   // what the user types, Enter included
        std::string prompt;  // what the host prints before the next line is typed
        bool secret = false;
    };
    const std::string off = "\x1b[?2004l\r";  // bash before it runs a command
    const Line lines[] = {
        {"read -s -p \"Password: \" pw; echo\r", off + "Password: "},
        {"hunter2\r", "$ ", true},
        {"echo got ${#pw}\r", "got 7"},
        {"read -s -p \"Password: \" pw\r", off + "Password: "},
        // bash's next prompt shares the password prompt's row.
        {"correct-horse\r", "$ ", true},
        {"echo after\r", "after\r\n"},
        {"mysql --password\r", off + "Enter password: "},
        {"s3cret\r", "$ ", true},
        {"grep password /dev/null; echo grep=$?\r", "grep=1"},
        {"echo done-$((40 + 2))\r", "done-42"},
    };
    auto id = open_profile_tab(f.app, bash);
    ASSERT_TRUE(id) << id.error();
    TerminalTab& tab = f.tab(*id);
    const auto wait_for = [&](TerminalTab& t, std::size_t from, const std::string& text) {
        return f.until([&] { return transcript_text(t.transcript).find(text, from) != std::string::npos; });
    };
    ASSERT_TRUE(wait_for(tab, 0, "\x1b[?2004h$ ")) << transcript_text(tab.transcript);
    // The recording starts at bash's next prompt: a key typed while the
    // definition's own echo ("Enter password: ") is still on the row would be
    // judged as typed at a password prompt.
    const std::size_t defined_at = transcript_text(tab.transcript).size();
    send_text(tab, mysql);
    ASSERT_TRUE(wait_for(tab, defined_at, "\x1b[?2004h$ "));

    start_recording(tab);
    std::string expected;  // what the replay types
    for (const Line& line : lines) {
        SCOPED_TRACE(line.typed);
        const std::size_t from = transcript_text(tab.transcript).size();
        for (char c : line.typed) {
            send_typed_bytes(tab, std::span(reinterpret_cast<const std::uint8_t*>(&c), 1));
            f.turn();
        }
        expected += line.secret ? "\r" : line.typed;
        ASSERT_TRUE(wait_for(tab, from, line.prompt)) << testing::PrintToString(transcript_text(tab.transcript).substr(from));
    }
    const std::vector<RecordedInput> steps = std::move(*tab.recorder);
    tab.recorder.reset();
    std::string typed;
    std::size_t passwords = 0;
    for (const RecordedInput& step : steps) {
        if (const auto* text = std::get_if<RecordedInput::Text>(&step.value)) typed += text->text;
        else passwords += std::holds_alternative<RecordedInput::PasswordStep>(step.value) ? 1 : 0;
    }
    EXPECT_EQ(typed, expected);
    EXPECT_EQ(passwords, 3U);
    const std::string script = save_recording(steps, ScriptLanguage::Lua);
    for (const Line& line : lines)
        if (line.secret) {
            EXPECT_EQ(script.find(line.typed.substr(0, line.typed.size() - 1)), std::string::npos) << script;
        }

    // The replay in a fresh bash that knows the same mysql.
    auto fresh = open_profile_tab(f.app, bash);
    ASSERT_TRUE(fresh) << fresh.error();
    TerminalTab& replayed = f.tab(*fresh);
    ASSERT_TRUE(wait_for(replayed, 0, "\x1b[?2004h$ "));
    send_text(replayed, mysql);
    f.run(*fresh, f.folder.write("replay.lua", script));
    EXPECT_EQ(f.log().back(), "Finished replay.lua");
    EXPECT_TRUE(wait_for(replayed, 0, "done-42")) << testing::PrintToString(transcript_text(replayed.transcript));
    EXPECT_NE(transcript_text(replayed.transcript).find("after\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kv
