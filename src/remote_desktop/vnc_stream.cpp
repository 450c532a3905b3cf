/*
 * Moves bytes between a VNC server and the code that decodes its messages. The parsing methods of
 * VncReader work on the unread bytes between pos_ and end_ and call read_more() when those run
 * short; it asks next_wait() how long the transport may block. wait_readable() and the large reads
 * of read_rows() go to the transport themselves. begin_message() has to be called as each message
 * starts, or its time and bytes are charged to the one before. Failures travel up as StreamError
 * values, and a read of 0 bytes becomes Closed.
 */
#include "remote_desktop/vnc_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

int poll_millis(std::chrono::milliseconds wait) {
    // A negative wait becomes poll's -1, which waits without end. Long waits are cut to 1 << 30
    // ms, about 12 days, so that the 64-bit count fits poll's int.
    if (wait.count() < 0) return -1;
    return static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30));
}

class SocketTransport final : public VncTransport {
public:
    explicit SocketTransport(UniqueFd fd) : fd_(std::move(fd)) {
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is harmless
    }

    // `out` must not be empty: recv would return 0 for it, which callers take for a closed
    // connection.
    std::expected<std::size_t, StreamError> read_some(std::span<std::uint8_t> out,
                                                      std::chrono::milliseconds wait) override {
        // What has arrived is taken without waiting; poll only when nothing has.
        while (true) {
            const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return std::size_t{0};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::unexpected(StreamError{StreamFailure::Error, last_os_error()});
        }
        // The deadline is fixed once, so a signal or a wake-up with nothing to read goes round
        // again with only the time left. With a wait of 100 ms and a signal after 30 ms, the next
        // poll gets about 70 ms; a deadline already passed gives 0, a check without blocking.
        const auto deadline = Clock::now() + wait;
        while (true) {
            pollfd p{fd_.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const int r = ::poll(&p, 1, poll_millis(std::max(left, std::chrono::milliseconds(0))));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(StreamError{StreamFailure::Error, last_os_error()});
            if (r == 0) return std::unexpected(StreamError{StreamFailure::TimedOut, os_error_text(ETIMEDOUT)});
            const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return std::size_t{0};
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(StreamError{StreamFailure::Error, last_os_error()});
        }
    }

    // Sends what the socket accepts and polls only when it accepts nothing, so `wait` bounds each
    // pause and not the whole write. After a failure the first part of the bytes may already be
    // out, so the same message cannot be repeated on this connection.
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                               std::chrono::milliseconds wait) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
            // would by default end the process.
            const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_.get(), POLLOUT, 0};
                const int r = ::poll(&p, 1, poll_millis(wait));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return std::unexpected(last_os_error());
                if (r == 0) return std::unexpected(os_error_text(ETIMEDOUT));
                continue;
            }
            return std::unexpected(last_os_error());
        }
        return {};
    }

    int descriptor() const override { return fd_.get(); }

private:
    UniqueFd fd_;
};

StreamError closed_error() { return {StreamFailure::Closed, "the server closed the connection"}; }

}  // namespace

std::unique_ptr<VncTransport> socket_transport(UniqueFd socket) {
    return std::make_unique<SocketTransport>(std::move(socket));
}

std::expected<std::size_t, StreamError> MemoryTransport::read_some(std::span<std::uint8_t> out,
                                                                   std::chrono::milliseconds) {
    // With 10 bytes of input left, chunk_ 4 and room for 100, successive reads give 4, 4, 2 and
    // then 0, which the reader takes as a close.
    const std::size_t n = std::min({out.size(), input_.size() - pos_, chunk_});
    if (n) std::memcpy(out.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<void, std::string> MemoryTransport::write_all(std::span<const std::uint8_t> bytes,
                                                            std::chrono::milliseconds) {
    // Kept only up to a bound: a benchmark writes requests without end.
    if (written.size() < (1U << 20)) written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
}

// The transport is held by reference and must outlive the reader. The clock starts here, so reads
// before the first begin_message() have an allowance too.
VncReader::VncReader(VncTransport& transport, VncTimeouts timeouts)
    : transport_(transport), timeouts_(timeouts),
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity)),
      buffer_(storage_.get(), kCapacity), message_start_(Clock::now()) {}

void VncReader::begin_message() {
    message_start_ = Clock::now();
    message_bytes_ = 0;
}

