/*
 * Drives libssh channels: opens them, requests terminals, commands and forwarding, moves bytes,
 * and reads how the remote command ended. SshSession makes or accepts a raw channel, wrap_channel
 * attaches a ChannelRecord, and the SshChannel owning that record frees the channel on
 * destruction. Reads, writes and requests run under the session's lock, as channels of one session
 * share its state; the exit signal has its own mutex. A new channel must be opened before a pty,
 * shell or command is requested on it.
 */
#include "ssh/channel.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "ssh/session_record.hpp"

namespace kv {

namespace detail {

// libssh keeps a pointer to callbacks, whose userdata points back at the record, so the record
// must stay at one address while the channel lives; hence the unique_ptr. signal_mutex guards
// exit_signal alone.
struct ChannelRecord {
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::mutex signal_mutex;
    std::optional<ExitSignal> exit_signal;
};

}  // namespace detail

using detail::ChannelRecord;
using detail::library_error;
using detail::NonBlockingSpan;
using detail::SessionLock;
using detail::SessionRecord;

namespace {

std::optional<std::string> optional_from_c(const char* text) {
    if (!text) return std::nullopt;
    return detail::from_c(text);
}

// libssh calls this while it processes incoming packets, inside some other call on the session.
// The C strings are copied before the mutex is taken, and a later signal replaces an earlier one.
void on_channel_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* message,
                            const char* language, void* userdata) {
    auto* record = static_cast<ChannelRecord*>(userdata);
    ExitSignal exit{optional_from_c(signal), core != 0, optional_from_c(message), optional_from_c(language)};
    std::lock_guard lock(record->signal_mutex);
    record->exit_signal = std::move(exit);
}

ssh_channel on_agent_channel_request(ssh_session session, void* userdata) {
    auto* record = static_cast<SessionRecord*>(userdata);
    // Runs inside a libssh call that already holds the session lock.
    ssh_channel channel = ssh_channel_new(session);
    if (!channel) {
        auto error = detail::recorded_error(session);
        std::fprintf(stderr, "ssh_channel_new failed: %s\n", error ? error->text().c_str() : "no error recorded");
        return nullptr;
    }
    // The queue holds the handle until accept_agent_forward takes it or
    // enable_agent_forward_accept(false) frees it. Returning it as well lets libssh accept the
    // request.
    record->pending_agent_channels.push_back(channel);
    return channel;
}

// libssh takes int sizes: 3000000000 becomes 2147483647 here, where a plain cast would give a
// negative number.
std::uint32_t clamp_dimension(std::uint32_t value) { return value > INT_MAX ? INT_MAX : value; }

// SSH_AGAIN is kept apart from failure: it means the operation is unfinished in a non-blocking
// session and the call must be repeated.
SshResult<void> simple(ssh_session session, int rc, std::string_view fallback) {
    if (rc == SSH_OK) return {};
    if (rc == SSH_AGAIN) return std::unexpected(SshError::try_again());
    return std::unexpected(library_error(session, fallback));
}

}  // namespace

// Wraps a channel handle while the session lock is held.
static std::unique_ptr<ChannelRecord> wrap_channel(ssh_channel channel) {
    auto record = std::make_unique<ChannelRecord>();
    record->channel = channel;
    // This fills in the struct's size, by which libssh tells which callbacks it may read, so it
    // must come before the struct is registered.
    ssh_callbacks_init(&record->callbacks);
    record->callbacks.userdata = record.get();
    record->callbacks.channel_exit_signal_function = on_channel_exit_signal;
    ssh_set_channel_callbacks(channel, &record->callbacks);
    return record;
}

SshChannel::SshChannel(SshSession session, std::unique_ptr<ChannelRecord> record)
    : session_(std::move(session)), record_(std::move(record)) {}

// Leaves other with a null record, which release() skips, so the channel is freed once. A
// moved-from channel may only be destroyed or assigned to, since the other methods use record_
// unchecked.
SshChannel::SshChannel(SshChannel&& other) noexcept
    : session_(other.session_), record_(std::move(other.record_)) {}

SshChannel& SshChannel::operator=(SshChannel&& other) noexcept {
    if (this != &other) {
        // Must run before session_ changes: the old channel has to be freed under the lock of its
        // own session.
        release();
        session_ = other.session_;
        record_ = std::move(other.record_);
    }
    return *this;
}

SshChannel::~SshChannel() { release(); }

void SshChannel::release() {
    if (!record_) return;
    // libssh points into the record, so the callbacks come off before record_.reset() frees it.
    ssh_remove_channel_callbacks(record_->channel, &record_->callbacks);
    {
        SessionLock lock(*session_.record());
        ssh_channel_free(record_->channel);
    }
    record_.reset();
}

