/*
 * Speaks the SSH agent protocol over Unix stream sockets, both as a client that lists keys and as
 * a relay thread between a socket pair and the user's agent. A message is a four-byte big-endian
 * length and a body; read_message and write_message frame it, on top of loops that finish partial
 * transfers before an optional deadline. run() answers list requests itself from offered_, which
 * mutex_ guards against offer(), and forwards a sign request when its key equals the offered one.
 * start() fills in the descriptors before the thread exists, and the destructor shuts the sockets
 * down before it joins.
 */
#include "ssh/agent_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "core/text.hpp"
#include "core/thread.hpp"

namespace kv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The messages of the agent protocol that the relay speaks.
constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;

// Longer messages end the conversation; libssh refuses longer answers too.
constexpr std::uint32_t kMessageLimit = 256 * 1024;
// How long the user's agent may take to list its keys, and to sign (it may
// ask the user to confirm each use of a key first).
constexpr auto kListWait = 5s;
constexpr auto kSignWait = 120s;

using Deadline = std::optional<Clock::time_point>;

// The timeout is worked out again from the absolute deadline on each round, so signals cannot
// stretch the wait. No deadline waits without limit. A hang-up or socket error also returns true;
// the recv or send that follows then reports it.
bool wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // A negative timeout would make poll wait forever, so an expired deadline has to leave
            // here.
            if (left <= 0) return false;
            // The clamp keeps the value within an int. Should poll time out at the clamp (r == 0),
            // the loop simply measures the time left again.
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// The deadline covers the whole span, not each piece. After a false return some bytes may already
// be consumed, so the stream can no longer be read at a message boundary.
bool read_exact(int fd, std::span<std::uint8_t> into, const Deadline& deadline) {
    while (!into.empty()) {
        if (!wait_for(fd, POLLIN, deadline)) return false;
        ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means that the peer closed the stream, which in the middle of a message is a
        // failure too.
        if (n <= 0) return false;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, const Deadline& deadline) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the
        // whole process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Needs at least four bytes. The bytes 00 00 01 02 give 258.
std::uint32_t get_u32(std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void put_u32(Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void put_string(Bytes& out, std::span<const std::uint8_t> bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One message: its body (type byte first), without the length.
std::optional<Bytes> read_message(int fd, const Deadline& deadline) {
    std::uint8_t length[4];
    if (!read_exact(fd, length, deadline)) return std::nullopt;
    std::uint32_t n = get_u32(length);
    // The length is checked before the body is allocated. Refusing zero also lets run() read the
    // type byte without a size check.
    if (n == 0 || n > kMessageLimit) return std::nullopt;
    Bytes body(n);
    if (!read_exact(fd, body, deadline)) return std::nullopt;
    return body;
}

bool write_message(int fd, std::span<const std::uint8_t> body, const Deadline& deadline) {
    Bytes out;
    out.reserve(body.size() + 4);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return write_all(fd, out, deadline);
}

// Reads the SSH string at `at` and moves past it.
std::optional<std::span<const std::uint8_t>> take_string(std::span<const std::uint8_t> body, std::size_t& at) {
    // Needs at <= body.size(), or the subtraction wraps. Both callers start within the body, and
    // at moves only past lengths already checked.
    if (body.size() - at < 4) return std::nullopt;
    std::uint32_t n = get_u32(body.subspan(at, 4));
    if (body.size() - at - 4 < n) return std::nullopt;
    // The result is a view into body and must not outlive it.
    auto text = body.subspan(at + 4, n);
    at += 4 + n;
    return text;
}

// The body is the type byte, a four-byte count, then a blob and a comment for each key. An agent
// without keys sends 0c 00 00 00 00, which gives an empty list and not an error.
std::expected<std::vector<AgentIdentity>, std::string> parse_identities(std::span<const std::uint8_t> body) {
    const std::string bad = "The SSH agent gave an answer that cannot be read.";
    if (body.empty() || body[0] != kIdentitiesAnswer || body.size() < 5) {
        if (!body.empty() && body[0] == kAgentFailure)
            return std::unexpected("The SSH agent refused to list its keys.");
        return std::unexpected(bad);
    }
    std::uint32_t count = get_u32(body.subspan(1, 4));
    std::size_t at = 5;
    std::vector<AgentIdentity> identities;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto blob = take_string(body, at);
        auto comment = blob ? take_string(body, at) : std::nullopt;
        // A count larger than the pairs present ends here, so the claimed count is never used to
        // reserve memory.
        if (!comment) return std::unexpected(bad);
        identities.push_back({Bytes(blob->begin(), blob->end()), std::string(comment->begin(), comment->end())});
    }
    return identities;
}

}  // namespace

UniqueFd connect_unix_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused as well, since one byte must stay for the terminating
    // zero that the cleared address supplies.
    if (path.empty() || path.size() >= sizeof address.sun_path) return {};
    std::copy(path.begin(), path.end(), address.sun_path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

std::expected<std::vector<AgentIdentity>, std::string> list_agent_identities(const std::string& socket_path) {
    UniqueFd agent = connect_unix_socket(socket_path);
    if (!agent) return std::unexpected("The SSH agent at " + socket_path + " cannot be reached: " + last_os_error());
    // One deadline spans both the request and the answer, five seconds in all.
    const Deadline deadline = Clock::now() + kListWait;
    const std::uint8_t request[] = {kRequestIdentities};
    if (!write_message(agent.get(), request, deadline))
        return std::unexpected("The SSH agent at " + socket_path + " did not take the request for its keys.");
    auto answer = read_message(agent.get(), deadline);
    if (!answer) return std::unexpected("The SSH agent at " + socket_path + " did not list its keys.");
    return parse_identities(*answer);
}

std::expected<std::unique_ptr<OneKeyAgentRelay>, std::string> OneKeyAgentRelay::start(const std::string& socket_path) {
    std::unique_ptr<OneKeyAgentRelay> relay(new OneKeyAgentRelay());
    relay->agent_ = connect_unix_socket(socket_path);
    if (!relay->agent_)
        return std::unexpected("The SSH agent at " + socket_path + " cannot be reached: " + last_os_error());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected("Cannot make a socket pair for the SSH agent: " + last_os_error());
    // run() uses relay_end_ and agent_ without the lock, so both must be in place before the
    // thread starts.
    relay->client_end_.reset(pair[0]);
    relay->relay_end_.reset(pair[1]);
    // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved, because the
    // object itself does not move, and the destructor joins before the members go.
    auto thread = spawn_thread("ssh-key-agent", [r = relay.get()] { r->run(); });
    if (!thread) return std::unexpected(thread.error());
    relay->thread_ = std::move(*thread);
    return relay;
}

OneKeyAgentRelay::~OneKeyAgentRelay() {
    // Shutting down wakes the thread whether it waits on libssh's side or on the agent, while the
    // descriptor numbers stay taken until the join. The tests cover a start() that failed halfway.
    if (relay_end_) ::shutdown(relay_end_.get(), SHUT_RDWR);
    if (agent_) ::shutdown(agent_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

// run() copies the identity once per request, so a change takes effect with the next request and
// not in one already being handled.
void OneKeyAgentRelay::offer(std::optional<AgentIdentity> identity) {
    std::lock_guard lock(mutex_);
    offered_ = std::move(identity);
}

UniqueFd OneKeyAgentRelay::take_client_end() { return std::move(client_end_); }

void OneKeyAgentRelay::run() {
    const int client = relay_end_.get();
    bool agent_usable = true;
    for (;;) {
        // No deadline here: the relay may sit idle between requests until the other end closes or
        // the destructor shuts the socket down.
        auto request = read_message(client, std::nullopt);
        if (!request) return;
        std::optional<AgentIdentity> offered;
        {
            std::lock_guard lock(mutex_);
            // Working on a copy keeps offer() from blocking for up to 120 seconds while the user's
            // agent signs.
            offered = offered_;
        }
        // Failure is the answer unless a branch below replaces it: for other message types, for
        // keys not offered and for signing that did not succeed.
        Bytes reply{kAgentFailure};
        if ((*request)[0] == kRequestIdentities) {
            reply = {kIdentitiesAnswer};
            put_u32(reply, offered ? 1 : 0);
            if (offered) {
                put_string(reply, offered->blob);
                put_string(reply, std::span(reinterpret_cast<const std::uint8_t*>(offered->comment.data()),
                                            offered->comment.size()));
            }
        } else if ((*request)[0] == kSignRequest && offered && agent_usable) {
            // Only the offered key signs; the request goes on unchanged (its
            // flags choose the RSA signature hash).
            std::size_t at = 1;
            // The key blob follows the type byte, hence at = 1. The data and flags after it are
            // not parsed.
            auto key = take_string(*request, at);
            if (key && std::ranges::equal(*key, offered->blob)) {
                const Deadline deadline = Clock::now() + kSignWait;
                auto answer = write_message(agent_.get(), *request, deadline)
                                  ? read_message(agent_.get(), deadline)
                                  : std::nullopt;
                // Once an exchange fails, a late answer could be taken for the reply to the next
                // request. No more sign requests are forwarded from then on, though list requests
                // are still answered.
                if (answer)
                    reply = std::move(*answer);
                else
                    agent_usable = false;  // the user's agent is gone or out of step
            }
        }
        if (!write_message(client, reply, std::nullopt)) return;
    }
}

}  // namespace kv
