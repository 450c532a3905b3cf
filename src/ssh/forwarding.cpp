/*
 * Carries local, SOCKS, server-side and X11 connections through one SSH session. open_forwards
 * turns configuration lines into a ForwardSet of listeners and server forwards, which the later
 * calls share. add_forward_poll_entries and take_forward_poll_results wrap the caller's poll and
 * set the ready and readable flags that accept_forwarded_connections and pump_connections then act
 * on. A connection passes through an opening or a connecting phase before bytes move, and it
 * leaves the set when its step returns Drop. SOCKS handshakes block, so they run on threads of
 * their own and hand their finished targets back through a queue.
 */
#include "ssh/forwarding.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>

#include "config/field_parsers.hpp"
#include "core/thread.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "core/unicode.hpp"
#include "ssh/agent_relay.hpp"
#include "ssh/openssh_options.hpp"
#include "ssh/prompts.hpp"
#include "transport/tcp.hpp"

namespace kv {

namespace {

// Changes O_NONBLOCK alone and keeps the other status flags. If the flags cannot be read, the
// descriptor stays as it was.
void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Turns off Nagle's algorithm, so small interactive pieces go out without waiting for earlier ones
// to be acknowledged. The result is ignored, because the connection works without the option too.
void set_no_delay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on (address, port); each resolved address is tried in
// turn. The error is the system's text.
std::expected<UniqueFd, std::string> bind_listener(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    // Either address family will do. The port is passed as decimal digits, so AI_NUMERICSERV
    // spares a lookup of service names.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // This text is returned only when the list holds nothing to try; otherwise the error of the
    // last address that failed replaces it.
    std::string error = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            error = last_os_error();
            continue;
        }
        // Has to be set before bind. It lets the port be taken again while old connections on it
        // are still in TIME_WAIT.
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
            error = last_os_error();
            continue;
        }
        // accept_one is called until it finds nothing, so on a blocking listener the last call
        // would hold up the whole session.
        set_blocking(fd.get(), false);
        return fd;
    }
    return std::unexpected(error);
}

// An accepted connection, or none when nothing waits (or accepting failed).
UniqueFd accept_one(int listener) {
    for (;;) {
        // The new socket does not inherit O_NONBLOCK from the listener on Linux, so whoever takes
        // it sets the mode it needs.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EINTR) continue;
        return UniqueFd();
    }
}

// The address and port of the other end, used as the origin named in a channel open. When the
// lookup fails or the family is not IP, the loopback address with port 0 stands in, so the open
// can still go ahead.
std::pair<std::string, std::uint16_t> peer_of(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        if (peer.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return {text, ntohs(in->sin_port)};
        } else if (peer.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {text, ntohs(in6->sin6_port)};
        }
    }
    return {"127.0.0.1", 0};
}

// A connection for an accepted socket whose channel to (host, port) the
// pump opens; none (the socket left with the caller) when no channel can be
// made.
std::optional<ForwardedConnection> start_direct_channel(SshSession& session, const std::string& host,
                                                       std::uint16_t port, UniqueFd& accepted, int socks_version) {
    // Made before the socket is moved, so that on failure the caller still owns the socket and can
    // answer a SOCKS client on it.
    auto made = session.new_channel();
    if (!made) return std::nullopt;
    auto [origin, origin_port] = peer_of(accepted.get());
    set_blocking(accepted.get(), false);
    set_no_delay(accepted.get());
    ForwardedConnection c{.socket = std::move(accepted), .channel = std::move(*made)};
    // From here on continue_open drives the connection. A socks_version of 0 marks a plain
    // forward, whose client expects no reply.
    c.opening = PendingOpen{host, port, std::move(origin), origin_port, socks_version};
    return c;
}

// Writes the whole reply in blocking mode; a write error ends it.
void write_reply(int fd, std::span<const std::uint8_t> reply) {
    // Blocking mode lets the loop finish a short send instead of stopping at a full buffer. The
    // socket stays blocking afterwards, so a caller that keeps it must switch it back.
    set_blocking(fd, true);
    while (!reply.empty()) {
        ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        reply = reply.subspan(static_cast<std::size_t>(n));
    }
}

