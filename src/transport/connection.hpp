// What carries one terminal connection between threads: the events the
// connection threads send towards a tab, the tab's handle on the open
// connection, the writer channel of byte buffers, and the generic reader and
// writer threads of stream connections (sockets and pseudo terminals).
//
// Data events travel on channels with a byte budget: when the tab falls
// behind, the reader blocks, so a flooding host is slowed by TCP or the
// pseudo terminal instead of filling memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/channel.hpp"
#include "core/text.hpp"
#include "platform/unique_fd.hpp"
#include "transport/child_process.hpp"

namespace kv {

// Reads take at most this many bytes and send them as one Data event.
inline constexpr std::size_t kReadChunk = 16'384;
// Bytes of Data events that may wait in one event channel before its sender
// blocks: 256 full reads, what a tab takes in one poll.
inline constexpr std::size_t kConnectionDataBudget = 256 * kReadChunk;

// Bytes that may wait in a writer channel before its owner holds back: the
// same bound as the received direction.
inline constexpr std::size_t kWriterBudget = kConnectionDataBudget;

// The channel of byte buffers from a tab to its writer thread (or to the
// built-in SSH engine's session thread), one buffer per send, with a byte
// budget of kWriterBudget. The tab queues with send_past_budget (what the
// user typed or pasted is never dropped and the GUI never waits) and takes no
// received data while full() is true, so a host that asks for answers and
// never reads them is slowed by TCP or the pseudo terminal; other senders
// (a reader answering a negotiation) wait for room with send.
using WriterChannel = Sender<Bytes>;
using WriterReceiver = Receiver<Bytes>;
std::pair<WriterChannel, WriterReceiver> make_writer_channel();

// Messages from a tab to the built-in SSH engine's session thread.
struct SessionControl {
    struct Resize {
        std::uint16_t columns = 0;
        std::uint16_t rows = 0;
    };
    struct Close {};
    std::variant<Resize, Close> value;

