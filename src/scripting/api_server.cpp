#include "scripting/api_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "json/writer.hpp"
#include "platform/random.hpp"

namespace kv {

namespace detail {

// Where a connection is in its service.
enum class ConnectionPhase {
    Reading,   // its request line has not all come yet
    Serving,   // its line is read: parsed, queued, waiting for the reply or writing it
    Draining,  // answered (or refused): what the client sends beyond its line is discarded
};

// One accepted connection, from the accept until its socket is closed.
struct ScriptConnection {
    explicit ScriptConnection(int socket) : fd(socket) {}
    int fd;
    // Set under the server's lock by the connection thread.
    ConnectionPhase phase = ConnectionPhase::Reading;
    // Set by the accept thread when the connection gave up its slot to a
    // newer one; its socket is shut down and its thread ends quietly.
    std::atomic<bool> evicted{false};
};

using ConnectionList = std::list<ScriptConnection>;

struct ScriptServerShared {
    ApiServerOptions options;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable work;
    // The connections being served, oldest first; its size is the number of
    // slots taken.
    ConnectionList connections;
    std::deque<ConnectionList::iterator> pending;  // accepted, not yet taken by a connection thread
    std::size_t threads = 0;  // connection threads alive
    std::size_t waiting = 0;  // connection threads waiting for a connection
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> evicted{0};
    std::atomic<std::size_t> accept_failures{0};
    // The buffers of long request lines (see RequestLine): those free for
    // the next one, and how many were made in all.
    std::vector<std::string> free_long_lines;
    std::size_t long_lines_made = 0;
    std::condition_variable long_line_free;
};

}  // namespace detail

namespace {

using Shared = detail::ScriptServerShared;
using Connection = detail::ScriptConnection;
using detail::ConnectionPhase;
using Clock = std::chrono::steady_clock;

// How often a connection thread waiting for its reply looks at the stop flag.
constexpr std::chrono::milliseconds kReplyPoll{250};

// A request line is read into the connection's own buffer up to this many
// bytes. A longer one moves into one of a few buffers of the full request
// size that all connections share (and that are kept for the next long
// line): a connection waits for one while the others are in use. So clients
// that have not shown the token cannot make the server hold more than that
// many long lines at once, however many connect.
constexpr std::size_t kShortLineLimit = 64 * 1024;
constexpr std::size_t kLongLineBuffers = 4;

// How long the accept thread pauses after a failed accept (no descriptor or
// memory left): the waiting connection stays readable, so without a pause the
// thread would spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

// When every slot is taken, a new connection waits at most this long for the
// slot of the connection that gives it up (whose thread ends as soon as its
// socket is shut down); otherwise it is closed.
constexpr std::chrono::milliseconds kSlotHandOver{1000};

// How much of a connection's unread input the accept thread looks at for the
// line feed that ends its request line.
constexpr std::size_t kLinePeek = 16 * 1024;

enum class LineRead { Line, TooLong, TimedOut, Failed };

// The bytes of one request line; see kShortLineLimit.
class RequestLine {
public:
    RequestLine(Shared& shared, const Connection& connection) : shared_(shared), connection_(connection) {
        short_.reserve(kShortLineLimit);
    }
    RequestLine(const RequestLine&) = delete;
    RequestLine& operator=(const RequestLine&) = delete;
    ~RequestLine() { release(); }

    std::string_view text() const { return long_ ? std::string_view(*long_) : std::string_view(short_); }
    std::size_t size() const { return text().size(); }

    // False when the line had to move into a long-line buffer and none came
    // free before the deadline (or the server stops, or the connection gave
    // up its slot).
    bool append(std::string_view bytes, Clock::time_point deadline) {
        if (!long_ && short_.size() + bytes.size() > kShortLineLimit) {
            long_ = take_long_buffer(deadline);
            if (!long_) return false;
            long_->assign(short_);
            short_ = std::string();
        }
        (long_ ? *long_ : short_).append(bytes);
        return true;
    }

