#include "scripting/api_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// What the loop shares with the rest of the program: the replies the
// application sends (on its own threads), the room their unread bytes may
// take, and the counts the endpoint shows.
struct ScriptServerShared final : ScriptReplySink {
    struct Reply {
        std::uint64_t connection;
        std::optional<ScriptReplyLine> line;
        std::size_t charged;
    };

    ApiServerOptions options;
    std::atomic<bool> stopping{false};
    // Written to wake the poll loop: replies came, room is wanted, or the
    // server stops.
    UniqueFd wake_loop;
    std::mutex mutex;
    std::vector<Reply> replies;
    std::atomic<bool> replies_waiting{false};
    std::atomic<std::size_t> open{0};  // connections open anywhere in the server
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> evicted{0};
    std::atomic<std::size_t> stalled{0};
    std::atomic<std::size_t> accept_failures{0};
    // The room taken by replies that are charged or wait for their clients
    // to read them, each until the last of it is out: at most about
    // reply_budget.
    std::atomic<std::size_t> owed{0};
    // The largest charge refused since the loop last made room.
    std::atomic<std::size_t> wanted{0};

    bool deliver(std::uint64_t connection, std::optional<ScriptReplyLine> reply, std::size_t charged) override {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (stopping.load()) {
                owed.fetch_sub(charged);
                return false;
            }
            first = replies.empty();
            replies.push_back(Reply{connection, std::move(reply), charged});
            replies_waiting.store(true);
        }
        // The loop takes every reply that waits each time it is woken.
        if (first) wake();
        return true;
    }
    // Room is given while what waits and what is charged stay within the
    // budget, and to any one reply while nothing waits at all.
    bool charge(std::size_t bytes) override {
        std::size_t now = owed.load();
        for (;;) {
            if (now != 0 && now + bytes > options.reply_budget) {
                refused.fetch_add(1);
                std::size_t was = wanted.load();
                while (was < bytes && !wanted.compare_exchange_weak(was, bytes)) {
                }
                wake();
                return false;
            }
            if (owed.compare_exchange_weak(now, now + bytes)) return true;
        }
    }
    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_loop.get(), &one, sizeof one);
    }
};

}  // namespace detail

namespace {

using Shared = detail::ScriptServerShared;
using Clock = std::chrono::steady_clock;
using Key = std::uint64_t;

// What unfinished request lines may make the server hold. However many
// connections it holds, a line that has not come whole is kept in a text of
// the connection's own up to kSmallLineLimit bytes (a request almost always
// comes whole in fewer). Beyond that it needs one of kMediumLines places to
// grow to kMediumLineLimit, and beyond that one of kLargePlaces, each with a
// buffer of the full request size (kept for the next large line). A line
// waits while the medium places are all taken, its input unread, and one
// that holds a medium place and has sent nothing for idle_limit gives it up
// to one that needs it, closed without a reply. A line that needs a large
// place while all are held is answered at once with kLargeBusy: a large
// request keeps its place until it is answered, so that requests whose value
// trees are many times 64 KiB cannot pile up with the application either. So
// clients cannot make the server hold more than about 16 MiB of small lines,
// 8 MiB of medium ones and 16 MiB of large ones (with their trees), however
// many connect.
constexpr std::size_t kSmallLineLimit = 1024;
constexpr std::size_t kMediumLineLimit = 64 * 1024;
constexpr std::size_t kMediumLines = 128;
constexpr std::size_t kLargePlaces = 4;

// Requests with the application at once: max_connections of those whose
// lines are over kSmallLineLimit, and this many times as many in all. A
// small request costs the application and the server little while it
// waits, so that however many other scripts keep there (a burst of them
// while the application is busy drawing a frame, held reads), a script
// with a few requests of its own is not told to try again; large ones, whose
// value trees take many times their lines, keep to the smaller number.
constexpr std::size_t kSmallRequestShare = 16;

// The descriptors the server leaves to the rest of the program: a quarter of
// the process's limit. Once a newly accepted descriptor's number reaches the
// limit less that quarter (the system hands out the lowest free number, so
// such a number means that many descriptors are in use), the server counts
// the descriptors the rest of the program holds and keeps its connections to
// what is left of the three quarters, taking new ones only in place of ones
// that give up theirs; it counts again at most every kDescriptorRecount
// while it is at that bound, so that it takes more once the program holds
// fewer. Tabs, files and transfers keep what they need however many clients
// connect, at any limit.
constexpr rlim_t kDescriptorReserveShare = 4;
constexpr std::chrono::milliseconds kDescriptorRecount{1'000};

// How long the poll loop pauses accepting after a failed accept (no
// descriptor or memory left): the waiting connection stays readable, so
// without a pause the loop would spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Connections taken from the listener in one round of the poll loop, so that
// a flood of them does not keep the loop from the ones it holds.
constexpr int kAcceptsPerRound = 64;

// A streamed reply's text is escaped this much of it at a time, as its
// client takes what went before; and a reply gives the others their turn
// once this much of it went out in one round, so that large answers being
// read take their share of the loop and quick ones are not held up.
constexpr std::size_t kReplyChunk = 64 * 1024;
constexpr std::size_t kReplyRound = 256 * 1024;

// What the system may hold of a larger reply for a client that does not
// read it (it keeps twice this): the rest waits in the loop, charged, and
// its pieces stay where they are. Without the bound the system takes
// megabytes of every such reply, which it keeps until the client closes, and
// the room charged would be given back at once for ever more of them.
constexpr int kReplySocketBuffer = 256 * 1024;

const std::string kBusyReply = script_error_text(
    "Too many script requests are waiting for the program's answer; try again in a moment.");
const std::string kLargeBusyReply = script_error_text(
    "Other scripts' large requests are still being answered; try this request of over 64 KiB again in a moment.");

// The number a newly accepted descriptor may not reach for the server to take
// more connections than it replaces (see kDescriptorReserveShare).
int descriptor_mark() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
    const rlim_t mark = limit.rlim_cur - limit.rlim_cur / kDescriptorReserveShare;
    return static_cast<int>(std::min<rlim_t>(mark, std::numeric_limits<int>::max()));
}

// The descriptors open in this process; none when they cannot be counted
// (then there is none left to count them with).
std::optional<std::size_t> descriptors_in_use() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the folder's own
}