// Tells the client whether its connection was made. Version 4 has an eight-byte reply and any
// other version gets the ten-byte form of version 5; the address and port in both are zeros.
void socks_reply(int fd, int version, bool success) {
    static constexpr std::uint8_t v4_ok[] = {0x00, 0x5A, 0, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t v4_failed[] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t v5_ok[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t v5_failed[] = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (version == 4) write_reply(fd, success ? std::span(v4_ok) : std::span(v4_failed));
    else write_reply(fd, success ? std::span(v5_ok) : std::span(v5_failed));
}

// Fills the whole span or fails, moving the span forward after each short read. An empty span
// succeeds without touching the socket, which covers a zero-length name or method list.
std::expected<void, std::string> read_exact(int fd, std::span<std::uint8_t> into) {
    while (!into.empty()) {
        ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n > 0) {
            into = into.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::unexpected(std::string("end of stream"));
        if (errno == EINTR) continue;
        // On a blocking socket this error means that the receive timeout set by read_socks_request
        // ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("timed out"));
        return std::unexpected(last_os_error());
    }
    return {};
}

// One zero-terminated string; at most 256 bytes are kept, and the byte
// after a full string ends it.
std::expected<std::string, std::string> read_nul_string(int fd) {
    // Reads one byte at a time so that nothing beyond the terminator is consumed; what follows may
    // be the next field or the client's first payload bytes.
    std::string text;
    for (;;) {
        std::uint8_t byte = 0;
        if (auto r = read_exact(fd, {&byte, 1}); !r) return std::unexpected(r.error());
        if (byte == 0) return text;
        if (text.size() >= 256) return text;
        text.push_back(static_cast<char>(byte));
    }
}

std::string ipv4_text(const std::uint8_t* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Body of a handshake thread. It owns the socket until the target is sent, and returning early
// destroys it, which closes the connection.
void serve_socks_connection(UniqueFd socket, Sender<SocksTarget> results) {
    set_blocking(socket.get(), true);
    auto request = read_socks_request(socket.get());
    if (!request) return;  // closed without a reply
    // The socket travels with the request, so the session thread becomes its owner and later sends
    // the success or failure reply.
    results.send(SocksTarget{std::move(request->host), request->port, request->version, std::move(socket)});
    // When the session thread is gone the target is dropped with the queue,
    // which closes the socket.
}

// For a socket that is already connected and a channel that is already open: neither opening nor
// connecting is set, so the next pump moves bytes at once. The pump relies on the socket being
// non-blocking.
void add_connection(std::vector<ForwardedConnection>& connections, UniqueFd socket, SshChannel channel) {
    set_blocking(socket.get(), false);
    set_no_delay(socket.get());
    connections.push_back(ForwardedConnection{.socket = std::move(socket), .channel = std::move(channel)});
}

// The addresses of a target, resolved now; none when the name does not
// resolve.
std::optional<PendingConnect> resolve_target(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    PendingConnect pending;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // The copy below goes into a fixed sockaddr_storage, so a longer address must be skipped.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        // Addresses are copied because the resolver's list is freed on return, while later
        // attempts may come many passes from now.
        pending.addresses.emplace_back(address, ai->ai_addrlen);
    }
    if (pending.addresses.empty()) return std::nullopt;
    return pending;
}

// Starts a connect to the next address that takes one; an invalid socket
// when none is left.
UniqueFd connect_next(PendingConnect& pending) {
    while (pending.next < pending.addresses.size()) {
        // The index moves on before the attempt, so an address that fails is not tried again.
        const auto& [address, length] = pending.addresses[pending.next++];
        UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) continue;
        // EINPROGRESS is the usual answer on a non-blocking socket; continue_connect learns the
        // outcome later. Each address gets a full kConnectTimeout of its own.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
            pending.deadline = std::chrono::steady_clock::now() + kConnectTimeout;
            return fd;
        }
    }
    return {};
}

// A connection whose socket is still connecting; false when no address
// could be started (the channel is closed).
bool add_connecting(std::vector<ForwardedConnection>& connections, const std::string& host, std::uint16_t port,
                    SshChannel& channel) {
    // The channel is moved into the new entry only once a connect has started. Until then it
    // belongs to the caller, who on failure is left with a closed channel.
    auto pending = resolve_target(host, port);
    UniqueFd socket = pending ? connect_next(*pending) : UniqueFd();
    if (!socket) {
        (void)channel.close();
        return false;
    }
    connections.push_back(ForwardedConnection{.socket = std::move(socket), .channel = std::move(channel)});
    connections.back().connecting = std::move(*pending);
    return true;
}

// What becomes of a connection after a step. Drop makes pump_connections erase it, and its socket
// goes with it.
enum class Step { Keep, Drop };

