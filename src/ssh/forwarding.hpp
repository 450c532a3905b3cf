// Port forwarding of a built-in SSH session: local listeners (connections
// carried to a target from the server), server-side listeners (connections
// coming back to a target here), and a SOCKS 4/4a/5 server whose requests are
// connected from the server. Everything but the SOCKS handshake runs on the
// session thread, without blocking reads.
#pragma once

#include <cstdint>
#include <expected>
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

// One forwarded TCP connection joined to one channel.
struct ForwardedConnection {
    Bytes waiting;  // bytes for the socket, written from the front
    UniqueFd socket;
    SshChannel channel;
    bool socket_ended = false;
};

struct ForwardSet {
    std::vector<LocalListener> local;
    std::vector<ServerForward> server;
    std::vector<UniqueFd> socks;
    Sender<SocksTarget> socks_sender;
    Receiver<SocksTarget> socks_results;
    std::vector<ForwardedConnection> connections;
};

inline constexpr std::size_t kForwardChunk = 16'384;
inline constexpr std::size_t kForwardBackPressure = 262'144;

// A forward's port: decimal, an optional leading "+", 0 to 65535.
std::optional<std::uint16_t> read_forward_port(std::string_view text);

// Sets up every L, R and D line of the forwards text; problems are written
// to the terminal.
ForwardSet open_forwards(SshSession& session, std::string_view forwards, const EventSender& events);

// One accepting step of a loop pass; sets `active` when anything arrived.
void accept_forwarded_connections(SshSession& session, ForwardSet& set, bool agent_forward, bool& active);

// Moves what is ready on every connection; drops the finished ones, keeping
// the order of the rest.
void pump_connections(std::vector<ForwardedConnection>& connections, std::span<std::uint8_t> buffer, bool& active);

// Writes what waits for the socket; false when the socket failed.
bool flush_to_socket(ForwardedConnection& connection);

// The SOCKS 4, 4a or 5 connect request of a blocking socket (10 s receive
// time-out); the SOCKS 5 method choice is answered on the way.
std::expected<SocksRequest, std::string> read_socks_request(int fd);

// The listening sockets and connections to wait on when idle.
std::vector<int> forward_wait_sockets(const ForwardSet& set);

}  // namespace kv
