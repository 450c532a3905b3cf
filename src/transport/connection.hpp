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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// A one-way "stop now" signal that poll can wait on (an eventfd).
class StopEvent {
public:
    static std::expected<std::shared_ptr<StopEvent>, std::string> make();
    void signal();
    bool signalled() const;
    int fd() const { return fd_.get(); }

private:
    explicit StopEvent(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Shared with the Telnet transport's reader; defined with that transport.
struct TelnetState;

// Shared with the RLogin transport: the window size with the columns in the
// high 16 bits and the rows in the low 16 bits.
struct RloginState {
    std::atomic<std::uint32_t> packed_size{0};
};

inline std::uint32_t pack_window_size(std::uint16_t columns, std::uint16_t rows) {
    return (static_cast<std::uint32_t>(columns) << 16) | rows;
}

// The tab's hold on one open connection. Closed at most once; dropping an
// open handle closes it. Only the thread holding the application lock uses it.
struct ConnectionHandle {
    // A program on a pseudo terminal.
    struct Process {
        std::shared_ptr<ChildProcess> child;  // taken by closing
        UniqueFd master;                      // the terminal's master side, for resizing
        std::shared_ptr<StopEvent> stop;      // ends the reader and the writer
    };
    // A connected TCP socket (raw TCP, Telnet, RLogin).
    struct Socket {
        UniqueFd socket;
    };
    // An open serial port; the reader polls `stop`.
    struct StopFlag {
        std::shared_ptr<UniqueFd> port;  // kept for sending a break
        std::shared_ptr<std::atomic<bool>> stop;
    };
    // The built-in SSH engine's session thread.
    struct EngineControl {
        Sender<SessionControl> control;
    };
    using Kind = std::variant<Process, Socket, StopFlag, EngineControl>;

    WriterChannel writer;
    Kind kind;
    std::shared_ptr<TelnetState> telnet;
    std::shared_ptr<RloginState> rlogin;
    // Carriage returns go out as typed (only Telnet may clear it).
    bool raw_cr = true;
    bool closed = false;

    ConnectionHandle(WriterChannel w, Kind k) : writer(std::move(w)), kind(std::move(k)) {}
    ConnectionHandle(ConnectionHandle&& other) noexcept;
    ConnectionHandle& operator=(ConnectionHandle&& other) noexcept;
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;
    ~ConnectionHandle();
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
    // The connection ended; the reason ("Disconnected" from reader threads).
    struct Closed {
        std::string text;
    };
    // The connection was not opened; a complete sentence for the user.
    struct Failed {
        std::string text;
    };
    using Value = std::variant<Connected, Established, Data, Closed, Failed>;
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

// What the generic reader reads.
struct ReaderSource {
    UniqueFd fd;
    std::shared_ptr<StopEvent> stop;      // optional: ends the reader at once
    std::shared_ptr<ChildProcess> child;  // a program on a pseudo terminal: its end ends the reading
};

// What the generic writer writes to.
struct WriterSink {
    UniqueFd fd;
    std::shared_ptr<StopEvent> stop;  // optional
};

// Thread "connection-reader": reads at most kReadChunk bytes at a time and
// sends them as Data; ends with Closed "Disconnected" when the stream ends,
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

// Closes the connection once; never waits. A program is hung up (SIGHUP to
// its process group), its reader and writer are stopped, and a thread of its
// own kills it if it has not ended shortly after, then reaps it. A socket is
// shut down in both directions; the reader then reports Closed.
void close_connection(ConnectionHandle& handle);

// Passes a new terminal size to the connection; errors are ignored.
void resize_connection(ConnectionHandle& handle, std::uint16_t columns, std::uint16_t rows);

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
