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

// The sender writes itself only while the writer thread has nothing to
// write; whatever waits keeps everything sent after it behind it.
// The tab's thread reading the reader's descriptor itself: what it reads
// and what the reader sends come out in the order they were written, however
// the two take turns; nothing is read while events wait; a descriptor the
// reader is done with is read no more.
TEST(DirectInput, TheTabsOwnReadsAndTheReadersEventsKeepTheStreamsOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    auto direct = std::make_shared<DirectInput>();
    direct->fd = read_end.get();
    auto [events, received] = make_event_channel();
    auto [writer, writer_rx] = make_writer_channel();
    ConnectionHandle handle(writer, nullptr);
    handle.direct = direct;
    std::thread reader([source = ReaderSource{std::move(read_end), nullptr, nullptr, false, direct}, tx = events]() mutable {
        connection_reader(std::move(source), tx);
    });
    events = EventSender();
    // Numbers written one by one; taken by turns in small reads and events.
    constexpr int kCount = 40000;
    std::thread host([out = std::move(write_end)]() mutable {
        for (int n = 0; n < kCount; ++n) {
            const std::string line = std::to_string(n) + "\n";
            ASSERT_EQ(::write(out.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        }
        out.reset();  // the end, which the reader reports
    });
    std::string taken;
    Bytes bytes;
    int direct_reads = 0;
    bool closed = false;
    while (!closed) {
        // One event at a time, so that events often wait at a read.
        if (auto event = received.try_recv()) {
            if (auto* data = std::get_if<ConnectionEvent::Data>(&event->value))
                taken.append(data->bytes.begin(), data->bytes.end());
            closed = closed || std::holds_alternative<ConnectionEvent::Closed>(event->value);
        }
        if (closed) break;
        if (read_direct_input(handle, received, 16, bytes) == DirectRead::Read) {
            ++direct_reads;
            taken.append(bytes.begin(), bytes.end());
        }
    }
    host.join();
    reader.join();
    EXPECT_GT(direct_reads, 0);
    std::string expected;
    for (int n = 0; n < kCount; ++n) expected += std::to_string(n) + "\n";
    ASSERT_EQ(taken.size(), expected.size());
    EXPECT_TRUE(taken == expected) << "first difference at " << std::mismatch(taken.begin(), taken.end(), expected.begin()).first - taken.begin();
    EXPECT_EQ(direct->fd, -1);
    EXPECT_EQ(read_direct_input(handle, received, 16, bytes), DirectRead::None);
}

// A pseudo terminal in packet mode, read by the tab's own thread: the
// status byte of each read is not data, and the program's flush of its
// input is reported as such.
TEST(DirectInput, APacketModeReadGivesTheDataAloneAndReportsAFlush) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd master_fd(master), slave_fd(slave);
    int on = 1;
    ASSERT_EQ(::ioctl(master, TIOCPKT, &on), 0);
    ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
    auto direct = std::make_shared<DirectInput>();
    direct->fd = master;
    direct->packet_mode = true;
    auto [events, received] = make_event_channel();
    auto [writer, writer_rx] = make_writer_channel();
    ConnectionHandle handle(writer, nullptr);
    handle.direct = direct;
    Bytes bytes;
    // Reads until something other than nothing comes, for a second at most.
    auto next = [&] {
        DirectRead read = DirectRead::Nothing;
        for (int i = 0; i < 1000 && read == DirectRead::Nothing; ++i) {
            read = read_direct_input(handle, received, 64, bytes);
            if (read == DirectRead::Nothing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return read;
    };

    ASSERT_EQ(::write(slave, "echo", 4), 4);
    ASSERT_EQ(next(), DirectRead::Read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "echo");

    ASSERT_EQ(::tcflush(slave, TCIFLUSH), 0);
    EXPECT_EQ(next(), DirectRead::Flushed);
    EXPECT_TRUE(bytes.empty());
    direct->fd = -1;
}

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