    // Drops the text: a long-line buffer goes back to the others.
    void release() {
        short_ = std::string();
        if (!long_) return;
        long_->clear();
        std::lock_guard lock(shared_.mutex);
        shared_.free_long_lines.push_back(std::move(*long_));
        long_.reset();
        shared_.long_line_free.notify_one();
    }

private:
    std::optional<std::string> take_long_buffer(Clock::time_point deadline) {
        std::unique_lock lock(shared_.mutex);
        for (;;) {
            if (shared_.stopping.load() || connection_.evicted.load()) return std::nullopt;
            if (!shared_.free_long_lines.empty()) {
                std::string buffer = std::move(shared_.free_long_lines.back());
                shared_.free_long_lines.pop_back();
                return buffer;
            }
            if (shared_.long_lines_made < kLongLineBuffers) {
                ++shared_.long_lines_made;
                lock.unlock();
                std::string buffer;
                buffer.reserve(kScriptRequestLimit);
                return buffer;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return std::nullopt;
            shared_.long_line_free.wait_until(lock, std::min(deadline, now + kReplyPoll));
        }
    }

    Shared& shared_;
    const Connection& connection_;
    std::string short_;
    std::optional<std::string> long_;
};

// Waits until the socket is readable or the deadline passes; false on time-out
// or failure.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
        if (r > 0) return true;
        if (r == 0) continue;  // the loop sees the deadline
        if (errno != EINTR) return false;
    }
}

// Reads up to and without the first line feed, at most kScriptRequestLimit
// bytes in all. `extra` tells whether bytes came after the line feed.
LineRead read_request_line(int fd, Clock::time_point deadline, RequestLine& line, bool& extra) {
    std::array<char, 8192> buffer;
    extra = false;
    for (;;) {
        if (!wait_readable(fd, deadline)) return LineRead::TimedOut;
        std::size_t room = std::min(buffer.size(), kScriptRequestLimit - line.size());
        ssize_t n = ::recv(fd, buffer.data(), room, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return LineRead::Failed;
        }
        if (n == 0) return LineRead::Line;  // the end of the stream ends the line
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            if (!line.append(chunk.substr(0, lf), deadline)) return LineRead::TimedOut;
            extra = lf + 1 < chunk.size();
            return LineRead::Line;
        }
        if (!line.append(chunk, deadline)) return LineRead::TimedOut;
        if (line.size() >= kScriptRequestLimit) return LineRead::TooLong;
    }
}

bool bytes_waiting(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Ends our side cleanly: after a reply, input the client sent beyond its line
// is read and thrown away (until it closes or the deadline passes) so that the
// close does not reset the connection before the client has read the reply.
void finish_connection(int fd, bool discard_input, Clock::time_point deadline) {
    ::shutdown(fd, SHUT_WR);
    if (!discard_input) return;
    std::array<char, 8192> sink;
    while (wait_readable(fd, deadline)) {
        ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// Leaves the connection's slot when its service ends, however it ends.
struct ConnectionSlot {
    Shared& shared;
    detail::ConnectionList::iterator connection;
    ConnectionSlot(Shared& s, detail::ConnectionList::iterator c) : shared(s), connection(c) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() {
        std::lock_guard lock(shared.mutex);
        ::close(connection->fd);
        shared.connections.erase(connection);
        shared.idle.notify_all();
    }
    int fd() const { return connection->fd; }
    bool evicted() const { return connection->evicted.load(); }
    // False when the connection has given up its slot meanwhile.
    bool enter(ConnectionPhase phase) {
        std::lock_guard lock(shared.mutex);
        if (connection->evicted.load()) return false;
        connection->phase = phase;
        return true;
    }
};

void serve_script_connection(ConnectionSlot& slot, const Sender<QueuedScriptRequest>& requests,
                             const std::string& token) {
    Shared& shared = slot.shared;
    const int fd = slot.fd();
    const Clock::time_point deadline = Clock::now() + shared.options.line_deadline;

    RequestLine line(shared, *slot.connection);
    bool extra = false;
    switch (read_request_line(fd, deadline, line, extra)) {
        case LineRead::TimedOut:
        case LineRead::Failed: return;
        case LineRead::TooLong:
            line.release();
            if (!slot.enter(ConnectionPhase::Draining)) return;
            write_reply(fd, kInvalidRequestReply);
            finish_connection(fd, true, deadline);
            return;
        case LineRead::Line: break;
    }
    // A complete line keeps its slot until it is answered.
    if (!slot.enter(ConnectionPhase::Serving)) return;
    extra = extra || bytes_waiting(fd);

    auto parsed = parse_script_request(line.text(), token);
    line.release();
    if (!parsed) {
        if (parsed.error() == ScriptLineFault::NotUtf8) return;
        write_reply(fd, parsed.error() == ScriptLineFault::Invalid ? kInvalidRequestReply : kNotAuthorisedReply);
        // A refused line counts as no line: while the rest is discarded,
        // the slot may go to another client.
        if (extra && !slot.enter(ConnectionPhase::Draining)) return;
        finish_connection(fd, extra, deadline);
        return;
    }

    auto [reply_sender, reply_receiver] = oneshot<std::string>();
    QueuedScriptRequest queued{std::move(reply_sender), std::move(parsed->op), std::move(parsed->tab),
                               std::move(parsed->request)};
    if (!requests.send(std::move(queued))) return;
    if (shared.options.wake)
        shared.options.wake();
    else
        wake_ui();

    for (;;) {
        if (auto reply = reply_receiver.recv_timeout(kReplyPoll)) {
            write_reply(fd, *reply);
            extra = extra || bytes_waiting(fd);
            if (extra && !slot.enter(ConnectionPhase::Draining)) return;
            finish_connection(fd, extra, Clock::now() + shared.options.line_deadline);
            return;
        }
        if (reply_receiver.disconnected() || shared.stopping.load()) return;
    }
}

// Body of a connection thread: serves one accepted connection after another.
// Threads are kept once started (at most max_connections of them) so that a
// connection does not wait for a new thread to be made and scheduled.
void run_connection_thread(std::shared_ptr<Shared> shared, Sender<QueuedScriptRequest> requests,
                           std::string token) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->waiting;
        shared->work.wait(lock, [&] { return !shared->pending.empty() || shared->stopping.load(); });
        --shared->waiting;
        if (shared->pending.empty()) break;  // stopping
        auto connection = shared->pending.front();
        shared->pending.pop_front();
        lock.unlock();
        {
            ConnectionSlot slot(*shared, connection);
            if (!slot.evicted()) serve_script_connection(slot, requests, token);
        }
        lock.lock();
    }
    --shared->threads;
    shared->idle.notify_all();
}

// Whether the connection's request line has all arrived though its thread
// has not read it yet: a line feed in its unread input, or the client has
// shut down its sending side (which ends the line too).
bool line_arrived(int fd, std::span<char> peek) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0) return true;
    ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::memchr(peek.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
}

