// The scripting reference (docs/scripting.md) against the modules the program
// carries: every object's members with their arguments, as the reference
// names them, are what the Lua module, the Python module and the
// SyncTERM-style layer offer, as each module says itself (the Lua state's
// debug library, Python's inspect).
#include <gtest/gtest.h>

#include <lua.hpp>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "scripting/script_modules.hpp"
#include "scripting/script_run.hpp"
#include "scripting/syncterm_layer.hpp"

namespace kv {
namespace {

// One member: "Screen.ReadString(strings, timeout = 0, caseInsensitive = false)",
// "Screen.Rows"; the Lua form leaves out the defaults.
using Members = std::set<std::string>;

// Sets rather than lists, so the order of the rows, and the unspecified order in which Lua's pairs
// walks a table, play no part in the comparison. A row without a mark goes into both lua and
// python, while syncterm rows go only into their own set.
struct Reference {
    Members lua, python, syncterm;
};

// Splits at every comma and cuts each piece at its first "=", so "strings, timeout = 0" becomes
// "strings, timeout". A piece without "=" is kept whole, because substr with npos runs to the end.
// No default in the reference may hold a comma itself, or its tail would count as another
// parameter. An empty list gives an empty string.
std::string without_defaults(const std::string& params) {
    std::string out;
    std::istringstream items(params);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::string name(trim(item.substr(0, item.find('='))));
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// The rows "| `Name(params)` (Lua only) | …" after each "<!-- members: X -->".
Reference read_reference(const std::string& text) {
    Reference reference;
    std::istringstream lines(text);
    std::string line, object;
    // Group 1 is the name, 2 the argument list with its parentheses, 3 the text inside them, 5 the
    // language of an "only" mark. Groups 2 and 3 are both needed: for `Close()` group 3 is empty,
    // just as for a property, and only group 2 having matched tells the method. The argument text
    // ends at the first ")", so a default must not contain one.
    static const std::regex row(R"(^\| `([A-Za-z_][A-Za-z_0-9]*)(\(([^)]*)\))?`( \((Lua|Python) only\))? \|)");
    while (std::getline(lines, line)) {
        if (line.starts_with("<!-- members: ")) {
            // 14 is the length of "<!-- members: ". In "<!-- members: Tab -->" the closing " -->"
            // starts at 17, so three characters are taken: "Tab".
            object = line.substr(14, line.find(" -->") - 14);
            continue;
        }
        // A blank line ends the object's table, so later tables without a marker are ignored. The
        // table must therefore start directly below its marker, with no blank line between.
        if (line.empty()) object.clear();
        std::smatch m;
        // Heading and separator rows fall out here, since the pattern wants a name in backquotes
        // right after the first bar.
        if (object.empty() || !std::regex_search(line, m, row)) continue;
        const std::string name = object + "." + m[1].str();
        const bool method = m[2].matched;
        const std::string params = m[3].str();
        const std::string only = m[5].str();
        // These rows are kept without the object's name and with their parameters as written. The
        // Lua state reports bare parameter names, so a default written in such a row would show up
        // as a difference.
        if (object == "syncterm") {
            reference.syncterm.insert(method ? m[1].str() + "(" + params + ")" : m[1].str());
            continue;
        }
        // Lua's debug library knows parameter names but no defaults, so they are dropped here.
        // Python's inspect gives both, so the next set keeps them.
        if (only != "Python") reference.lua.insert(method ? name + "(" + without_defaults(params) + ")" : name);
        if (only != "Lua") reference.python.insert(method ? name + "(" + params + ")" : name);
    }
    return reference;
}

Members member_lines(const std::string& text) {
    Members out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.insert(line);
    return out;
}

// What one side has and the other lacks, for the failure message.
std::string member_difference(const Members& documented, const Members& offered) {
    // A member whose parameters differ appears twice, once from each loop, with the documented
    // form first. Equal sets give an empty string.
    std::string out;
    for (const std::string& m : documented)
        if (!offered.contains(m)) out += "  documented only: " + m + "\n";
    for (const std::string& m : offered)
        if (!documented.contains(m)) out += "  in the module only: " + m + "\n";
    return out;
}

// The Lua module's objects, listed from their metatables; the methods'
// parameters from the debug library (the ignored object argument "_" left
// out). The natives answer every request with an empty table.
constexpr std::string_view kLuaMembers = R"lua(
local function params(f)
  local info = debug.getinfo(f, "u")
  local names = {}
  for i = 1, info.nparams do names[#names + 1] = debug.getlocal(f, i) end
  if names[1] == "_" then table.remove(names, 1) end
  if info.isvararg and #names == 0 then names[1] = "..." end
  return "(" .. table.concat(names, ", ") .. ")"
end
local out = {}
local function list(label, object)
  local meta = getmetatable(object)
  local parts = (meta and meta.getters) and meta or { getters = {}, setters = {}, methods = object }
  for key in pairs(parts.getters) do out[#out + 1] = label .. "." .. key end
  for key in pairs(parts.setters) do
    if parts.getters[key] == nil then out[#out + 1] = label .. "." .. key end
  end
  for key, f in pairs(parts.methods) do
    if type(f) == "function" then out[#out + 1] = label .. "." .. key .. params(f) end
  end
end
local app = require("kelvaran").app
local tab = app:GetScriptTab()
list("app", app)
list("Tab", tab)
list("Screen", tab.Screen)
list("Session", tab.Session)
list("Config", tab.Session.Config)
list("Arguments", app.Arguments)
list("Clipboard", app.Clipboard)
list("Dialog", app.Dialog)
-- The SyncTERM-style globals, by the names the prelude loads them under.
require("syncterm")
for name in PRELUDE_NAMES:gmatch("%S+") do
  local value = rawget(_G, name)
  if type(value) == "function" then out[#out + 1] = "syncterm." .. name .. params(value)
  else out[#out + 1] = "syncterm." .. name end
end
return table.concat(out, "\n")
)lua";

// Runs the listing chunk in a fresh Lua state within the test process and returns its lines as one
// text. If the chunk fails, the failure is recorded with Lua's message and the result stays empty,
// so the comparison afterwards fails too.
std::string lua_members(const std::string& prelude_names) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // One function answers every rpc call, whatever is asked, with a table holding an id, a stream
    // end and empty lists. The listing thus needs no running program behind it.
    const char* stubs = R"lua(
local function answer() return { id = "1", streamEnd = 0, sessions = {}, tabs = {} } end
__kelvaran_native = { rpc = answer, now = function() return 0 end, sleep = function() return true end,
  base64 = function() return "" end, strip = function(s) return s end, find = function() return -1 end,
  regex_find = function() return nil end, read_file = function() return "" end, write_file = function() return true end }
)lua";
    std::string result;
    // Puts a compiled but not yet run chunk into package.preload, where require looks before it
    // searches for files. The chunk runs only when the listing asks for the module, by which time
    // the stub natives are in place.
    const auto preload = [&](const char* name, std::string_view text, const char* chunk) {
        lua_getglobal(L, "package");
        lua_getfield(L, -1, "preload");
        // luaL_loadbuffer pushes exactly one value, the function or an error message, so the
        // setfield and the pop of two below leave the stack balanced in both cases.
        EXPECT_EQ(luaL_loadbuffer(L, text.data(), text.size(), chunk), LUA_OK) << lua_tostring(L, -1);
        lua_setfield(L, -2, name);
        lua_pop(L, 2);
    };
    EXPECT_EQ(luaL_dostring(L, stubs), LUA_OK) << lua_tostring(L, -1);
    preload("kelvaran", kelvaran_lua_module_text(), "@kelvaran.lua");
    preload("syncterm", syncterm_module_text(), "@syncterm.lua");
    // Must be set before the listing runs, which splits this global at white space to learn which
    // names to look up.
    lua_pushlstring(L, prelude_names.data(), prelude_names.size());
    lua_setglobal(L, "PRELUDE_NAMES");
    // The text is copied into result before lua_close, because the pointer from lua_tostring
    // belongs to the state and dies with it.
    if (luaL_dostring(L, std::string(kLuaMembers).c_str()) == LUA_OK) result = lua_tostring(L, -1);
    else ADD_FAILURE() << lua_tostring(L, -1);
    lua_close(L);
    return result;
}

// The Python module's classes, through inspect: properties and plain
// attributes by name, methods with their parameters and defaults ("self"
// left out), defaults written as the reference writes them.
constexpr std::string_view kPythonMembers = R"py(
import importlib.util, inspect, json, sys
found = importlib.util.spec_from_file_location("kelvaran", sys.argv[1])
kelvaran = importlib.util.module_from_spec(found)
found.loader.exec_module(kelvaran)
def default(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if value is None:
        return "nil"
    if isinstance(value, str):
        return json.dumps(value)
    return repr(value)
def params(function):
    out = []
    for p in inspect.signature(function).parameters.values():
        if p.default is inspect.Parameter.empty:
            out.append(p.name)
        else:
            out.append(p.name + " = " + default(p.default))
    return "(" + ", ".join(out) + ")"
objects = [("app", kelvaran.Application()), ("Tab", kelvaran.Tab("1")), ("Screen", kelvaran.Screen("1")),
           ("Session", kelvaran.Session("1")), ("Config", kelvaran.Configuration("1")),
           ("Arguments", kelvaran.Arguments()), ("Clipboard", kelvaran.Clipboard()), ("Dialog", kelvaran.Dialog())]
for label, o in objects:
    for name in dir(o):
        if name.startswith("_"):
            continue
        member = inspect.getattr_static(o, name)
        if inspect.isfunction(member):
            print(label + "." + name + params(getattr(o, name)))
        else:
            print(label + "." + name)
)py";

// The names the prelude loads the SyncTERM-style layer under.
std::string prelude_names() {
    const std::string text(syncterm_prelude_text());
    // The names are read out of the prelude's own source, between "ipairs({" and the next "})".
    // Should the prelude no longer contain that opening, substr throws std::out_of_range and the
    // test fails instead of comparing nothing.
    const std::size_t open = text.find("ipairs({");
    const std::size_t close = text.find("})", open);
    std::string names;
    // Only lower-case letters and underscores match. A name with a digit or capital would be
    // skipped here and then reported as documented only, so widen the pattern if the prelude gains
    // one.
    static const std::regex quoted("\"([a-z_]+)\"");
    const std::string list = text.substr(open, close - open);
    // The iterator refers into the searched string, so list has to be a named variable that
    // outlives the loop.
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
        names += (*it)[1].str() + " ";
    return names;
}

// Reads the reference once, then compares it with the Lua state's listing and with that of a
// Python process. The comparisons are EXPECTs, so a difference in one set does not hide
// differences in the others.
TEST(ScriptingReference, EveryMemberAndItsArgumentsAreWhatTheModulesOffer) {
    const Reference reference = read_reference(test::read_text(KELVARAN_SCRIPTING_REFERENCE));
    // An empty set means the markers or rows were not recognised. Stopping here names that cause,
    // rather than listing every offered member as undocumented.
    ASSERT_FALSE(reference.lua.empty());
    ASSERT_FALSE(reference.python.empty());
    ASSERT_FALSE(reference.syncterm.empty());

    const std::string names = prelude_names();
    ASSERT_FALSE(names.empty());
    Members lua, syncterm;
    for (const std::string& member : member_lines(lua_members(names))) {
        // Both kinds of member come back in one listing. The nine characters of "syncterm." are
        // cut off to match the form read_reference stores.
        if (member.starts_with("syncterm.")) syncterm.insert(member.substr(9));
        else lua.insert(member);
    }
    EXPECT_EQ(reference.lua, lua) << member_difference(reference.lua, lua);
    EXPECT_EQ(reference.syncterm, syncterm) << member_difference(reference.syncterm, syncterm);

    // The folder removes itself when it goes out of scope, so it has to live until the Python
    // process has read the module from it.
    test::ScriptFolder folder;
    const auto module = folder.write("kelvaran.py", kelvaran_python_module_text());
    // With "-c" the first argument after the program text is sys.argv[1], which is where the
    // listing expects the module's path.
    auto run = run_program({test::python_program(), "-c", std::string(kPythonMembers), module.string()});
    // Without a result there is no exit code to look at, so this check comes first. The next one
    // catches a listing that raised, and shows its traceback from the error output.
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->err;
    const Members python = member_lines(run->out);
    EXPECT_EQ(reference.python, python) << member_difference(reference.python, python);
}

}  // namespace
}  // namespace kv
