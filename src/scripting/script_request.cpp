#include "scripting/script_request.hpp"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kv {

std::string script_ok_text(const JsonValue& result) {
    JsonObject reply;
    reply.insert_or_assign("ok", JsonValue(true));
    reply.insert_or_assign("result", result);
    return to_json_compact(JsonValue(std::move(reply)));
}

std::string script_error_text(std::string_view message) {
    JsonObject reply;
    reply.insert_or_assign("error", JsonValue(message));
    reply.insert_or_assign("ok", JsonValue(false));
    return to_json_compact(JsonValue(std::move(reply)));
}

bool reply_ok(ScriptReplySender& reply, const JsonValue& result) { return reply.send(script_ok_text(result)); }
bool reply_ok(QueuedScriptRequest& request, const JsonValue& result) { return reply_ok(request.reply, result); }
bool reply_error(ScriptReplySender& reply, std::string_view message) {
    return reply.send(script_error_text(message));
}
bool reply_error(QueuedScriptRequest& request, std::string_view message) {
    return reply_error(request.reply, message);
}

namespace {

const JsonValue* request_member(const QueuedScriptRequest& request, std::string_view key) {
    const JsonObject* object = request.request.if_object();
    return object ? object->find(key) : nullptr;
}

}  // namespace

std::optional<double> request_number(const QueuedScriptRequest& request, std::string_view key) {
    const JsonValue* value = request_member(request, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->as_number().to_f64();
}

std::string request_text(const QueuedScriptRequest& request, std::string_view key) {
    const JsonValue* value = request_member(request, key);
    if (value == nullptr || value->is_null()) return {};
    if (const std::string* text = value->if_string()) return *text;
    return to_json_compact(*value);
}

bool script_token_matches(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::expected<ParsedScriptRequest, ScriptLineFault> parse_script_request(std::string_view line,
                                                                         std::string_view token) {
    if (!is_valid_utf8(line)) return std::unexpected(ScriptLineFault::NotUtf8);
    auto tree = parse_json(line);
    if (!tree || !tree->is_object()) return std::unexpected(ScriptLineFault::Invalid);
    const JsonObject& object = tree->as_object();
    const JsonValue* given = object.find("token");
    if (given == nullptr || !given->is_string() || !script_token_matches(given->as_string(), token))
        return std::unexpected(ScriptLineFault::NotAuthorised);

    ParsedScriptRequest parsed;
    if (const JsonValue* op = object.find("op"); op && op->is_string()) parsed.op = op->as_string();
    if (const JsonValue* tab = object.find("tab")) {
        if (tab->is_string())
            parsed.tab = tab->as_string();
        else if (tab->is_number())
            parsed.tab = to_json_compact(*tab);
    }
    parsed.request = std::move(*tree);
    return parsed;
}

bool is_quick_script_op(std::string_view op) {
    static constexpr std::array<std::string_view, 12> kQuick = {
        "tabs",      "info",       "send",      "clear",       "stream",        "version",
        "profiles",  "selection",  "send.bytes", "config.get", "screen.region", "zmodem.status"};
    for (std::string_view name : kQuick)
        if (name == op) return true;
    return false;
}

}  // namespace kv