// With every slot taken, the connection that has waited longest without a
// complete request line (or that is only being drained after its answer)
// gives up its slot: pending ones are closed here, the others are shut down
// so that their threads end. False when every slot serves a complete line.
// Called with the lock held.
bool evict_one(Shared& shared, std::span<char> peek) {
    for (auto it = shared.connections.begin(); it != shared.connections.end(); ++it) {
        Connection& c = *it;
        if (c.evicted.load() || c.phase == ConnectionPhase::Serving) continue;
        if (c.phase == ConnectionPhase::Reading && line_arrived(c.fd, peek)) continue;
        c.evicted.store(true);
        shared.evicted.fetch_add(1);
        if (auto queued = std::ranges::find(shared.pending, it); queued != shared.pending.end()) {
            shared.pending.erase(queued);
            ::close(c.fd);
            shared.connections.erase(it);
        } else {
            ::shutdown(c.fd, SHUT_RDWR);
            shared.long_line_free.notify_all();
        }
        return true;
    }
    return false;
}

// Makes room for one more connection; false when none can be made in time.
// Called with the lock held.
bool free_slot(Shared& shared, std::unique_lock<std::mutex>& lock, std::span<char> peek) {
    const std::size_t limit = shared.options.max_connections;
    if (shared.connections.size() < limit) return true;
    const Clock::time_point deadline = Clock::now() + kSlotHandOver;
    while (shared.connections.size() >= limit) {
        // Slots already given up and not yet left count as leaving.
        std::size_t leaving = 0;
        for (const Connection& c : shared.connections) leaving += c.evicted.load() ? 1 : 0;
        if (shared.connections.size() - leaving >= limit && !evict_one(shared, peek)) return false;
        if (shared.connections.size() < limit) return true;
        if (shared.idle.wait_until(lock, deadline) == std::cv_status::timeout || shared.stopping.load())
            return shared.connections.size() < limit;
    }
    return true;
}

void accept_script_connections(UniqueFd listener, int stop_event, std::shared_ptr<Shared> shared,
                               Sender<QueuedScriptRequest> requests, std::string token) {
    std::vector<char> peek(kLinePeek);
    for (;;) {
        std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {stop_event, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents != 0 || shared->stopping.load()) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
            shared->accept_failures.fetch_add(1);
            pollfd stop{stop_event, POLLIN, 0};
            ::poll(&stop, 1, static_cast<int>(kAcceptPause.count()));
            continue;
        }
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::unique_lock lock(shared->mutex);
        if (!free_slot(*shared, lock, peek)) {
            shared->refused.fetch_add(1);
            continue;  // closed at once
        }
        bool need_thread = shared->waiting <= shared->pending.size();
        if (need_thread) {
            ++shared->threads;
            lock.unlock();
            auto thread = spawn_thread("script-conn", [shared, requests, token] {
                run_connection_thread(shared, requests, token);
            });
            lock.lock();
            if (thread) {
                thread->detach();
            } else {
                --shared->threads;
                if (shared->threads == 0) continue;  // nobody could serve it: closed
            }
        }
        shared->connections.emplace_back(conn.release());
        shared->pending.push_back(std::prev(shared->connections.end()));
        shared->work.notify_one();
    }
}

}  // namespace

