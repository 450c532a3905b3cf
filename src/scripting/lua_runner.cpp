/*
 * Runs one Lua script from the command line and turns the outcome into an exit code.
 * run_lua_script reads and cleans the file, creates a state with the standard libraries, lets
 * set_up_state install the natives, preloaded modules, search path, prelude and `arg`, then
 * compiles the script and calls it with its arguments. The set-up runs in its own protected call
 * before the script is compiled, and the script's call has a handler that adds a traceback.
 * Failures end in the `fail` helper, which prints one message and yields 1.
 */
#include "scripting/lua_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "scripting/lua_natives.hpp"

namespace kv {
namespace {

// Deleter for the unique_ptr that holds the state, so that every return after its creation closes
// it.
struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

// Reads at most kLuaScriptLimit + 1 bytes, enough to tell an oversized file.
std::expected<std::string, std::string> read_script(const std::string& path, const std::string& shown) {
    // `path` is opened as given, while `shown` appears only in messages.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(shown + ": " + os_error_text(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return std::unexpected(shown + ": " + os_error_text(error));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The test follows the append, so the string can pass the limit by up to one buffer,
        // 65,536 bytes, before reading stops. A file of exactly kLuaScriptLimit bytes is accepted.
        if (bytes.size() > kLuaScriptLimit) {
            ::close(fd);
            return std::unexpected("Lua script exceeds 16 MB.");
        }
    }
    ::close(fd);
    return bytes;
}

// Everything the protected set-up needs, reached through a light userdata.
struct SetUp {
    // The pointers refer to locals and parameters of run_lua_script, which outlive the protected
    // call that uses them.
    const LuaRunnerModules* modules;
    const std::string* folder;
    const std::string* script_path;
    const std::vector<std::string>* args;
};

void push_view(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

// Runs inside lua_pcall so that a failing step (memory, a module that does
// not compile, a prelude that raises) becomes a message instead of a panic.
int set_up_state(lua_State* L) {
    const auto* set_up = static_cast<const SetUp*>(lua_touserdata(L, 1));

    push_native_table(L);
    // The copy lets both globals name the same table, so a change made through one shows through
    // the other.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "__kelvaran_native");
    lua_setglobal(L, "__fenwary_native");

    if (lua_getglobal(L, "package") != LUA_TTABLE) return luaL_error(L, "the package library is missing");
    if (lua_getfield(L, -1, "preload") != LUA_TTABLE) return luaL_error(L, "package.preload is not a table");
    for (const LuaPreload& preload : set_up->modules->preloads) {
        // Compiles the module without running it; `require` runs it on first use. Mode "t" refuses
        // precompiled chunks. The names share one function, but `require` caches results by name,
        // so a module required under two names runs twice.
        if (luaL_loadbufferx(L, preload.text.data(), preload.text.size(), preload.chunk_name.c_str(), "t") != LUA_OK)
            return lua_error(L);
        for (const std::string& name : preload.names) {
            lua_pushvalue(L, -1);
            // Stack here: package, preload, chunk, copy of chunk; -3 is therefore preload, and the
            // original chunk stays for the next name.
            lua_setfield(L, -3, name.c_str());
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);  // preload

    // The script's folder first on package.path.
    lua_getfield(L, -1, "path");
    std::size_t previous_length = 0;
    // The old path stays on the stack until the new one is stored, which keeps `previous` valid.
    // For the folder /home/a the result begins "/home/a/?.lua;/home/a/?/init.lua;" and the old
    // path follows.
    const char* previous = lua_tolstring(L, -1, &previous_length);
    luaL_Buffer path;
    luaL_buffinit(L, &path);
    push_view(L, *set_up->folder);
    luaL_addvalue(&path);
    luaL_addstring(&path, "/?.lua;");
    push_view(L, *set_up->folder);
    luaL_addvalue(&path);
    luaL_addstring(&path, "/?/init.lua;");
    if (previous != nullptr) luaL_addlstring(&path, previous, previous_length);
    luaL_pushresult(&path);
    lua_setfield(L, -3, "path");
    lua_pop(L, 2);  // old path, package

    if (!set_up->modules->prelude.empty()) {
        const std::string& prelude = set_up->modules->prelude;
        if (luaL_loadbufferx(L, prelude.data(), prelude.size(), set_up->modules->prelude_chunk_name.c_str(), "t") !=
            LUA_OK)
            return lua_error(L);
        // An error raised here ends in the protected call around the whole set-up. The prelude can
        // use the natives and preloads, but `arg` is set only afterwards.
        lua_call(L, 0, 0);
    }

    const auto& args = *set_up->args;
    lua_createtable(L, static_cast<int>(args.size()), 1);
    // With a.lua, x and y as `args`, arg[0] is the script's path as resolved by run_lua_script,
    // arg[1] is "x" and arg[2] is "y".
    push_view(L, *set_up->script_path);
    lua_rawseti(L, -2, 0);
    for (std::size_t i = 1; i < args.size(); ++i) {
        push_view(L, args[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i));
    }
    lua_setglobal(L, "arg");
    return 0;
}

// The message handler of the script's call: the message with Lua's traceback.
int traceback_handler(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        // Reached for error values that are neither strings nor numbers: a `__tostring` metamethod
        // is tried first, and otherwise the message names the type.
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
            message = lua_tostring(L, -1);
        } else {
            message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
        }
    }
    // Level 1 leaves this handler itself out of the traceback.
    luaL_traceback(L, L, message, 1);
    return 1;
}

std::string error_text(lua_State* L) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    if (text == nullptr) return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    return std::string(text, length);
}

}  // namespace