// Looks whether the socket's connect is done, trying the next address when
// it failed or took too long.
Step continue_connect(ForwardedConnection& c, bool& active) {
    PendingConnect& pending = *c.connecting;
    for (;;) {
        // A zero timeout makes this a mere look at the socket; the session thread does not wait
        // here.
        pollfd entry{c.socket.get(), POLLOUT, 0};
        int ready = ::poll(&entry, 1, 0);
        // Still under way and within its time. Past the deadline the code falls through to the
        // next address.
        if (ready == 0 && std::chrono::steady_clock::now() < pending.deadline) return Step::Keep;
        if (ready == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            // A socket also turns writable when its connect failed, so SO_ERROR decides. With two
            // addresses and the first refused, poll returns 1, the error is ECONNREFUSED, and
            // connect_next goes on with the second.
            if (::getsockopt(c.socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                set_no_delay(c.socket.get());
                // This ends the life of what pending refers to, so nothing may use pending
                // afterwards.
                c.connecting.reset();
                active = true;
                return Step::Keep;
            }
        }
        if (ready < 0 && errno == EINTR) continue;
        // The assignment closes the failed socket. The loop then looks at the new one straight
        // away, since a local connect may already be done.
        c.socket = connect_next(pending);
        if (!c.socket) {
            (void)c.channel.close();
            return Step::Drop;
        }
    }
}

// Asks again whether the server opened the channel; a SOCKS client hears
// the outcome.
Step continue_open(ForwardedConnection& c, bool& active) {
    // Refers into c.opening, which therefore has to stay set until the reply below has used it.
    const PendingOpen& o = *c.opening;
    auto opened = c.channel.open_forward_step(o.host, o.port, o.origin, o.origin_port);
    // Three outcomes: an error means refused, false means the answer has not come yet, and true
    // means the channel is open.
    if (opened && !*opened) return Step::Keep;
    active = true;
    // The reply has to reach the client before any channel data does. That order holds because
    // pump_connection moves no bytes while opening is set.
    if (o.socks_version != 0) {
        socks_reply(c.socket.get(), o.socks_version, opened.has_value());
        // socks_reply left the socket blocking, and a blocking recv or send in the pump would
        // stall the other connections.
        set_blocking(c.socket.get(), false);
    }
    if (!opened) return Step::Drop;  // refused: the socket is closed
    c.opening.reset();
    return Step::Keep;
}

// From the socket to the channel, never more than the window takes; the
// socket is not read while a piece waits for the window.
Step pump_to_channel(ForwardedConnection& c, std::span<std::uint8_t> buffer, bool& active) {
    // The budget ends the pass for a connection with endless input, so the others get their turn.
    for (std::size_t moved = 0; moved < kForwardPassBudget;) {
        if (c.outgoing_bytes() == 0) {
            // The flag comes from the last poll and is cleared when recv finds nothing, which
            // saves pointless reads.
            if (c.socket_ended || !c.readable) break;
            ssize_t n = ::recv(c.socket.get(), buffer.data(), buffer.size(), 0);
            if (n > 0) {
                // The piece is copied because the window may take just part of it, and the buffer
                // is shared with the other connections.
                c.outgoing.assign(buffer.begin(), buffer.begin() + n);
                c.outgoing_at = 0;
                active = true;
            } else if (n == 0 || errno == ESHUTDOWN) {
                // The client has finished sending but may still be receiving, so the connection
                // stays and the other direction goes on.
                c.socket_ended = true;
                break;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.readable = false;
                break;
            } else {
                (void)flush_to_socket(c);
                // After a hard error the connection ends, once what the server already sent has
                // been offered to the socket one last time.
                return Step::Drop;
            }
        }
        // May take less than offered. With 1000 bytes held and a window of 300, outgoing_at
        // becomes 300, the next call offers the other 700, and a result of 0 leaves them for a
        // later pass.
        auto written = c.channel.write_some(std::span(c.outgoing).subspan(c.outgoing_at));
        if (!written) {
            (void)flush_to_socket(c);
            return Step::Drop;
        }
        if (*written == 0) break;  // the window is full
        c.outgoing_at += *written;
        moved += *written;
        active = true;
    }
    // End of file goes out once, and not before the last held byte is written; sooner, it would
    // cut off data still waiting for the window.
    if (c.socket_ended && c.outgoing_bytes() == 0 && !c.eof_sent) {
        (void)c.channel.send_eof();
        c.eof_sent = true;
    }
    return Step::Keep;
}

// From the channel to the socket; the channel is not read while the socket
// has a full measure waiting for it.
Step pump_to_socket(ForwardedConnection& c, std::span<std::uint8_t> buffer, bool& active, const X11Forwarding* x11,
                    const std::function<bool()>& session_readable) {
    // Written first so that a socket with room again drops below the back-pressure limit and the
    // loop below can read.
    if (!flush_to_socket(c)) return Step::Drop;
    // libssh takes in 4 KiB per read of the session's socket, so a packet
    // takes several reads before the channel holds any of it. For a channel
    // that is receiving, while the socket holds more, the rest of the
    // packet is waited for (briefly) inside libssh instead of one pass at a
    // time; a quiet channel never waits.
    bool received = false;
    for (std::size_t moved = 0; c.waiting_bytes() < kForwardBackPressure && moved < kForwardPassBudget;) {
        auto n = c.channel.read_nonblocking(buffer, false);
        if (!n) return Step::Drop;
        if (*n == 0) {
            // A wait is worthwhile only if this channel has received data in this pass or the
            // previous one and the session's socket has more to give. Without the callback there
            // is no waiting.
            if (!c.receiving || !session_readable || !session_readable()) break;
            n = c.channel.read_timeout(buffer, false, kForwardPacketWait);
            // TryAgain means just that the short wait ran out; the loop then ends and the
            // connection stays.
            if (!n && n.error().kind != SshError::Kind::TryAgain) return Step::Drop;
            if (!n || *n == 0) break;
        }
        // Setting the connection's flag here already lets an empty read later in this same pass
        // wait for the rest of a packet.
        received = c.receiving = true;
        active = true;
        moved += *n;
        auto got = buffer.first(*n);
        // Set while the X11 client's opening message has not been accepted yet. Until then nothing
        // from the channel reaches the display.
        if (c.x11_setup) {
            // Without the X11 settings there is no cookie to compare with, so the client cannot be
            // let through.
            if (!x11) return Step::Drop;
            // The message may arrive in several pieces; each new piece is added and the whole is
            // examined again from its start.
            c.x11_setup->insert(c.x11_setup->end(), got.begin(), got.end());
            X11Setup setup = rewrite_x11_setup(*c.x11_setup, *x11);
            if (setup.kind == X11Setup::Kind::NeedMore) continue;
            if (setup.kind == X11Setup::Kind::Refuse) return Step::Drop;
            // From now on bytes pass unchanged. The rewritten bytes already include whatever
            // followed the setup message, so nothing is lost at the switch.
            c.x11_setup.reset();
            c.waiting.insert(c.waiting.end(), setup.bytes.begin(), setup.bytes.end());
        } else {
            c.waiting.insert(c.waiting.end(), got.begin(), got.end());
        }
        // Bytes go on in pieces of some size, not one send per read.
        if (c.waiting_bytes() >= kForwardSendPiece && !flush_to_socket(c)) return Step::Drop;
    }
    // Remembers whether this pass brought data. After a pass without any, the channel counts as
    // quiet and the next pass does not wait for it.
    c.receiving = received;
    if (!flush_to_socket(c)) return Step::Drop;
    return Step::Keep;
}

// One pass over one connection. Opening and connecting are finished first, and a connection still
// in either phase returns Keep without moving bytes. One that finishes its phase here goes
// straight on to the data in the same pass.
Step pump_connection(ForwardedConnection& c, std::span<std::uint8_t> buffer, bool& active, const X11Forwarding* x11,
                     const std::function<bool()>& session_readable) {
    buffer = buffer.first(std::min(buffer.size(), kForwardChunk));
    if (c.opening && continue_open(c, active) == Step::Drop) return Step::Drop;
    if (c.opening) return Step::Keep;
    if (c.connecting && continue_connect(c, active) == Step::Drop) return Step::Drop;
    if (c.connecting) return Step::Keep;
    if (pump_to_channel(c, buffer, active) == Step::Drop) return Step::Drop;
    if (pump_to_socket(c, buffer, active, x11, session_readable) == Step::Drop) return Step::Drop;
    // A channel the server ended stays only until what it sent is written.
    if ((c.channel.is_eof() || c.channel.is_closed()) && c.waiting_bytes() == 0) {
        (void)c.channel.close();
        return Step::Drop;
    }
    return Step::Keep;
}

// A display on a local socket path.
UniqueFd connect_display_socket(const X11Forwarding& x11) { return connect_unix_socket(x11.socket_path); }

// The caller makes sure that at + 1 lies within the span. The bytes 01 02 give 258 in big-endian
// order and 513 in little-endian order.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at, bool big_endian) {
    return big_endian ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1])
                      : static_cast<std::uint16_t>(b[at + 1] << 8 | b[at]);
}

