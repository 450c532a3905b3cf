// TCP connections of terminal sessions: the connect routine shared by raw
// TCP, Telnet and RLogin, and the raw TCP transport itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "transport/connection.hpp"

namespace kv {

inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};

// Resolves the host (surrounding white space trimmed) and tries its
// addresses in order, each for at most `timeout`; the first that connects
// is returned, blocking, with TCP_NODELAY set. Failures: "Cannot find HOST:
// ERROR" when the name does not resolve, else the last "Cannot connect to
// HOST:PORT: ERROR".
std::expected<UniqueFd, std::string> connect_tcp(std::string_view host, std::uint16_t port,
                                                 std::chrono::milliseconds timeout = kConnectTimeout);

// Starts the reader and the writer of a connected socket and returns the
// handle (a SocketTransport). The failure is the system's error text.
std::expected<ConnectionHandle, std::string> open_raw_tcp(UniqueFd socket, const EventSender& events);

}  // namespace kv
