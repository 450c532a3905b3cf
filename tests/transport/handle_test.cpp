#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "transport/connection.hpp"
#include "transport/serial.hpp"

namespace kv {
namespace {

TEST(EventChannel, OnlyDataBytesCountAgainstTheBudget) {
    auto [tx, rx] = make_event_channel(10);
    auto data = [](std::size_t n) { return ConnectionEvent::Data{Bytes(n, 'x')}; };
    EXPECT_TRUE(tx.try_send(data(8)));
    EXPECT_FALSE(tx.try_send(data(8)));  // would pass the budget: a reader would wait here
    EXPECT_TRUE(tx.try_send(ConnectionEvent::Closed{"Disconnected"}));
    EXPECT_TRUE(tx.try_send(data(2)));
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.try_send(data(8)));
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(tx.try_send(data(100)));  // a read larger than the budget still passes alone
}

// The engine kind shows what reaches the connection, so it serves to check
// the handle's own rules.
struct EngineHandle {
    std::pair<Sender<SessionControl>, Receiver<SessionControl>> control = channel<SessionControl>();
    std::pair<WriterChannel, WriterReceiver> writer = make_writer_channel();
    ConnectionHandle make() {
        return ConnectionHandle(writer.first, std::make_unique<EngineTransport>(control.first));
    }
    int closes() {
        int n = 0;
        while (auto m = control.second.try_recv()) n += std::holds_alternative<SessionControl::Close>(m->value);
        return n;
    }
};

TEST(ConnectionHandle, ClosedOnceWhetherClosedMovedOrDropped) {
    EngineHandle engine;
    {
        ConnectionHandle handle = engine.make();
        resize_connection(handle, 132, 43);
        auto message = engine.control.second.try_recv();
        ASSERT_TRUE(message);
        auto* resize = std::get_if<SessionControl::Resize>(&message->value);
        ASSERT_TRUE(resize);
        EXPECT_EQ(resize->columns, 132);
        EXPECT_EQ(resize->rows, 43);

        ConnectionHandle moved = std::move(handle);  // the moved-from handle closes nothing
        EXPECT_EQ(engine.closes(), 0);
        close_connection(moved);
        close_connection(moved);
        EXPECT_EQ(engine.closes(), 1);
        resize_connection(moved, 80, 24);  // nothing reaches a closed connection
        EXPECT_FALSE(engine.control.second.try_recv());
        EXPECT_FALSE(moved.writer.send(Bytes{'x'}));
    }
    EXPECT_EQ(engine.closes(), 0);  // dropping a closed handle does not close again

    {
        ConnectionHandle dropped = engine.make();
    }
    EXPECT_EQ(engine.closes(), 1);

    // Replacing a handle closes the one it held.
    ConnectionHandle first = engine.make();
    first = engine.make();
    EXPECT_EQ(engine.closes(), 1);
}

TEST(ConnectionHandle, SendsAndBreaksGoThroughTheTransport) {
    // A transport that keeps what reaches it.
    struct Recording : Transport {
        std::vector<std::pair<std::string, Outgoing>>* sent;
        std::vector<std::chrono::milliseconds>* breaks;
        void send(const WriterChannel&, std::span<const std::uint8_t> bytes, Outgoing what) override {
            sent->emplace_back(std::string(bytes.begin(), bytes.end()), what);
        }
        std::expected<void, std::string> send_break(const WriterChannel&, std::chrono::milliseconds length) override {
            breaks->push_back(length);
            return {};
        }
        void close() override {}
    };
    std::vector<std::pair<std::string, Outgoing>> sent;
    std::vector<std::chrono::milliseconds> breaks;
    auto transport = std::make_unique<Recording>();
    transport->sent = &sent;
    transport->breaks = &breaks;
    auto [writer, unused] = make_writer_channel();
    ConnectionHandle handle(writer, std::move(transport));

    const std::uint8_t typed[] = {'l', 's', '\r'};
    send_bytes(handle, typed);
    send_reply(handle, std::span<const std::uint8_t>(typed, 2));
    send_bytes(handle, std::span<const std::uint8_t>());  // nothing to send
    // The break length is held to 1 ms .. 10 s.
    for (std::uint32_t ms : {0u, 250u, 60'000u}) EXPECT_TRUE(send_serial_break(handle, ms));
    close_connection(handle);
    send_bytes(handle, typed);  // nothing reaches a closed connection
    EXPECT_FALSE(send_serial_break(handle, 100));

    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(std::string("ls\r"), Outgoing::Typed));
    EXPECT_EQ(sent[1], std::make_pair(std::string("ls"), Outgoing::Reply));
    using std::chrono::milliseconds;
    EXPECT_EQ(breaks, (std::vector<milliseconds>{milliseconds(1), milliseconds(250), milliseconds(10'000)}));
}

TEST(ConnectionHandle, OnlySerialPortsTakeABreakAndPlainTransportsPassBytesUnchanged) {
    auto [writer, written] = make_writer_channel();
    ConnectionHandle socket(writer, std::make_unique<SocketTransport>(UniqueFd()));
    EXPECT_EQ(send_serial_break(socket, 100).error(), "Break can only be sent on serial sessions.");
    const std::uint8_t bytes[] = {0xFF, '\r', 'x'};
    send_bytes(socket, bytes);
    auto got = written.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes(std::begin(bytes), std::end(bytes)));
    EXPECT_FALSE(connection_exit_code(socket));
}

TEST(SerialBreak, OnlySerialPortsTakeIt) {
    auto [writer, unused] = make_writer_channel();
    ConnectionHandle socket(writer, std::make_unique<SocketTransport>(UniqueFd()));
    EXPECT_EQ(send_serial_break(socket, 100).error(), "Break can only be sent on serial sessions.");

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd keep_master(master);
    ConnectionHandle serial(writer, std::make_unique<SerialTransport>(std::make_shared<UniqueFd>(slave),
                                                                      std::make_shared<std::atomic<bool>>(false)));
    EXPECT_TRUE(send_serial_break(serial, 0));

    char folder[] = "/tmp/kv-break-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string file = std::string(folder) + "/file";
    UniqueFd not_a_tty(::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ConnectionHandle broken(writer, std::make_unique<SerialTransport>(std::make_shared<UniqueFd>(std::move(not_a_tty)),
                                                                      std::make_shared<std::atomic<bool>>(false)));
    auto failed = send_serial_break(broken, 1);
    ::unlink(file.c_str());
    ::rmdir(folder);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with("(os error 25)")) << failed.error();
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// What a non-blocking pipe holds now.
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::string take_all(WriterReceiver& receiver) {
    std::string out;
    while (auto buffer = receiver.try_recv()) out.append(buffer->begin(), buffer->end());
    return out;
}

// A generic reader on a pipe, sharing its reads (ReaderShare), sending into
// the given channel.
struct SharedPipeReader {
    std::shared_ptr<ReaderShare> share = std::make_shared<ReaderShare>(true);
    UniqueFd write_end;
    std::thread thread;

    explicit SharedPipeReader(const EventSender& events) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        write_end = UniqueFd(fds[1]);
        thread = std::thread([source = ReaderSource{UniqueFd(fds[0]), nullptr, nullptr, false, share},
                              tx = events]() mutable { connection_reader(std::move(source), tx); });
    }
    ~SharedPipeReader() {
        write_end.reset();
        if (thread.joinable()) thread.join();
    }
    void write(std::string_view text) const {
        ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

// Every Data byte of the events up to Closed, waiting at most 10 s in all.
std::string data_until_closed(EventReceiver& events) {
    std::string text;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        auto event = events.recv_timeout(std::chrono::milliseconds(100));
        if (!event) continue;
        if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value))
            text.append(data->bytes.begin(), data->bytes.end());
        if (std::holds_alternative<ConnectionEvent::Closed>(event->value)) break;
    }
    return text;
}

// Reads done for the reader on the tab's thread join the reader's own
// events. Until the connect thread hands the connection's channel on to the
// tab's (after Connected), the reader's events wait on their way; a read
// for the reader then comes after them, not before them into the tab.
TEST(ReaderShare, AReadForTheReaderComesAfterTheEventsStillOnTheirWay) {
    auto [inner, relay] = make_event_channel();
    auto [tab_events, tab] = make_event_channel();
    std::string expected;
    {
        SharedPipeReader reader(inner);
        // Waits until the reader has sent everything written so far.
        auto all_sent = [&, &inner = inner] {
            for (int i = 0; i < 10'000 && inner.queued_weight() < expected.size(); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            return inner.queued_weight() == expected.size();
        };
        for (int i = 0; i < 200; ++i) {
            const std::string first = "a" + std::to_string(i) + "\n", second = "b" + std::to_string(i) + "\n";
            reader.write(first);
            expected += first;
            ASSERT_TRUE(all_sent());
            // Read here at once, where the reader is not quicker.
            reader.write(second);
            expected += second;
            ReaderRead read = ReaderRead::Nothing;
            while (read == ReaderRead::Nothing && inner.queued_weight() < expected.size())
                read = reader.share->read_for_reader(64);
            ASSERT_NE(read, ReaderRead::None);
            ASSERT_TRUE(all_sent());
        }
        relay.forward_to(tab_events, [] {});
        inner = EventSender();
    }
    tab_events = EventSender();
    EXPECT_EQ(data_until_closed(tab), expected);
}

// The tab's thread reading for the reader while the reader reads a stream
// of short writes: however the two take turns, every byte comes once and in
// order, and once the reader has ended nothing is read for it any more.
TEST(ReaderShare, ReadsForTheReaderAndTheReadersOwnKeepTheStreamsOrder) {
    auto [events, received] = make_event_channel();
    constexpr int kCount = 40000;
    std::string expected;
    for (int n = 0; n < kCount; ++n) expected += std::to_string(n) + "\n";
    std::string taken;
    {
        SharedPipeReader reader(events);
        events = EventSender();
        std::thread host([&] {
            for (int n = 0; n < kCount; ++n) reader.write(std::to_string(n) + "\n");
            reader.write_end.reset();  // the end, which the reader reports
        });
        bool closed = false;
        while (!closed) {
            // One event at a time, so that events often wait at a read.
            if (auto event = received.try_recv()) {
                if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value))
                    taken.append(data->bytes.begin(), data->bytes.end());
                closed = std::holds_alternative<ConnectionEvent::Closed>(event->value);
            }
            if (!closed) (void)reader.share->read_for_reader(16);
        }
        host.join();
        reader.thread.join();
        EXPECT_EQ(reader.share->read_for_reader(16), ReaderRead::None);
    }
    ASSERT_EQ(taken.size(), expected.size());
    EXPECT_TRUE(taken == expected) << "first difference at "
                                   << std::mismatch(taken.begin(), taken.end(), expected.begin()).first - taken.begin();
}

// A tab's thread waiting for input the reader may take first: the
// descriptor it waits on is then empty again, and what ends the wait is
// the reader's event, whether it was sent before the wait or during it.
TEST(ReaderShare, AWaitForInputEndsWithTheReadersEventWhenTheReaderTookTheBytes) {
    auto [events, received] = make_event_channel();
    SharedPipeReader reader(events);
    events = EventSender();
    auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    reader.write("x");
    for (int i = 0; i < 10'000 && received.queued() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(received.queued(), 1u);
    EXPECT_TRUE(reader.share->wait_for_input(soon(), received));
    (void)received.try_recv();

    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reader.write("y");
    });
    EXPECT_TRUE(reader.share->wait_for_input(soon(), received));
    later.join();
}

// A pseudo terminal in packet mode, read for the reader: the status byte
// of each read is not data, and the program's flush of its input becomes
// InputFlushed.
TEST(ReaderShare, APacketModeReadGivesTheDataAloneAndReportsAFlush) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd master_fd(master), slave_fd(slave);
    int on = 1;
    ASSERT_EQ(::ioctl(master, TIOCPKT, &on), 0);
    ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    ReaderShare share(true);
    auto [events, received] = make_event_channel();
    share.attach(master, true, events);
    // Reads until something other than nothing comes, for a second at most.
    auto next = [&] {
        ReaderRead read = ReaderRead::Nothing;
        for (int i = 0; i < 1000 && read == ReaderRead::Nothing; ++i) {
            read = share.read_for_reader(64);
            if (read == ReaderRead::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return read;
    };

    ASSERT_EQ(::write(slave, "echo", 4), 4);
    ASSERT_EQ(next(), ReaderRead::Taken);
    auto event = received.try_recv();
    ASSERT_TRUE(event && std::holds_alternative<ConnectionEvent::Data>(event->value));
    const Bytes& bytes = std::get<ConnectionEvent::Data>(event->value).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "echo");

    ASSERT_EQ(::tcflush(slave, TCIFLUSH), 0);
    EXPECT_EQ(next(), ReaderRead::Taken);
    event = received.try_recv();
    EXPECT_TRUE(event && std::holds_alternative<ConnectionEvent::InputFlushed>(event->value));
    share.detach();
    EXPECT_EQ(share.read_for_reader(64), ReaderRead::None);
}

// The sender writes itself only while the writer thread has nothing to
// write; whatever waits keeps everything sent after it behind it.
TEST(WriteOrder, WritesAtOnceOnlyWhileNothingWaitsForTheWriter) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    auto [writer, receiver] = make_writer_channel();
    WriteOrder order;
    auto send = [&](std::string_view s) {
        order.send(fds[1], writer, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };

    send("ab");
    EXPECT_EQ(drain(fds[0]), "ab");
    EXPECT_EQ(take_all(receiver), "");

    // A full pipe: what does not fit waits for the writer thread, and so
    // does what follows, though the pipe has room again.
    const std::string filler(1 << 20, 'x');
    send(filler);
    const std::string direct = drain(fds[0]);
    EXPECT_LT(direct.size(), filler.size());
    send("cd");
    EXPECT_EQ(drain(fds[0]), "");
    EXPECT_EQ(take_all(receiver), filler.substr(direct.size()) + "cd");

    // Once the writer thread is done with both, the sender writes again.
    order.finished_buffer();
    send("ef");
    EXPECT_EQ(drain(fds[0]), "");
    EXPECT_EQ(take_all(receiver), "ef");
    order.finished_buffer();
    order.finished_buffer();
    send("gh");
    EXPECT_EQ(drain(fds[0]), "gh");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace kv
