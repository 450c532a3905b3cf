// Port forwarding of a built-in SSH session: local listeners (connections
// carried to a target from the server), server-side listeners (connections
// coming back to a target here), and a SOCKS 4/4a/5 server whose requests are
// connected from the server. Everything but the SOCKS handshake runs on the
// session thread, without blocking reads.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/channel.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/channel.hpp"
#include "ssh/session.hpp"
#include "transport/connection.hpp"

namespace kv {

struct LocalListener {
    UniqueFd socket;
    std::string target_host;
    std::uint16_t target_port = 0;
    bool ready = true;  // the last wait saw a connection waiting
};

struct SocksListener {
    UniqueFd socket;
    bool ready = true;
};

struct ServerForward {
    std::string target_host;
    std::uint16_t listen_port = 0;  // the port the server reported when 0 was asked for
    std::uint16_t target_port = 0;
};

struct SocksTarget {
    std::string host;
    std::uint16_t port = 0;
    int version = 5;  // 4 or 5: selects the reply format
    UniqueFd socket;
};

struct SocksRequest {
    std::string host;
    std::uint16_t port = 0;
    int version = 5;
};

// A direct channel the server has not answered yet: the open is asked
// again each pass until it is granted or refused.
struct PendingOpen {
    std::string host;
    std::uint16_t port = 0;
    std::string origin;
    std::uint16_t origin_port = 0;
    int socks_version = 0;  // 4 or 5: a SOCKS client waits for its reply; 0: none
};

// A connection to a target here (a server forward's or the X11 display's)
// that is still being made: each resolved address is tried in turn, each
// for at most the connect time-out.
struct PendingConnect {
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    std::size_t next = 0;  // the address after the one being tried
    std::chrono::steady_clock::time_point deadline;
};

// One forwarded TCP connection joined to one channel. Each direction holds
// at most a bounded amount: the side whose peer is full is not read.
struct ForwardedConnection {
    Bytes waiting;  // bytes for the socket, written from `waiting_at`
    std::size_t waiting_at = 0;
    Bytes outgoing;  // bytes from the socket the channel's window has not taken yet
    std::size_t outgoing_at = 0;
    UniqueFd socket;
    SshChannel channel;
    bool socket_ended = false;
    bool eof_sent = false;
    // The last wait saw the socket readable (a new connection counts as
    // readable until the first wait).
    bool readable = true;
    // The channel gave bytes in the last pass: the rest of a packet that
    // has begun to arrive is worth a short wait.
    bool receiving = false;
    // X11 only: the client's connection setup until it has been checked.
    std::optional<Bytes> x11_setup;
    // Set while the channel is being opened.
    std::optional<PendingOpen> opening;
    // Set while the socket is being connected (the channel is open).
    std::optional<PendingConnect> connecting;

    std::size_t waiting_bytes() const { return waiting.size() - waiting_at; }
    std::size_t outgoing_bytes() const { return outgoing.size() - outgoing_at; }
};

// X11 forwarding of one session: the cookie the server's clients must show,
// the local display and the cookie it wants (from xauth), if any.
struct X11Forwarding {
    std::array<std::uint8_t, 16> cookie{};
    std::string tcp_host;           // empty: socket_path
    std::uint16_t tcp_port = 0;
    std::string socket_path;
    int screen = 0;
    std::optional<Bytes> real_cookie;  // MIT-MAGIC-COOKIE-1 data of the display
};

// From DISPLAY ("localhost:0.0" when unset); the error is the display text.
std::expected<X11Forwarding, std::string> prepare_x11_forwarding();
std::expected<X11Forwarding, std::string> parse_x11_display(const std::string& display);
// The cookie as 32 lower-case hexadecimal digits.
std::string x11_cookie_hex(const X11Forwarding& x11);

struct X11Setup {
    enum class Kind { NeedMore, Refuse, Forward } kind = Kind::NeedMore;
    Bytes bytes;
};
// Checks the X client's setup request against the cookie and gives the
// request to send on, carrying the display's own cookie (or none).
X11Setup rewrite_x11_setup(std::span<const std::uint8_t> received, const X11Forwarding& x11);

struct ForwardSet {
    std::vector<LocalListener> local;
    std::vector<ServerForward> server;
    std::vector<SocksListener> socks;
    Sender<SocksTarget> socks_sender;
    Receiver<SocksTarget> socks_results;
    std::vector<ForwardedConnection> connections;
};

// One read of a forwarded socket or channel: a whole SSH packet as OpenSSH
// sends them.
inline constexpr std::size_t kForwardChunk = 32'768;
// Bytes gathered from a channel before they are sent to the socket.
inline constexpr std::size_t kForwardSendPiece = 65'536;
// How long a channel that is receiving may wait for the rest of a packet.
inline constexpr std::chrono::milliseconds kForwardPacketWait{1};
// Bytes waiting for a socket at which its channel is no longer read.
inline constexpr std::size_t kForwardBackPressure = 262'144;
// What one connection may move in one direction in one pass, so that every
// connection and the terminal get their turn.
inline constexpr std::size_t kForwardPassBudget = 262'144;

// A forward's port: decimal, an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> read_forward_port(std::string_view text);

// Sets up every L, R and D line of the forwards text; problems are written
// to the terminal.
ForwardSet open_forwards(SshSession& session, std::string_view forwards, const EventSender& events);

// One accepting step of a loop pass; sets `active` when anything arrived.
void accept_forwarded_connections(SshSession& session, ForwardSet& set, bool agent_forward, bool& active,
                                  SshChannel* main_channel = nullptr, const X11Forwarding* x11 = nullptr);

// Moves what is ready on every connection; drops the finished ones, keeping
// the order of the rest. `session_readable` tells whether the session's
// socket holds more now, so that a channel waiting for the rest of a packet
// is read on.
void pump_connections(std::vector<ForwardedConnection>& connections, std::span<std::uint8_t> buffer, bool& active,
                      const X11Forwarding* x11 = nullptr,
                      const std::function<bool()>& session_readable = {});

// Writes what waits for the socket; false when the socket failed.
bool flush_to_socket(ForwardedConnection& connection);

// The SOCKS 4, 4a or 5 connect request of a blocking socket (10 s receive
// time-out); the SOCKS 5 method choice is answered on the way.
std::expected<SocksRequest, std::string> read_socks_request(int fd);

// What to wait for at the end of a pass: listeners and sockets that may be
// read now (POLLIN) and sockets with bytes waiting for them (POLLOUT).
// After the wait, take_forward_poll_results (given the same entries, from
// the first of these) marks what is ready, so the next pass reads only
// those and accepts only where a connection waits.
void add_forward_poll_entries(const ForwardSet& set, std::vector<pollfd>& entries);
void take_forward_poll_results(ForwardSet& set, std::span<const pollfd> entries);

// Whether a channel that may be read now already holds bytes (taken in from
// the session's socket while another channel was read).
bool forwards_have_data(ForwardSet& set);

}  // namespace kv
