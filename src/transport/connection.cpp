#include "transport/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/step_trace.hpp"
#include "core/thread.hpp"
#include "transport/read_batcher.hpp"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

// After the program on a pseudo terminal has ended, its last output is read
// until the terminal is quiet this long (a program it started may hold the
// terminal open) ...
constexpr std::chrono::milliseconds kQuietAfterExit{200};
// ... but for no longer than this.
constexpr std::chrono::milliseconds kDrainAfterExit{2'000};
// How long the reader waits for a program whose terminal closed to end.
constexpr std::chrono::milliseconds kReapWait{2'000};

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_timeout(Clock::time_point deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return 0;
    return static_cast<int>(std::min(left, cap).count());
}

// Writes all bytes; false on an error or when stopped first.
bool write_all(int fd, const StopEvent* stop, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            int r = ::poll(fds, stop ? 2 : 1, -1);
            if (r < 0 && errno != EINTR) return false;
            if (stop && fds[1].revents) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

std::pair<WriterChannel, WriterReceiver> make_writer_channel() {
    return budget_channel<Bytes>(kWriterBudget, [](const Bytes& bytes) { return bytes.size(); });
}

std::expected<std::shared_ptr<StopEvent>, std::string> StopEvent::make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::unexpected(last_os_error());
    return std::shared_ptr<StopEvent>(new StopEvent(std::move(fd)));
}

void StopEvent::signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool StopEvent::signalled() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void StopEvent::clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

void Transport::send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing) {
    // Never waits and never drops while the writer lives (the tab's poll holds
    // back received data while the writer is full); a writer that is gone drops it.
    if (!bytes.empty()) writer.send_past_budget(Bytes(bytes.begin(), bytes.end()));
}

void Transport::resize(std::uint16_t, std::uint16_t) {}

std::expected<void, std::string> Transport::send_break(const WriterChannel&, std::chrono::milliseconds) {
    return std::unexpected(std::string("Break can only be sent on serial sessions."));
}

std::optional<int> Transport::exit_code() { return std::nullopt; }

void Transport::transfer_running(bool) {}

ReaderRead Transport::read_for_reader(std::size_t) { return ReaderRead::None; }

bool Transport::wait_for_reader_input(std::chrono::steady_clock::time_point, const EventReceiver&) { return false; }

SocketTransport::SocketTransport(UniqueFd socket, std::shared_ptr<ReaderShare> reader)
    : socket_(std::move(socket)), reader_(std::move(reader)) {}

void SocketTransport::close() {
    if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);  // an error is ignored
}

void SocketTransport::transfer_running(bool running) {
    if (reader_) reader_->set_transfer_running(running);
}

void EngineTransport::send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) {
    Transport::send(writer, bytes, what);
    if (!bytes.empty()) wake();
}

void EngineTransport::resize(std::uint16_t columns, std::uint16_t rows) {
    control_.send(SessionControl::Resize{columns, rows});
    wake();
}

void EngineTransport::close() {
    control_.send(SessionControl::Close{});
    wake();
}

void EngineTransport::wake() const {
    if (wake_) wake_->signal();
}

ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept
    : writer(std::move(other.writer)),
      transport(std::move(other.transport)),
      closed(other.closed) {
    other.closed = true;  // the moved-from shell owns nothing to close
}

ConnectionHandle& ConnectionHandle::operator=(ConnectionHandle&& other) noexcept {
    if (this != &other) {
        close_connection(*this);
        writer = std::move(other.writer);
        transport = std::move(other.transport);
        closed = other.closed;
        other.closed = true;
    }
    return *this;
}

ConnectionHandle::~ConnectionHandle() { close_connection(*this); }

std::pair<EventSender, EventReceiver> make_event_channel(std::size_t budget) {
    return budget_channel<ConnectionEvent>(budget, [](const ConnectionEvent& event) -> std::size_t {
        if (const auto* data = std::get_if<ConnectionEvent::Data>(&event.value)) return data->bytes.size();
        return 0;
    });
}

