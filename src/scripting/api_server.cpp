#include "scripting/api_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/wake.hpp"
#include "json/writer.hpp"
#include "platform/random.hpp"

namespace kv {

namespace detail {

// A request line as it is read: into a text of its own up to kShortLineLimit
// bytes, then into one of the few shared buffers of the full request size.
struct LineText {
    std::string text;
    bool shared_buffer = false;
};

// A connection whose line is complete, on its way to a connection thread.
struct CompleteLine {
    UniqueFd fd;
    LineText line;
    bool too_long = false;  // the line reached kScriptRequestLimit without its end
    bool extra = false;     // bytes came after the line feed
};

struct ScriptServerShared {
    ApiServerOptions options;
    std::atomic<bool> stopping{false};
    // Written to wake the poll loop: a connection handed back to be drained,
    // a shared line buffer free again, a connection closed.
    UniqueFd wake_loop;
    std::mutex mutex;
    std::condition_variable idle;  // threads or open connections went down
    std::condition_variable work;  // a line is waiting for a thread
    std::deque<CompleteLine> pending;
    std::vector<int> serving;       // descriptors the connection threads hold
    std::vector<UniqueFd> drain;    // answered, handed back to the poll loop
    std::size_t threads = 0;        // connection threads alive
    std::size_t idle_threads = 0;   // of those, waiting for a line
    std::size_t queued = 0;         // requests with the application, not yet answered
    std::size_t open = 0;           // connections open anywhere in the server
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> evicted{0};
    std::atomic<std::size_t> accept_failures{0};
    // The shared buffers of long request lines: those free, how many were made.
    std::vector<std::string> free_long_lines;
    std::size_t long_lines_made = 0;
};

}  // namespace detail

namespace {

using Shared = detail::ScriptServerShared;
using detail::CompleteLine;
using detail::LineText;
using Clock = std::chrono::steady_clock;

// How often a connection thread waiting for its reply looks at the stop flag.
constexpr std::chrono::milliseconds kReplyPoll{250};

// A request line is read into a text of the connection's own up to this many
// bytes. A longer one moves into one of a few buffers of the full request
// size that all connections share (and that are kept for the next long
// line); a connection waits for one while the others are in use. So clients
// that have not shown the token cannot make the server hold more than that
// many long lines at once, however many connect.
constexpr std::size_t kShortLineLimit = 64 * 1024;
constexpr std::size_t kLongLineBuffers = 4;

// How long the poll loop pauses accepting after a failed accept (no
// descriptor or memory left): the waiting connection stays readable, so
// without a pause the loop would spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Connections taken from the listener in one round of the poll loop, so that
// a flood of them does not keep the loop from the ones it holds.
constexpr int kAcceptsPerRound = 64;

void wake_poll_loop(const Shared& shared) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared.wake_loop.get(), &one, sizeof one);
}

// A shared long-line buffer, when one is free or may still be made; never waits.
std::optional<std::string> take_long_buffer(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    if (!shared.free_long_lines.empty()) {
        std::string buffer = std::move(shared.free_long_lines.back());
        shared.free_long_lines.pop_back();
        return buffer;
    }
    if (shared.long_lines_made >= kLongLineBuffers) return std::nullopt;
    ++shared.long_lines_made;
    lock.unlock();
    std::string buffer;
    buffer.reserve(kScriptRequestLimit);
    return buffer;
}

// Drops the text; a shared buffer goes back to the others.
void release_line(Shared& shared, LineText& line) {
    if (!line.shared_buffer) {
        line.text = std::string();
        return;
    }
    line.text.clear();
    {
        std::lock_guard lock(shared.mutex);
        shared.free_long_lines.push_back(std::move(line.text));
    }
    line.text = std::string();
    line.shared_buffer = false;
    wake_poll_loop(shared);
}

// Closes a connection of the server and counts it gone.
void close_connection(Shared& shared, UniqueFd& fd) {
    if (!fd) return;
    fd.reset();
    {
        std::lock_guard lock(shared.mutex);
        --shared.open;
    }
    shared.idle.notify_all();
    wake_poll_loop(shared);
}

