// RLogin against a scripted peer on loopback.
#include "transport/rlogin.hpp"

#include <gtest/gtest.h>

#include "peer_io.hpp"
#include "support.hpp"
#include "transport/connect.hpp"

namespace kv {
namespace {

using namespace test;
using namespace std::string_literals;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The handshake is a NUL, then the client user, the server user and "terminal/speed", with a NUL
// after each of the three. The expected texts use the s suffix because a plain literal would end
// at its first NUL.
TEST(Rlogin, HandshakeAndWindowMessageBytes) {
    EXPECT_EQ(str(rlogin_handshake("guest", "sysop", "xterm-256color", 115200)),
              "\0guest\0sysop\0xterm-256color/115200\0"s);
    // "ansi-bbs" goes out as plain "ansi", while the other terminal names here pass unchanged.
    EXPECT_EQ(str(rlogin_handshake("guest", "sysop", "ansi-bbs", 115200)), "\0guest\0sysop\0ansi/115200\0"s);
    // Empty names keep their terminators, so three NULs stand before "vt100".
    EXPECT_EQ(str(rlogin_handshake("", "", "vt100", 9600)), "\0\0\0vt100/9600\0"s);
    // Twelve bytes: ff ff, "ss", then rows and columns as 16-bit big-endian numbers and four zero
    // bytes. The wire order is the reverse of the arguments: 132 columns by 43 rows gives 00 2b 00
    // 84.
    EXPECT_EQ(hex(str(rlogin_window_message(pack_window_size(132, 43)))),
              hex("\xff\xffss\x00\x2b\x00\x84\x00\x00\x00\x00"s));
}

struct RloginPeer {
    // Must stay declared before the listener, whose initializer writes the chosen port into it. In
    // the other order the = 0 would run last and wipe the port.
    std::uint16_t port = 0;
    UniqueFd listener = loopback_socket(port, true);

    std::shared_ptr<TransportTable> table(std::chrono::milliseconds wait) {
        auto t = std::make_shared<TransportTable>(default_transport_table());
        // Replaces only the RLogin connector, so that a test can choose the reply wait. The wait
        // is captured by value because the connector runs after table() has returned.
        t->connectors[Protocol::Rlogin] = [wait](const ConnectRequest& r, const EventSender& e) {
            return connect_rlogin(r, e, wait);
        };
        return t;
    }
    EventReceiver connect(std::chrono::milliseconds wait = kRloginReplyWait) {
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.protocol = Protocol::Rlogin;
        request.profile.hostname = "127.0.0.1";
        request.profile.port = port;
        request.client_user = "guest";
        request.server_user = "sysop";
        request.columns = 80;
        request.rows = 24;
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx), table(wait));
        // A structured binding is not moved implicitly on return, so the std::move is needed.
        return std::move(rx);
    }
};

const std::string kHandshake = "\0guest\0sysop\0xterm-256color/115200\0"s;

TEST(Rlogin, SessionWithWindowSizesOnceTheServerAsks) {
    ResourceBaseline baseline;
    {
        RloginPeer server;
        EventReceiver rx = server.connect();
        UniqueFd peer = accept_one(server.listener);
        EXPECT_EQ(hex(read_exactly(peer.get(), kHandshake.size())), hex(kHandshake));
        peer_send(peer.get(), "\0welcome\r\n"s);

        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);
        EXPECT_EQ(read_until(rx, contains("\n")), "welcome\r\n");

        // Before the server asks, a resize sends nothing: the typed byte comes first.
        resize_connection(handle, 100, 30);
        send_bytes(handle, span_of("k"));
        EXPECT_EQ(read_exactly(peer.get(), 1), "k");

        // The request is urgent data; the current size answers it at once.
        peer_send(peer.get(), "\x80", MSG_OOB);
        // Rows 0x1e = 30 and columns 0x64 = 100: the answer carries the size of the earlier silent
        // resize, not the 80 by 24 of the connect request.
        EXPECT_EQ(hex(read_exactly(peer.get(), 12)), hex("\xff\xffss\x00\x1e\x00\x64\x00\x00\x00\x00"s));
        resize_connection(handle, 132, 43);
        EXPECT_EQ(hex(read_exactly(peer.get(), 12)), hex("\xff\xffss\x00\x2b\x00\x84\x00\x00\x00\x00"s));

        // Bytes pass unchanged; the control byte never reaches the terminal.
        peer_send(peer.get(), "\xff\x00\r\n$ "s);
        EXPECT_EQ(hex(read_until(rx, contains("$ "))), hex("\xff\x00\r\n$ "s));

        peer.reset();
        std::optional<ConnectionEvent> other;
        // The condition never holds, so read_until runs on until an event other than Data arrives
        // and leaves that event in `other`.
        read_until(rx, [](const std::string&) { return false; }, &other);
        ASSERT_TRUE(is<ConnectionEvent::Closed>(other));
        EXPECT_EQ(std::get<ConnectionEvent::Closed>(other->value).text, "Disconnected");
    }
    EXPECT_TRUE(baseline.settled());
}

TEST(Rlogin, RefusalsAndSilentServers) {
    ResourceBaseline baseline;
    {
        // A refused login: the reply byte starts the server's message.
        RloginPeer server;
        EventReceiver rx = server.connect();
        UniqueFd peer = accept_one(server.listener);
        // The handshake is read although its content is not checked: closing a socket with unread
        // input makes Linux reset the connection, and the message sent before could be lost.
        read_exactly(peer.get(), kHandshake.size());
        peer_send(peer.get(), "\x01rlogind: Permission denied.\r\n");
        peer.reset();
        // A nonzero reply byte still counts as a connection. Unlike the NUL of a successful login,
        // it is kept as the first byte of the text.
        ASSERT_TRUE(is<ConnectionEvent::Connected>(next_event(rx)));
        std::optional<ConnectionEvent> other;
        EXPECT_EQ(read_until(rx, [](const std::string&) { return false; }, &other),
                  "\x01rlogind: Permission denied.\r\n");
        EXPECT_TRUE(is<ConnectionEvent::Closed>(other));
    }
    {
        // A server that hangs up without a reply.
        RloginPeer server;
        EventReceiver rx = server.connect();
        UniqueFd peer = accept_one(server.listener);
        read_exactly(peer.get(), kHandshake.size());
        peer.reset();
        auto failed = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Failed>(failed));
        EXPECT_EQ(std::get<ConnectionEvent::Failed>(failed->value).text, "The server closed the RLogin connection.");
    }
    {
        // A server that never answers, with a short wait.
        RloginPeer server;
        EventReceiver rx = server.connect(std::chrono::milliseconds(200));
        // The accepted socket is held open for the rest of the block, so the failure comes from
        // the wait running out and not from a hang-up.
        UniqueFd peer = accept_one(server.listener);
        auto failed = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Failed>(failed));
        EXPECT_EQ(std::get<ConnectionEvent::Failed>(failed->value).text,
                  "No RLogin reply from the server: Resource temporarily unavailable (os error 11)");
        EXPECT_FALSE(next_event(rx, std::chrono::milliseconds(50)));
    }
    EXPECT_TRUE(baseline.settled());
}

}  // namespace
}  // namespace kv
