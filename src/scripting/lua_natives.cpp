/*
 * Builds the table of C functions that Lua scripts call for sleeping, time, base64, searching,
 * stripping escapes and whole-file access. Each function checks its arguments, does its work in
 * C++ and pushes its results. An argument of the wrong type raises a Lua error, while a sleep out
 * of range or a failed file operation comes back as nil and a message. The clock's starting point
 * is taken when the table is built and travels with its function.
 */
#include "scripting/lua_natives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "scripting/lua_rpc.hpp"
#include "scripting/text_search.hpp"

namespace kv {
namespace {

// The view points into Lua's own string, so it holds only while that value stays on the stack. The
// length comes from Lua, so zero bytes inside the text are kept.
std::string_view check_text(lua_State* L, int arg) {
    std::size_t length = 0;
    const char* data = luaL_checklstring(L, arg, &length);
    return {data, length};
}

// A text argument that must also be valid UTF-8.
std::string_view check_path(lua_State* L, int arg) {
    std::string_view path = check_text(L, arg);
    if (!is_valid_utf8(path)) luaL_argerror(L, arg, "path must be UTF-8");
    return path;
}

// The count returned is the number of results, so callers can return it directly to Lua.
int push_failure(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

void push_string(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

// A steady clock, so changes to the system time do not move it.
std::int64_t monotonic_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int native_sleep(lua_State* L) {
    double ms = luaL_checknumber(L, 1);
    // NaN would pass both range comparisons, so it has to be caught by isfinite.
    if (!std::isfinite(ms) || ms < 0 || ms > 2147483647.0)
        return push_failure(L, "Sleep requires milliseconds between 0 and 2147483647.");
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    lua_pushboolean(L, 1);
    return 1;
}

int native_now(lua_State* L) {
    std::int64_t start = lua_tointeger(L, lua_upvalueindex(1));
    std::int64_t elapsed = monotonic_nanos() - start;
    if (elapsed < 0) elapsed = 0;
    // Whole seconds and the remainder are converted apart, so a large nanosecond count is not
    // rounded as one double: 2,500,000,000 gives 2 + 0.5 = 2.5.
    lua_pushnumber(L, static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9);
    return 1;
}

int native_base64(lua_State* L) {
    std::string_view bytes = check_text(L, 1);
    {
        std::string encoded =
            base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        push_string(L, encoded);
    }
    return 1;
}

int native_find(lua_State* L) {
    std::string_view text = check_text(L, 1);
    std::string_view pattern = check_text(L, 2);
    bool ignore_case = lua_toboolean(L, 3) != 0;
    {
        TextFound found = find_text(text, pattern, ignore_case);
        lua_pushinteger(L, found.start);
        lua_pushinteger(L, found.end);
        push_string(L, found.before);
    }
    return 3;
}

int native_strip(lua_State* L) {
    std::string_view text = check_text(L, 1);
    {
        std::string stripped = strip_escape_sequences(text);
        push_string(L, stripped);
    }
    return 1;
}

// The optional start position: an integer, a float or numeric string
// truncated toward zero; nil or absent means 1.
lua_Integer check_init(lua_State* L, int arg) {
    if (lua_isnoneornil(L, arg)) return 1;
    int ok = 0;
    // Takes integers, and floats or numeric strings with a whole value. 2.7 fails here and is
    // truncated to 2 below, as -2.7 is to -2.
    lua_Integer whole = lua_tointegerx(L, arg, &ok);
    if (ok != 0) return whole;
    lua_Number number = lua_tonumberx(L, arg, &ok);
    if (ok != 0) {
        double truncated = std::trunc(number);
        // The upper bound is excluded because it is 2^63, one past the largest integer, and
        // casting it would be undefined. NaN fails both comparisons and ends in the argument
        // error.
        if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)
            return static_cast<lua_Integer>(truncated);
    }
    return luaL_argerror(L, arg, "number has no integer representation");
}

int native_regex_find(lua_State* L) {
    std::string_view subject = check_text(L, 1);
    std::string_view expression = check_text(L, 2);
    lua_Integer init = check_init(L, 3);
    bool failed = false;
    int results = 0;
    {
        auto found = regex_find(subject, expression, init);
        // A bad search raises an error, no match gives a single nil, and a match gives its first
        // and last positions followed by its captures.
        if (!found) {
            push_string(L, found.error());
            failed = true;
        } else if (!found->has_value()) {
            lua_pushnil(L);
            results = 1;
        } else {
            const RegexFound& match = **found;
            // Lua promises a C function only a small number of free slots, so room is asked for
            // two positions and every capture.
            luaL_checkstack(L, static_cast<int>(match.captures.size()) + 2, "too many captures");
            lua_pushinteger(L, static_cast<lua_Integer>(match.first));
            lua_pushinteger(L, static_cast<lua_Integer>(match.last));
            for (const auto& capture : match.captures) {
                // A group that took no part in the match gives false, which keeps the later
                // captures in their places.
                if (capture) push_string(L, *capture);
                else lua_pushboolean(L, 0);
            }
            results = 2 + static_cast<int>(match.captures.size());
        }
    }
    // lua_error does not return and may skip destructors, so it waits until the block above has
    // destroyed the search result. The message is already on top of the stack.
    if (failed) return lua_error(L);
    return results;
}

int native_read_file(lua_State* L) {
    std::string path(check_path(L, 1));
    std::optional<std::string> failure;
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            failure = os_error_text(errno);
        } else if (static_cast<std::uint64_t>(info.st_size) > kLuaFileLimit) {
            failure = "Lua file helpers are limited to 16 MB.";
        } else {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failure = os_error_text(errno);
            } else {
                std::string bytes;
                char buffer[65536];
                for (;;) {
                    ssize_t got = ::read(fd, buffer, sizeof buffer);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0) {
                        failure = os_error_text(errno);
                        break;
                    }
                    if (got == 0) break;
                    bytes.append(buffer, static_cast<std::size_t>(got));
                    // Checked again while reading, since a file can grow after stat or report a
                    // size of zero while still having content. Exactly the limit is allowed.
                    if (bytes.size() > kLuaFileLimit) {
                        failure = "Lua file helpers are limited to 16 MB.";
                        break;
                    }
                }
                ::close(fd);
                if (!failure) push_string(L, bytes);
            }
        }
    }
    if (failure) return push_failure(L, *failure);
    return 1;
}

