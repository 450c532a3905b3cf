// The script side of the request protocol: one JSON line to the program's
// loopback request server, one JSON line back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "json/value.hpp"

namespace kv {

// Largest request line (without its line feed) the server reads.
inline constexpr std::size_t kRpcRequestLimit = 4'194'304;
// Largest reply line the client reads.
inline constexpr std::size_t kRpcReplyLimit = 16'777'216;

// The first usable of KELVARAN_<suffix>, DROVAINE_<suffix>, FENWARY_<suffix>:
// unset or non-UTF-8 values are skipped; an empty value ends the search
// with nothing.
std::optional<std::string> script_env(std::string_view suffix);

// The port text as a number from 0 to 65535: an optional "+", then digits only.
std::optional<unsigned> parse_api_port(std::string_view text);

// Seconds rpc waits for the reply to this request: none (0) for an "op"
// that begins with "dialog." (those wait for the user), else 60.
int rpc_reply_timeout_seconds(const JsonObject& request);

// The native `rpc`: takes the request table and returns the reply's result
// and nil, or nil and a message.
int lua_native_rpc(lua_State* L);

}  // namespace kv