// Must be given the order the client announced, because the display reads the rewritten lengths in
// that order.
void put16(Bytes& out, std::uint16_t v, bool big_endian) {
    if (big_endian) out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

// Rounds up to a multiple of four, as X11 pads its fields: 18 becomes 20, while 16 and 0 stay as
// they are.
std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The display's own MIT-MAGIC-COOKIE-1 as xauth lists it.
std::optional<Bytes> display_cookie(const std::string& display) {
    auto listed = run_program({"xauth", "list", display});
    if (!listed || listed->exit_code != 0) return std::nullopt;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, protocol, hex;
        // A line needs three words, the right protocol and an even number of hex digits. Others
        // are passed over, and the first usable line wins.
        if (!(words >> name >> protocol >> hex) || protocol != "MIT-MAGIC-COOKIE-1" || hex.size() % 2 != 0) continue;
        Bytes cookie;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
            // Both characters must be digits: for "0g" the parser stops after one, so the pair is
            // refused.
            if (ec != std::errc{} || end != hex.data() + i + 2) break;
            cookie.push_back(static_cast<std::uint8_t>(value));
        }
        // Two digits per byte add up only if the loop did not stop early; a half-read cookie is
        // thrown away and the next line is tried.
        if (cookie.size() * 2 == hex.size()) return cookie;
    }
    return std::nullopt;
}

}  // namespace

