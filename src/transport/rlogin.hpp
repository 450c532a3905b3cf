// The RLogin transport (the client side of RFC 1282): a handshake of four
// NUL-terminated fields, a one-byte reply, then bytes both ways unchanged.
// When the server asks for the window size (urgent control byte 0x80) the
// size is reported at once and again after every resize, as the 12-byte
// message FF FF 's' 's', rows, columns, 0, 0 (16-bit big-endian numbers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "transport/connection.hpp"
#include "transport/transport_table.hpp"

namespace kv {

// How long the one-byte reply may take.
inline constexpr std::chrono::milliseconds kRloginReplyWait{20'000};

// Urgent control byte with which the server asks for window sizes.
inline constexpr std::uint8_t kRloginWindowRequest = 0x80;

inline std::uint32_t pack_window_size(std::uint16_t columns, std::uint16_t rows) {
    return (static_cast<std::uint32_t>(columns) << 16) | rows;
}

// Shared by the tab's transport and the "rlogin-reader" thread.
struct RloginState {
    // Columns in the high 16 bits, rows in the low 16 bits.
    std::atomic<std::uint32_t> packed_size{0};
    // The server asked for window sizes; from then on every resize is sent.
    std::atomic<bool> window_requested{false};
    // A clone of the connection's writer, for the window-size messages.
    WriterChannel writer;
};

// NUL, client user, NUL, server user, NUL, terminal/speed, NUL; the terminal
// is "ansi" for "ansi-bbs".
Bytes rlogin_handshake(std::string_view client_user, std::string_view server_user, std::string_view terminal_type,
                       std::uint32_t speed);

// FF FF 's' 's', rows, columns, 0, 0.
Bytes rlogin_window_message(std::uint32_t packed_size);

class RloginTransport : public SocketTransport {
public:
    RloginTransport(UniqueFd socket, std::shared_ptr<RloginState> state)
        : SocketTransport(std::move(socket)), state_(std::move(state)) {}
    // Stores the size; sends it when the server asked for window sizes.
    void resize(std::uint16_t columns, std::uint16_t rows) override;
    const std::shared_ptr<RloginState>& state() const { return state_; }

private:
    std::shared_ptr<RloginState> state_;
};

// Connects, sends the handshake and waits up to `reply_wait` for the reply
// byte; then starts the writer and the "rlogin-reader" thread. Failures:
// the texts of connect_socket, "The server closed the RLogin connection.",
// "No RLogin reply from the server: " with the system's error text, or the
// system's error text.
std::expected<ConnectionHandle, std::string> connect_rlogin(const ConnectRequest& request, const EventSender& events,
                                                            std::chrono::milliseconds reply_wait = kRloginReplyWait);

}  // namespace kv