bool write_reply(int fd, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text);
    out.push_back('\n');
    std::string_view left = out;
    while (!left.empty()) {
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ApiEndpoint::~ApiEndpoint() { stop(); }

void ApiEndpoint::stop() {
    requests.close();
    if (!shared_) return;
    shared_->stopping.store(true);
    if (stop_event_) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_event_.get(), &one, sizeof one);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock lock(shared_->mutex);
    for (const Connection& c : shared_->connections) ::shutdown(c.fd, SHUT_RDWR);
    shared_->work.notify_all();
    shared_->long_line_free.notify_all();
    shared_->idle.wait(lock, [&] { return shared_->connections.empty() && shared_->threads == 0; });
}

std::size_t ApiEndpoint::active_connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.size();
}

std::size_t ApiEndpoint::refused_connections() const { return shared_->refused.load(); }

std::size_t ApiEndpoint::evicted_connections() const { return shared_->evicted.load(); }

std::size_t ApiEndpoint::accept_failures() const { return shared_->accept_failures.load(); }

std::expected<std::unique_ptr<ApiEndpoint>, std::string> start_api_server(ApiServerOptions options) {
    std::unique_ptr<ApiEndpoint> endpoint(new ApiEndpoint());
    auto folder = RuntimeFolder::create();
    if (!folder) return std::unexpected(folder.error());
    endpoint->folder_ = std::move(*folder);
    endpoint->runtime_folder = endpoint->folder_.path();

    auto token = random_hex(24);
    if (!token) return std::unexpected("no random source for the script token: " + token.error());
    endpoint->token = std::move(*token);

    auto [sender, receiver] = channel<QueuedScriptRequest>();
    endpoint->requests = std::move(receiver);

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected("The script server could not open a socket: " + last_os_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected("The script server could not bind to 127.0.0.1: " + last_os_error());
    if (::listen(listener.get(), SOMAXCONN) != 0)
        return std::unexpected("The script server could not listen: " + last_os_error());
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected("The script server could not read its port: " + last_os_error());
    endpoint->port = ntohs(address.sin_port);

    JsonObject record;
    record.insert_or_assign("pid", JsonValue::from_i64(::getpid()));
    record.insert_or_assign("port", JsonValue::from_u64(endpoint->port));
    record.insert_or_assign("token", JsonValue(endpoint->token));
    if (auto written = write_private_file(endpoint->runtime_folder, kScriptEndpointFile,
                                          to_json_compact(JsonValue(std::move(record))) + "\n");
        !written)
        return std::unexpected(written.error());

    endpoint->stop_event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!endpoint->stop_event_) return std::unexpected("The script server could not start: " + last_os_error());

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    endpoint->shared_ = shared;
    int stop_event = endpoint->stop_event_.get();
    auto thread = spawn_thread("script-api", [listener = std::make_shared<UniqueFd>(std::move(listener)), stop_event,
                                              shared, sender, token = endpoint->token]() mutable {
        accept_script_connections(std::move(*listener), stop_event, shared, std::move(sender), std::move(token));
    });
    if (!thread) return std::unexpected("The script server could not start its thread: " + thread.error());
    endpoint->accept_thread_ = std::move(*thread);
    return endpoint;
}

std::size_t drain_script_requests(Receiver<QueuedScriptRequest>& requests,
                                  const std::function<void(QueuedScriptRequest&)>& quick,
                                  std::vector<QueuedScriptRequest>& deferred) {
    std::size_t taken = 0;
    while (auto request = requests.try_recv()) {
        ++taken;
        if (is_quick_script_op(request->op))
            quick(*request);
        else
            deferred.push_back(std::move(*request));
    }
    return taken;
}

ScriptServer start_script_api(ApiServerOptions options) {
    ScriptServer host;
    auto endpoint = start_api_server(std::move(options));
    if (endpoint)
        host.endpoint = std::move(*endpoint);
    else
        host.error = "Scripting is unavailable: " + endpoint.error();
    return host;
}

}  // namespace kv
