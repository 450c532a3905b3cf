#include "scripting/script_request.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kv {

// Written straight from the result, which may be large, rather than from a
// copy of it in a reply object: the same text.
std::string script_ok_text(const JsonValue& result) {
    std::string out = R"({"ok":true,"result":)";
    write_json_value_compact(result, out);
    out.push_back('}');
    return out;
}

ScriptReplyLine script_ok_line(const JsonObject& result, std::string_view key, std::vector<SharedText> text) {
    // The members before the key, then the key with its string opened; the
    // members after it follow the string's end. Keys in ascending byte order.
    ScriptReplyLine line;
    line.head = R"({"ok":true,"result":{)";
    std::string* out = &line.head;
    bool first = true, placed = false;
    auto member = [&](std::string_view name) {
        if (!first) out->push_back(',');
        first = false;
        append_json_string(*out, name);
        out->push_back(':');
    };
    for (const JsonMember& m : result) {
        if (m.key == key) continue;
        if (!placed && std::string_view(m.key) > key) {
            member(key);
            line.head.push_back('"');
            out = &line.tail;
            out->push_back('"');
            placed = true;
        }
        member(m.key);
        write_json_value_compact(m.value, *out);
    }
    if (!placed) {
        member(key);
        line.head.push_back('"');
        out = &line.tail;
        out->push_back('"');
    }
    line.tail.append("}}");
    line.text = std::move(text);
    return line;
}

std::size_t ScriptReplyLine::unescaped_size() const {
    std::size_t size = head.size() + tail.size();
    for (const SharedText& piece : text) size += piece.text.size();
    return size;
}

std::string ScriptReplyLine::joined() const {
    std::string out;
    out.reserve(unescaped_size() + unescaped_size() / 8);
    out.append(head);
    for (const SharedText& piece : text) append_json_string_body(out, piece.text);
    out.append(tail);
    return out;
}

std::string script_error_text(std::string_view message) {
    JsonObject reply;
    reply.insert_or_assign("error", JsonValue(message));
    reply.insert_or_assign("ok", JsonValue(false));
    return to_json_compact(JsonValue(std::move(reply)));
}

ScriptReplySender::ScriptReplySender(ScriptReplySender&& other) noexcept
    : oneshot_(std::move(other.oneshot_)),
      sink_(std::move(other.sink_)),
      connection_(other.connection_),
      charged_(std::exchange(other.charged_, 0)) {}

ScriptReplySender& ScriptReplySender::operator=(ScriptReplySender&& other) noexcept {
    if (this != &other) {
        drop();
        oneshot_ = std::move(other.oneshot_);
        sink_ = std::move(other.sink_);
        connection_ = other.connection_;
        charged_ = std::exchange(other.charged_, 0);
    }
    return *this;
}

ScriptReplySender::~ScriptReplySender() { drop(); }

void ScriptReplySender::drop() {
    if (auto sink = std::move(sink_)) sink->deliver(connection_, std::nullopt, std::exchange(charged_, 0));
}

bool ScriptReplySender::charge(std::size_t bytes) {
    if (!sink_) return true;
    if (!sink_->charge(bytes)) return false;
    charged_ += bytes;
    return true;
}

bool ScriptReplySender::send(std::string reply) {
    if (auto sink = std::move(sink_))
        return sink->deliver(connection_, ScriptReplyLine{std::move(reply), {}, {}}, std::exchange(charged_, 0));
    return oneshot_.send(std::move(reply));
}

bool ScriptReplySender::send(ScriptReplyLine reply) {
    if (auto sink = std::move(sink_)) return sink->deliver(connection_, std::move(reply), std::exchange(charged_, 0));
    return oneshot_.send(reply.joined());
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

namespace {

// Whether the JSON string starting at `at` (its opening quote) ends within
// `limit` bytes of text.
bool short_string_at(std::string_view text, std::size_t at, std::size_t limit) {
    const std::size_t end = std::min(text.size(), at + limit);
    for (std::size_t i = at + 1; i < end; ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return true;
    }
    return false;
}

// Any spelling of "token" (escapes included) is shorter than this, and so is
// any spelling of a token of the server's length.
constexpr std::size_t kKeyScanLimit = 64;

// Reads the whole request line as the tree parser would, but builds nothing:
// gives whether the line is an object whose (last) "token" member is the
// server's token, or fails where the parser would. Only short strings are
// decoded (into scratch), so this costs no memory whatever the line holds.
enum class TokenScan { NotObject, Refused, Authorised };
JsonResult<TokenScan> scan_for_token(JsonReader& reader, std::string_view token) {
    if (reader.peek() != '{') {
        if (auto r = reader.check_value(); !r) return std::unexpected(std::move(r.error()));
        return TokenScan::NotObject;
    }
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    const std::size_t value_limit = 6 * token.size() + 8;
    std::string scratch;
    bool authorised = false;
    bool first = true;
    for (;;) {
        auto more = reader.next_member(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        bool is_token = false;
        if (short_string_at(reader.text(), reader.position(), kKeyScanLimit)) {
            auto key = reader.read_string(scratch);
            if (!key) return std::unexpected(std::move(key.error()));
            is_token = *key == "token";
        } else if (auto r = reader.check_string(); !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (auto r = reader.read_colon(); !r) return std::unexpected(std::move(r.error()));
        if (is_token && reader.peek() == '"' && short_string_at(reader.text(), reader.position(), value_limit)) {
            auto given = reader.read_string(scratch);
            if (!given) return std::unexpected(std::move(given.error()));
            authorised = script_token_matches(*given, token);
            continue;
        }
        if (is_token) authorised = false;  // a later member of the same name is the one that counts
        if (auto r = reader.check_value(); !r) return std::unexpected(std::move(r.error()));
    }
    reader.leave();
    return authorised ? TokenScan::Authorised : TokenScan::Refused;
}

}  // namespace

std::expected<ParsedScriptRequest, ScriptLineFault> parse_script_request(std::string_view line,
                                                                         std::string_view token) {
    if (!is_valid_utf8(line)) return std::unexpected(ScriptLineFault::NotUtf8);
    // Until the token is known to be right, nothing is built: a client without
    // it cannot make the server hold a tree many times the size of its line.
    auto scan = read_whole_text(line, [&](JsonReader& r) { return scan_for_token(r, token); });
    if (!scan || *scan == TokenScan::NotObject) return std::unexpected(ScriptLineFault::Invalid);
    if (*scan == TokenScan::Refused) return std::unexpected(ScriptLineFault::NotAuthorised);

    auto tree = parse_json(line);
    if (!tree || !tree->is_object()) return std::unexpected(ScriptLineFault::Invalid);
    const JsonObject& object = tree->as_object();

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