    template <class T>
        requires std::is_constructible_v<std::variant<Resize, Close>, T>
    SessionControl(T v) : value(std::move(v)) {}
};

// A signal that poll can wait on (an eventfd): a one-way "stop now", or a
// wake-up that its waiter clears before it looks for work.
class StopEvent {
public:
    static std::expected<std::shared_ptr<StopEvent>, std::string> make();
    void signal();
    bool signalled() const;
    void clear();
    int fd() const { return fd_.get(); }

private:
    explicit StopEvent(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What a tab's bytes are to the connection: typed data (keys, pastes, text
// of commands) or replies (answers of the incoming filter, transfer data).
enum class Outgoing : std::uint8_t { Typed, Reply };

// What a read done for a connection's reader thread on the tab's thread
// brought (Transport::read_for_reader).
enum class ReaderRead : std::uint8_t {
    Taken,    // an event went into the connection's events, after all the reader sent before
    Nothing,  // the descriptor holds nothing yet
    Busy,     // the reader is reading or sending: its event is on its way
    None,     // the connection offers no such reads (any more)
};

class ReaderShare;
struct ConnectionEvent;

// One open connection of one protocol: everything the tab asks of it goes
// through these operations, and each protocol's rules live in its own
// implementation (raw TCP, pseudo terminal, Telnet, RLogin, serial, the
// built-in SSH engine). Used only by the thread holding the application lock.
class Transport {
public:
    virtual ~Transport() = default;
    // Queues bytes on the connection's writer channel in the protocol's form
    // (one buffer per call, past the channel's budget: the tab never waits);
    // by default unchanged.
    virtual void send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what);
    // A new terminal size; by default nothing.
    virtual void resize(std::uint16_t columns, std::uint16_t rows);
    // Has the line held in break for `length`, in order with what was sent
    // before on the writer channel; never waits for it. By default "Break
    // can only be sent on serial sessions.".
    virtual std::expected<void, std::string> send_break(const WriterChannel& writer, std::chrono::milliseconds length);
    // Ends the connection without waiting; called at most once. The reader
    // threads report the end.
    virtual void close() = 0;
    // The exit code of the connection's program once it has ended; none for
    // connections without a program and for a program still running.
    virtual std::optional<int> exit_code();
    // Whether the connection sends InputFlushed when its program throws its
    // unread input away (a pseudo terminal in packet mode); by default not.
    virtual bool reports_input_flushes() const { return false; }
    // A file transfer starts or ends in the tab (Telnet then asks for binary
    // transmission and keeps every byte; a reader hands each read on at
    // once); by default nothing.
    virtual void transfer_running(bool running);
    // For a tab waiting for an answer (the echo of what was typed): does the
    // reader thread's next read here, on the tab's thread, as soon as the
    // bytes are there, where the reader thread would first have to be given
    // a core. What it reads goes into the connection's own events, in their
    // order, and is taken from there. At most `most` bytes; by default the
    // connection offers no such reads.
    virtual ReaderRead read_for_reader(std::size_t most);
    // Waits at most until `deadline` for something that read_for_reader can
    // take, or for `events` (the tab's channel) to hold an event (the
    // reader may take the bytes first); false at once where it offers
    // nothing or the reader has it.
    virtual bool wait_for_reader_input(std::chrono::steady_clock::time_point deadline, const Receiver<ConnectionEvent>& events);
};

// A connected TCP socket (raw TCP, and the base of Telnet and RLogin):
// closing shuts it down in both directions, so the reader's pending read
// ends and reports Closed.
class SocketTransport : public Transport {
public:
    // `reader`: what the socket's generic reader shares, where it has one.
    explicit SocketTransport(UniqueFd socket, std::shared_ptr<ReaderShare> reader = nullptr);
    void close() override;
    void transfer_running(bool running) override;
    int socket() const { return socket_.get(); }

private:
    UniqueFd socket_;
    std::shared_ptr<ReaderShare> reader_;
};

// The built-in SSH engine's session thread, reached through its channel of
// SessionControl messages (resizing and closing; a failed send is ignored).
// Each send and message also signals `wake`, on which the thread waits
// beside its socket, so what the tab sends leaves at once.
class EngineTransport : public Transport {
public:
    explicit EngineTransport(Sender<SessionControl> control, std::shared_ptr<StopEvent> wake = nullptr)
        : control_(std::move(control)), wake_(std::move(wake)) {}
    void send(const WriterChannel& writer, std::span<const std::uint8_t> bytes, Outgoing what) override;
    void resize(std::uint16_t columns, std::uint16_t rows) override;
    void close() override;

private:
    void wake() const;

    Sender<SessionControl> control_;
    std::shared_ptr<StopEvent> wake_;
};

// The tab's hold on one open connection: the writer channel and the
// protocol's transport. Closed at most once; dropping an open handle closes
// it. Only the thread holding the application lock uses it.
struct ConnectionHandle {
    WriterChannel writer;
    std::unique_ptr<Transport> transport;
    bool closed = false;

    ConnectionHandle(WriterChannel w, std::unique_ptr<Transport> t) : writer(std::move(w)), transport(std::move(t)) {}
    ConnectionHandle(ConnectionHandle&& other) noexcept;
    ConnectionHandle& operator=(ConnectionHandle&& other) noexcept;
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;
    ~ConnectionHandle();

