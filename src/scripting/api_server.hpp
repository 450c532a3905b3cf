// The script request server: one JSON request line per loopback TCP
// connection, proved by the run's token, handed to the application through a
// channel, answered with one reply line.
//
// Start-up (start_api_server): the private runtime folder, a 24-byte token from
// getrandom (48 hex digits), a listener on 127.0.0.1 at a port the system
// picks, the file "endpoint.json" ({"pid":P,"port":N,"token":"T"}, mode 0600)
// in the runtime folder for scripts started outside the program, and the
// "script-api" thread.
//
// The thread "script-api" is one poll loop (epoll) that does all of the
// server's work on its connections: it accepts them, reads each one's request
// line as its bytes come, checks the token, queues the request for the
// application, writes the reply when it comes and closes the connection. No
// thread is spent on one connection, and no write ever waits: a reply the
// client does not take at once waits in the loop for the client to read it.
//
// Connections that wait for their line: the loop holds at most max_waiting
// connections (16,384) besides those with the application, and fewer when
// the process runs short of descriptors: once an accepted descriptor's
// number reaches three quarters of the process's limit, the server counts
// the descriptors the rest of the program holds and keeps to what is left
// of those three quarters, so that the last quarter stays with the
// program's tabs, files and transfers at any limit. At either bound a newcomer takes
// the place of a held connection that gives it up: one drained after its
// answer; one whose reply has waited idle_limit for its client to read; or
// one that has sent nothing for first_byte_limit, at all since it connected
// or since the last bytes of its unfinished line (a script sends its line
// as soon as it has connected, and whole). Until one gives up its place,
// newcomers wait in the listener's queue, their lines intact; and a
// newcomer that has itself waited there first_byte_limit without a byte, or
// with half a line and nothing more, is closed as it is taken from the
// queue, so that however many idle or half-sent clients queue up ahead of a
// script, its line is read within about first_byte_limit. A connection must
// deliver its request line within line_deadline.
//
// The line is read up to the first line feed and at most kScriptRequestLimit
// bytes; a longer line is refused with "Invalid request" and the rest is
// discarded unread into memory. What unfinished lines may hold is bounded
// apart from the number of connections: 1 KiB each, 64 KiB for at most 128 of
// them (one of those quiet for idle_limit gives its place to a line that
// needs it), and beyond 64 KiB one of four large places, which a request
// keeps until it is answered; a line that needs a large place while all are
// held gets an error answer at once. So clients cannot make the server hold
// more than some tens of megabytes of requests, and the token is checked by
// a scan that builds no value tree (parse_script_request).
//
// A wrong or missing token is refused with "Not authorised"; everything else
// is queued as a QueuedScriptRequest and the wake hook is called. When
// max_connections requests of over 1 KiB already wait for their replies, a
// new one of over 1 KiB gets an error answer at once, and so does any new
// one when sixteen times as many wait (a script's requests are small, and
// so they are not refused while other scripts keep many of theirs with the
// program); replies that came meanwhile are taken between accepts, so that
// a burst of newcomers does not find the places of requests already
// answered taken.
//
// Replies are written without waiting, as their clients read them. One
// built whole goes from its own text; a large one made of pieces
// (ScriptReplyLine: a "stream" answer's text as views of the tab's own
// blocks) is escaped a chunk of 64 KiB at a time as the socket takes what
// went before, so that no answer is ever held escaped as a whole. Each
// reply takes its turn: after 256 KiB of it in one round the others go
// first. The system holds at most about 512 KiB of a reply its client does
// not read; the rest waits in the loop. All replies together take at most
// reply_budget bytes of room until the last byte of each is out: a large
// one is charged for before it is built (ScriptReplySender::charge), and
// finds no room while other clients' unread replies take it (its request is
// then best answered with an error, and the replies that have made no
// progress for idle_limit make room for the next one); one built whole
// takes its room when it comes (past the budget, the connection whose reply
// has waited longest without progress is ended). A connection that takes no
// byte of its reply for reply_stall_limit is ended. After its reply our side
// ends cleanly: what the client sent beyond its line is read and thrown away
// until it closes, so that the close does not reset the connection before
// the client has read the reply. A request dropped unanswered closes its
// connection without a reply. A failed accept (no descriptor left) is
// followed by a short pause.
//
// Dropping the ApiEndpoint closes the request channel (queued requests are
// dropped), stops the loop, closes every connection and removes the runtime
// folder.
//
// How the application uses it (the application's scripting record keeps one
// ScriptServer):
//   ScriptServer server = start_script_api();      // once, while building the app
//   // background thread, each tick (woken by the wake hook or its timer),
//   // under the application lock:
//   drain_script_requests(server.endpoint->requests, answer_quick, server.deferred);
//   // GUI thread, each frame: answer `server.deferred`, then whatever is still
//   // waiting on server.endpoint->requests.
//   // At exit: drop the ScriptServer (before or with the application object).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "platform/unique_fd.hpp"
#include "scripting/runtime_folder.hpp"
#include "scripting/script_request.hpp"

