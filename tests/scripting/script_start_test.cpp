// Scripts started in tabs of a headless application object, against the real
// request server and operations: the tabs run cat in a pseudo terminal, the
// test thread does what the background thread and the frames do.
#include "scripting/script_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "support/memory_clipboard.hpp"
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

// Each object's names, in the order sorted by bytes: "Name", or "Name (Lua
// only)" / "Name (Python only)" when one module lacks it.
using ObjectNames = std::map<std::string, std::vector<std::string>>;

// The README's list: "- **Object** (how it is reached): A, B (Lua only), C".
ObjectNames readme_names(const std::string& readme) {
    ObjectNames names;
    const std::size_t begin = readme.find("<!-- script-names:");
    const std::size_t end = readme.find("<!-- script-names: end -->");
    if (begin == std::string::npos || end == std::string::npos) return names;
    std::istringstream lines(readme.substr(begin, end - begin));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("- **")) continue;
        const std::size_t close = line.find("**", 4);
        const std::size_t colon = line.rfind(": ");
        if (close == std::string::npos || colon == std::string::npos) continue;
        std::vector<std::string>& list = names[line.substr(4, close - 4)];
        std::istringstream items(line.substr(colon + 2));
        std::string item;
        while (std::getline(items, item, ',')) list.push_back(std::string(trim(item)));
    }
    return names;
}

// Lines "OBJECT NAME NAME …" printed by a script, from the Activity log.
std::map<std::string, std::set<std::string>> printed_names(const std::vector<std::string>& log,
                                                           const std::string& script) {
    std::map<std::string, std::set<std::string>> names;
    for (const std::string& line : log) {
        if (!line.starts_with(script + ": ")) continue;
        std::istringstream words(line.substr(script.size() + 2));
        std::string object, name;
        words >> object;
        while (words >> name) names[object].insert(name);
    }
    return names;
}

// The README's scripting section: its two examples run in a shell tab and
// print what the shell answered; its list of names is what the two modules
// offer, as the modules themselves say.
TEST(ScriptStart, TheReadmeExamplesRunAndItsNamesAreTheModules) {
    const std::string readme = test::read_text(KELVARAN_README);
    const std::vector<std::string> lua = fenced_blocks(readme, "lua");
    const std::vector<std::string> python = fenced_blocks(readme, "python");
    ASSERT_EQ(lua.size(), 1U);
    ASSERT_EQ(python.size(), 1U);

    StartFixture f;
    SessionProfile shell = cat_session();
    shell.name = "sh";
    shell.shell = "/bin/sh";
    auto id = open_profile_tab(f.app, shell);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(f.until([&] { return transcript_text(f.tab(*id).transcript).find("$ ") != std::string::npos ||
                                     transcript_text(f.tab(*id).transcript).find("# ") != std::string::npos; }))
        << transcript_text(f.tab(*id).transcript);
    for (const auto& [name, code] : {std::pair{"readme.lua", lua[0]}, std::pair{"readme.py", python[0]}}) {
        SCOPED_TRACE(name);
        f.run(*id, f.folder.write(name, code));
        EXPECT_THAT(f.log(), Contains(std::string(name) + ": The shell says 42"));
        EXPECT_EQ(f.log().back(), std::string("Finished ") + name);
    }

    // The modules' own names, listed by each language from its objects.
    f.run(*id, f.folder.write("names.lua", R"(local app = require("kelvaran").app
local function names(object)
  local out, seen = {}, {}
  local meta = getmetatable(object)
  local parts = (meta and meta.getters) and { meta.getters, meta.setters, meta.methods } or { object }
  for _, part in ipairs(parts) do
    for key in pairs(part) do
      if not seen[key] then seen[key] = true; out[#out + 1] = key end
    end
  end
  return table.concat(out, " ")
end
local tab = app:GetScriptTab()
for _, o in ipairs({ { "app", app }, { "Tab", tab }, { "Screen", tab.Screen }, { "Session", tab.Session },
                     { "Config", tab.Session.Config }, { "Arguments", app.Arguments },
                     { "Clipboard", app.Clipboard }, { "Dialog", app.Dialog } }) do
  print(o[1] .. " " .. names(o[2]))
end
)"));
    f.run(*id, f.folder.write("names.py", R"(from kelvaran import app
tab = app.GetScriptTab()
for label, o in [("app", app), ("Tab", tab), ("Screen", tab.Screen), ("Session", tab.Session),
                 ("Config", tab.Session.Config), ("Arguments", app.Arguments), ("Clipboard", app.Clipboard),
                 ("Dialog", app.Dialog)]:
    print(label, " ".join(n for n in dir(o) if not n.startswith("_")))
)"));
    const auto in_lua = printed_names(f.log(), "names.lua");
    const auto in_python = printed_names(f.log(), "names.py");
    ASSERT_EQ(in_lua.size(), 8U) << testing::PrintToString(f.log());
    ObjectNames expected;
    for (const auto& [object, names] : in_lua) {
        const std::set<std::string>& other = in_python.count(object) ? in_python.at(object) : std::set<std::string>{};
        std::set<std::string> all = names;
        all.insert(other.begin(), other.end());
        for (const std::string& name : all)
            expected[object].push_back(!other.contains(name) ? name + " (Lua only)"
                                       : !names.contains(name) ? name + " (Python only)"
                                                               : name);
    }
    EXPECT_EQ(in_python.size(), in_lua.size());
    EXPECT_EQ(readme_names(readme), expected) << "the lines the README should hold:\n"
                                              << testing::PrintToString(expected);
}

}  // namespace
}  // namespace kv