bool bytes_waiting(int fd) {
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// How long the client has sent nothing: since its last bytes came, or since
// it connected when none came (the system counts the time since it last
// received data from the moment the connection was set up), so a
// connection taken from the listener's queue tells how long it waited there
// without a byte, or with half a line.
std::chrono::milliseconds quiet_age(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return {};
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// Where a connection is in its life. Its order (below) follows from it.
enum class Stage : std::uint8_t {
    Reading,   // its request line has not all come
    WithApp,   // its request waits for the application's reply
    Sending,   // its reply waits for the client to take it
    Draining,  // answered: what the client sends is read and thrown away until it closes
};

struct Connection {
    UniqueFd fd;
    Stage stage = Stage::Reading;
    Clock::time_point deadline = Clock::time_point::max();  // of its line, or of its draining
    // When it connected or last sent bytes; while Sending, when the client
    // last took bytes of its reply.
    Clock::time_point last_input;
    bool silent = true;  // nothing came from it yet
    // Its line, and the room that holds it.
    std::string line;
    bool medium = false;       // holds a medium place
    bool large_buffer = false; // the line is in a large place's buffer
    bool large_place = false;  // holds a large place (until it is answered)
    bool waits_for_room = false;  // needs a medium place; its input is not read meanwhile
    bool large_request = false;   // its line was over kSmallLineLimit
    bool extra = false;           // bytes came after the line feed
    // Drained of the rest of a line refused before its end: once that end
    // has come with nothing after it, the client has sent all it meant to.
    bool to_line_end = false;
    // Its reply line and how far it went out: a reply built whole goes from
    // its own text, `sent` bytes of it so far, and its line feed; the text
    // of a streamed one is escaped into `chunk` a piece at a time, and the
    // pieces gone out are let go.
    ScriptReplyLine reply;
    std::size_t sent = 0;
    std::size_t piece = 0, offset = 0;  // where the escaping is in reply.text
    bool head_taken = false, tail_taken = false;
    std::string chunk;
    std::size_t chunk_sent = 0;
    // The room its reply takes until the last of it is out.
    std::size_t owed = 0;
    std::uint32_t events = 0;  // what epoll watches for it

    bool streamed() const { return !reply.text.empty() || !reply.tail.empty(); }
};

enum class ReadOutcome { Waiting, Line, TooLong, NeedsLargePlace, Closed };

// The poll loop of the thread "script-api", with every connection it holds,
// each in a slot that keeps its place. The epoll set, the queue of
// deadlines and the replies name a connection by a key made of its slot and
// the slot's generation, so the key of a connection that is gone finds
// nothing. Connections that may give up their places are kept in orders, the
// one that has waited longest first, so what the loop does for one
// connection costs the same however many it holds.
class ServerLoop {
public:
    ServerLoop(std::shared_ptr<Shared> shared, UniqueFd listener, UniqueFd epoll, Sender<QueuedScriptRequest> requests,
               std::string token)
        : shared_(std::move(shared)),
          s_(*shared_),
          o_(s_.options),
          listener_(std::move(listener)),
          epoll_(std::move(epoll)),
          requests_(std::move(requests)),
          token_(std::move(token)) {}

    void run();

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // Keys of the loop's own descriptors; no slot has these numbers.
    static constexpr Key kWakeKey = std::numeric_limits<Key>::max();
    static constexpr Key kListenerKey = kWakeKey - 1;

    // The orders a slot is linked in: one by the time of its last input (or
    // progress) among those of its kind, and that of the medium lines.
    static constexpr std::size_t kByInput = 0;
    static constexpr std::size_t kMedium = 1;
    struct Links {
        std::uint32_t older = kNone, newer = kNone;
    };
    struct Order {
        std::uint32_t oldest = kNone, newest = kNone;
        std::size_t size = 0;
    };
    struct Slot {
        Connection c;
        std::uint32_t generation = 0;
        bool used = false;
        bool in_medium = false;
        Order* order = nullptr;  // the by-input order it is in, if any
        std::array<Links, 2> links;
    };

    static Key key_of(std::uint32_t slot, std::uint32_t generation) {
        return (static_cast<Key>(generation) << 32) | slot;
    }
    static std::uint32_t slot_of(Key key) { return static_cast<std::uint32_t>(key); }
    Slot* find(Key key) {
        const std::uint32_t slot = slot_of(key);
        if (slot >= slots_.size()) return nullptr;
        Slot& s = slots_[slot];
        return s.used && s.generation == static_cast<std::uint32_t>(key >> 32) ? &s : nullptr;
    }
    Key key(std::uint32_t slot) const { return key_of(slot, slots_[slot].generation); }

    // --- orders ---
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
    // The order a connection belongs in for what it is now; none while its
    // request is with the application.
    Order* order_for(const Connection& c) {
        switch (c.stage) {
            case Stage::Reading: return c.silent ? &silent_ : &reading_;
            case Stage::WithApp: return nullptr;
            case Stage::Sending: return &sending_;
            case Stage::Draining: return &draining_;
        }
        return nullptr;
    }
    // Puts the slot at the newest end of the order it belongs in now, and
    // in or out of the order of medium lines.
    void reorder(std::uint32_t slot, bool touched) {
        Slot& s = slots_[slot];
        Order* order = order_for(s.c);
        if (s.order != order || touched) {
            if (s.order) unlink(*s.order, slot, kByInput);
            s.order = order;
            if (order) link_newest(*order, slot, kByInput);
        }
        if (s.c.medium != s.in_medium) {
            if (s.in_medium)
                unlink(medium_, slot, kMedium);
            else
                link_newest(medium_, slot, kMedium);
            s.in_medium = s.c.medium;
        } else if (touched && s.in_medium) {
            unlink(medium_, slot, kMedium);
            link_newest(medium_, slot, kMedium);
        }
    }

    // The connections that count against the bound of held ones: all but
    // those whose request is with the application.
    std::size_t held() const { return silent_.size + reading_.size + sending_.size + draining_.size; }

    // The oldest of an order once it has waited `limit`, and when it will have.
    std::optional<Key> oldest_after(const Order& order, Clock::time_point now, std::chrono::milliseconds limit) const {
        if (order.oldest == kNone || now - slots_[order.oldest].c.last_input < limit) return std::nullopt;
        return key(order.oldest);
    }
    std::optional<Clock::time_point> oldest_at(const Order& order, std::chrono::milliseconds limit) const {
        if (order.oldest == kNone) return std::nullopt;
        return slots_[order.oldest].c.last_input + limit;
    }
    // The connection that gives its place to a newcomer: one being drained,
    // one whose reply has waited idle_limit, or one that has sent nothing
    // for first_byte_limit, at all or since the last bytes of its unfinished
    // line (a script sends its line at once, and whole).
    std::optional<Key> evictable(Clock::time_point now) const {
        if (draining_.oldest != kNone) return key(draining_.oldest);
        if (auto k = oldest_after(sending_, now, o_.idle_limit)) return k;
        if (auto k = oldest_after(silent_, now, o_.first_byte_limit)) return k;
        return oldest_after(reading_, now, o_.first_byte_limit);
    }
    // When one will; none while none can (one being drained can at once).
    std::optional<Clock::time_point> evictable_at() const {
        std::optional<Clock::time_point> at;
        auto earliest = [&](std::optional<Clock::time_point> t) {
            if (t && (!at || *t < *at)) at = t;
        };
        earliest(oldest_at(sending_, o_.idle_limit));
        earliest(oldest_at(silent_, o_.first_byte_limit));
        earliest(oldest_at(reading_, o_.first_byte_limit));
        return at;
    }

    // --- the epoll set ---
    void watch(Connection& c, Key k, std::uint32_t events) {
        if (c.events == events) return;
        epoll_event event{};
        event.events = events;
        event.data.u64 = k;
        const int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        if (::epoll_ctl(epoll_.get(), op, c.fd.get(), &event) == 0 || op == EPOLL_CTL_DEL) c.events = events;
    }

    // --- places and buffers ---
    void give_back_room(Connection& c) {
        if (c.medium) {
            c.medium = false;
            --medium_lines_;
            room_freed_ = true;
        }
        if (c.large_buffer) {
            c.line.clear();
            free_large_buffers_.push_back(std::move(c.line));
            c.large_buffer = false;
        }
        c.line = std::string();
    }
    void give_back_large_place(Connection& c) {
        if (!c.large_place) return;
        c.large_place = false;
        --large_places_;
    }

    // --- connections ---
    // Holds a newly accepted connection; its key.
    Key add(UniqueFd fd, Clock::time_point now, Clock::time_point connected) {
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        Slot& s = slots_[slot];
        s.used = true;
        s.c = Connection{};
        s.c.fd = std::move(fd);
        s.c.deadline = now + o_.line_deadline;
        s.c.last_input = connected;
        reorder(slot, true);
        deadlines_.emplace_back(s.c.deadline, key(slot));
        return key(slot);
    }
    // Closes the connection and frees its slot.
    void close(Key k) {
        Slot* s = find(k);
        if (!s) return;
        const std::uint32_t slot = slot_of(k);
        Connection& c = s->c;
        if (c.stage == Stage::WithApp) leave_app(c);
        give_back_charge(c);
        give_back_room(c);
        give_back_large_place(c);
        if (s->order) unlink(*s->order, slot, kByInput);
        s->order = nullptr;
        if (s->in_medium) unlink(medium_, slot, kMedium);
        s->in_medium = false;
        // Closing the descriptor takes it out of the epoll set.
        c = Connection{};
        s->used = false;
        ++s->generation;
        free_.push_back(slot);
        s_.open.fetch_sub(1);
    }
    // A request is no longer with the application.
    void leave_app(const Connection& c) {
        --queued_;
        if (c.large_request) --queued_large_;
    }
    // The room a reply took, once it is out or its connection ends.
    void give_back_charge(Connection& c) { s_.owed.fetch_sub(std::exchange(c.owed, 0)); }
    void evict(Key k) {
        s_.evicted.fetch_add(1);
        close(k);
    }
    void end_stalled(Key k) {
        s_.stalled.fetch_add(1);
        close(k);
    }

    void read(Key k, Clock::time_point now);
    ReadOutcome read_line(Connection& c, Clock::time_point now, bool& input);
    void line_complete(Key k, ReadOutcome outcome, Clock::time_point now);
    void reply(Key k, std::string text, Clock::time_point now) { reply(k, ScriptReplyLine{std::move(text), {}, {}}, 0, now); }
    void reply(Key k, ScriptReplyLine line, std::size_t charged, Clock::time_point now);
    void write_more(Key k, Clock::time_point now);
    bool fill_chunk(Connection& c);
    void make_room(Clock::time_point now);
    void answered(Key k, Clock::time_point now);
    void drain(Key k, Clock::time_point now);
    void take_replies(Clock::time_point now);
    void retry_rooms(Clock::time_point now);
    bool someone_waits_for_room();
    void expire(Clock::time_point now);
    void accept(Clock::time_point now);
    bool over_bound(Clock::time_point now);
    void count_descriptors(Clock::time_point now);
    std::optional<Clock::time_point> next_deadline();

    std::shared_ptr<Shared> shared_;
    Shared& s_;
    const ApiServerOptions& o_;
    UniqueFd listener_, epoll_;
    Sender<QueuedScriptRequest> requests_;
    std::string token_;

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    Order silent_, reading_, sending_, draining_, medium_;
    std::deque<std::pair<Clock::time_point, Key>> deadlines_;
    std::vector<Key> waiting_for_room_;
    std::size_t medium_lines_ = 0;
    std::size_t large_places_ = 0;
    std::vector<std::string> free_large_buffers_;
    bool room_freed_ = false;
    std::size_t queued_ = 0;        // requests with the application
    std::size_t queued_large_ = 0;  // of them, those of over kSmallLineLimit
    // After a failed accept: when to accept again (the epoch while not paused).
    Clock::time_point accept_again_{};
    // The connections the descriptors left to the server allow, once they
    // ran short, and when that was counted.
    std::optional<std::size_t> descriptor_bound_;
    Clock::time_point counted_at_{};
    bool listening_ = false;
};

// Reads what the connection has sent so far, without waiting. `input` tells
// whether any bytes came at all.
ReadOutcome ServerLoop::read_line(Connection& c, Clock::time_point now, bool& input) {
    std::array<char, 8192> buffer;
    for (;;) {
        const std::size_t size = c.line.size();
        if (!c.large_buffer && size >= kMediumLineLimit) {
            if (large_places_ >= kLargePlaces) return ReadOutcome::NeedsLargePlace;
            ++large_places_;
            c.large_place = true;
            std::string taken;
            if (!free_large_buffers_.empty()) {
                taken = std::move(free_large_buffers_.back());
                free_large_buffers_.pop_back();
            } else {
                taken.reserve(kScriptRequestLimit);
            }
            taken.assign(c.line);
            if (c.medium) {
                c.medium = false;
                --medium_lines_;
                room_freed_ = true;
            }
            c.line = std::move(taken);
            c.large_buffer = true;
        } else if (!c.large_buffer && !c.medium && size >= kSmallLineLimit) {
            c.waits_for_room = medium_lines_ >= kMediumLines;
            if (c.waits_for_room) return ReadOutcome::Waiting;  // read on once one comes free
            ++medium_lines_;
            c.medium = true;
            c.line.reserve(kMediumLineLimit);
        }
        const std::size_t limit = c.large_buffer ? kScriptRequestLimit : c.medium ? kMediumLineLimit : kSmallLineLimit;
        const std::size_t room = std::min(buffer.size(), limit - c.line.size());
        const ssize_t n = ::recv(c.fd.get(), buffer.data(), room, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::Waiting : ReadOutcome::Closed;
        }
        // The end of the stream ends the line.
        if (n == 0) return ReadOutcome::Line;
        c.last_input = now;
        c.silent = false;
        input = true;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        if (const std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            c.line.append(chunk.substr(0, lf));
            c.extra = lf + 1 < chunk.size();
            return ReadOutcome::Line;
        }
        // A line that stays unfinished takes its small text at once, not by
        // doublings (each a block freed), as it takes its medium one.
        if (c.line.empty() && !c.large_buffer) c.line.reserve(kSmallLineLimit);
        c.line.append(chunk);
        if (c.line.size() >= kScriptRequestLimit) return ReadOutcome::TooLong;
    }
}

// Input on a held connection: more of its line, or what it sends after its
// answer.
void ServerLoop::read(Key k, Clock::time_point now) {
    Slot* s = find(k);
    if (!s) return;
    Connection& c = s->c;
    if (c.stage == Stage::Draining) return drain(k, now);
    if (c.stage != Stage::Reading) return;
    bool input = false;
    const ReadOutcome outcome = read_line(c, now, input);
    if (outcome != ReadOutcome::Waiting) return line_complete(k, outcome, now);
    reorder(slot_of(k), input);
    if (c.waits_for_room) {
        watch(c, k, 0);
        waiting_for_room_.push_back(k);
    }
}

// The line is there (or cannot be): refused here, or queued for the
// application.
void ServerLoop::line_complete(Key k, ReadOutcome outcome, Clock::time_point now) {
    Connection& c = find(k)->c;
    watch(c, k, 0);
    c.deadline = Clock::time_point::max();
    switch (outcome) {
        case ReadOutcome::Waiting: return;
        case ReadOutcome::Closed: return close(k);
        case ReadOutcome::TooLong:
            give_back_room(c);
            give_back_large_place(c);
            c.extra = true;  // the rest of the line is drained
            return reply(k, std::string(kInvalidRequestReply), now);
        case ReadOutcome::NeedsLargePlace:
            give_back_room(c);
            s_.refused.fetch_add(1);
            c.to_line_end = true;
            c.extra = true;
            return reply(k, kLargeBusyReply, now);
        case ReadOutcome::Line: break;
    }
    auto parsed = parse_script_request(c.line, token_);
    c.large_request = c.line.size() > kSmallLineLimit;
    give_back_room(c);
    if (!parsed) {
        if (parsed.error() == ScriptLineFault::NotUtf8) return close(k);
        give_back_large_place(c);
        return reply(k, std::string(parsed.error() == ScriptLineFault::Invalid ? kInvalidRequestReply : kNotAuthorisedReply),
                     now);
    }
    if (queued_ >= o_.max_connections * kSmallRequestShare ||
        (c.large_request && queued_large_ >= o_.max_connections)) {
        give_back_large_place(c);
        s_.refused.fetch_add(1);
        return reply(k, kBusyReply, now);
    }
    c.stage = Stage::WithApp;
    reorder(slot_of(k), false);
    ++queued_;
    if (c.large_request) ++queued_large_;
    QueuedScriptRequest queued{ScriptReplySender(shared_, k), std::move(parsed->op), std::move(parsed->tab),
                               std::move(parsed->request)};
    if (!requests_.send(std::move(queued))) return;  // the reply end, dropped, closes it
    if (o_.wake)
        o_.wake();
    else
        wake_ui();
}

// Writes the reply line; what the client does not take at once waits for it.
// `charged` is the room the application took for it before building it; a
// reply built whole takes its room now.
void ServerLoop::reply(Key k, ScriptReplyLine line, std::size_t charged, Clock::time_point now) {
    Slot* s = find(k);
    Connection& c = s->c;
    c.reply = std::move(line);
    c.sent = 0;
    c.stage = Stage::Sending;
    c.last_input = now;
    c.owed = charged;
    const std::size_t size = c.reply.unescaped_size() + 1;
    if (charged == 0) {
        c.owed = size;
        s_.owed.fetch_add(c.owed);
    }
    if (size > static_cast<std::size_t>(kReplySocketBuffer))
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDBUF, &kReplySocketBuffer, sizeof kReplySocketBuffer);
    write_more(k, now);
    if (!(s = find(k)) || s->c.stage != Stage::Sending) return;
    // Past the budget, the replies that have waited longest without
    // progress make room (this one has just made some).
    while (s_.owed.load() > o_.reply_budget && sending_.oldest != kNone && sending_.oldest != slot_of(k))
        end_stalled(key(sending_.oldest));
}

// The next piece of a streamed reply, escaped into its chunk: the head
// first, the text about kReplyChunk at a time, cut between characters, and
// with its end the tail and the line feed. False once all of it is out.
bool ServerLoop::fill_chunk(Connection& c) {
    c.chunk.clear();
    c.chunk_sent = 0;
    if (!c.head_taken) {
        c.chunk.append(c.reply.head);
        c.reply.head = std::string();
        c.head_taken = true;
    }
    auto& text = c.reply.text;
    while (c.chunk.size() < kReplyChunk && c.piece < text.size()) {
        const std::string_view rest = text[c.piece].text.substr(c.offset);
        std::size_t take = std::min(rest.size(), kReplyChunk - c.chunk.size());
        while (take < rest.size() && take > 0 && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) --take;
        if (take == 0) {
            if (!c.chunk.empty()) break;  // less room than one character: the next chunk
            take = std::min(rest.size(), kReplyChunk);  // no character starts here at all
        }
        append_json_string_body(c.chunk, rest.substr(0, take));
        c.offset += take;
        if (c.offset == text[c.piece].text.size()) {
            text[c.piece] = SharedText{};  // what went out is let go
            ++c.piece;
            c.offset = 0;
        }
    }
    if (c.piece == text.size() && !c.tail_taken) {
        c.chunk.append(c.reply.tail);
        c.chunk.push_back('\n');
        c.tail_taken = true;
    }
    return !c.chunk.empty();
}

void ServerLoop::write_more(Key k, Clock::time_point now) {
    Slot* s = find(k);
    Connection& c = s->c;
    static const char kLineFeed = '\n';
    const bool streamed = c.streamed();
    // The rest goes as the client takes it; the last piece without waiting
    // for the client to acknowledge the ones before.
    auto wait_for_room = [&] {
        if (c.events == 0) {
            int one = 1;
            ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        watch(c, k, EPOLLOUT);
    };
    std::size_t this_round = 0;
    for (;;) {
        iovec parts[2];
        int count = 0;
        if (streamed) {
            if (c.chunk_sent == c.chunk.size() && !fill_chunk(c)) break;
            parts[count++] = {c.chunk.data() + c.chunk_sent, c.chunk.size() - c.chunk_sent};
        } else {
            const std::string& text = c.reply.head;
            if (c.sent >= text.size() + 1) break;
            if (c.sent < text.size()) parts[count++] = {const_cast<char*>(text.data()) + c.sent, text.size() - c.sent};
            parts[count++] = {const_cast<char*>(&kLineFeed), 1};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(c.fd.get(), &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for_room();
            reorder(slot_of(k), false);
            return;
        }
        if (n <= 0) return close(k);
        const auto wrote = static_cast<std::size_t>(n);
        if (streamed)
            c.chunk_sent += wrote;
        else
            c.sent += wrote;
        c.last_input = now;
        reorder(slot_of(k), true);
        this_round += wrote;
        if (this_round >= kReplyRound) {
            // The others' turn; the rest in the next round.
            wait_for_room();
            return;
        }
    }
    answered(k, now);
}

// After the reply: our side ends cleanly. Input the client sent beyond its
// line is read and thrown away (until the client closes or the deadline
// passes), so that the close does not reset the connection before the
// client has read the reply.
void ServerLoop::answered(Key k, Clock::time_point now) {
    Connection& c = find(k)->c;
    give_back_charge(c);
    c.stage = Stage::Draining;
    c.reply = ScriptReplyLine{};
    c.sent = 0;
    c.chunk = std::string();
    if (!c.extra && !bytes_waiting(c.fd.get())) return close(k);
    ::shutdown(c.fd.get(), SHUT_WR);
    c.deadline = now + o_.line_deadline;
    deadlines_.emplace_back(c.deadline, k);
    reorder(slot_of(k), true);
    watch(c, k, EPOLLIN);
    drain(k, now);
}

void ServerLoop::drain(Key k, Clock::time_point now) {
    Connection& c = find(k)->c;
    std::array<char, 8192> sink;
    bool input = false;
    for (;;) {
        const ssize_t n = ::recv(c.fd.get(), sink.data(), sink.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return close(k);
        input = true;
        if (!c.to_line_end) continue;
        const std::string_view chunk(sink.data(), static_cast<std::size_t>(n));
        if (const std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            c.to_line_end = false;
            // The refused line has come to its end: with nothing after it,
            // the client reads the answer and the connection can close.
            if (lf + 1 == chunk.size() && !bytes_waiting(c.fd.get())) return close(k);
        }
    }
    if (input) {
        c.last_input = now;
        reorder(slot_of(k), true);
    }
}

// The replies the application sent since the last round.
void ServerLoop::take_replies(Clock::time_point now) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(s_.wake_loop.get(), &count, sizeof count);
    std::vector<Shared::Reply> replies;
    {
        std::lock_guard lock(s_.mutex);
        replies.swap(s_.replies);
        s_.replies_waiting.store(false);
    }
    for (Shared::Reply& r : replies) {
        const Key k = r.connection;
        Slot* s = find(k);
        if (!s || s->c.stage != Stage::WithApp || !r.line) {
            s_.owed.fetch_sub(r.charged);
            if (s && s->c.stage == Stage::WithApp) close(k);  // dropped unanswered
            continue;
        }
        leave_app(s->c);
        give_back_large_place(s->c);
        reply(k, std::move(*r.line), r.charged, now);
    }
    make_room(now);
}

// When the application found no room for a large reply, the replies that
// have made no progress for idle_limit make it, the one that waited
// longest first, so that the next request finds it.
void ServerLoop::make_room(Clock::time_point now) {
    const std::size_t wanted = s_.wanted.exchange(0);
    if (wanted == 0) return;
    while (s_.owed.load() + wanted > o_.reply_budget)
        if (auto k = oldest_after(sending_, now, o_.idle_limit))
            end_stalled(*k);
        else
            break;
}

// Lines that waited for a medium place read on once one is free.
void ServerLoop::retry_rooms(Clock::time_point now) {
    if (!room_freed_ || waiting_for_room_.empty()) return;
    room_freed_ = false;
    std::vector<Key> waited;
    waited.swap(waiting_for_room_);
    for (std::size_t i = 0; i < waited.size(); ++i) {
        Slot* s = find(waited[i]);
        if (!s || s->c.stage != Stage::Reading || !s->c.waits_for_room) continue;
        if (medium_lines_ >= kMediumLines) {
            waiting_for_room_.insert(waiting_for_room_.end(), waited.begin() + static_cast<std::ptrdiff_t>(i),
                                     waited.end());
            return;
        }
        s->c.waits_for_room = false;
        watch(s->c, waited[i], EPOLLIN);
        read(waited[i], now);
    }
}

bool ServerLoop::someone_waits_for_room() {
    std::erase_if(waiting_for_room_, [&](Key k) {
        const Slot* s = find(k);
        return !s || s->c.stage != Stage::Reading || !s->c.waits_for_room;
    });
    return !waiting_for_room_.empty();
}

std::optional<Clock::time_point> ServerLoop::next_deadline() {
    for (; !deadlines_.empty(); deadlines_.pop_front()) {
        const auto& [at, k] = deadlines_.front();
        if (const Slot* s = find(k); s && s->c.deadline == at) return at;
    }
    return std::nullopt;
}

// Ends the lines that did not come in time, the drained connections whose
// clients never closed, and the replies that no client takes. Every
// deadline lies the same span after it was set, so the queue is in the
// order they fall due.
void ServerLoop::expire(Clock::time_point now) {
    while (auto at = next_deadline()) {
        if (now < *at) break;
        const Key k = deadlines_.front().second;
        deadlines_.pop_front();
        close(k);
    }
    while (auto k = oldest_after(sending_, now, o_.reply_stall_limit)) end_stalled(*k);
    // A line that needs a medium place while all are taken gets the place
    // of a line idle for idle_limit.
    if (medium_lines_ >= kMediumLines && someone_waits_for_room())
        if (auto gone = oldest_after(medium_, now, o_.idle_limit)) evict(*gone);
}

// Counts what the rest of the program holds and what that leaves the server.
void ServerLoop::count_descriptors(Clock::time_point now) {
    counted_at_ = now;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        descriptor_bound_.reset();
        return;
    }
    const std::size_t open = s_.open.load();
    const auto in_use = descriptors_in_use();
    const std::size_t others = in_use && *in_use > open ? *in_use - open : 0;
    const auto share = static_cast<std::size_t>(limit.rlim_cur - limit.rlim_cur / kDescriptorReserveShare);
    descriptor_bound_ = in_use ? (share > others ? share - others : 0) : open;
}

bool ServerLoop::over_bound(Clock::time_point now) {
    const std::size_t open = s_.open.load();
    if (descriptor_bound_ && open >= *descriptor_bound_ && now - counted_at_ >= kDescriptorRecount)
        count_descriptors(now);
    return held() >= o_.max_waiting || (descriptor_bound_ && open >= *descriptor_bound_) ||
           open >= o_.max_waiting + o_.max_connections * kSmallRequestShare;
}

// Takes connections from the listener. Past a bound a newcomer is held only
// in the place of one that gives its place up; a newcomer whose line is there
// already is served without a place, and one that has waited in the queue
// first_byte_limit without a byte, or with half a line and nothing more, is
// closed.
void ServerLoop::accept(Clock::time_point now) {
    int mark = descriptor_mark();
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        // Replies that came meanwhile go out first: their requests no longer
        // wait for the application, and their clients are waiting.
        if (s_.replies_waiting.load()) take_replies(now);
        // While the server holds nothing, one newcomer is taken however few
        // descriptors are left, so that a line that is there is still served.
        const bool over = over_bound(now);
        if (over && held() > 0 && !evictable(now)) break;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            s_.accept_failures.fetch_add(1);
                accept_again_ = now + kAcceptPause;
            break;
        }
        const bool descriptors_short = conn.get() >= mark;
        s_.open.fetch_add(1);
        const Key k = add(std::move(conn), now, now);
        // A client that waited in the queue may have sent its line already:
        // then it never needs watching.
        Connection& c = find(k)->c;
        bool input = false;
        const ReadOutcome outcome = read_line(c, now, input);
        if (outcome != ReadOutcome::Waiting) {
            line_complete(k, outcome, now);
        } else {
            if (over) {
                const auto age = quiet_age(c.fd.get());
                if (age >= o_.first_byte_limit) {
                    evict(k);
                    continue;
                }
                c.last_input = now - age;
            }
            reorder(slot_of(k), true);
            if (c.waits_for_room)
                waiting_for_room_.push_back(k);
            else
                watch(c, k, EPOLLIN);
        }
        if (descriptors_short) {
            if (!descriptor_bound_ || now - counted_at_ >= kDescriptorRecount) count_descriptors(now);
            mark = descriptor_mark();
        }
        // Past a bound the newcomer is held in the place of another; one
        // served at once needs a place only while it takes a descriptor the
        // program needs.
        const bool past = descriptor_bound_ && s_.open.load() > *descriptor_bound_;
        if ((over && outcome == ReadOutcome::Waiting) || past) {
            auto gone = evictable(now);
            if (gone && *gone == k) gone = std::nullopt;
            if (!gone) break;
            evict(*gone);
        }
    }
}