// Here silence is no failure: a time-out gives false, while a close or an error is still returned
// as one. The message allowance does not limit this wait, and the bytes it brings are not added to
// message_bytes_.
std::expected<bool, StreamError> VncReader::wait_readable(std::chrono::milliseconds wait) {
    if (buffered() > 0) return true;
    pos_ = end_ = 0;
    auto n = transport_.read_some(std::span(buffer_), wait);
    if (!n) {
        if (n.error().kind == StreamFailure::TimedOut) return false;
        return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(closed_error());
    end_ = *n;
    return true;
}

std::expected<std::pair<std::chrono::milliseconds, bool>, StreamError> VncReader::next_wait() const {
    // At the default settings 163840 received bytes add 163840 * 1000 / 16384 = 10000 ms to the
    // first 30 s. The max keeps a rate of 0 from dividing by zero.
    const auto allowance =
        timeouts_.message +
        std::chrono::milliseconds(message_bytes_ * 1000 / std::max<std::size_t>(timeouts_.bytes_per_second, 1));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(message_start_ + allowance - Clock::now());
    if (left.count() <= 0) return std::unexpected(StreamError{StreamFailure::TooSlow, "the server sent too slowly"});
    // The flag tells callers how to read a time-out. With 5 s of allowance left and a read limit
    // of 30 s the result is 5 s and true, so running out means TooSlow; with 40 s left it is 30 s
    // and false, a plain TimedOut.
    return std::pair{std::min(left, timeouts_.read), left < timeouts_.read};
}

std::expected<void, StreamError> VncReader::read_more() {
    // There has to be room behind end_: a read into an empty span returns 0 and would pass for a
    // close.
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    auto wait = next_wait();
    if (!wait) return std::unexpected(wait.error());
    auto n = transport_.read_some(std::span(buffer_).subspan(end_), wait->first);
    if (!n) {
        if (n.error().kind == StreamFailure::TimedOut && wait->second)
            return std::unexpected(StreamError{StreamFailure::TooSlow, "the server sent too slowly"});
        return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(closed_error());
    end_ += *n;
    message_bytes_ += *n;
    return {};
}

std::expected<void, StreamError> VncReader::read_rows(std::uint8_t* dst, std::size_t row_bytes, std::size_t stride,
                                                      std::size_t rows) {
    // Reads land in the buffer, which stays in the cache; the rows are then
    // copied out in as few pieces as they allow (rows that follow each other
    // in one go).
    const std::size_t total = row_bytes * rows;
    std::size_t done = 0;
    while (done < total) {
        // Rows that follow each other and go past what the buffer holds are
        // read straight into their place.
        if (buffered() == 0 && stride == row_bytes && total - done >= buffer_.size()) {
            // The span ends at the last wanted byte, so nothing that follows the rows is taken.
            // Once less than a buffer's worth is missing, the rest goes through the buffer.
            auto wait = next_wait();
            if (!wait) return std::unexpected(wait.error());
            auto n = transport_.read_some(std::span(dst + done, total - done), wait->first);
            if (!n) {
                if (n.error().kind == StreamFailure::TimedOut && wait->second)
                    return std::unexpected(StreamError{StreamFailure::TooSlow, "the server sent too slowly"});
                return std::unexpected(n.error());
            }
            if (*n == 0) return std::unexpected(closed_error());
            message_bytes_ += *n;
            done += *n;
            continue;
        }
        if (buffered() == 0) {
            pos_ = end_ = 0;
            if (auto more = read_more(); !more) return more;
        }
        std::size_t n = std::min(buffered(), total - done);
        const std::size_t row = done / row_bytes, offset = done % row_bytes;
        // With gaps between rows a copy stops at the row's end. For row_bytes 8, stride 20 and
        // done 19, row is 2 and offset is 3, so at most 5 bytes go to dst + 43. Without gaps the
        // target is simply dst + done, and one copy may span many rows.
        if (stride != row_bytes) n = std::min(n, row_bytes - offset);
        std::memcpy(dst + row * stride + offset, data(), n);
        consume(n);
        done += n;
    }
    return {};
}

std::expected<void, StreamError> VncReader::fill(std::size_t n) {
    if (buffered() >= n) return {};
    // If n bytes would run past the buffer's end, the unread ones move to the front: with pos_ at
    // 262140 and 4 bytes unread, fill(8) moves those 4 and reads on behind them. Pointers taken
    // from data() or some() before are stale afterwards.
    if (pos_ + n > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (buffered() < n)
        if (auto more = read_more(); !more) return more;
    return {};
}

// The span points into the buffer and its bytes already count as consumed, so it must be used
// before the next call that reads. It can be shorter than `max`, which is why read() and skip()
// loop.
std::expected<std::span<const std::uint8_t>, StreamError> VncReader::some(std::size_t max) {
    if (buffered() == 0) {
        pos_ = end_ = 0;
        if (auto more = read_more(); !more) return std::unexpected(more.error());
    }
    const std::size_t n = std::min(max, buffered());
    std::span<const std::uint8_t> out(buffer_.data() + pos_, n);
    pos_ += n;
    return out;
}

std::expected<std::uint8_t, StreamError> VncReader::u8() {
    if (auto f = fill(1); !f) return std::unexpected(f.error());
    return buffer_[pos_++];
}

std::expected<std::uint16_t, StreamError> VncReader::u16() {
    if (auto f = fill(2); !f) return std::unexpected(f.error());
    const std::uint8_t* p = data();
    pos_ += 2;
    // The high byte comes first: 0x01 0x02 gives 258.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::expected<std::uint32_t, StreamError> VncReader::u32() {
    if (auto f = fill(4); !f) return std::unexpected(f.error());
    const std::uint8_t* p = data();
    pos_ += 4;
    // Each byte is widened to unsigned before its shift; as a promoted int, p[0] << 24 could reach
    // the sign bit.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::expected<void, StreamError> VncReader::read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto piece = some(out.size() - done);
        if (!piece) return std::unexpected(piece.error());
        std::memcpy(out.data() + done, piece->data(), piece->size());
        done += piece->size();
    }
    return {};
}

std::expected<void, StreamError> VncReader::skip(std::size_t n) {
    while (n > 0) {
        auto piece = some(n);
        if (!piece) return std::unexpected(piece.error());
        n -= piece->size();
    }
    return {};
}

}  // namespace kv