// Declares r, lock and ch in the calling method, so the lock is held until that method returns,
// any waiting included. The channel must still have its record.
#define KV_CHANNEL_LOCK                        \
    SessionRecord& r = *session_.record();     \
    SessionLock lock(r);                       \
    ssh_channel ch = record_->channel

SshResult<void> SshChannel::open_session() {
    KV_CHANNEL_LOCK;
    return simple(r.session, ssh_channel_open_session(ch), "ssh_channel_open_session failed");
}

SshResult<void> SshChannel::open_forward(const std::string& remote_host, std::uint16_t remote_port,
                                         const std::string& source_host, std::uint16_t source_port) {
    KV_CHANNEL_LOCK;
    // c_str() would end at the first NUL, so "good\0bad" would reach libssh as "good"; such text
    // is refused before anything is sent.
    if (auto error = nul_byte_error(remote_host)) return std::unexpected(*error);
    if (auto error = nul_byte_error(source_host)) return std::unexpected(*error);
    return simple(r.session,
                  ssh_channel_open_forward(ch, remote_host.c_str(), remote_port, source_host.c_str(), source_port),
                  "ssh_channel_open_forward failed");
}

// Does one step of open_forward without waiting, even in a blocking session. True means open;
// false means unfinished, to be called again with the same arguments.
SshResult<bool> SshChannel::open_forward_step(const std::string& remote_host, std::uint16_t remote_port,
                                             const std::string& source_host, std::uint16_t source_port) {
    KV_CHANNEL_LOCK;
    if (auto error = nul_byte_error(remote_host)) return std::unexpected(*error);
    if (auto error = nul_byte_error(source_host)) return std::unexpected(*error);
    NonBlockingSpan span(r.session);
    int rc = ssh_channel_open_forward(ch, remote_host.c_str(), remote_port, source_host.c_str(), source_port);
    if (rc == SSH_OK) return true;
    if (rc == SSH_AGAIN) return false;
    return std::unexpected(library_error(r.session, "ssh_channel_open_forward failed"));
}

SshResult<void> SshChannel::request_pty(const std::string& terminal_type, std::uint32_t columns,
                                        std::uint32_t rows) {
    KV_CHANNEL_LOCK;
    if (auto error = nul_byte_error(terminal_type)) return std::unexpected(*error);
    return simple(r.session,
                  ssh_channel_request_pty_size(ch, terminal_type.c_str(), static_cast<int>(clamp_dimension(columns)),
                                               static_cast<int>(clamp_dimension(rows))),
                  "ssh_channel_request_pty_size failed");
}

SshResult<void> SshChannel::change_pty_size(std::uint32_t columns, std::uint32_t rows) {
    KV_CHANNEL_LOCK;
    return simple(r.session,
                  ssh_channel_change_pty_size(ch, static_cast<int>(clamp_dimension(columns)),
                                              static_cast<int>(clamp_dimension(rows))),
                  "ssh_channel_change_pty_size failed");
}

SshResult<void> SshChannel::request_shell() {
    KV_CHANNEL_LOCK;
    return simple(r.session, ssh_channel_request_shell(ch), "ssh_channel_request_shell failed");
}

SshResult<void> SshChannel::request_exec(const std::string& command) {
    KV_CHANNEL_LOCK;
    if (auto error = nul_byte_error(command)) return std::unexpected(*error);
    return simple(r.session, ssh_channel_request_exec(ch, command.c_str()), "ssh_channel_request_exec failed");
}

SshResult<void> SshChannel::request_x11(bool single_connection, const std::optional<std::string>& protocol,
                                        const std::optional<std::string>& cookie, int screen) {
    KV_CHANNEL_LOCK;
    auto c = [](const std::optional<std::string>& t) -> const char* {
        return (t && t->find('\0') == std::string::npos) ? t->c_str() : nullptr;
    };
    return simple(r.session, ssh_channel_request_x11(ch, single_connection ? 1 : 0, c(protocol), c(cookie), screen),
                  "ssh_channel_request_x11 failed");
}

// The session lock is held for the whole wait, so other threads' calls on this session wait too.
// An empty result means no connection, whether time ran out or the call failed.
std::optional<SshChannel> SshChannel::accept_x11(std::chrono::milliseconds timeout) {
    KV_CHANNEL_LOCK;
    ssh_channel accepted = ssh_channel_accept_x11(ch, timeout_millis(timeout));
    if (!accepted) return std::nullopt;
    return SshChannel(session_, wrap_channel(accepted));
}

SshResult<void> SshChannel::request_auth_agent() {
    KV_CHANNEL_LOCK;
    return simple(r.session, ssh_channel_request_auth_agent(ch), "ssh_channel_request_auth_agent failed");
}

