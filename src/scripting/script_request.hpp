// One script request as the GUI side receives it, and the builders of the
// one reply line that answers it.
//
// The request server hands each authorised request over as a
// QueuedScriptRequest together with the sending end of its reply; the
// request is answered at most once, through reply_ok or reply_error. Dropping
// a request unanswered closes its connection without a reply.
//
// Replies are compact JSON with keys in ascending byte order:
//   {"ok":true,"result":R}
//   {"error":"T","ok":false}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/shared_text.hpp"
#include "json/value.hpp"

namespace kv {

// One reply line (without its line feed) as the request server writes it:
// `head`, then the texts of `text` one after the other as the contents of a
// JSON string, escaped as they are written, then `tail`. A reply built whole
// is all head. So a large text goes out a piece at a time as its client
// reads it, and is never held escaped as a whole.
struct ScriptReplyLine {
    std::string head;
    std::vector<SharedText> text;  // each of whole UTF-8 characters
    std::string tail;

    // The bytes it takes before escaping.
    std::size_t unescaped_size() const;
    // The whole line as one text.
    std::string joined() const;
};

// The request server's side of the replies: told a connection's reply line,
// or that its request was dropped unanswered (no line), with the room that
// was charged for it. Called on whatever thread answers; false when nobody
// waits for the reply any more.
class ScriptReplySink {
public:
    virtual ~ScriptReplySink() = default;
    virtual bool deliver(std::uint64_t connection, std::optional<ScriptReplyLine> reply, std::size_t charged) = 0;
    // Takes room for `bytes` of reply among those that wait for their
    // clients; false when the room is taken.
    virtual bool charge(std::size_t bytes) = 0;
};

// The sending end of one request's reply: the request server's connection
// that waits for it, or a one-shot channel (for requests made in the
// process). It sends at most once; dropped unsent, it tells the server that
// no reply comes, so the connection is closed without one.
class ScriptReplySender {
public:
    ScriptReplySender() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a one-shot end is a reply end.
    ScriptReplySender(OneshotSender<std::string> oneshot) : oneshot_(std::move(oneshot)) {}
    ScriptReplySender(std::shared_ptr<ScriptReplySink> sink, std::uint64_t connection)
        : sink_(std::move(sink)), connection_(connection) {}
    ScriptReplySender(ScriptReplySender&& other) noexcept;
    ScriptReplySender& operator=(ScriptReplySender&& other) noexcept;
    ScriptReplySender(const ScriptReplySender&) = delete;
    ScriptReplySender& operator=(const ScriptReplySender&) = delete;
    ~ScriptReplySender();

    // Before a large reply is built: takes room for about `bytes` of it among
    // the replies that wait for their clients to read them. False when other
    // clients' unread replies fill that room; the request is then best
    // answered with an error. A request made in the process always has room.
    bool charge(std::size_t bytes);

    // Consumes the end; false when nobody waits for the reply any more.
    bool send(std::string reply);
    bool send(ScriptReplyLine reply);

private:
    void drop();

    OneshotSender<std::string> oneshot_;
    std::shared_ptr<ScriptReplySink> sink_;
    std::uint64_t connection_ = 0;
    std::size_t charged_ = 0;
};

struct QueuedScriptRequest {
    ScriptReplySender reply;
    std::string op;
    std::optional<std::string> tab;
    // The whole request object, "token", "op" and "tab" included.
    JsonValue request;
};

// The reply texts the request server writes itself.
inline constexpr std::string_view kInvalidRequestReply = R"({"error":"Invalid request","ok":false})";
inline constexpr std::string_view kNotAuthorisedReply = R"({"error":"Not authorised","ok":false})";

std::string script_ok_text(const JsonValue& result);
std::string script_error_text(std::string_view message);
// {"ok":true,"result":R}, where R is `result` with the member `key` added,
// a string whose text is the pieces of `text` one after the other.
ScriptReplyLine script_ok_line(const JsonObject& result, std::string_view key, std::vector<SharedText> text);

// Both consume the reply end; false when nobody waits for the answer any more.
bool reply_ok(ScriptReplySender& reply, const JsonValue& result);
bool reply_ok(QueuedScriptRequest& request, const JsonValue& result);
bool reply_error(ScriptReplySender& reply, std::string_view message);
bool reply_error(QueuedScriptRequest& request, std::string_view message);

// The key's value when it is a JSON number, as a double.
std::optional<double> request_number(const QueuedScriptRequest& request, std::string_view key);
// A string gives its text; null or a missing key the empty text; any other
// value its compact JSON text.
std::string request_text(const QueuedScriptRequest& request, std::string_view key);

// What the request server makes of one request line (the bytes before the
// line feed, or all it read when none came). The token is found and checked
// by a scan that builds nothing; only a line that carries the right token is
// parsed into a value tree. The faults are those the tree parser would give.
struct ParsedScriptRequest {
    std::string op;
    std::optional<std::string> tab;
    JsonValue request;
};
enum class ScriptLineFault {
    NotUtf8,        // closed without a reply
    Invalid,        // "Invalid request"
    NotAuthorised,  // "Not authorised"
};
std::expected<ParsedScriptRequest, ScriptLineFault> parse_script_request(std::string_view line,
                                                                         std::string_view token);

// Compares the texts in constant time for a given length.
bool script_token_matches(std::string_view given, std::string_view token);

// The operations the background thread answers itself instead of queueing
// them for the GUI thread.
bool is_quick_script_op(std::string_view op);

}  // namespace kv