// Splits a display name at its first colon and takes an optional screen after the dot.
// "localhost:10.0" gives host localhost, port 6010 and screen 0. On failure the error is the
// display text itself, for the caller to show.
std::expected<X11Forwarding, std::string> parse_x11_display(const std::string& display) {
    auto colon = display.find(':');
    if (colon == std::string::npos) return std::unexpected(display);
    std::string host = display.substr(0, colon);
    std::string rest = display.substr(colon + 1);
    std::string number = rest, screen;
    if (auto dot = rest.find('.'); dot != std::string::npos) {
        number = rest.substr(0, dot);
        screen = rest.substr(dot + 1);
    }
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The limit keeps 6000 + n within 16 bits: the largest number, 59535, gives port 65535. It
    // applies to local sockets as well.
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || n >= 59'536)
        return std::unexpected(display);
    X11Forwarding x11;
    // A screen that is not a whole number is ignored rather than refused, and the default screen
    // stays.
    if (!screen.empty()) {
        int value = 0;
        auto [e, c] = std::from_chars(screen.data(), screen.data() + screen.size(), value);
        if (c == std::errc{} && e == screen.data() + screen.size()) x11.screen = value;
    }
    if (host.empty() || host == "unix") {
        x11.socket_path = "/tmp/.X11-unix/X" + std::to_string(n);
    } else if (host.starts_with('/')) {
        // The complete text is the path here, including the colon and the number.
        x11.socket_path = display;
    } else {
        x11.tcp_host = host;
        x11.tcp_port = static_cast<std::uint16_t>(6000 + n);
    }
    return x11;
}

// Settles where the display is and which cookies apply. An unset DISPLAY, or one that is not valid
// UTF-8, falls back to the first display on this machine.
std::expected<X11Forwarding, std::string> prepare_x11_forwarding() {
    std::string display = "localhost:0.0";
    if (auto value = env_var("DISPLAY", true); value && is_valid_utf8(*value)) display = *value;
    auto x11 = parse_x11_display(display);
    if (!x11) return x11;
    // A fresh random cookie is the one X11 clients on the server side must present, so the
    // display's real cookie need not leave this machine.
    if (auto made = random_bytes(x11->cookie); !made) return std::unexpected(display);
    // May be empty, when xauth fails or lists nothing fitting; rewrite_x11_setup then sends a
    // setup without authentication.
    x11->real_cookie = display_cookie(display);
    return x11;
}

// Two lower-case digits per byte, leading zero included: 0x0F becomes "0f".
std::string x11_cookie_hex(const X11Forwarding& x11) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : x11.cookie) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

// Checks the cookie in a client's setup message and swaps in the display's own. It expects
// everything received so far, from the first byte on, and keeps no state between calls.
X11Setup rewrite_x11_setup(std::span<const std::uint8_t> received, const X11Forwarding& x11) {
    // The lengths needed below are in the 12-byte header, so nothing can be judged before it is
    // complete.
    if (received.size() < 12) return {};
    // The first byte names the client's byte order: 'B' for big-endian, 'l' for little-endian.
    // Anything else is not an X11 setup.
    if (received[0] != 'B' && received[0] != 'l') return {X11Setup::Kind::Refuse, {}};
    const bool big = received[0] == 'B';
    const std::size_t n = read16(received, 6, big), d = read16(received, 8, big);
    // An 18-byte name and 16 bytes of data make 12 + 20 + 16 = 48. Both lengths are 16-bit values,
    // so the sum cannot overflow.
    const std::size_t total = 12 + pad4(n) + pad4(d);
    if (received.size() < total) return {};
    static constexpr std::string_view kName = "MIT-MAGIC-COOKIE-1";
    const bool name_ok = n == kName.size() && std::equal(kName.begin(), kName.end(), received.begin() + 12);
    // The lengths are compared first, which keeps the comparison inside both buffers.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess was right.
    const bool data_ok = d == x11.cookie.size() &&
                         CRYPTO_memcmp(received.data() + 12 + pad4(n), x11.cookie.data(), x11.cookie.size()) == 0;
    if (!name_ok || !data_ok) return {X11Setup::Kind::Refuse, {}};
    X11Setup out{X11Setup::Kind::Forward, {}};
    // Byte order and protocol version are kept; the lengths after them are written anew, because
    // the real cookie may differ in size.
    out.bytes.assign(received.begin(), received.begin() + 6);
    if (x11.real_cookie) {
        put16(out.bytes, static_cast<std::uint16_t>(kName.size()), big);
        put16(out.bytes, static_cast<std::uint16_t>(x11.real_cookie->size()), big);
        out.bytes.insert(out.bytes.end(), received.begin() + 10, received.begin() + 12);
        out.bytes.insert(out.bytes.end(), kName.begin(), kName.end());
        // Zero bytes up to the next multiple of four, here two after the 18-byte name.
        out.bytes.resize(out.bytes.size() + pad4(kName.size()) - kName.size(), 0);
        out.bytes.insert(out.bytes.end(), x11.real_cookie->begin(), x11.real_cookie->end());
        out.bytes.resize(out.bytes.size() + pad4(x11.real_cookie->size()) - x11.real_cookie->size(), 0);
    } else {
        // With both lengths zero the message has no name or data part, and the display decides by
        // its other access rules.
        put16(out.bytes, 0, big);
        put16(out.bytes, 0, big);
        out.bytes.insert(out.bytes.end(), received.begin() + 10, received.begin() + 12);
    }
    // The client may have sent more right behind the setup; those bytes follow unchanged.
    out.bytes.insert(out.bytes.end(), received.begin() + static_cast<std::ptrdiff_t>(total), received.end());
    return out;
}