namespace kv {

inline constexpr std::size_t kScriptRequestLimit = 4'194'304;
inline constexpr std::chrono::milliseconds kScriptLineDeadline{10'000};
inline constexpr std::size_t kScriptConnectionLimit = 64;
inline constexpr std::size_t kScriptWaitingLimit = 16'384;
inline constexpr std::chrono::milliseconds kScriptIdleLimit{1'000};
inline constexpr std::chrono::milliseconds kScriptFirstByteLimit{250};
inline constexpr std::chrono::milliseconds kScriptReplyStallLimit{5'000};
inline constexpr std::size_t kScriptReplyBudget = 32u << 20;
inline constexpr std::string_view kScriptEndpointFile = "endpoint.json";

struct ApiServerOptions {
    std::chrono::milliseconds line_deadline = kScriptLineDeadline;
    // Requests of over 1 KiB with the application at once, waiting for
    // their replies; sixteen times as many of any size.
    std::size_t max_connections = kScriptConnectionLimit;
    // Connections held while their line has not all come, while their reply
    // waits for the client to read it, or while they are drained after their
    // answer; fewer when descriptors run short.
    std::size_t max_waiting = kScriptWaitingLimit;
    // How long a held connection's reply must have waited for its client to
    // take any of it before it gives its place to a newcomer (or the room it
    // takes to a large reply that finds none), and how long a line must have
    // sent nothing before it gives its medium place to a line that needs one.
    std::chrono::milliseconds idle_limit = kScriptIdleLimit;
    // How long a connection that has sent nothing, at all or since the last
    // bytes of its unfinished line, keeps its place while the server is at
    // its bound.
    std::chrono::milliseconds first_byte_limit = kScriptFirstByteLimit;
    // How long a reply waits for its client to take a byte of it.
    std::chrono::milliseconds reply_stall_limit = kScriptReplyStallLimit;
    // The bytes of replies that may wait for their clients, all together,
    // each until the last of it is out.
    std::size_t reply_budget = kScriptReplyBudget;
    // Called after each queued request; wake_ui when empty.
    std::function<void()> wake;
};

namespace detail {
struct ScriptServerShared;
}

class ApiEndpoint {
public:
    ApiEndpoint(const ApiEndpoint&) = delete;
    ApiEndpoint& operator=(const ApiEndpoint&) = delete;
    ~ApiEndpoint();

    Receiver<QueuedScriptRequest> requests;
    std::string token;
    std::filesystem::path runtime_folder;
    std::uint16_t port = 0;

    // Connections open right now, waiting for their line or being served.
    std::size_t active_connections() const;
    // Requests answered with an error at once because as many requests as
    // max_connections allows were waiting for their replies, or because they needed a
    // large place while all were held; and large replies that found no room
    // when they were charged for.
    std::size_t refused_connections() const;
    // Connections closed to make room: those that gave their place to a
    // newer one (or their medium place to a line that needed it), and
    // newcomers that had waited in the listener's queue without a byte.
    std::size_t evicted_connections() const;
    // Connections ended because they did not take their replies: nothing
    // taken for reply_stall_limit, or for idle_limit when a large reply found
    // no room, or their waiting reply pushed the total past reply_budget.
    std::size_t stalled_connections() const;
    // Accepts that failed (no descriptor or memory left); each is followed by
    // a short pause before the next try.
    std::size_t accept_failures() const;

private:
    friend std::expected<std::unique_ptr<ApiEndpoint>, std::string> start_api_server(ApiServerOptions);
    ApiEndpoint() = default;
    void stop();

    RuntimeFolder folder_;
    std::shared_ptr<detail::ScriptServerShared> shared_;
    std::thread loop_thread_;
};

std::expected<std::unique_ptr<ApiEndpoint>, std::string> start_api_server(ApiServerOptions options = {});

// Takes every waiting request without blocking: the quick operations go to
// `quick` (which answers them), the others are appended to `deferred`.
// Gives the number of requests taken.
std::size_t drain_script_requests(Receiver<QueuedScriptRequest>& requests,
                                  const std::function<void(QueuedScriptRequest&)>& quick,
                                  std::vector<QueuedScriptRequest>& deferred);

// What the application keeps of the server: the endpoint when it runs, else
// the sentence that says why scripting is unavailable; and the requests the
// background thread left for the GUI thread.
struct ScriptServer {
    std::unique_ptr<ApiEndpoint> endpoint;
    // "Scripting is unavailable: {}" when the server did not start.
    std::optional<std::string> error;
    // Requests the background thread left for the GUI thread.
    std::vector<QueuedScriptRequest> deferred;
};

ScriptServer start_script_api(ApiServerOptions options = {});

}  // namespace kv