void ServerLoop::run() {
    auto watch_loop = [&](int fd, Key k, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = k;
        return ::epoll_ctl(epoll_.get(), op, fd, &event) == 0;
    };
    watch_loop(s_.wake_loop.get(), kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    watch_loop(listener_.get(), kListenerKey, 0, EPOLL_CTL_ADD);
    std::array<epoll_event, 256> events;

    for (;;) {
        Clock::time_point now = Clock::now();
        const bool paused = now < accept_again_;
        // Places taken beyond the bound (a newcomer held when the descriptors
        // ran short) are given back by those that may give theirs up.
        while ((held() > o_.max_waiting || (descriptor_bound_ && s_.open.load() > *descriptor_bound_)) &&
               evictable(now))
            evict(*evictable(now));
        const bool over = over_bound(now);
        const bool room = !over || held() == 0 || evictable(now).has_value();
        const bool accepting = !paused && room;
        if (accepting != listening_) {
            watch_loop(listener_.get(), kListenerKey, accepting ? std::uint32_t{EPOLLIN} : 0u, EPOLL_CTL_MOD);
            listening_ = accepting;
        }

        Clock::time_point wake_at = next_deadline().value_or(Clock::time_point::max());
        if (auto at = oldest_at(sending_, o_.reply_stall_limit)) wake_at = std::min(wake_at, *at);
        if (!room)
            if (auto at = evictable_at()) wake_at = std::min(wake_at, *at);
        if (paused) wake_at = std::min(wake_at, accept_again_);
        if (medium_lines_ >= kMediumLines && someone_waits_for_room())
            if (auto at = oldest_at(medium_, o_.idle_limit)) wake_at = std::min(wake_at, *at);
        int timeout = -1;
        if (wake_at != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        // Replies are also taken between accepts, which reads the wake that
        // the end sends too.
        if (s_.stopping.load()) break;
        const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (s_.stopping.load()) break;
        now = Clock::now();

        bool woken = false, incoming = false;
        for (int i = 0; i < ready; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            const Key k = e.data.u64;
            if (k == kWakeKey) {
                woken = true;
            } else if (k == kListenerKey) {
                incoming = true;
            } else if (Slot* s = find(k)) {
                if (s->c.stage == Stage::Sending)
                    write_more(k, now);
                else
                    read(k, now);
            }
        }
        if (woken) take_replies(now);
        expire(now);
        if (listening_ && incoming) accept(now);
        retry_rooms(now);
    }
    // Every connection is closed; requests with the application are answered
    // into nothing.
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot].used) close(key(slot));
}

}  // namespace

ApiEndpoint::~ApiEndpoint() { stop(); }

void ApiEndpoint::stop() {
    requests.close();
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping.store(true);
        shared_->replies.clear();
    }
    shared_->wake();
    if (loop_thread_.joinable()) loop_thread_.join();
}

std::size_t ApiEndpoint::active_connections() const { return shared_->open.load(); }

std::size_t ApiEndpoint::refused_connections() const { return shared_->refused.load(); }

std::size_t ApiEndpoint::evicted_connections() const { return shared_->evicted.load(); }

std::size_t ApiEndpoint::stalled_connections() const { return shared_->stalled.load(); }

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

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return std::unexpected("The script server could not start: " + last_os_error());
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->wake_loop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->wake_loop) return std::unexpected("The script server could not start: " + last_os_error());
    endpoint->shared_ = shared;
    auto loop = std::make_shared<ServerLoop>(shared, std::move(listener), std::move(epoll), sender, endpoint->token);
    auto thread = spawn_thread("script-api", [loop] { loop->run(); });
    if (!thread) return std::unexpected("The script server could not start its thread: " + thread.error());
    endpoint->loop_thread_ = std::move(*thread);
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