bool bytes_waiting(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// After the reply: our side ends cleanly. Input the client sent beyond its
// line goes back to the poll loop, which reads and throws it away (until the
// client closes or the deadline passes), so that the close does not reset the
// connection before the client has read the reply.
void end_connection(Shared& shared, UniqueFd fd, bool discard_input) {
    ::shutdown(fd.get(), SHUT_WR);
    if (discard_input) {
        std::unique_lock lock(shared.mutex);
        if (!shared.stopping.load()) {
            shared.drain.push_back(std::move(fd));
            lock.unlock();
            wake_poll_loop(shared);
            return;
        }
    }
    close_connection(shared, fd);
}

// Serves one complete line on a connection thread: the refusals, or the
// request queued for the application and its reply written.
void serve_script_line(Shared& shared, CompleteLine item, const Sender<QueuedScriptRequest>& requests,
                       const std::string& token) {
    UniqueFd fd = std::move(item.fd);
    if (item.too_long) {
        write_reply(fd.get(), kInvalidRequestReply);
        return end_connection(shared, std::move(fd), true);
    }
    auto parsed = parse_script_request(item.line.text, token);
    release_line(shared, item.line);
    bool extra = item.extra || bytes_waiting(fd.get());
    if (!parsed) {
        if (parsed.error() == ScriptLineFault::NotUtf8) return close_connection(shared, fd);
        write_reply(fd.get(), parsed.error() == ScriptLineFault::Invalid ? kInvalidRequestReply : kNotAuthorisedReply);
        return end_connection(shared, std::move(fd), extra);
    }

    auto [reply_sender, reply_receiver] = oneshot<std::string>();
    QueuedScriptRequest queued{std::move(reply_sender), std::move(parsed->op), std::move(parsed->tab),
                               std::move(parsed->request)};
    {
        std::lock_guard lock(shared.mutex);
        ++shared.queued;
    }
    struct Answered {
        Shared& shared;
        ~Answered() {
            std::lock_guard lock(shared.mutex);
            --shared.queued;
        }
    } answered{shared};
    if (!requests.send(std::move(queued))) return close_connection(shared, fd);
    if (shared.options.wake)
        shared.options.wake();
    else
        wake_ui();

    for (;;) {
        if (auto reply = reply_receiver.recv_timeout(kReplyPoll)) {
            write_reply(fd.get(), *reply);
            extra = extra || bytes_waiting(fd.get());
            return end_connection(shared, std::move(fd), extra);
        }
        if (reply_receiver.disconnected() || shared.stopping.load()) return close_connection(shared, fd);
    }
}

// Body of a connection thread: serves one complete line after another.
// Threads are kept once started (at most max_connections of them) so that a
// line does not wait for a new thread to be made and scheduled.
void run_connection_thread(std::shared_ptr<Shared> shared, Sender<QueuedScriptRequest> requests,
                           std::string token) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle_threads;
        shared->work.wait(lock, [&] { return !shared->pending.empty() || shared->stopping.load(); });
        --shared->idle_threads;
        if (shared->stopping.load()) break;
        CompleteLine item = std::move(shared->pending.front());
        shared->pending.pop_front();
        const int fd = item.fd.get();
        shared->serving.push_back(fd);
        lock.unlock();
        serve_script_line(*shared, std::move(item), requests, token);
        lock.lock();
        // One entry: the number may already belong to the next connection.
        if (auto it = std::ranges::find(shared->serving, fd); it != shared->serving.end()) shared->serving.erase(it);
    }
    // Lines nobody will serve now are closed unanswered.
    std::deque<CompleteLine> left = std::move(shared->pending);
    shared->pending.clear();
    lock.unlock();
    for (CompleteLine& item : left) {
        release_line(*shared, item.line);
        close_connection(*shared, item.fd);
    }
    lock.lock();
    --shared->threads;
    shared->idle.notify_all();
}

// A connection that the poll loop holds: still waiting for its request line,
// or answered and drained of what its client sends beyond the line.
struct WaitingConnection {
    UniqueFd fd;
    Clock::time_point deadline;    // of its line, or of its draining
    Clock::time_point last_input;  // when it was accepted or last sent bytes
    LineText line;
    bool draining = false;
    bool needs_buffer = false;  // its line outgrew its own text and waits for a shared buffer
};

enum class ReadOutcome { Waiting, Line, TooLong, Closed };