SshResult<void> SshChannel::request_env(const std::string& name, const std::string& value) {
    KV_CHANNEL_LOCK;
    if (auto error = nul_byte_error(name)) return std::unexpected(*error);
    if (auto error = nul_byte_error(value)) return std::unexpected(*error);
    return simple(r.session, ssh_channel_request_env(ch, name.c_str(), value.c_str()),
                  "ssh_channel_request_env failed");
}

SshResult<std::size_t> SshChannel::read_timeout(std::span<std::uint8_t> buffer, bool from_stderr,
                                                std::optional<std::chrono::milliseconds> timeout) {
    KV_CHANNEL_LOCK;
    // libssh counts in 32 bits. A plain cast of a 4294967296-byte size would ask for 0 bytes; the
    // minimum asks for 4294967295.
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
    int millis = timeout ? timeout_millis(*timeout) : -1;
    int rc = ssh_channel_read_timeout(ch, buffer.data(), count, from_stderr ? 1 : 0, millis);
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (rc == 0) {
        // Zero bytes are passed on as a result in a blocking session but become try-again in a
        // non-blocking one, where is_eof() must be asked to learn that the stream has ended.
        if (ssh_is_blocking(r.session)) return std::size_t{0};
        return std::unexpected(SshError::try_again());
    }
    if (rc == SSH_AGAIN) return std::unexpected(SshError::try_again());
    if (rc == SSH_ERROR) return std::unexpected(library_error(r.session, "ssh_channel_read_timeout failed"));
    return std::unexpected(
        SshError::fatal("ssh_channel_read_timeout returned unexpected " + std::to_string(rc) + " value"));
}

SshResult<std::size_t> SshChannel::read_nonblocking(std::span<std::uint8_t> buffer, bool from_stderr) {
    KV_CHANNEL_LOCK;
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
    int rc = ssh_channel_read_nonblocking(ch, buffer.data(), count, from_stderr ? 1 : 0);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    // End of data and nothing waiting both come out as 0; is_eof() tells them apart.
    if (rc == SSH_EOF) return std::size_t{0};
    if (rc == SSH_ERROR) return std::unexpected(library_error(r.session, "ssh_channel_read_nonblocking failed"));
    return std::unexpected(
        SshError::fatal("ssh_channel_read_nonblocking returned unexpected " + std::to_string(rc) + " value"));
}

// May take fewer bytes than offered; the count returned is what was taken, and write_all loops
// over the rest.
IoResult<std::size_t> SshChannel::write(std::span<const std::uint8_t> bytes) {
    KV_CHANNEL_LOCK;
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    int rc = ssh_channel_write(ch, bytes.data(), count);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    if (rc == SSH_AGAIN) return std::unexpected(IoError{IoErrorKind::WouldBlock, "TryAgain"});
    if (rc == SSH_ERROR) return std::unexpected(to_io_error(library_error(r.session, "ssh_channel_write failed")));
    return std::unexpected(IoError{IoErrorKind::Other,
                                   "ssh_channel_write returned unexpected " + std::to_string(rc) + " value"});
}

// Each pass takes the lock anew through write(), so other threads' calls can run between two
// parts. If 3000 of 5000 bytes are taken, the next pass offers the last 2000. On an error, earlier
// parts may already be sent.
IoResult<void> SshChannel::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) {
            if (written.error().kind == IoErrorKind::Interrupted) continue;
            return std::unexpected(written.error());
        }
        // No progress is an error, since offering the same bytes again could loop forever.
        if (*written == 0) return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
        bytes = bytes.subspan(*written);
    }
    return {};
}

IoResult<std::size_t> SshChannel::write_some(std::span<const std::uint8_t> bytes) {
    KV_CHANNEL_LOCK;
    const std::uint32_t window = ssh_channel_window_size(ch);
    // Given more than the peer's window holds, a blocking write would wait for it to open. With a
    // window of 2000, 5000 bytes are cut to 2000; with a window of 0 nothing is sent.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), window));
    if (count == 0) return std::size_t{0};
    NonBlockingSpan span(r.session);
    int rc = ssh_channel_write(ch, bytes.data(), count);
    if (rc >= 0) return static_cast<std::size_t>(rc);
    // Here 0 means try later, while write_all takes 0 as a failure, so write_all must not be built
    // on this method.
    if (rc == SSH_AGAIN) return std::size_t{0};
    if (rc == SSH_ERROR) return std::unexpected(to_io_error(library_error(r.session, "ssh_channel_write failed")));
    return std::unexpected(IoError{IoErrorKind::Other,
                                   "ssh_channel_write returned unexpected " + std::to_string(rc) + " value"});
}

std::size_t SshChannel::readable_now() {
    KV_CHANNEL_LOCK;
    // The 0 asks about standard output, not standard error. Negative answers, such as an error or
    // end of data, count as nothing to read.
    int available = ssh_channel_poll(ch, 0);
    return available > 0 ? static_cast<std::size_t>(available) : 0;
}

