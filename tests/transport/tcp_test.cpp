/*
 * Runs raw TCP connections against real loopback sockets. connect_tcp yields a socket or an error
 * sentence, and open_raw_tcp turns the socket into a handle whose writer sends bytes while a
 * reader pushes events into the channel. The tests play the peer themselves, on a second thread
 * where both sides must move at once. They check that data arrives whole before Closed, that
 * failures read as expected, that closing twice is harmless, and that a receiver that does not
 * read slows the sender down. After opening, a test drops its own event sender, so the channel
 * counts as disconnected once the reader has ended.
 */
#include "transport/tcp.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

namespace kv {
namespace {

using namespace test;

// Repeatable text in which a lost or swapped piece is likely to show. The i / 251 term shifts the
// letters every 251 bytes, so they do not simply repeat every 26: index 251 gives (1757 + 1) % 26
// = 16, a 'q', where 7 * i alone would give 'p'.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TEST(RawTcp, CarriesBytesBothWaysAndClosesAfterTheLastData) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        ASSERT_TRUE(listener);
        auto [tx, rx] = make_event_channel();
        auto socket = connect_tcp(" 127.0.0.1\t", port);  // surrounding blanks are trimmed
        ASSERT_TRUE(socket) << socket.error();
        auto handle = open_raw_tcp(std::move(*socket), tx);
        // While the test held a sender of its own, rx.disconnected() could not become true.
        tx = EventSender();
        ASSERT_TRUE(handle) << handle.error();

        const std::string sent = pattern(300'000);  // many reads
        std::string received_by_peer;
        // accept_one runs here on the test's thread; the lambda then owns the connection, which
        // closes when the thread is done with it.
        std::thread peer([&, conn = accept_one(listener)]() mutable {
            write_all(conn.get(), sent);
            char buf[64];
            // Nine bytes are "ping" plus " pong". Reading them all before closing also avoids a
            // reset caused by unread input, which could cut off the data still on its way.
            while (received_by_peer.size() < 9) {
                ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                received_by_peer.append(buf, static_cast<std::size_t>(n));
            }
            // closing at once: every byte written before must still arrive
        });
        handle->writer.send(Bytes{'p', 'i', 'n', 'g'});
        // An empty send must neither end the stream nor disturb the order of its neighbours.
        handle->writer.send(Bytes{});
        handle->writer.send(Bytes{' ', 'p', 'o', 'n', 'g'});

        std::optional<ConnectionEvent> last;
        std::string got = read_until(rx, [](const std::string&) { return false; }, &last);
        // Joining first makes it valid to read received_by_peer, which the thread fills without a
        // lock.
        peer.join();
        EXPECT_EQ(got.size(), sent.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 characters twice.
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(received_by_peer, "ping pong");
        ASSERT_TRUE(is<ConnectionEvent::Closed>(last));
        EXPECT_EQ(std::get<ConnectionEvent::Closed>(last->value).text, "Disconnected");
        EXPECT_TRUE(wait_until([&] { return rx.disconnected(); }));  // the reader has ended
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(RawTcp, FailureSentences) {
    std::uint16_t refused_port = 0;
    UniqueFd bound = loopback_socket(refused_port, false);  // bound, never listening: refused
    ASSERT_TRUE(bound);

    std::uint16_t full_port = 0;
    UniqueFd full = loopback_socket(full_port, true, 0);  // its queue fills with one connection
    ASSERT_TRUE(full);
    // Takes the only place in the queue and must stay open, so that the later attempt on this port
    // gets no answer and times out.
    auto first = connect_tcp("127.0.0.1", full_port, 2s);
    ASSERT_TRUE(first);

    // A DNS label holds at most 63 characters, so 64 is one too many.
    const std::string long_label(64, 'a');  // not a valid DNS name: fails without any query
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string expected;
    };
    const Case cases[] = {
        {"127.0.0.1", refused_port,
         "Cannot connect to 127.0.0.1:" + std::to_string(refused_port) + ": Connection refused (os error 111)"},
        {"127.0.0.1", full_port,
         "Cannot connect to 127.0.0.1:" + std::to_string(full_port) + ": Connection timed out (os error 110)"},
        {" " + long_label + ".example ", 23, "Cannot find " + long_label + ".example: Name or service not known"},
    };
    for (const auto& c : cases) {
        auto result = connect_tcp(c.host, c.port, 300ms);
        ASSERT_FALSE(result) << c.host;
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST(RawTcp, ClosingTwiceClosesOnceAndLeavesNothingBehind) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        auto [tx, rx] = make_event_channel();
        auto handle = open_raw_tcp(std::move(*connect_tcp("127.0.0.1", port)), tx);
        tx = EventSender();
        ASSERT_TRUE(handle);
        UniqueFd peer = accept_one(listener);

        close_connection(*handle);
        EXPECT_TRUE(handle->closed);
        close_connection(*handle);  // harmless
        EXPECT_FALSE(handle->writer.send(Bytes{'x'}));  // nothing leaves a closed handle

        auto event = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(event));
        EXPECT_TRUE(wait_until([&] { return rx.disconnected(); }));
        char c;
        // A result of 0 is an orderly end of the stream; a reset would give -1.
        EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0);  // the peer sees the end
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(RawTcp, AFloodingPeerIsHeldBackByTheByteBudget) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        const std::size_t budget = 256 * 1024;
        auto offered = std::make_shared<std::atomic<std::size_t>>(0);
        auto [tx, rx] = counting_event_channel(budget, offered);
        auto handle = open_raw_tcp(std::move(*connect_tcp("127.0.0.1", port)), tx);
        tx = EventSender();
        ASSERT_TRUE(handle);

        // 64 << 20 is 67,108,864 bytes, or 1024 blocks of 65,536.
        const std::size_t total = 64u << 20;
        std::atomic<std::size_t> written{0};
        std::thread peer([&, conn = accept_one(listener)]() mutable {
            std::string block = pattern(65'536);
            while (written < total) {
                if (!write_all(conn.get(), block)) return;
                written += block.size();
            }
        });

        // Nobody reads the events: the peer must come to a stop far short
        // of the total, with no more than the budget and one read pushed
        // at the receiver.
        ASSERT_TRUE(wait_until_stable([&] { return written.load(); }));
        // Half the total, 32 MiB, leaves room for what the kernel's socket buffers take in on top
        // of the event budget.
        EXPECT_LT(written.load(), total / 2);
        // The count rises when an event is offered, before it is queued, so one read waiting for
        // room may come on top of the budget.
        EXPECT_LE(offered->load(), budget + kReadChunk);

        // Then everything still arrives, in order and whole.
        std::size_t received = 0;
        bool intact = true;
        // The peer sends this same block again and again, so the expected byte depends on the
        // position modulo 65,536. Reads need not line up with blocks, which is why the position
        // carries over from event to event.
        const std::string block = pattern(65'536);
        while (received < total) {
            auto event = next_event(rx);
            auto* data = event ? std::get_if<ConnectionEvent::Data>(&event->value) : nullptr;
            ASSERT_TRUE(data);
            // One read at most, held in exactly the memory it needs, so the
            // budget bounds what the queue holds.
            EXPECT_LE(data->bytes.size(), kReadChunk);
            EXPECT_EQ(data->bytes.capacity(), data->bytes.size());
            for (auto b : data->bytes) intact = intact && static_cast<char>(b) == block[received++ % block.size()];
        }
        EXPECT_TRUE(intact);
        peer.join();
    }
    EXPECT_TRUE(baseline.settled());
}

}  // namespace
}  // namespace kv