// Reads what the connection has sent so far, without waiting. `extra` tells
// whether bytes came after the line feed.
ReadOutcome read_waiting(Shared& shared, WaitingConnection& c, bool& extra, Clock::time_point now) {
    std::array<char, 8192> buffer;
    for (;;) {
        std::size_t room = buffer.size();
        if (!c.draining) {
            if (!c.line.shared_buffer && c.line.text.size() >= kShortLineLimit) {
                auto taken = take_long_buffer(shared);
                c.needs_buffer = !taken;
                if (!taken) return ReadOutcome::Waiting;  // read on once one comes free
                taken->assign(c.line.text);
                c.line.text = std::move(*taken);
                c.line.shared_buffer = true;
            }
            const std::size_t limit = c.line.shared_buffer ? kScriptRequestLimit : kShortLineLimit;
            room = std::min(room, limit - c.line.text.size());
        }
        ssize_t n = ::recv(c.fd.get(), buffer.data(), room, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::Waiting : ReadOutcome::Closed;
        }
        // The end of the stream ends the line.
        if (n == 0) return c.draining ? ReadOutcome::Closed : ReadOutcome::Line;
        c.last_input = now;
        if (c.draining) continue;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (const std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            c.line.text.append(chunk.substr(0, lf));
            extra = lf + 1 < chunk.size();
            return ReadOutcome::Line;
        }
        c.line.text.append(chunk);
        if (c.line.text.size() >= kScriptRequestLimit) return ReadOutcome::TooLong;
    }
}

// Gives a complete line to a connection thread (one is started when none is
// free and fewer than max_connections run). When max_connections requests
// already wait for the application, the connection is closed at once.
void hand_off(const std::shared_ptr<Shared>& shared, WaitingConnection& c, bool too_long, bool extra,
              const Sender<QueuedScriptRequest>& requests, const std::string& token) {
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    if (s.queued >= s.options.max_connections) {
        lock.unlock();
        s.refused.fetch_add(1);
        release_line(s, c.line);
        return close_connection(s, c.fd);
    }
    s.pending.push_back(CompleteLine{std::move(c.fd), std::move(c.line), too_long, extra});
    c.line = LineText{};
    if (s.idle_threads < s.pending.size() && s.threads < s.options.max_connections) {
        ++s.threads;
        lock.unlock();
        auto thread = spawn_thread("script-conn", [shared, requests, token] {
            run_connection_thread(shared, requests, token);
        });
        lock.lock();
        if (thread) {
            thread->detach();
        } else if (--s.threads == 0) {
            // Nobody can serve it: closed.
            CompleteLine item = std::move(s.pending.back());
            s.pending.pop_back();
            lock.unlock();
            release_line(s, item.line);
            return close_connection(s, item.fd);
        }
    }
    s.work.notify_one();
}