SshResult<void> SshChannel::send_eof() {
    KV_CHANNEL_LOCK;
    return simple(r.session, ssh_channel_send_eof(ch), "ssh_channel_send_eof failed");
}

SshResult<void> SshChannel::close() {
    KV_CHANNEL_LOCK;
    return simple(r.session, ssh_channel_close(ch), "error closing channel");
}

bool SshChannel::is_eof() const {
    KV_CHANNEL_LOCK;
    return ssh_channel_is_eof(ch) != 0;
}

bool SshChannel::is_closed() const {
    KV_CHANNEL_LOCK;
    return ssh_channel_is_closed(ch) != 0;
}

bool SshChannel::is_open() const {
    KV_CHANNEL_LOCK;
    return ssh_channel_is_open(ch) != 0;
}

std::optional<std::uint32_t> SshChannel::exit_status() const {
    KV_CHANNEL_LOCK;
    // libssh waits for the status (up to the session timeout) in a blocking
    // session; asking without blocking gives what has arrived.
    int status = 0;
    {
        NonBlockingSpan span(r.session);
        status = ssh_channel_get_exit_status(ch);
    }
    // libssh answers -1 while no status has arrived. A command ended by a signal may send no
    // status, so exit_signal() is the other place to look.
    if (status == -1) return std::nullopt;
    return static_cast<std::uint32_t>(status);
}

// Takes only the signal's own mutex, so it can answer while another thread holds the session lock
// in a long read.
std::optional<ExitSignal> SshChannel::exit_signal() const {
    std::lock_guard lock(record_->signal_mutex);
    return record_->exit_signal;
}

std::uint32_t SshChannel::window_size() const {
    KV_CHANNEL_LOCK;
    return ssh_channel_window_size(ch);
}

#undef KV_CHANNEL_LOCK

// The channel exists only on this side until open_session or open_forward succeeds.
SshResult<SshChannel> SshSession::new_channel() {
    SessionLock lock(*record_);
    ssh_channel channel = ssh_channel_new(record_->session);
    if (!channel) return std::unexpected(library_error(record_->session, "ssh_channel_new failed"));
    return SshChannel(*this, wrap_channel(channel));
}

SshResult<std::uint16_t> SshSession::listen_forward(const std::optional<std::string>& bind_address,
                                                    std::uint16_t port) {
    SessionLock lock(*record_);
    const char* address = (bind_address && bind_address->find('\0') == std::string::npos) ? bind_address->c_str()
                                                                                          : nullptr;
    // For port 0 the server picks a free port, and libssh writes it here.
    int bound = 0;
    int rc = ssh_channel_listen_forward(record_->session, address, port, &bound);
    if (rc != SSH_OK) return std::unexpected(library_error(record_->session, "error in ssh_channel_listen_forward"));
    return static_cast<std::uint16_t>(bound);
}

SshResult<std::pair<SshChannel, std::uint16_t>> SshSession::accept_forward(std::chrono::milliseconds timeout) {
    SessionLock lock(*record_);
    int port = 0;
    ssh_channel channel = ssh_channel_open_forward_port(record_->session, timeout_millis(timeout), &port, nullptr, nullptr);
    if (!channel) {
        // A null channel with a recorded error is a failure; without one, nothing came in time and
        // the caller may try again.
        if (auto error = detail::recorded_error(record_->session)) return std::unexpected(*error);
        return std::unexpected(SshError::try_again());
    }
    return std::pair{SshChannel(*this, wrap_channel(channel)), static_cast<std::uint16_t>(port)};
}

void SshSession::enable_agent_forward_accept(bool on) {
    SessionLock lock(*record_);
    if (on) {
        record_->callbacks.channel_open_request_auth_agent_function = on_agent_channel_request;
        return;
    }
    // Cleared under the same lock as the queue, so nothing new is queued meanwhile. The queue must
    // be emptied after the frees, or accept_agent_forward would hand out freed channels.
    record_->callbacks.channel_open_request_auth_agent_function = nullptr;
    for (ssh_channel channel : record_->pending_agent_channels) ssh_channel_free(channel);
    record_->pending_agent_channels.clear();
}

std::optional<SshChannel> SshSession::accept_agent_forward() {
    SessionLock lock(*record_);
    if (record_->pending_agent_channels.empty()) return std::nullopt;
    // Takes the newest first: with A then B queued, B is returned, then A. It leaves the queue
    // before it is wrapped, so one owner remains.
    ssh_channel channel = record_->pending_agent_channels.back();
    record_->pending_agent_channels.pop_back();
    return SshChannel(*this, wrap_channel(channel));
}

}  // namespace kv