// The temporary name beside the target: its extension replaced by
// "tmp-" and the process id.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    // With process id 4321, "notes.txt" becomes "notes.tmp-4321". It stays in the target's folder,
    // because a rename cannot cross file systems.
    temporary.replace_extension("tmp-" + std::to_string(::getpid()));
    return temporary;
}

// Writes a temporary file in full and then renames it over the target, so a reader finds either
// the old content or the new, never a part. Gives nothing on success, else the error text.
std::optional<std::string> write_atomically(const std::string& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(path, ec);
    if (ec) target = path;
    std::filesystem::path temporary = temporary_path(target);
    // Leftover content under this name is cut off, and a symbolic link there is refused rather
    // than followed.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return os_error_text(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            // Saved first, because close and unlink may change errno.
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return os_error_text(error);
        }
        // One write may take only part of the bytes, so the next starts where it stopped.
        done += static_cast<std::size_t>(wrote);
    }
    struct stat info {};
    // The rename puts a new file in the old one's place, so an existing target's permission bits
    // are carried over first. Without a target, the mode given at open, less the umask, stays.
    if (::stat(target.c_str(), &info) == 0 && ::fchmod(fd, info.st_mode & 07777) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return os_error_text(error);
    }
    // The bytes are flushed to disk before the rename, so that the target's name is not moved to
    // data still held only in memory.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return os_error_text(error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return os_error_text(error);
    }
    return std::nullopt;
}

int native_write_file(lua_State* L) {
    std::string_view path_text = check_path(L, 1);
    std::string_view bytes = check_text(L, 2);
    std::string path(path_text);
    std::optional<std::string> failure;
    // Text over the limit is refused before any file is touched.
    if (bytes.size() > kLuaFileLimit) failure = "Lua file helpers are limited to 16 MB.";
    else failure = write_atomically(path, bytes);
    if (failure) return push_failure(L, *failure);
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

// Leaves the new table on top of the stack for the caller.
void push_native_table(lua_State* L) {
    std::int64_t start = monotonic_nanos();
    lua_createtable(L, 0, 9);
    lua_pushcfunction(L, lua_native_rpc);
    lua_setfield(L, -2, "rpc");
    lua_pushcfunction(L, native_sleep);
    lua_setfield(L, -2, "sleep");
    lua_pushinteger(L, start);
    // Takes the start value off the stack as the closure's first upvalue, where native_now reads
    // it; each table therefore counts time from its own creation.
    lua_pushcclosure(L, native_now, 1);
    lua_setfield(L, -2, "now");
    lua_pushcfunction(L, native_base64);
    lua_setfield(L, -2, "base64");
    lua_pushcfunction(L, native_find);
    lua_setfield(L, -2, "find");
    lua_pushcfunction(L, native_strip);
    lua_setfield(L, -2, "strip");
    lua_pushcfunction(L, native_regex_find);
    lua_setfield(L, -2, "regex_find");
    lua_pushcfunction(L, native_read_file);
    lua_setfield(L, -2, "read_file");
    lua_pushcfunction(L, native_write_file);
    lua_setfield(L, -2, "write_file");
}

}  // namespace kv
