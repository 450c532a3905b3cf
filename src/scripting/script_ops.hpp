// The operations scripts ask for, by name: one table from operation name to
// handler. `dispatch_script_request` finds the handler, resolves the tab the
// request names when the operation works on a tab, runs it and answers the
// request with its result or its error sentence.
//
// Other parts of the program add their operations with register_script_op;
// every name beginning with "bbsdir." that is not in the table is answered
// "Unknown bbsdir request.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "json/value.hpp"
#include "scripting/script_request.hpp"

namespace kv {

struct ScriptRuntime;

// One call of an operation.
struct ScriptCall {
    AppState& app;
    ScriptRuntime& runtime;
    QueuedScriptRequest& request;
    // The resolved tab's index, for operations that work on a tab.
    std::size_t tab_index = 0;

    TerminalTab& tab() const { return app.tabs[tab_index].tab; }
    std::uint64_t tab_id() const { return app.tabs[tab_index].id; }
};

// A result to answer with; the error sentence to answer with; or nothing,
// when the operation took the request over (it answered it already, or keeps
// it to answer later).
using ScriptOpResult = std::expected<std::optional<JsonValue>, std::string>;

inline ScriptOpResult script_op_taken() { return ScriptOpResult(std::in_place, std::nullopt); }
inline ScriptOpResult script_op_ok(JsonValue value) { return ScriptOpResult(std::in_place, std::move(value)); }
inline ScriptOpResult script_op_ok() { return script_op_ok(JsonValue(JsonObject())); }

struct ScriptOp {
    // Whether the request's "tab" must name an open tab.
    bool needs_tab = false;
    std::function<ScriptOpResult(ScriptCall&)> run;
};

using ScriptOpTable = std::map<std::string, ScriptOp, std::less<>>;

// Adds or replaces one operation.
void register_script_op(ScriptOpTable& table, std::string name, ScriptOp op);

// Every operation on tabs, sessions, the clipboard, dialogs and session options.
ScriptOpTable builtin_script_ops();

// Runs the request and answers it exactly once, now or later.
void dispatch_script_request(AppState& app, ScriptRuntime& runtime, QueuedScriptRequest request);

// Answers the held "stream" reads whose tab has new text, closed or went
// away, or whose wait ended.
void poll_pending_requests(AppState& app, ScriptRuntime& runtime);

// The tab the request's "tab" names: absent or "active" the active tab, else
// a tab id in decimal (an optional leading "+").
std::optional<std::size_t> resolve_request_tab(const AppState& app, const std::optional<std::string>& tab);

// Opens the session in a new tab that becomes the active one; its id, or the
// sentence why it could not open.
std::expected<std::uint64_t, std::string> open_profile_tab(AppState& app, SessionProfile profile);

// The decimal number of a tab or session id: ASCII digits with at most one
// leading "+", at most 2^64-1.
std::optional<std::uint64_t> parse_script_id(std::string_view text);

}  // namespace kv
