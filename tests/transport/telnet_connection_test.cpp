// A Telnet connection against a scripted peer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peer_io.hpp"
#include "support.hpp"
#include "transport/connect.hpp"
#include "transport/telnet.hpp"

namespace kv {
namespace {

using namespace test;
using namespace std::string_literals;

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", SB = "\xfa", SE = "\xf0";

std::string naws(std::string size) { return IAC + SB + "\x1f" + size + IAC + SE; }

// A Telnet connection of the connect thread to a scripted server on
// loopback: the server's end of it and the connection's events.
struct ScriptedServer {
    std::uint16_t port = 0;
    UniqueFd listener = loopback_socket(port, true);
    EventReceiver events;
    UniqueFd peer;

    explicit ScriptedServer(std::uint16_t columns = 80, std::uint16_t rows = 24) {
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.protocol = Protocol::Telnet;
        request.profile.hostname = "127.0.0.1";
        request.profile.port = port;
        request.columns = columns;
        request.rows = rows;
        auto [tx, rx] = make_event_channel();
        events = std::move(rx);
        start_connect_thread(std::move(request), std::move(tx));
        peer = accept_one(listener);
    }
};

TEST(TelnetConnection, NegotiatesRelaysDataAndReportsResizes) {
    ResourceBaseline baseline;
    {
        ScriptedServer server(90, 30);
        UniqueFd& peer = server.peer;
        EventReceiver& rx = server.events;
        ASSERT_TRUE(peer);

        // Our offers, then the server's requests, some of them repeated: a
        // request for the state in force gets no answer, each refused one its own.
        EXPECT_EQ(hex(read_exactly(peer.get(), 9)), hex("\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x03"));
        peer_send(peer.get(), IAC + DO + "\x18" + IAC + DO + "\x1f" + IAC + SB + "\x18\x01" + IAC + SE + IAC + WILL +
                                  "\x01" + IAC + WILL + "\x01" + IAC + DO + "\x27" + IAC + DO + "\x27" + IAC + DO +
                                  "\x27" + IAC + WILL + "\x03");
        peer_send(peer.get(), "hello" + IAC + IAC + "world\r\0!"s);
        const std::string replies = naws("\x00\x5a\x00\x1e"s) + IAC + SB + "\x18\x00"s + "XTERM-256COLOR" + IAC +
                                    SE + IAC + DO + "\x01" + IAC + WONT + "\x27" + IAC + WONT + "\x27" + IAC + WONT +
                                    "\x27";
        EXPECT_EQ(hex(read_exactly(peer.get(), replies.size())), hex(replies));

        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);
        EXPECT_EQ(read_until(rx, [](const std::string& t) { return t.size() >= 13; }), "hello\xffworld\r!");

        // Typed bytes come after every reply, escaped; nothing else was queued.
        const std::string typed = "ls\r\xff";
        send_bytes(handle, span_of(typed));
        EXPECT_EQ(hex(read_exactly(peer.get(), 6)), hex("ls\r\0\xff\xff"s));

        resize_connection(handle, 120, 40);
        EXPECT_EQ(hex(read_exactly(peer.get(), 9)), hex(naws("\x00\x78\x00\x28"s)));

        peer.reset();  // the server hangs up
        std::optional<ConnectionEvent> other;
        read_until(rx, [](const std::string&) { return false; }, &other);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(other));
        EXPECT_EQ(std::get<ConnectionEvent::Closed>(other->value).text, "Disconnected");
    }
    EXPECT_TRUE(baseline.settled());
}

