// The script request server: one JSON request line per loopback TCP
// connection, proved by the run's token, handed to the application through a
// channel, answered with one reply line.
//
// Start-up (start_api_server): the private runtime folder, a 24-byte token from
// getrandom (48 hex digits), a listener on 127.0.0.1 at a port the system
// picks, the file "endpoint.json" ({"pid":P,"port":N,"token":"T"}, mode 0600)
// in the runtime folder for scripts started outside the program, and the
// "script-api" accept thread.
//
// The accept thread is one poll loop (epoll) that holds every connection
// still waiting for its request line and reads each one's bytes as they come,
// whatever order the connections came in: no thread is spent on a connection
// before its line is complete, so clients that connect and send nothing, that
// connect and close as fast as they can, or that dribble bytes without ever
// finishing a line cost a descriptor each and never hold up a client that
// sends its line. The loop holds at most max_waiting connections (16,384),
// and fewer when the process runs short of descriptors: once an accepted
// descriptor's number reaches three quarters of the process's limit, the
// rest is left to the program's tabs, files and transfers. At either bound a
// newcomer takes the place of the held connection that has sent nothing for
// longest, closed without a reply, but only once that one has been idle for
// idle_limit (longer than a client that means to send a request ever is);
// until then newcomers wait in the listener's queue, their lines intact. A
// connection must deliver its request line within line_deadline. The line is
// read up to the first line feed and at most kScriptRequestLimit bytes; a
// longer line is refused with "Invalid request" and the rest is discarded
// unread into memory. What unfinished lines may hold is bounded apart from
// the number of connections: 1 KiB each, 64 KiB for at most 128 of them (one
// of those quiet for idle_limit gives its place to a line that needs it), and
// beyond that a few shared buffers of the full size, so unauthenticated
// clients cannot make the server hold more than some tens of megabytes; and
// the token is checked by a scan that builds no value tree
// (parse_script_request).
//
// A complete line goes to one of at most max_connections connection
// threads. A wrong or missing token is refused there; everything else is
// queued as a QueuedScriptRequest and the wake hook is called. When
// max_connections requests already wait for their replies, a new complete
// line is closed at once. The thread then waits for the reply, writes it with
// a line feed and closes the connection (what the client sends beyond its
// line is drained by the poll loop first); a request dropped unanswered
// closes it without a reply. A failed accept (no descriptor left) is followed
// by a short pause.
//
// Dropping the ApiEndpoint closes the request channel (queued requests are
// dropped), stops the accept thread, ends every connection thread and removes
// the runtime folder.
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
inline constexpr std::string_view kScriptEndpointFile = "endpoint.json";

struct ApiServerOptions {
    std::chrono::milliseconds line_deadline = kScriptLineDeadline;
    // Complete lines served at once (connection threads).
    std::size_t max_connections = kScriptConnectionLimit;
    // Connections held while their line has not all come (or while they are
    // drained after their answer); fewer when descriptors run short.
    std::size_t max_waiting = kScriptWaitingLimit;
    // How long a held connection must have sent nothing before it gives its
    // place to a newcomer (or its line's medium place to a line that needs one).
    std::chrono::milliseconds idle_limit = kScriptIdleLimit;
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
    // Connections with a complete line closed at once because
    // max_connections requests were waiting for their replies.
    std::size_t refused_connections() const;
    // Connections that gave their place to a newer one after idle_limit
    // without a byte (before their line was complete, or while drained).
    std::size_t evicted_connections() const;
    // Accepts that failed (no descriptor or memory left); each is followed by
    // a short pause before the next try.
    std::size_t accept_failures() const;

private:
    friend std::expected<std::unique_ptr<ApiEndpoint>, std::string> start_api_server(ApiServerOptions);
    ApiEndpoint() = default;
    void stop();

    RuntimeFolder folder_;
    std::shared_ptr<detail::ScriptServerShared> shared_;
    UniqueFd stop_event_;
    std::thread accept_thread_;
};

std::expected<std::unique_ptr<ApiEndpoint>, std::string> start_api_server(ApiServerOptions options = {});

// Writes the text and one line feed; false when the write failed.
bool write_reply(int fd, std::string_view text);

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
