#include "scripting/api_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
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

// A request line as it is read: into a text of its own, up to kSmallLineLimit
// bytes freely and up to kMediumLineLimit with one of the few medium places,
// then into one of the few shared buffers of the full request size.
struct LineText {
    std::string text;
    bool medium = false;  // it holds one of the medium places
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
    // Lines that hold a medium place.
    std::size_t medium_lines = 0;
};

}  // namespace detail

namespace {

using Shared = detail::ScriptServerShared;
using detail::CompleteLine;
using detail::LineText;
using Clock = std::chrono::steady_clock;

// How often a connection thread waiting for its reply looks at the stop flag.
constexpr std::chrono::milliseconds kReplyPoll{250};

// What unfinished request lines may make the server hold. However many
// connections it holds, a line that has not come whole is kept in a text of
// the connection's own up to kSmallLineLimit bytes (a request almost always
// comes whole in fewer). Beyond that it needs one of kMediumLines places to
// grow to kMediumLineLimit, and beyond that one of a few buffers of the full
// request size that all connections share (and that are kept for the next
// long line). A connection waits while the places or the buffers it needs
// are all taken, its input unread; a line that holds a medium place and has
// sent nothing for idle_limit gives it up to one that needs it, closed
// without a reply. So clients that have not shown the token cannot make the
// server hold more than about 16 MiB of small lines, 8 MiB of medium ones and
// 16 MiB of long ones, however many connect.
constexpr std::size_t kSmallLineLimit = 1024;
constexpr std::size_t kMediumLineLimit = 64 * 1024;
constexpr std::size_t kMediumLines = 128;
constexpr std::size_t kLongLineBuffers = 4;

// The descriptors the server leaves to the rest of the program: it holds no
// more connections once a newly accepted one's number reaches the process's
// limit less a quarter (the system hands out the lowest free number, so such
// a number means that many descriptors are in use), and until some close it
// takes new ones only in place of idle ones. Tabs, files and transfers keep
// what they need however many clients connect.
constexpr rlim_t kDescriptorReserveShare = 4;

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

// A medium place for a line, when one is free; never waits.
bool take_medium_place(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    if (shared.medium_lines >= kMediumLines) return false;
    ++shared.medium_lines;
    return true;
}

void give_back_medium_place(Shared& shared, LineText& line) {
    if (!line.medium) return;
    line.medium = false;
    {
        std::lock_guard lock(shared.mutex);
        --shared.medium_lines;
    }
    wake_poll_loop(shared);
}

// Drops the text; a shared buffer goes back to the others, a medium place
// is free again.
void release_line(Shared& shared, LineText& line) {
    give_back_medium_place(shared, line);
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
    // Its line waits for a medium place or a shared buffer; its input is not
    // watched meanwhile.
    bool needs_buffer = false;
};

enum class ReadOutcome { Waiting, Line, TooLong, Closed };

// Reads what the connection has sent so far, without waiting. `extra` tells
// whether bytes came after the line feed, `input` whether any came at all.
ReadOutcome read_waiting(Shared& shared, WaitingConnection& c, bool& extra, bool& input, Clock::time_point now) {
    std::array<char, 8192> buffer;
    for (;;) {
        std::size_t room = buffer.size();
        if (!c.draining) {
            const std::size_t size = c.line.text.size();
            if (!c.line.shared_buffer && size >= kMediumLineLimit) {
                auto taken = take_long_buffer(shared);
                c.needs_buffer = !taken;
                if (!taken) return ReadOutcome::Waiting;  // read on once one comes free
                taken->assign(c.line.text);
                c.line.text = std::move(*taken);
                c.line.shared_buffer = true;
                give_back_medium_place(shared, c.line);
            } else if (!c.line.shared_buffer && !c.line.medium && size >= kSmallLineLimit) {
                c.needs_buffer = !take_medium_place(shared);
                if (c.needs_buffer) return ReadOutcome::Waiting;
                c.line.medium = true;
                c.line.text.reserve(kMediumLineLimit);
            }
            const std::size_t limit =
                c.line.shared_buffer ? kScriptRequestLimit : c.line.medium ? kMediumLineLimit : kSmallLineLimit;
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
        input = true;
        if (c.draining) continue;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (const std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            c.line.text.append(chunk.substr(0, lf));
            extra = lf + 1 < chunk.size();
            return ReadOutcome::Line;
        }
        // A line that stays unfinished takes its small text at once, not by
        // doublings (each a block freed), as it takes its medium one.
        if (c.line.text.empty() && !c.line.shared_buffer) c.line.text.reserve(kSmallLineLimit);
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

// Every connection the poll loop holds, each in a slot that keeps its place.
// The epoll set and the queue of deadlines name a connection by a key made of
// its slot and the slot's generation, so the key of a connection that is gone
// finds nothing. The connections waiting for their line and those being
// drained are kept in two orders, the one that sent nothing for longest
// first, and so are those whose line holds a medium place: what the loop does
// for one connection costs the same however many it holds.
class HeldConnections {
public:
    using Key = std::uint64_t;
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // Keys of the loop's own descriptors; no slot has these numbers.
    static constexpr Key kStopKey = std::numeric_limits<Key>::max();
    static constexpr Key kWakeKey = kStopKey - 1;
    static constexpr Key kListenerKey = kStopKey - 2;

    explicit HeldConnections(int epoll) : epoll_(epoll) {}

    std::size_t size() const { return waiting_.size + draining_.size; }

    // Holds the connection and watches its input (unless its line waits for
    // room); its key, or none when the epoll set took no more (the
    // connection is then given back).
    std::expected<Key, WaitingConnection> add(WaitingConnection c) {
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& s = slots_[slot];
        const Key key = key_of(slot, s.generation);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (!c.needs_buffer && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd.get(), &event) != 0) {
            free_.push_back(slot);
            return std::unexpected(std::move(c));
        }
        s.connection = std::move(c);
        s.used = true;
        link_newest(order_of(s), slot, kByInput);
        sync_medium(slot);
        deadlines_.emplace_back(s.connection.deadline, key);
        return key;
    }

    WaitingConnection* find(Key key) {
        Slot* s = slot_of(key);
        return s ? &s->connection : nullptr;
    }

    // After a read: when it sent bytes it goes to the end of its orders; and
    // it joins or leaves the order of medium lines.
    void read(Key key, bool input) {
        const auto slot = static_cast<std::uint32_t>(key);
        Slot& s = slots_[slot];
        if (input) {
            unlink(order_of(s), slot, kByInput);
            link_newest(order_of(s), slot, kByInput);
            if (s.in_medium) {
                unlink(medium_, slot, kMedium);
                link_newest(medium_, slot, kMedium);
            }
        }
        sync_medium(slot);
    }

    // Stops or starts watching its input (while its line waits for room).
    void watch(Key key, bool watching) {
        Slot* s = slot_of(key);
        if (!s) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(epoll_, watching ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, s->connection.fd.get(), &event);
    }

    // Lets the connection go, no longer watched, and frees its slot.
    WaitingConnection take(Key key) {
        const auto slot = static_cast<std::uint32_t>(key);
        Slot& s = slots_[slot];
        if (!s.connection.needs_buffer) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.connection.fd.get(), nullptr);
        unlink(order_of(s), slot, kByInput);
        if (s.in_medium) unlink(medium_, slot, kMedium);
        s.in_medium = false;
        WaitingConnection c = std::move(s.connection);
        s.connection = WaitingConnection{};
        s.used = false;
        ++s.generation;
        free_.push_back(slot);
        return c;
    }

    // The one that gives its place to a newcomer: one being drained, else the
    // one that has sent nothing for longest, once that is `idle_limit`.
    std::optional<Key> evictable(Clock::time_point now, std::chrono::milliseconds idle_limit) const {
        if (draining_.oldest != kNone) return key_of(draining_.oldest, slots_[draining_.oldest].generation);
        return idle_oldest(waiting_, now, idle_limit);
    }

    // When a connection waiting for its line becomes evictable; none while
    // none waits (one being drained is evictable at once).
    std::optional<Clock::time_point> evictable_at(std::chrono::milliseconds idle_limit) const {
        if (draining_.oldest != kNone) return std::nullopt;
        return idle_at(waiting_, idle_limit);
    }

    // The holder of a medium place that gives it up to a line that needs
    // one: the one that has sent nothing for longest, once that is
    // `idle_limit`; and when there will be one.
    std::optional<Key> idle_medium(Clock::time_point now, std::chrono::milliseconds idle_limit) const {
        return idle_oldest(medium_, now, idle_limit);
    }
    std::optional<Clock::time_point> idle_medium_at(std::chrono::milliseconds idle_limit) const {
        return idle_at(medium_, idle_limit);
    }

    // The next deadline of a connection still held; none when none is.
    std::optional<Clock::time_point> next_deadline() {
        while (!deadlines_.empty() && !slot_of(deadlines_.front().second)) deadlines_.pop_front();
        if (deadlines_.empty()) return std::nullopt;
        return deadlines_.front().first;
    }

    // Takes every connection whose deadline has passed. Every connection's
    // deadline lies the same span after it came into the loop, so the queue
    // is in the order they fall due.
    template <class F>
    void expire(Clock::time_point now, F&& gone) {
        while (auto at = next_deadline()) {
            if (now < *at) return;
            const Key key = deadlines_.front().second;
            deadlines_.pop_front();
            gone(take(key));
        }
    }

    // Takes every connection (at the end of the loop).
    template <class F>
    void take_all(F&& gone) {
        for (std::uint32_t slot = 0; slot < slots_.size(); ++slot)
            if (slots_[slot].used) gone(take(key_of(slot, slots_[slot].generation)));
    }

private:
    // The orders a slot is linked in: by input among the waiting or the
    // drained connections, and among the medium lines.
    static constexpr std::size_t kByInput = 0;
    static constexpr std::size_t kMedium = 1;
    struct Links {
        std::uint32_t older = kNone, newer = kNone;
    };
    struct Slot {
        WaitingConnection connection;
        std::uint32_t generation = 0;
        bool used = false;
        bool in_medium = false;
        std::array<Links, 2> links;
    };
    struct Order {
        std::uint32_t oldest = kNone, newest = kNone;
        std::size_t size = 0;
    };

    static Key key_of(std::uint32_t slot, std::uint32_t generation) {
        return (static_cast<Key>(generation) << 32) | slot;
    }
    Slot* slot_of(Key key) {
        const auto slot = static_cast<std::uint32_t>(key);
        if (slot >= slots_.size()) return nullptr;
        Slot& s = slots_[slot];
        return s.used && s.generation == static_cast<std::uint32_t>(key >> 32) ? &s : nullptr;
    }
    Order& order_of(const Slot& s) { return s.connection.draining ? draining_ : waiting_; }

    std::optional<Key> idle_oldest(const Order& order, Clock::time_point now,
                                   std::chrono::milliseconds idle_limit) const {
        if (order.oldest == kNone) return std::nullopt;
        const Slot& s = slots_[order.oldest];
        if (now - s.connection.last_input < idle_limit) return std::nullopt;
        return key_of(order.oldest, s.generation);
    }
    std::optional<Clock::time_point> idle_at(const Order& order, std::chrono::milliseconds idle_limit) const {
        if (order.oldest == kNone) return std::nullopt;
        return slots_[order.oldest].connection.last_input + idle_limit;
    }

    void sync_medium(std::uint32_t slot) {
        Slot& s = slots_[slot];
        if (s.connection.line.medium == s.in_medium) return;
        if (s.in_medium)
            unlink(medium_, slot, kMedium);
        else
            link_newest(medium_, slot, kMedium);
        s.in_medium = !s.in_medium;
    }

    void link_newest(Order& order, std::uint32_t slot, std::size_t which) {
        Links& l = slots_[slot].links[which];
        l.older = order.newest;
        l.newer = kNone;
        if (order.newest != kNone)
            slots_[order.newest].links[which].newer = slot;
        else
            order.oldest = slot;
        order.newest = slot;
        ++order.size;
    }
    void unlink(Order& order, std::uint32_t slot, std::size_t which) {
        Links& l = slots_[slot].links[which];
        if (l.older != kNone)
            slots_[l.older].links[which].newer = l.newer;
        else
            order.oldest = l.newer;
        if (l.newer != kNone)
            slots_[l.newer].links[which].older = l.older;
        else
            order.newest = l.older;
        l = Links{};
        --order.size;
    }

    int epoll_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    Order waiting_, draining_, medium_;
    std::deque<std::pair<Clock::time_point, Key>> deadlines_;
};

// The number a newly accepted descriptor may not reach for the server to take
// more connections than it replaces (see kDescriptorReserveShare).
int descriptor_mark() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    const rlim_t mark = limit.rlim_cur - limit.rlim_cur / kDescriptorReserveShare;
    return static_cast<int>(std::min<rlim_t>(mark, std::numeric_limits<int>::max()));
}

// The poll loop of the thread "script-api": accepts connections and holds
// every one that is still waiting for its request line (or that is drained
// after its answer), reading each as its bytes come, so that however many
// clients connect and send nothing, no thread is spent on one before its
// line is complete and a line that comes is read at once. Complete lines go
// to the connection threads. The loop holds at most max_waiting connections,
// and fewer when the process runs short of descriptors; then a newcomer takes
// the place of the one that has sent nothing for longest, and only once that
// one has been idle for idle_limit, longer than a client that means to send a
// request ever takes; until then new connections wait in the listener's
// queue, their lines intact.
void accept_script_connections(UniqueFd listener, UniqueFd epoll, int stop_event, std::shared_ptr<Shared> shared,
                               Sender<QueuedScriptRequest> requests, std::string token) {
    using Key = HeldConnections::Key;
    Shared& s = *shared;
    const ApiServerOptions& o = s.options;
    HeldConnections held(epoll.get());
    std::vector<Key> needing;  // connections whose line waits for room to grow
    // After a failed accept: when to accept again (the epoch while not paused).
    Clock::time_point accept_again{};
    // The connections open when the descriptors ran short: until fewer are,
    // newcomers only take the places of idle ones (0 while they are not short).
    std::size_t short_at = 0;

    auto watch = [&](int fd, Key key, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        return ::epoll_ctl(epoll.get(), op, fd, &event) == 0;
    };
    watch(stop_event, HeldConnections::kStopKey, EPOLLIN, EPOLL_CTL_ADD);
    watch(s.wake_loop.get(), HeldConnections::kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    watch(listener.get(), HeldConnections::kListenerKey, 0, EPOLL_CTL_ADD);
    bool listening = false;

    auto finish = [&](WaitingConnection c, ReadOutcome outcome, bool extra) {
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
    auto drop = [&](WaitingConnection c) {
        release_line(s, c.line);
        close_connection(s, c.fd);
    };
    auto hold = [&](WaitingConnection c) {
        const bool needs_buffer = c.needs_buffer;
        auto key = held.add(std::move(c));
        if (!key)
            drop(std::move(key.error()));
        else if (needs_buffer)
            needing.push_back(*key);
    };
    // Reads what came; a connection whose line is complete (or that ended)
    // leaves the loop.
    auto read_now = [&](Key key, Clock::time_point now) {
        WaitingConnection* c = held.find(key);
        if (!c) return;
        bool extra = false, input = false;
        const bool needed = c->needs_buffer;
        const ReadOutcome outcome = read_waiting(s, *c, extra, input, now);
        if (outcome != ReadOutcome::Waiting) return finish(held.take(key), outcome, extra);
        held.read(key, input);
        if (c->needs_buffer != needed) {
            held.watch(key, !c->needs_buffer);
            if (c->needs_buffer) needing.push_back(key);
        }
    };
    auto open_count = [&] {
        std::lock_guard lock(s.mutex);
        return s.open;
    };
    // Whether a line waits for a medium place. Those that wait for a long
    // buffer hold one each, so at most kMediumLines come before it.
    auto wants_medium = [&] {
        for (Key key : needing)
            if (const WaitingConnection* c = held.find(key);
                c && c->needs_buffer && !c->line.medium && !c->line.shared_buffer)
                return true;
        return false;
    };
    auto medium_places_taken = [&] {
        std::lock_guard lock(s.mutex);
        return s.medium_lines >= kMediumLines;
    };
    const std::size_t open_limit = o.max_waiting + o.max_connections;
    std::array<epoll_event, 256> events;

    for (;;) {
        Clock::time_point now = Clock::now();
        const bool paused = now < accept_again;
        if (short_at != 0 && open_count() < short_at) short_at = 0;
        const bool full = held.size() >= o.max_waiting || short_at != 0;
        const bool room = !full || held.evictable(now, o.idle_limit).has_value();
        const bool accepting = !paused && room && open_count() < open_limit;
        if (accepting != listening) {
            watch(listener.get(), HeldConnections::kListenerKey, accepting ? std::uint32_t{EPOLLIN} : 0u, EPOLL_CTL_MOD);
            listening = accepting;
        }

        Clock::time_point wake_at = held.next_deadline().value_or(Clock::time_point::max());
        if (!room)
            if (auto at = held.evictable_at(o.idle_limit)) wake_at = std::min(wake_at, *at);
        if (paused) wake_at = std::min(wake_at, accept_again);
        if (!needing.empty() && wants_medium())
            if (auto at = held.idle_medium_at(o.idle_limit)) wake_at = std::min(wake_at, *at);
        int timeout = -1;
        if (wake_at != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        const int ready = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (s.stopping.load()) break;
        now = Clock::now();

        bool woken = false, incoming = false;
        for (int i = 0; i < ready; ++i) {
            const Key key = events[static_cast<std::size_t>(i)].data.u64;
            if (key == HeldConnections::kStopKey) continue;  // the stop flag ends the loop
            if (key == HeldConnections::kWakeKey)
                woken = true;
            else if (key == HeldConnections::kListenerKey)
                incoming = true;
            else
                read_now(key, now);
        }
        if (woken) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(s.wake_loop.get(), &count, sizeof count);
            std::vector<UniqueFd> answered;
            {
                std::lock_guard lock(s.mutex);
                answered.swap(s.drain);
            }
            for (UniqueFd& fd : answered)
                hold(WaitingConnection{std::move(fd), now + o.line_deadline, now, {}, true, false});
            // A medium place or a shared line buffer may be free again.
            std::vector<Key> waited;
            waited.swap(needing);
            for (Key key : waited) {
                WaitingConnection* c = held.find(key);
                if (!c || !c->needs_buffer) continue;
                read_now(key, now);
                if ((c = held.find(key)) && c->needs_buffer) needing.push_back(key);
            }
        }
        // Their lines did not come in time (or their clients never stopped sending).
        held.expire(now, drop);
        // A line that needs a medium place while all are taken gets the place
        // of a line idle for idle_limit.
        if (!needing.empty() && wants_medium() && medium_places_taken()) {
            if (auto gone = held.idle_medium(now, o.idle_limit)) {
                s.evicted.fetch_add(1);
                drop(held.take(*gone));
            }
        }

        if (listening && incoming) {
            int mark = descriptor_mark();
            for (int round = 0; round < kAcceptsPerRound; ++round) {
                // Past a bound a newcomer is taken only in an idle one's place.
                const bool over = held.size() >= o.max_waiting || short_at != 0 || open_count() >= open_limit;
                if (over && !held.evictable(now, o.idle_limit)) break;
                UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn) {
                    const int error = errno;
                    if (error == EINTR || error == ECONNABORTED) continue;
                    if (error == EAGAIN || error == EWOULDBLOCK) break;
                    s.accept_failures.fetch_add(1);
                    accept_again = now + kAcceptPause;
                    break;
                }
                const bool descriptors_short = conn.get() >= mark;
                int one = 1;
                ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                {
                    std::lock_guard lock(s.mutex);
                    ++s.open;
                }
                // A client that waited in the queue may have sent its line
                // already: then it never needs watching.
                WaitingConnection c{std::move(conn), now + o.line_deadline, now, {}, false, false};
                bool extra = false, input = false;
                if (const ReadOutcome outcome = read_waiting(s, c, extra, input, now); outcome != ReadOutcome::Waiting)
                    finish(std::move(c), outcome, extra);
                else
                    hold(std::move(c));
                if (descriptors_short) {
                    if (short_at == 0) short_at = open_count();
                    mark = descriptor_mark();
                }
                if (over || descriptors_short) {
                    auto gone = held.evictable(now, o.idle_limit);
                    if (!gone) break;
                    s.evicted.fetch_add(1);
                    drop(held.take(*gone));
                }
            }
        }
    }
    held.take_all(drop);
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
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return std::unexpected("The script server could not start: " + last_os_error());
    // The poll loop takes connections until the listener has none left.
    if (int flags = ::fcntl(listener.get(), F_GETFL); flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected("The script server could not start: " + last_os_error());

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->wake_loop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->wake_loop) return std::unexpected("The script server could not start: " + last_os_error());
    endpoint->shared_ = shared;
    int stop_event = endpoint->stop_event_.get();
    auto thread = spawn_thread("script-api", [listener = std::make_shared<UniqueFd>(std::move(listener)),
                                              epoll = std::make_shared<UniqueFd>(std::move(epoll)), stop_event, shared,
                                              sender, token = endpoint->token]() mutable {
        accept_script_connections(std::move(*listener), std::move(*epoll), stop_event, shared, std::move(sender),
                                  std::move(token));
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