// A server that answers no option (as busybox's telnetd): at a transfer's
// start binary transmission is asked for both ways; a transfer's bytes that
// hold a CR wait for the answer to our offer, then leave padded when none
// came; what the server sends meanwhile is kept whole, and text after the
// transfer follows the CR NUL rule again.
TEST(TelnetConnection, ATransferWithAServerThatAnswersNoOption) {
    ResourceBaseline baseline;
    {
        ScriptedServer server;
        UniqueFd& peer = server.peer;
        EventReceiver& rx = server.events;
        ASSERT_TRUE(peer);
        EXPECT_EQ(read_exactly(peer.get(), 9).size(), 9u);
        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);

        handle.transport->transfer_running(true);
        EXPECT_EQ(hex(read_exactly(peer.get(), 6)), hex(IAC + DO + "\x00"s + IAC + WILL + "\x00"s));
        send_reply(handle, span_of("C"s));
        send_reply(handle, span_of("a\r\nb"s));
        EXPECT_EQ(hex(read_exactly(peer.get(), 6)), hex("Ca\r\0\nb"s));
        peer_send(peer.get(), "x\r\0y"s);
        EXPECT_EQ(hex(read_until(rx, [](const std::string& t) { return t.size() >= 4; })), hex("x\r\0y"s));

        handle.transport->transfer_running(false);
        peer_send(peer.get(), "p\r\0q"s);
        EXPECT_EQ(hex(read_until(rx, [](const std::string& t) { return t.size() >= 3; })), hex("p\rq"s));
    }
    EXPECT_TRUE(baseline.settled());
}

// A server that asks for the terminal type without end and reads nothing: the
// answers wait within the writer's budget, the reader stops reading (TCP
// holds the server), and once the server reads again every answer arrives.
TEST(TelnetConnection, AServerThatAsksAndNeverReadsIsHeldBack) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        // Small socket buffers on both ends keep what the kernel holds (and
        // the test) small, so the writer's budget is what holds the answers.
        const int small = 64 * 1024;
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        for (int fd : {client.get(), listener.get()}) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        UniqueFd peer = accept_one(listener);
        ConnectRequest request;
        request.profile = default_session_profile();
        auto [tx, rx] = make_event_channel();
        auto opened = open_telnet(std::move(client), request, tx);
        ASSERT_TRUE(opened) << opened.error();
        ConnectionHandle handle = std::move(*opened);

        std::string asks;
        const std::string ask = IAC + SB + "\x18\x01" + IAC + SE;
        const std::string report = IAC + SB + "\x18\x00"s + "XTERM-256COLOR" + IAC + SE;
        for (int i = 0; i < 4096; ++i) asks += ask;
        std::size_t sent = 0;
        auto last_progress = std::chrono::steady_clock::now();
        // (A client that answered without bound would never stall: give up at 64 MB.)
        while (std::chrono::steady_clock::now() - last_progress < 300ms && sent < (64u << 20)) {
            std::size_t at = sent % asks.size();
            ssize_t n = ::send(peer.get(), asks.data() + at, asks.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                last_progress = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        // Stalled: what waits for the writer stays near its budget (the
        // answers to a read or two past it).
        EXPECT_LE(handle.writer.queued_weight(), kWriterBudget + 2 * (kReadChunk / ask.size() + 1) * report.size());
        const std::string typed = "still typing";
        send_bytes(handle, span_of(typed));  // never waits

        // The server reads again: every ask is answered, and the typed text
        // arrives whole among the answers.
        const std::size_t asked = (sent + ask.size() - 1) / ask.size();
        std::string rest(asked * ask.size() - sent, '\0');
        std::copy(asks.end() - static_cast<std::ptrdiff_t>(rest.size()), asks.end(), rest.begin());
        std::thread finish([fd = peer.get(), rest] { peer_send(fd, rest); });
        const std::size_t expected = 9 + asked * report.size() + typed.size();
        std::string got = read_exactly(peer.get(), expected);
        finish.join();
        ASSERT_EQ(got.size(), expected);
        std::size_t at = got.find(typed);
        ASSERT_NE(at, std::string::npos);
        got.erase(at, typed.size());
        std::string answers = "\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x03";
        for (std::size_t i = 0; i < asked; ++i) answers += report;
        EXPECT_TRUE(got == answers);
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(TelnetConnection, ClosingEndsTheReaderWithClosed) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.protocol = Protocol::Telnet;
        request.profile.hostname = "127.0.0.1";
        request.profile.port = port;
        request.profile.naws = false;
        request.profile.telnet_sga = false;
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx));
        UniqueFd peer = accept_one(listener);
        EXPECT_EQ(hex(read_exactly(peer.get(), 3)), hex("\xff\xfb\x18"));
        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);
        close_connection(handle);
        auto closed = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(closed));
        EXPECT_EQ(read_exactly(peer.get(), 1), "");  // the peer sees the end too
    }
    EXPECT_TRUE(baseline.settled());
}

}  // namespace
}  // namespace kv