    // The transport as its own type, or null (tests and the protocol's own code).
    template <class T>
    T* transport_as() const {
        return dynamic_cast<T*>(transport.get());
    }
};

// What connection threads send towards a tab, in the order the connection
// produced it; Connected comes first, exactly once per opened connection.
struct ConnectionEvent {
    struct Connected {
        ConnectionHandle handle;
    };
    // The built-in SSH engine has logged in.
    struct Established {};
    // Received bytes, or a text the connection shows in the terminal; never empty.
    struct Data {
        Bytes bytes;
    };
    // The program on a pseudo terminal threw away the input it had not yet
    // read (a flush of its terminal's input queue), as lrzsz's receivers do
    // right after each answer: bytes sent before this were lost.
    struct InputFlushed {};
    // The connection ended; the reason ("Disconnected" from reader threads).
    struct Closed {
        std::string text;
    };
    // The connection was not opened; a complete sentence for the user.
    struct Failed {
        std::string text;
    };
    using Value = std::variant<Connected, Established, Data, InputFlushed, Closed, Failed>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T>
    ConnectionEvent(T v) : value(std::move(v)) {}
};

using EventSender = Sender<ConnectionEvent>;
using EventReceiver = Receiver<ConnectionEvent>;

// A channel of connection events whose Data bytes are held to
// kConnectionDataBudget (the tab makes its channel with this too).
std::pair<EventSender, EventReceiver> make_event_channel(std::size_t budget = kConnectionDataBudget);

// ConnectionEvent::Data holding the bytes of a text.
ConnectionEvent data_event(std::string_view text);

// What a connection's generic reader shares with the thread that holds its
// tab: whether a file transfer runs (its answers are then handed on as they
// come, never gathered into batches) and, where the connection offers it,
// its reads. That thread may then do the reader's next read itself while it
// waits for an answer (read_for_reader); either of the two reads and sends
// under one lock and on the reader's own channel, so each read's bytes take
// their place among the connection's events in the order they were read,
// wherever those events are on their way to the tab.
class ReaderShare {
public:
    // `offers_reads`: whether the tab's thread may read for the reader.
    explicit ReaderShare(bool offers_reads = false);
    ReaderShare(const ReaderShare&) = delete;
    ReaderShare& operator=(const ReaderShare&) = delete;

    void set_transfer_running(bool running) { transfer_running_.store(running, std::memory_order_relaxed); }
    bool transfer_running() const { return transfer_running_.load(std::memory_order_relaxed); }

    // The tab's thread: the reader's next read, sent as the reader sends
    // it; never waits for the reader (Busy while it reads or sends).
    ReaderRead read_for_reader(std::size_t most);
    // Waits at most until `deadline` for the descriptor to hold something
    // or `events` (where the reader's events arrive) to hold an event;
    // false at once while the reader has it or nothing is offered.
    bool wait_for_input(std::chrono::steady_clock::time_point deadline, const EventReceiver& events);