// The whole text must be a number from 0 to 65535, with one plus sign allowed in front. "+22"
// gives 22, while "22x", "++22", "65536" and an empty text give none.
std::optional<std::uint16_t> read_forward_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// Sets up one forward per line. A line that fails is skipped, in some cases with a message to the
// terminal, and the rest are still tried.
ForwardSet open_forwards(SshSession& session, std::string_view forwards, const EventSender& events) {
    ForwardSet set;
    // Handshake threads get copies of the sender; the receiver is drained by
    // accept_forwarded_connections.
    auto [sender, receiver] = channel<SocksTarget>();
    set.socks_sender = std::move(sender);
    set.socks_results = std::move(receiver);
    std::size_t start = 0;
    // The last line needs no newline. For "a\nb" the second line ends at 3, start becomes 4, and 4
    // is past the size of 3, which ends the loop.
    while (start <= forwards.size()) {
        std::size_t end = forwards.find('\n', start);
        if (end == std::string_view::npos) end = forwards.size();
        std::string line(trim(forwards.substr(start, end - start)));
        start = end + 1;
        if (line.empty()) continue;
        auto parsed = parse_forwards(line);
        if (!parsed) continue;
        if (parsed->kind == ForwardKind::Dynamic) {
            auto [bind, fields] = split_forward_address(parsed->address, 1);
            auto port = fields.empty() ? std::nullopt : read_forward_port(fields[0]);
            if (!port) continue;
            auto listener = bind_listener(bind, *port);
            if (!listener) {
                send_terminal_text(events, "Forward " + line + ": " + listener.error() + "\n");
                continue;
            }
            set.socks.push_back(SocksListener{std::move(*listener)});
            continue;
        }
        auto [bind, fields] = split_forward_address(parsed->address, 3);
        std::optional<std::uint16_t> listen_port, target_port;
        // The fields are listening port, target host and target port, in that order; with fewer,
        // both ports stay empty and the line is not used.
        if (fields.size() >= 3) {
            listen_port = read_forward_port(fields[0]);
            target_port = read_forward_port(fields[2]);
        }
        if (parsed->kind == ForwardKind::Local) {
            if (!listen_port || !target_port) {
                send_terminal_text(events, "Forward " + line + ": bad port\n");
                continue;
            }
            auto listener = bind_listener(bind, *listen_port);
            if (!listener) {
                send_terminal_text(events, "Forward " + line + ": " + listener.error() + "\n");
                continue;
            }
            // The target name is kept as text and goes into the channel open, so it is resolved on
            // the server's side, not here.
            set.local.push_back(LocalListener{std::move(*listener), fields[1], *target_port});
        } else {
            if (!listen_port || !target_port) continue;
            auto bound = session.listen_forward(bind, *listen_port);
            if (!bound) {
                send_terminal_text(events, "Forward " + line + ": the server refused (" + bound.error().text() + ")\n");
                continue;
            }
            // Port 0 lets the server choose. The number it returned is stored then, because
            // incoming channels are matched by the port they arrived on.
            set.server.push_back(ServerForward{fields[1], *listen_port == 0 ? *bound : *listen_port, *target_port});
        }
    }
    return set;
}

