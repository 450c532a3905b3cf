// The one layer over libssh, part two: channels (shell and command sessions
// with a pseudo terminal, direct TCP/IP channels, remote forwards, X11 and
// agent forwarding). A channel holds a reference to its session and takes the
// session's lock for each libssh call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ssh/session.hpp"
#include "ssh/ssh_error.hpp"

struct ssh_channel_struct;

namespace kv {

// What the server reported when the remote command died of a signal.
struct ExitSignal {
    std::optional<std::string> signal;
    bool core_dumped = false;
    std::optional<std::string> message;
    std::optional<std::string> language;
};

namespace detail {
struct ChannelRecord;
}

// One libssh channel; moved to its user, released once when dropped.
class SshChannel {
public:
    SshChannel(SshChannel&&) noexcept;
    SshChannel& operator=(SshChannel&&) noexcept;
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;
    ~SshChannel();

    SshResult<void> open_session();
    SshResult<void> open_forward(const std::string& remote_host, std::uint16_t remote_port,
                                 const std::string& source_host, std::uint16_t source_port);
    // The same open without waiting for the server's answer: call again
    // with the same arguments until it gives true (open); false while the
    // server has not answered; an error when it refused.
    SshResult<bool> open_forward_step(const std::string& remote_host, std::uint16_t remote_port,
                                      const std::string& source_host, std::uint16_t source_port);
    // Columns and rows above 2,147,483,647 are clamped to it.
    SshResult<void> request_pty(const std::string& terminal_type, std::uint32_t columns, std::uint32_t rows);
    SshResult<void> change_pty_size(std::uint32_t columns, std::uint32_t rows);
    SshResult<void> request_shell();
    SshResult<void> request_exec(const std::string& command);
    SshResult<void> request_x11(bool single_connection, const std::optional<std::string>& protocol,
                                const std::optional<std::string>& cookie, int screen);
    std::optional<SshChannel> accept_x11(std::chrono::milliseconds timeout);
    SshResult<void> request_auth_agent();
    // One environment variable for the shell or command about to start; a
    // server that does not accept the name answers with a failure.
    SshResult<void> request_env(const std::string& name, const std::string& value);

    // Waits up to the timeout (none: no limit) for data on stdout (or
    // stderr). 0 in a blocking session: end of data or the time ran out;
    // in a non-blocking one: TryAgain.
    SshResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, bool from_stderr,
                                        std::optional<std::chrono::milliseconds> timeout);
    // Never waits; 0 when nothing is there yet and at the end of data.
    SshResult<std::size_t> read_nonblocking(std::span<std::uint8_t> buffer, bool from_stderr);
    // The count written; would-block "TryAgain" when the window is full.
    IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
    // Writes all bytes, retrying interrupted writes; a write that takes
    // nothing fails with a write-zero error.
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    // Writes what the server's window takes now, never waiting (for the
    // window, a key exchange or the socket); gives the count taken, 0 when
    // the window is full.
    IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes);
    // Bytes that can be read now without waiting (after taking in what the
    // session's socket holds); 0 also at the end of data or on an error.
    std::size_t readable_now();
    SshResult<void> send_eof();
    SshResult<void> close();
    bool is_eof() const;
    bool is_closed() const;
    bool is_open() const;
    // The remote command's exit status once the server sent it; never waits.
    std::optional<std::uint32_t> exit_status() const;
    std::optional<ExitSignal> exit_signal() const;
    // Bytes the server's window still takes now.
    std::uint32_t window_size() const;

    const SshSession& session() const { return session_; }

private:
    friend class SshSession;
    SshChannel(SshSession session, std::unique_ptr<detail::ChannelRecord> record);
    void release();
    SshSession session_;
    std::unique_ptr<detail::ChannelRecord> record_;
};

}  // namespace kv