    // The reader's side. While it runs it offers its descriptor (non-
    // blocking; `packet_mode` as ReaderSource's) and its channel, where reads
    // are offered, and takes them back before it closes the descriptor.
    void attach(int fd, bool packet_mode, const EventSender& events);
    void detach();
    // Held from each of the reader's reads until its event is sent; empty
    // where no reads are offered.
    std::unique_lock<std::mutex> reader_turn();
    // The reader sent an event: wakes a wait_for_input, which the bytes it
    // took would otherwise never wake.
    void reader_sent();

private:
    const bool offers_reads_;
    std::atomic<bool> transfer_running_{false};
    // Held by whichever thread reads, from its read until its event is sent.
    std::mutex lock_;
    // While the reader runs and the reads are offered: its descriptor (non-
    // blocking), whether it is in packet mode, and its channel.
    int fd_ = -1;
    bool packet_mode_ = false;
    EventSender events_;
    // Set while the tab's thread waits in wait_for_input, which `woken`
    // (an eventfd) then ends.
    std::atomic<bool> waiting_{false};
    UniqueFd woken_;
};

// What the generic reader reads.
struct ReaderSource {
    UniqueFd fd;
    std::shared_ptr<StopEvent> stop;      // optional: ends the reader at once
    std::shared_ptr<ChildProcess> child;  // a program on a pseudo terminal: its end ends the reading
    // The descriptor is a pseudo terminal's master side in packet mode
    // (TIOCPKT): each read starts with a status byte, and a flush of the
    // program's input becomes InputFlushed.
    bool packet_mode = false;
    // Optional: shared with the connection's transport (ReaderShare).
    std::shared_ptr<ReaderShare> share;
};

// Lets a connection's sending thread write to the descriptor itself while
// the writer thread has nothing left to write, so a typed key does not wait
// for the writer thread to wake; the bytes still go out in the order sent.
class WriteOrder {
public:
    // Writes what the descriptor (non-blocking) takes at once when no buffer
    // waits for the writer thread or is being written by it; the rest, or
    // all when one waits, goes to the writer channel.
    void send(int fd, const WriterChannel& writer, std::span<const std::uint8_t> bytes);
    // The writer thread is done with a buffer it received (written or not).
    void finished_buffer();

private:
    std::mutex mutex_;
    std::size_t waiting_ = 0;  // buffers sent to the channel that the writer thread has not finished
    // The descriptor is no socket (a pseudo terminal, a serial port): it is
    // written to plainly, without trying a socket's send first each time.
    bool plain_ = false;
};

// What the generic writer writes to.
struct WriterSink {
    UniqueFd fd;
    std::shared_ptr<StopEvent> stop;  // optional
    // Runs on the writer thread before each buffer is written, with the
    // descriptor (a serial port holds its line breaks there); optional.
    std::function<void(int fd)> before_buffer;
    // When the sender may write itself (WriteOrder::send); optional.
    std::shared_ptr<WriteOrder> order;
};

// Thread "connection-reader": reads at most kReadChunk bytes at a time and
// sends them as Data (and InputFlushed in packet mode, in the order the
// terminal reported it). A source that keeps writing a little at a time (a
// line at a time, as seq or a build log does) is read in batches of several
// reads, one event each; a file transfer's answers and a short answer after
// a quiet moment go on at once (ReadBatcher). It ends with Closed
// "Disconnected" when the stream ends,
// fails or is stopped. For a program on a pseudo terminal it also ends when
// the program has ended and its last output is read (a program it started
// may keep the terminal open), and it reaps the program first (a short,
// bounded wait) so its exit code is known when Closed arrives. A failure to
// start the thread stops the program ("start reader thread").
void start_reader_thread(ReaderSource source, EventSender events);
void connection_reader(ReaderSource source, const EventSender& events);

// Thread "connection-writer": writes each buffer of a new writer channel
// whole; ends when every sender is gone, silently on a write error or stop.
// Returns the channel's sender. A failure to start the thread stops the
// program ("start writer thread").
WriterChannel start_writer_thread(WriterSink sink);
void connection_writer(WriterSink sink, WriterReceiver buffers);

// Closes the connection once (the transport's close); never waits. Nothing
// can be sent afterwards.
void close_connection(ConnectionHandle& handle);

// Passes a new terminal size to the connection; errors are ignored.
void resize_connection(ConnectionHandle& handle, std::uint16_t columns, std::uint16_t rows);

// Typed data, in the protocol's form (Telnet escapes it). One buffer per
// call; a connection that is closing drops it.
void send_bytes(ConnectionHandle& handle, std::span<const std::uint8_t> bytes);

// Answers of the incoming filter and transfer data (Telnet doubles 0xFF only).
void send_reply(ConnectionHandle& handle, std::span<const std::uint8_t> bytes);

// Has a serial line held in break for break_ms (clamped to 1..10000) by its
// writer thread, after what was sent before; returns at once. Any other
// connection: "Break can only be sent on serial sessions.".
std::expected<void, std::string> send_serial_break(ConnectionHandle& handle, std::uint32_t break_ms);

// The exit code of a program connection's child once it has ended; none for
// other connections and for a program still running.
std::optional<int> connection_exit_code(ConnectionHandle& handle);

// The closing text the tab shows: "Disconnected (exit status N)" when the
// handle's program ended with a non-zero exit code, else the text itself.
std::string connection_closed_text(ConnectionHandle& handle, std::string text);

// Stops the program after a thread could not be started, as every part of
// the program does for connection threads ("start reader thread", ...).
[[noreturn]] void fatal_thread_start(const char* what, const std::string& error);

}  // namespace kv