// Takes in whatever is new since the last pass, without waiting: each source is drained until it
// has nothing more. Local and SOCKS listeners are tried only when the last poll marked them ready.
void accept_forwarded_connections(SshSession& session, ForwardSet& set, bool agent_forward, bool& active,
                                  SshChannel* main_channel, const X11Forwarding* x11) {
    if (agent_forward) {
        // Agent channels are not relayed: each one is closed at once.
        while (auto agent = session.accept_agent_forward()) {
            active = true;
            (void)agent->close();
        }
    }
    if (main_channel && x11) {
        while (auto channel = main_channel->accept_x11(std::chrono::milliseconds(0))) {
            active = true;
            if (!x11->tcp_host.empty()) {
                // add_connecting appends at the back, so back() is the new entry. The empty but
                // set x11_setup makes the pump hold its first bytes for the cookie check.
                if (add_connecting(set.connections, x11->tcp_host, x11->tcp_port, *channel))
                    set.connections.back().x11_setup = Bytes{};
                continue;
            }
            UniqueFd display = connect_display_socket(*x11);
            if (!display) {
                (void)channel->close();
                continue;
            }
            add_connection(set.connections, std::move(display), std::move(*channel));
            set.connections.back().x11_setup = Bytes{};
        }
    }
    for (LocalListener& listener : set.local) {
        // Reading the flag also clears it, so the listener is left alone until a poll reports it
        // again.
        if (!std::exchange(listener.ready, false)) continue;
        while (UniqueFd accepted = accept_one(listener.socket.get())) {
            active = true;
            auto started = start_direct_channel(session, listener.target_host, listener.target_port, accepted, 0);
            // When no channel could be made, the socket is still in accepted and closes at the end
            // of this turn.
            if (started) set.connections.push_back(std::move(*started));
        }
    }
    for (SocksListener& listener : set.socks) {
        if (!std::exchange(listener.ready, false)) continue;
        while (UniqueFd accepted = accept_one(listener.socket.get())) {
            active = true;
            // UniqueFd can only be moved; holding it through a shared_ptr keeps the lambda
            // copyable.
            auto socket = std::make_shared<UniqueFd>(std::move(accepted));
            Sender<SocksTarget> results = set.socks_sender;
            // A handshake thread that cannot start closes its socket.
            if (auto thread = spawn_thread("", [socket, results] { serve_socks_connection(std::move(*socket), results); }))
                thread->detach();
        }
    }
    while (auto target = set.socks_results.try_recv()) {
        active = true;
        // The reply to the client waits until the server has answered the open. If no channel can
        // be made at all, the socket is still in the target and the failure goes out at once.
        auto started = start_direct_channel(session, target->host, target->port, target->socket, target->version);
        if (started) set.connections.push_back(std::move(*started));
        else socks_reply(target->socket.get(), target->version, false);
    }
    if (!set.server.empty()) {
        for (;;) {
            auto incoming = session.accept_forward(std::chrono::milliseconds(0));
            if (!incoming) break;
            active = true;
            auto& [channel, port] = *incoming;
            // The loop runs to the end of the list, so if several entries share the port, the last
            // one is used.
            const ServerForward* entry = nullptr;
            for (const ServerForward& f : set.server)
                if (f.listen_port == port) entry = &f;
            if (!entry) {
                (void)channel.close();
                continue;
            }
            // Here the name is resolved on this machine. The result can be ignored, because on
            // failure the channel has already been closed.
            add_connecting(set.connections, entry->target_host, entry->target_port, channel);
        }
    }
}

// Sends as much of c.waiting as the socket takes now. A full socket buffer is no failure: the rest
// stays for a later call. False means the socket can no longer be written to.
bool flush_to_socket(ForwardedConnection& c) {
    bool ok = true;
    while (c.waiting_at < c.waiting.size()) {
        ssize_t n = ::send(c.socket.get(), c.waiting.data() + c.waiting_at, c.waiting.size() - c.waiting_at,
                           MSG_NOSIGNAL);
        if (n > 0) {
            c.waiting_at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ok = false;
        break;
    }
    if (c.waiting_at == c.waiting.size()) {
        c.waiting.clear();
        c.waiting_at = 0;
    } else if (c.waiting_at >= c.waiting_bytes()) {
        // Drop what was sent once it outweighs the rest, so the buffer
        // stays within twice what waits.
        c.waiting.erase(c.waiting.begin(), c.waiting.begin() + static_cast<std::ptrdiff_t>(c.waiting_at));
        // With 100 bytes held and 60 sent, 60 outweighs the 40 left, so they move to the front.
        // With 30 sent, 70 remain and the move is put off, which saves copying after each small
        // send.
        c.waiting_at = 0;
    }
    return ok;
}

// Each connection is pumped once per call, and those that return Drop are erased in the same
// sweep. The buffer is shared, so nothing in it outlasts one connection's turn.
void pump_connections(std::vector<ForwardedConnection>& connections, std::span<std::uint8_t> buffer, bool& active,
                      const X11Forwarding* x11, const std::function<bool()>& session_readable) {
    std::erase_if(connections, [&](ForwardedConnection& c) {
        return pump_connection(c, buffer, active, x11, session_readable) == Step::Drop;
    });
}

// Reads a SOCKS 5 or SOCKS 4 connect request, and for version 5 answers the method offer on the
// way. The socket must be blocking. The final success or failure reply is left to the caller.
std::expected<SocksRequest, std::string> read_socks_request(int fd) {
    // A client that stays silent for ten seconds in one read ends its handshake, so its thread
    // does not linger.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string bad = "bad SOCKS request";
    // The second byte depends on the version: the number of methods offered in version 5, the
    // command in version 4.
    std::uint8_t head[2];
    if (auto r = read_exact(fd, head); !r) return std::unexpected(r.error());
    if (head[0] == 5) {
        // The list has to be consumed to reach the request behind it; its contents do not affect
        // the answer, which is always "no authentication".
        std::vector<std::uint8_t> methods(head[1]);
        if (auto r = read_exact(fd, methods); !r) return std::unexpected(r.error());
        static constexpr std::uint8_t no_auth[] = {0x05, 0x00};
        for (std::span<const std::uint8_t> left(no_auth); !left.empty();) {
            ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(last_os_error());
            left = left.subspan(static_cast<std::size_t>(n));
        }
        std::uint8_t request[4];
        if (auto r = read_exact(fd, request); !r) return std::unexpected(r.error());
        // Command 1 is CONNECT, the one command served here.
        if (request[1] != 1) return std::unexpected(bad);
        SocksRequest out;
        out.version = 5;
        if (request[3] == 1) {
            std::uint8_t a[4];
            if (auto r = read_exact(fd, a); !r) return std::unexpected(r.error());
            out.host = ipv4_text(a);
        } else if (request[3] == 3) {
            // The name has its length in front and no terminator, so it can be up to 255 bytes
            // long.
            std::uint8_t length = 0;
            if (auto r = read_exact(fd, {&length, 1}); !r) return std::unexpected(r.error());
            std::string name(length, '\0');
            if (auto r = read_exact(fd, {reinterpret_cast<std::uint8_t*>(name.data()), name.size()}); !r)
                return std::unexpected(r.error());
            out.host = utf8_lossy(name);
        } else if (request[3] == 4) {
            std::uint8_t a[16];
            if (auto r = read_exact(fd, a); !r) return std::unexpected(r.error());
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, a, text, sizeof text);
            out.host = text;
        } else {
            return std::unexpected(bad);
        }
        std::uint8_t port[2];
        if (auto r = read_exact(fd, port); !r) return std::unexpected(r.error());
        // The high byte comes first: 0x01 0xBB is port 443.
        out.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
        return out;
    }
    if (head[0] == 4 && head[1] == 1) {
        // Two bytes of port, then the four bytes of the address.
        std::uint8_t rest[6];
        if (auto r = read_exact(fd, rest); !r) return std::unexpected(r.error());
        // The user name is read only to get past it.
        if (auto user = read_nul_string(fd); !user) return std::unexpected(user.error());
        SocksRequest out;
        out.version = 4;
        out.port = static_cast<std::uint16_t>(rest[0] << 8 | rest[1]);
        if (rest[2] == 0 && rest[5] != 0) {
            auto name = read_nul_string(fd);
            if (!name) return std::unexpected(name.error());
            out.host = utf8_lossy(*name);
        } else {
            out.host = ipv4_text(rest + 2);
        }
        return out;
    }
    return std::unexpected(bad);
}

