// The byte stream under the VNC client: a transport (the TCP socket, or bytes
// in memory for tests and benchmarks) and a buffered reader over it that
// takes what the socket has in large reads and bounds how long a server may
// take: each read waits at most the read time-out, and a whole message must
// arrive within its allowance, which grows with the bytes received, so a
// server that trickles a byte at a time cannot hold the session forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kv {

struct VncTimeouts {
    std::chrono::milliseconds read{30'000};     // one read, and one write
    std::chrono::milliseconds message{30'000};  // a message's allowance to start with
    std::size_t bytes_per_second = 16 * 1024;   // each byte received adds 1/this second
};

enum class StreamFailure : std::uint8_t { TimedOut, Closed, Error, TooSlow };

struct StreamError {
    StreamFailure kind = StreamFailure::Error;
    std::string text;  // the system's words
};

class VncTransport {
public:
    virtual ~VncTransport() = default;
    // Reads what is there, up to out.size() bytes, waiting at most `wait`
    // for the first; 0 bytes: the peer closed. TimedOut when nothing came.
    virtual std::expected<std::size_t, StreamError> read_some(std::span<std::uint8_t> out,
                                                              std::chrono::milliseconds wait) = 0;
    // Writes everything; the failure is the system's words.
    virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                                       std::chrono::milliseconds wait) = 0;
    // The descriptor a caller may wait on, or -1.
    virtual int descriptor() const { return -1; }
};

// A connected socket (TCP_NODELAY is set here).
std::unique_ptr<VncTransport> socket_transport(UniqueFd socket);

// Reads from a byte string, at most `chunk` bytes a read; the end is a close.
// What the client writes is kept.
class MemoryTransport final : public VncTransport {
public:
    explicit MemoryTransport(std::vector<std::uint8_t> input, std::size_t chunk = 1 << 20)
        : input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk) {}
    std::expected<std::size_t, StreamError> read_some(std::span<std::uint8_t> out, std::chrono::milliseconds) override;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override;

    std::vector<std::uint8_t> written;

private:
    std::vector<std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

class VncReader {
public:
    static constexpr std::size_t kCapacity = 256 * 1024;

    VncReader(VncTransport& transport, VncTimeouts timeouts);

    std::size_t buffered() const { return end_ - pos_; }
    // Waits at most `wait` for a byte; false when none came.
    std::expected<bool, StreamError> wait_readable(std::chrono::milliseconds wait);
    // The allowance of a new message starts now.
    void begin_message();

    // Makes n bytes (n <= kCapacity) lie in the buffer in one piece.
    std::expected<void, StreamError> fill(std::size_t n);
    const std::uint8_t* data() const { return buffer_.data() + pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // At least one byte, at most `max`, taken from the buffer.
    std::expected<std::span<const std::uint8_t>, StreamError> some(std::size_t max);

    std::expected<std::uint8_t, StreamError> u8();
    std::expected<std::uint16_t, StreamError> u16();
    std::expected<std::uint32_t, StreamError> u32();
    std::expected<void, StreamError> read(std::span<std::uint8_t> out);
    std::expected<void, StreamError> skip(std::size_t n);
    // Reads `rows` pieces of row_bytes each into dst, stride bytes apart.
    std::expected<void, StreamError> read_rows(std::uint8_t* dst, std::size_t row_bytes, std::size_t stride,
                                               std::size_t rows);

    const VncTimeouts& timeouts() const { return timeouts_; }

private:
    std::expected<void, StreamError> read_more();
    // How long the next read may wait, and whether the message's allowance
    // (not the read time-out) sets it; an error once the allowance is spent.
    std::expected<std::pair<std::chrono::milliseconds, bool>, StreamError> next_wait() const;

    VncTransport& transport_;
    VncTimeouts timeouts_;
    // Not cleared when made: only bytes read into it are ever looked at.
    std::unique_ptr<std::uint8_t[]> storage_;
    std::span<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::chrono::steady_clock::time_point message_start_;
    std::size_t message_bytes_ = 0;
};

}  // namespace kv