std::string clean_script_text(std::string text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (text.size() >= 2 && text.compare(0, 2, "#!") == 0) {
        std::size_t line_feed = text.find('\n');
        if (line_feed == std::string::npos) text.clear();
        else text.erase(0, line_feed);
    }
    return text;
}

int run_lua_script(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const LuaRunnerModules& modules) {
    if (args.empty()) {
        err << "Usage: kelvaran --lua script.lua [arguments...]\n" << std::flush;
        return 2;
    }
    if (args[0] == "--version") {
        out << kProductName << " Lua " << kVersion << " (Lua 5.4)\n" << std::flush;
        return 0;
    }
    auto fail = [&err](const std::string& text) {
        err << text << '\n' << std::flush;
        return 1;
    };

    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(args[0], ec);
    if (ec) path = args[0];
    const std::string script_path = utf8_lossy(path.native());
    auto text = read_script(path.native(), script_path);
    if (!text) return fail(text.error());
    std::string script = clean_script_text(std::move(*text));

    std::unique_ptr<lua_State, LuaCloser> state(luaL_newstate());
    if (!state) return fail("The Lua state could not be created.");
    lua_State* L = state.get();
    luaL_openlibs(L);

    const std::string folder = utf8_lossy(path.parent_path().native());
    SetUp set_up{&modules, &folder, &script_path, &args};
    lua_pushcfunction(L, set_up_state);
    lua_pushlightuserdata(L, &set_up);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) return fail(error_text(L));

    lua_pushcfunction(L, traceback_handler);
    // The handler sits below the chunk and its arguments, so its absolute index stays right while
    // they are pushed.
    const int handler = lua_gettop(L);
    // The "@" tells Lua that the chunk name is a file name, so messages show it as path and line.
    const std::string chunk_name = "@" + script_path;
    if (luaL_loadbufferx(L, script.data(), script.size(), chunk_name.c_str(), "t") != LUA_OK)
        return fail("syntax error: " + error_text(L));
    // The compiled chunk no longer needs the source, so its memory is released before the script
    // runs.
    script.clear();
    script.shrink_to_fit();
    // The cap keeps the cast within int. Without this check, pushing many arguments could overrun
    // the Lua stack.
    if (!lua_checkstack(L, static_cast<int>(std::min<std::size_t>(args.size(), 1'000'000))))
        return fail("runtime error: too many script arguments");
    // The script gets the same arguments as `...` that set_up_state stored in `arg`; args[0], the
    // script itself, is left out.
    for (std::size_t i = 1; i < args.size(); ++i) push_view(L, args[i]);
    if (lua_pcall(L, static_cast<int>(args.size() - 1), 0, handler) != LUA_OK)
        return fail("runtime error: " + error_text(L));
    return 0;
}

int run_lua_script(const std::vector<std::string>& args, const LuaRunnerModules& modules) {
    return run_lua_script(args, std::cout, std::cerr, modules);
}

}  // namespace kv