// The poll loop of the thread "script-api": accepts connections and holds
// every one that is still waiting for its request line (or that is drained
// after its answer), so that however many clients connect, no thread is
// spent on one before its line is complete. Complete lines go to the
// connection threads. When max_waiting connections are held, a newcomer
// takes the place of the one that has sent nothing for longest, and only
// once that one has been idle for idle_limit, longer than a client that
// means to send a request ever takes; until then new connections wait in the
// listener's queue, their lines intact.
void accept_script_connections(UniqueFd listener, int stop_event, std::shared_ptr<Shared> shared,
                               Sender<QueuedScriptRequest> requests, std::string token) {
    Shared& s = *shared;
    const ApiServerOptions& o = s.options;
    std::vector<WaitingConnection> held;
    std::vector<pollfd> polled;
    std::optional<Clock::time_point> accept_again;  // after a failed accept

    auto finish = [&](WaitingConnection& c, ReadOutcome outcome, bool extra) {
        switch (outcome) {
            case ReadOutcome::Waiting: return;
            case ReadOutcome::Closed:
                release_line(s, c.line);
                return close_connection(s, c.fd);
            case ReadOutcome::Line: return hand_off(shared, c, false, extra, requests, token);
            case ReadOutcome::TooLong:
                release_line(s, c.line);
                return hand_off(shared, c, true, true, requests, token);
        }
    };
    auto read_now = [&](WaitingConnection& c, Clock::time_point now) {
        bool extra = false;
        finish(c, read_waiting(s, c, extra, now), extra);
    };
    // The held connection that gives its place to a newcomer: one being
    // drained, else the one idle longest once it has been idle long enough.
    auto evictable = [&](Clock::time_point now) -> WaitingConnection* {
        WaitingConnection* oldest = nullptr;
        for (WaitingConnection& c : held) {
            if (!c.fd) continue;
            if (c.draining) return &c;
            if (!oldest || c.last_input < oldest->last_input) oldest = &c;
        }
        return oldest && now - oldest->last_input >= o.idle_limit ? oldest : nullptr;
    };
    auto open_count = [&] {
        std::lock_guard lock(s.mutex);
        return s.open;
    };
    const std::size_t open_limit = o.max_waiting + o.max_connections;

    for (;;) {
        Clock::time_point now = Clock::now();
        if (accept_again && now >= *accept_again) accept_again.reset();
        const bool room = held.size() < o.max_waiting || evictable(now) != nullptr;
        const bool accepting = !accept_again && room && open_count() < open_limit;

        polled.clear();
        polled.push_back({stop_event, POLLIN, 0});
        polled.push_back({s.wake_loop.get(), POLLIN, 0});
        polled.push_back({accepting ? listener.get() : -1, POLLIN, 0});
        Clock::time_point wake_at = Clock::time_point::max();
        for (const WaitingConnection& c : held) {
            polled.push_back({c.needs_buffer ? -1 : c.fd.get(), POLLIN, 0});
            wake_at = std::min(wake_at, c.deadline);
            if (!room && !c.draining) wake_at = std::min(wake_at, c.last_input + o.idle_limit);
        }
        if (accept_again) wake_at = std::min(wake_at, *accept_again);
        int timeout = -1;
        if (wake_at != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
        if (polled[0].revents != 0 || s.stopping.load()) break;
        now = Clock::now();

        if (polled[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(s.wake_loop.get(), &count, sizeof count);
            std::vector<UniqueFd> answered;
            {
                std::lock_guard lock(s.mutex);
                answered.swap(s.drain);
            }
            for (UniqueFd& fd : answered)
                held.push_back(WaitingConnection{std::move(fd), now + o.line_deadline, now, {}, true, false});
            // A shared line buffer may be free again.
            for (WaitingConnection& c : held)
                if (c.fd && c.needs_buffer) read_now(c, now);
        }
        for (std::size_t i = 0; i < held.size() && i + 3 < polled.size(); ++i) {
            WaitingConnection& c = held[i];
            if (c.fd && polled[i + 3].fd == c.fd.get() && polled[i + 3].revents != 0) read_now(c, now);
        }
        for (WaitingConnection& c : held) {
            if (!c.fd || now < c.deadline) continue;
            // Its line did not come in time (or its client never stopped sending).
            release_line(s, c.line);
            close_connection(s, c.fd);
        }

        if (accepting && (polled[2].revents & POLLIN) != 0) {
            for (int round = 0; round < kAcceptsPerRound; ++round) {
                std::erase_if(held, [](const WaitingConnection& c) { return !c.fd; });
                if (held.size() >= o.max_waiting) {
                    WaitingConnection* gone = evictable(now);
                    if (!gone) break;
                    s.evicted.fetch_add(1);
                    release_line(s, gone->line);
                    close_connection(s, gone->fd);
                    continue;
                }
                if (open_count() >= open_limit) break;
                UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn) {
                    const int error = errno;
                    if (error == EINTR || error == ECONNABORTED) continue;
                    if (error == EAGAIN || error == EWOULDBLOCK) break;
                    s.accept_failures.fetch_add(1);
                    accept_again = now + kAcceptPause;
                    break;
                }
                int one = 1;
                ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                {
                    std::lock_guard lock(s.mutex);
                    ++s.open;
                }
                held.push_back(WaitingConnection{std::move(conn), now + o.line_deadline, now, {}, false, false});
                // A client that waited in the queue may have sent its line already.
                read_now(held.back(), now);
            }
        }
        std::erase_if(held, [](const WaitingConnection& c) { return !c.fd; });
    }
    for (WaitingConnection& c : held) {
        release_line(s, c.line);
        close_connection(s, c.fd);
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
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping.store(true);
    }
    if (stop_event_) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_event_.get(), &one, sizeof one);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    std::unique_lock lock(shared_->mutex);
    // Answered connections the poll loop did not take back any more.
    std::vector<UniqueFd> answered;
    answered.swap(shared_->drain);
    lock.unlock();
    for (UniqueFd& fd : answered) close_connection(*shared_, fd);
    lock.lock();
    for (int fd : shared_->serving) ::shutdown(fd, SHUT_RDWR);
    shared_->work.notify_all();
    shared_->idle.wait(lock, [&] { return shared_->open == 0 && shared_->threads == 0; });
}

std::size_t ApiEndpoint::active_connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open;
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
    // The poll loop takes connections until the listener has none left.
    if (int flags = ::fcntl(listener.get(), F_GETFL); flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected("The script server could not start: " + last_os_error());

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->wake_loop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->wake_loop) return std::unexpected("The script server could not start: " + last_os_error());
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