namespace {

// What one connection waits for: nothing while its channel opens (the
// answer comes on the session's socket) or while the window holds back its
// bytes (the window grows by a message on that socket too).
short connection_events(const ForwardedConnection& c) {
    if (c.opening) return 0;
    // A finished connect, whether it worked or failed, shows as writability.
    if (c.connecting) return POLLOUT;
    short events = 0;
    // While a piece is held back, asking for POLLIN would wake the poll again and again for input
    // the pump will not read.
    if (!c.socket_ended && c.outgoing_bytes() == 0) events |= POLLIN;
    if (c.waiting_bytes() > 0) events |= POLLOUT;
    return events;
}

}  // namespace

// The order is local listeners, SOCKS listeners, then connections, and take_forward_poll_results
// depends on it. A connection that waits for nothing gets no entry.
void add_forward_poll_entries(const ForwardSet& set, std::vector<pollfd>& entries) {
    for (const LocalListener& l : set.local) entries.push_back({l.socket.get(), POLLIN, 0});
    for (const SocksListener& l : set.socks) entries.push_back({l.socket.get(), POLLIN, 0});
    for (const ForwardedConnection& c : set.connections)
        if (short events = connection_events(c)) entries.push_back({c.socket.get(), events, 0});
}

// Pairs results with their owners by position alone, so the set must not change between the two
// calls, and entries must begin with the first forwarding entry. With two local listeners, one
// SOCKS listener, an opening connection and an active one, the active one has index 3.
void take_forward_poll_results(ForwardSet& set, std::span<const pollfd> entries) {
    std::size_t at = 0;
    // If there are fewer entries than owners, the remaining ones count as having no events.
    auto next = [&]() -> short { return at < entries.size() ? entries[at++].revents : short{0}; };
    // Hang-up and error count as readable, so that the next accept or recv runs and finds out what
    // happened.
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    for (LocalListener& l : set.local) l.ready = (next() & kReadable) != 0;
    for (SocksListener& l : set.socks) l.ready = (next() & kReadable) != 0;
    for (ForwardedConnection& c : set.connections) {
        // An entry asked for just POLLOUT is still consumed, or all later results would shift by
        // one. Its readable flag stays as it was.
        if (short events = connection_events(c); events & POLLIN && !c.connecting)
            c.readable = (next() & kReadable) != 0;
        else if (events)
            next();
    }
}

// Data libssh has already taken in no longer shows on the session's socket, so a poll alone could
// sleep on it. Connections at the back-pressure limit do not count, because the pump would not
// read them anyway.
bool forwards_have_data(ForwardSet& set) {
    for (ForwardedConnection& c : set.connections)
        if (!c.opening && !c.connecting && c.waiting_bytes() < kForwardBackPressure && c.channel.readable_now() > 0) return true;
    return false;
}

}  // namespace kv