ConnectionEvent data_event(std::string_view text) {
    return ConnectionEvent::Data{Bytes(text.begin(), text.end())};
}

void fatal_thread_start(const char* what, const std::string& error) {
    std::fprintf(stderr, "Kelvaran stopped because of an error: %s: %s\n", what, error.c_str());
    std::abort();
}

namespace {

// A pseudo terminal's packet (TIOCPKT) at the start of a read of `got`
// bytes: its data moved to the front; none for a status packet, with
// `flushed` set when it reports a flush of the program's input.
std::size_t packet_data(std::uint8_t* packet, std::size_t got, bool& flushed) {
    const std::uint8_t status = packet[0];
    if (status != TIOCPKT_DATA) {
        flushed = (status & TIOCPKT_FLUSHREAD) != 0;
        return 0;
    }
    std::memmove(packet, packet + 1, got - 1);
    return got - 1;
}

}  // namespace

void connection_reader(ReaderSource source, const EventSender& events) {
    int fd = source.fd.get();
    set_nonblocking(fd);
    ReaderShare* share = source.share.get();
    if (share) share->attach(fd, source.packet_mode, events);
    bool child_ended = false;
    bool stopped = false;
    Clock::time_point drain_until{};
    ReadBatcher batcher;
    Bytes buffer(kReadChunk);
    while (true) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {fd, POLLIN, 0};
        int stop_at = -1, child_at = -1;
        if (source.stop) {
            stop_at = static_cast<int>(count);
            fds[count++] = {source.stop->fd(), POLLIN, 0};
        }
        if (source.child && !child_ended) {
            child_at = static_cast<int>(count);
            fds[count++] = {source.child->pidfd(), POLLIN, 0};
        }
        int timeout = child_ended ? poll_timeout(drain_until, kQuietAfterExit) : -1;
        const Clock::time_point waiting = Clock::now();
        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop_at >= 0 && fds[stop_at].revents) {
            stopped = true;
            break;
        }
        if (child_at >= 0 && fds[child_at].revents) {
            child_ended = true;
            drain_until = Clock::now() + kDrainAfterExit;
        }
        if (ready == 0) break;  // quiet since the program ended
        if (fds[0].revents) {
            // Read and sent under the lock a read for the reader on the tab's
            // thread takes too: each read's bytes are sent before another's.
            std::unique_lock<std::mutex> turn;
            if (share) turn = share->reader_turn();
            batcher.begin(Clock::now() - waiting, share && share->transfer_running());
            // Take what is there, up to one chunk, in a batch where one
            // pays. The event holds exactly the bytes read, so the byte
            // budget of the channel is the memory it holds.
            std::size_t filled = 0;
            bool ended = false;
            bool flushed = false;
            // In packet mode a read needs room for its status byte and data.
            const std::size_t room = source.packet_mode ? 1 : 0;
            while (filled + room < buffer.size()) {
                ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
                if (got > 0) {
                    std::size_t data = static_cast<std::size_t>(got);
                    if (source.packet_mode) {
                        // One packet per read: data after a 0 byte, or a status.
                        data = packet_data(buffer.data() + filled, data, flushed);
                        // The data read so far goes first, then the flush.
                        if (flushed) break;
                        if (data == 0) continue;
                    }
                    const std::span<const std::uint8_t> read(buffer.data() + filled, data);
                    filled += data;
                    if (!batcher.read_on(read)) break;
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                // end of stream; EIO once a terminal's last holder closed it
                ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            if (filled > 0) {
                batcher.sent();
                trace_step("read");
                Bytes data(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled));
                if (!events.send(ConnectionEvent::Data{std::move(data)})) return;  // the tab is gone
            }
            if (flushed && !events.send(ConnectionEvent::InputFlushed{})) return;
            if ((filled > 0 || flushed) && share) share->reader_sent();
            if (ended) break;
        }
        if (child_ended && Clock::now() >= drain_until) break;
    }
    if (share) share->detach();
    source.fd.reset();
    if (source.child && !stopped) source.child->wait_for(kReapWait);
    events.send(ConnectionEvent::Closed{"Disconnected"});
    // A wait that began while the reader was ending ends with its last event.
    if (share) share->reader_sent();
}

