/*
 * Lets a Lua script call the running application: the argument table becomes JSON, goes out as one
 * line over a fresh loopback TCP connection, and the one-line reply becomes Lua values again.
 * lua_native_rpc does the Lua work at both ends and hands the middle to exchange, which touches no
 * Lua state. Token and port are read from the environment on each call, so no connection or
 * setting is kept between calls. Failures travel as a message in RpcOutcome and reach the script
 * as nil plus that text, except a result that cannot be converted, which raises a Lua error.
 */
#include "scripting/lua_rpc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "scripting/lua_value.hpp"

namespace kv {
namespace {

constexpr const char* kNotFromMenu = "Run scripts from Kelvaran's Script menu.";
constexpr int kReplyTimeoutSeconds = 60;

// Owns one file descriptor and closes it on scope exit, which covers the many early returns in
// exchange. Copying is deleted because two owners would close the same number twice. A negative
// value, as a failed socket or fcntl returns, is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Success is told by `result` holding a value, even a JSON null; an empty `message` alone does not
// mean success.
struct RpcOutcome {
    std::optional<JsonValue> result;  // set on success
    std::string message;              // otherwise
};

RpcOutcome failure(std::string message) { return {std::nullopt, std::move(message)}; }

// Everything after the request was converted; no Lua calls in here.
RpcOutcome exchange(JsonObject request) {
    auto token = script_env("TOKEN");
    if (!token) return failure(kNotFromMenu);
    // Replaces a token the script may have put in its own table, so the one from the environment
    // is sent.
    request.insert_or_assign("token", JsonValue(std::move(*token)));

    // Must come before the request is moved into the JSON text below, because it looks up "op" in
    // it.
    const int timeout_seconds = rpc_reply_timeout_seconds(request);

    std::string line = to_json_compact(JsonValue(std::move(request)));
    if (line.size() >= kRpcRequestLimit) return failure("API request exceeds 4 MB.");
    line.push_back('\n');

    auto port_text = script_env("API_PORT");
    if (!port_text) return failure(kNotFromMenu);
    auto port = parse_api_port(*port_text);
    if (!port) return failure("Bad application API port.");

    Descriptor reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (reader.get() < 0) return failure("Application API: " + os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(*port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(reader.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure("Application API: " + os_error_text(errno));

    // Dialog requests wait for the user without limit.
    timeval timeout{};
    // The limit applies to each recv, not to the whole reply, so a reply that arrives in pieces
    // may take longer in total. Zero turns the limit off.
    timeout.tv_sec = timeout_seconds;
    if (::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return failure(os_error_text(errno));
    Descriptor writer(::fcntl(reader.get(), F_DUPFD_CLOEXEC, 0));
    if (writer.get() < 0) return failure(os_error_text(errno));

    for (std::size_t sent = 0; sent < line.size();) {
        // send may take only part of the line, so the loop resumes at `sent`. MSG_NOSIGNAL makes a
        // closed peer an error return instead of a SIGPIPE, whose default action would end the
        // process.
        ssize_t n = ::send(writer.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("Could not send the application request: " + os_error_text(errno));
        sent += static_cast<std::size_t>(n);
    }

    const std::string kClosed = "Application API closed or timed out before replying: ";
    std::string reply;
    char buffer[8192];
    // Stops at a line feed, at the end of the stream or at the size limit. A reply whose sender
    // closes without a line feed still goes on to the parser.
    while (reply.size() < kRpcReplyLimit) {
        std::size_t want = std::min(sizeof buffer, kRpcReplyLimit - reply.size());
        ssize_t n = ::recv(reader.get(), buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(kClosed + os_error_text(errno));
        if (n == 0) break;
        // Take up to and including the first line feed of this read.
        std::string_view got(buffer, static_cast<std::size_t>(n));
        std::size_t line_feed = got.find('\n');
        if (line_feed != std::string_view::npos) {
            reply.append(got.substr(0, line_feed + 1));
            break;
        }
        reply.append(got);
    }
    // Checked on the gathered reply rather than per read, since a multi-byte character may be
    // split between two reads.
    if (!is_valid_utf8(reply)) return failure(kClosed + "stream did not contain valid UTF-8");

    auto parsed = parse_json(reply);
    if (!parsed) {
        // Quotes at most 120 code points of the reply; `cut` is the byte offset reached, so the
        // excerpt does not end inside a character.
        std::size_t cut = 0;
        for (std::size_t chars = 0; cut < reply.size() && chars < 120; ++chars) next_code_point(reply, cut);
        return failure("Invalid application API reply (" + parsed.error().text() + "): " + reply.substr(0, cut));
    }
    if (JsonObject* object = parsed->if_object()) {
        const JsonValue* ok = object->find("ok");
        if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
            // A success without a "result" member becomes a JSON null, which the script sees as
            // nil and nil.
            JsonValue* result = object->find("result");
            return {result != nullptr ? std::move(*result) : JsonValue(), {}};
        }
        if (const JsonValue* error = object->find("error"); error != nullptr && error->is_string())
            return failure(error->as_string());
    }
    return failure("Application request failed.");
}

}  // namespace

int rpc_reply_timeout_seconds(const JsonObject& request) {
    const JsonValue* op = request.find("op");
    if (op != nullptr && op->is_string() && op->as_string().starts_with("dialog.")) return 0;
    return kReplyTimeoutSeconds;
}

std::optional<std::string> script_env(std::string_view suffix) {
    // If KELVARAN_TOKEN is unset and DROVAINE_TOKEN is empty, the search ends there and
    // FENWARY_TOKEN is not consulted.
    for (const char* prefix : {"KELVARAN_", "DROVAINE_", "FENWARY_"}) {
        std::string name = prefix + std::string(suffix);
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || !is_valid_utf8(value)) continue;
        if (*value == '\0') return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<unsigned> parse_api_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the value from overflowing on long input: "65536" reaches
        // 6553, then 65536, and is refused. "+80" gives 80, and a lone "+" was already refused as
        // empty.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

int lua_native_rpc(lua_State* L) {
    // The error is raised only after the inner block has closed. lua_error does not return, and in
    // a Lua built as C it jumps past C++ destructors, so the request and the outcome must be gone
    // by then.
    bool raise = false;
    int results = 2;
    {
        auto request = lua_value_to_json(L, 1, 0);
        RpcOutcome outcome;
        // A call without an argument converts to null and {1, 2} to an array, so both get the
        // table message; an empty table converts to an object and is sent.
        if (!request) outcome = failure(std::move(request.error()));
        else if (!request->is_object()) outcome = failure("API request must be a table with string keys.");
        else outcome = exchange(request->take_object());

        if (!outcome.result) {
            lua_pushnil(L);
            lua_pushlstring(L, outcome.message.data(), outcome.message.size());
        } else if (auto pushed = json_to_lua_value(L, *outcome.result); !pushed) {
            lua_pushlstring(L, pushed.error().data(), pushed.error().size());
            raise = true;
        } else {
            lua_pushnil(L);
        }
    }
    if (raise) return lua_error(L);
    return results;
}

}  // namespace kv
