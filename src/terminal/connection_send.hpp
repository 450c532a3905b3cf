// Writing to an open connection: typed data and replies, with the Telnet
// byte rules on Telnet connections, and the serial break.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "core/text.hpp"
#include "transport/connection.hpp"

namespace kv {

// Whether our side of a Telnet connection transmits in binary. The Telnet
// transport registers how to read it from its shared state (under that
// state's lock); until then it counts as off.
using TelnetBinaryQuery = std::function<bool(TelnetState&)>;
void register_telnet_binary_query(TelnetBinaryQuery query);

// The Telnet form of outgoing bytes: every 0xFF doubled; with `pad_cr`, a CR
// not followed by LF in the same buffer (one at the end included) sent as CR NUL.
Bytes telnet_escape(std::span<const std::uint8_t> bytes, bool pad_cr);

// Typed data: unchanged on other connections; on Telnet 0xFF doubled and a
// bare CR padded unless the handle's raw_cr is set or our side is binary.
// One buffer per call; a connection that is closing drops it.
void send_bytes(ConnectionHandle& handle, std::span<const std::uint8_t> bytes);

// Answers of the incoming filter and transfer data: on Telnet only 0xFF is doubled.
void send_reply(ConnectionHandle& handle, std::span<const std::uint8_t> bytes);

// Holds the break state of a serial port for break_ms (clamped to 1..10000)
// on the calling thread. Any other connection: "Break can only be sent on
// serial sessions.".
std::expected<void, std::string> send_serial_break(ConnectionHandle& handle, std::uint32_t break_ms);

}  // namespace kv