ReaderShare::ReaderShare(bool offers_reads)
    : offers_reads_(offers_reads), woken_(offers_reads ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}

void ReaderShare::reader_sent() {
    // After the send: either the waiter's look at the channel finds the
    // event, or this finds the waiter and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!waiting_.load(std::memory_order_seq_cst) || !woken_) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(woken_.get(), &one, sizeof one);
}

void ReaderShare::attach(int fd, bool packet_mode, const EventSender& events) {
    if (!offers_reads_) return;
    std::lock_guard lock(lock_);
    fd_ = fd;
    packet_mode_ = packet_mode;
    events_ = events;
}

void ReaderShare::detach() {
    if (!offers_reads_) return;
    std::lock_guard lock(lock_);
    fd_ = -1;
    // The channel's end comes with the reader's own sender.
    events_ = EventSender();
}

std::unique_lock<std::mutex> ReaderShare::reader_turn() {
    if (!offers_reads_) return {};
    return std::unique_lock(lock_);
}

ReaderRead ReaderShare::read_for_reader(std::size_t most) {
    if (!offers_reads_ || most == 0) return ReaderRead::None;
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return ReaderRead::Busy;
    if (fd_ < 0) return ReaderRead::None;
    Bytes bytes(most);
    ssize_t got = -1;
    do {
        got = ::read(fd_, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReaderRead::Nothing;
    // An end or a failure is the reader's to report.
    if (got <= 0) return ReaderRead::None;
    std::size_t data = static_cast<std::size_t>(got);
    if (packet_mode_) {
        bool flushed = false;
        data = packet_data(bytes.data(), data, flushed);
        if (flushed)
            return events_.send_past_budget_from_receiver(ConnectionEvent::InputFlushed{}) ? ReaderRead::Taken
                                                                                            : ReaderRead::None;
        if (data == 0) return ReaderRead::Nothing;
    }
    bytes.resize(data);
    trace_step("read");
    // Past the budget: this thread is the one that drains the channel, and
    // it needs no waking for what it sends itself.
    return events_.send_past_budget_from_receiver(ConnectionEvent::Data{std::move(bytes)}) ? ReaderRead::Taken
                                                                                             : ReaderRead::None;
}

bool ReaderShare::wait_for_input(std::chrono::steady_clock::time_point deadline, const EventReceiver& events) {
    if (!offers_reads_ || !woken_) return false;
    int fd = -1;
    {
        // Never waits for the lock: the reader may hold it while it waits
        // for room in the channel this thread drains. While it holds it, it
        // is reading: what it reads comes as its event, whose send wakes
        // this wait, so the wait is for that alone.
        std::unique_lock lock(lock_, std::try_to_lock);
        if (lock.owns_lock()) {
            fd = fd_;
            if (fd < 0) return false;
        }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // The reader may take the bytes first, and the descriptor then never
    // wakes this wait: the reader wakes it after its send, or the event is
    // in the channel already.
    waiting_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (events.queued() > 0) {
        waiting_.store(false, std::memory_order_seq_cst);
        return true;
    }
    // The descriptor may be closed and its number used again meanwhile: a
    // wrong wake-up only makes the caller look again, and reads go by the
    // number held under the lock.
    pollfd p[2] = {{fd, POLLIN, 0}, {woken_.get(), POLLIN, 0}};
    const int ready = ::ppoll(p, 2, &timeout, nullptr);
    waiting_.store(false, std::memory_order_seq_cst);
    std::uint64_t count = 0;
    if (ready > 0 && (p[1].revents & POLLIN)) {
        [[maybe_unused]] ssize_t n = ::read(woken_.get(), &count, sizeof count);
        return true;
    }
    return ready > 0 && (p[0].revents & POLLIN) != 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void start_reader_thread(ReaderSource source, EventSender events) {
    auto shared = std::make_shared<ReaderSource>(std::move(source));
    EventSender for_failure = events;
    auto thread = spawn_thread(
        "connection-reader",
        [shared, events = std::move(events)]() mutable {
            connection_reader(std::move(*shared), events);
            events = EventSender();
        },
        [for_failure = std::move(for_failure)](const std::string&) {
            for_failure.send(ConnectionEvent::Closed{"Disconnected"});
        });
    if (!thread) fatal_thread_start("start reader thread", thread.error());
    thread->detach();
}

void WriteOrder::send(int fd, const WriterChannel& writer, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (waiting_ == 0 && fd >= 0) {
        while (!bytes.empty()) {
            ssize_t n = plain_ ? -1 : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (plain_ || (n < 0 && errno == ENOTSOCK)) {
                plain_ = true;
                n = ::write(fd, bytes.data(), bytes.size());
            }
            if (n > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // full, or failed: the writer thread waits or ends
        }
        if (bytes.empty()) {
            trace_step("written");
            return;
        }
    }
    // Counted before the writer thread can take it.
    ++waiting_;
    if (!writer.send_past_budget(Bytes(bytes.begin(), bytes.end()))) --waiting_;
}

void WriteOrder::finished_buffer() {
    std::lock_guard lock(mutex_);
    if (waiting_ > 0) --waiting_;
}

void connection_writer(WriterSink sink, WriterReceiver buffers) {
    set_nonblocking(sink.fd.get());
    while (auto buffer = buffers.recv()) {
        if (sink.before_buffer) sink.before_buffer(sink.fd.get());
        const bool written = buffer->empty() || write_all(sink.fd.get(), sink.stop.get(), buffer->data(), buffer->size());
        // A writer that ends leaves the count up: later bytes go to the
        // channel, where they are dropped as before.
        if (!written) return;
        if (sink.order) sink.order->finished_buffer();
        if (!buffer->empty()) trace_step("written");
    }
}

WriterChannel start_writer_thread(WriterSink sink) {
    auto [sender, receiver] = make_writer_channel();
    auto shared_sink = std::make_shared<WriterSink>(std::move(sink));
    auto shared_receiver = std::make_shared<WriterReceiver>(std::move(receiver));
    auto thread = spawn_thread("connection-writer", [shared_sink, shared_receiver] {
        connection_writer(std::move(*shared_sink), std::move(*shared_receiver));
    });
    if (!thread) fatal_thread_start("start writer thread", thread.error());
    thread->detach();
    return sender;
}

void close_connection(ConnectionHandle& handle) {
    if (handle.closed) return;
    handle.closed = true;
    // Nothing more can be sent; the writer ends once no sender is left.
    handle.writer = WriterChannel();
    if (handle.transport) handle.transport->close();
}

void resize_connection(ConnectionHandle& handle, std::uint16_t columns, std::uint16_t rows) {
    if (handle.closed || !handle.transport) return;
    handle.transport->resize(columns, rows);
}

void send_bytes(ConnectionHandle& handle, std::span<const std::uint8_t> bytes) {
    if (handle.closed || !handle.transport || bytes.empty()) return;
    handle.transport->send(handle.writer, bytes, Outgoing::Typed);
}

void send_reply(ConnectionHandle& handle, std::span<const std::uint8_t> bytes) {
    if (handle.closed || !handle.transport || bytes.empty()) return;
    handle.transport->send(handle.writer, bytes, Outgoing::Reply);
}

std::expected<void, std::string> send_serial_break(ConnectionHandle& handle, std::uint32_t break_ms) {
    if (handle.closed || !handle.transport)
        return std::unexpected(std::string("Break can only be sent on serial sessions."));
    return handle.transport->send_break(handle.writer,
                                        std::chrono::milliseconds(std::clamp<std::uint32_t>(break_ms, 1, 10'000)));
}

std::optional<int> connection_exit_code(ConnectionHandle& handle) {
    if (!handle.transport) return std::nullopt;
    return handle.transport->exit_code();
}

std::string connection_closed_text(ConnectionHandle& handle, std::string text) {
    if (auto code = connection_exit_code(handle); code && *code != 0)
        return "Disconnected (exit status " + std::to_string(*code) + ")";
    return text;
}

}  // namespace kv
