// Running a Lua or Python script as a process of its own against a FakeApp,
// the way the launcher starts it: port, token and tab in the environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "scripting/fake_app.hpp"
#include "scripting/script_launcher.hpp"

namespace kv::test {

enum class Language { Lua, Python };

inline const char* language_name(Language language) { return language == Language::Lua ? "Lua" : "Python"; }

// A folder of scripts, removed at the end.
class ScriptFolder {
public:
    ScriptFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvaran-scripts-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScriptFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScriptFolder(const ScriptFolder&) = delete;
    ScriptFolder& operator=(const ScriptFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, std::string_view text) const {
        std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return file;
    }

private:
    std::filesystem::path path_;
};

// Prints its values on one line: nil/None as "nil", flags as "true"/"false".
inline constexpr std::string_view kLuaShow = R"(local kelvaran = require("kelvaran")
local app = kelvaran.app
local function show(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = v == nil and "nil" or tostring(v)
  end
  print(table.concat(parts, " "))
end
)";

inline constexpr std::string_view kPythonShow = R"(import kelvaran
from kelvaran import app
def show(*values):
    def text(v):
        if v is None:
            return "nil"
        if v is True:
            return "true"
        if v is False:
            return "false"
        return str(v)
    print(" ".join(text(v) for v in values))
)";

// The system's python3 when there is one: shims on PATH can take seconds to start.
inline std::string python_program() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

struct ScriptRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the script text (after the show prelude when asked) with the fake's
// port and token, tab 1 as the script's tab, and the given arguments.
inline ScriptRun run_script(FakeApp& app, Language language, std::string_view body,
                            const std::vector<std::string>& args = {}, bool prelude = true,
                            std::vector<EnvChange> env = {}) {
    ScriptFolder folder;
    std::string text = prelude ? std::string(language == Language::Lua ? kLuaShow : kPythonShow) : std::string();
    text += body;
    ScriptAccess access = write_python_modules(folder.path() / "runtime", app.port(), app.token());
    std::vector<std::string> argv;
    if (language == Language::Lua) {
        argv = {KELVARAN_TEST_LUA_RUNNER, "--lua", folder.write("script.lua", text).string()};
    } else {
        argv = {python_program(), "-u", folder.write("script.py", text).string()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"KELVARAN_API_PORT", std::to_string(app.port())},
                   {"KELVARAN_TOKEN", app.token()},
                   {"KELVARAN_TAB", "1"},
                   {"FENWARY_TAB", std::nullopt},
                   {"PYTHONPATH", access.python_folder.string()},
                   {"PYTHONDONTWRITEBYTECODE", "1"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    auto result = run_program(argv, options);
    if (!result) return {-1, "", result.error()};
    return {result->exit_code, result->out, result->err};
}

}  // namespace kv::test
