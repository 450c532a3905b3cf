// A Telnet connection against a scripted peer on loopback.
#include <gtest/gtest.h>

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

TEST(TelnetConnection, NegotiatesRelaysDataAndReportsResizes) {
    ResourceBaseline baseline;
    {
        std::uint16_t port = 0;
        UniqueFd listener = loopback_socket(port, true);
        ConnectRequest request;
        request.profile = default_session_profile();
        request.profile.protocol = Protocol::Telnet;
        request.profile.hostname = "127.0.0.1";
        request.profile.port = port;
        request.columns = 90;
        request.rows = 30;
        auto [tx, rx] = make_event_channel();
        start_connect_thread(std::move(request), std::move(tx));
        UniqueFd peer = accept_one(listener);
        ASSERT_TRUE(peer);

        // Our offers, then the server's requests, some of them repeated.
        EXPECT_EQ(hex(read_exactly(peer.get(), 9)), hex("\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x03"));
        peer_send(peer.get(), IAC + DO + "\x18" + IAC + DO + "\x1f" + IAC + SB + "\x18\x01" + IAC + SE + IAC + WILL +
                                  "\x01" + IAC + WILL + "\x01" + IAC + DO + "\x27" + IAC + DO + "\x27" + IAC + DO +
                                  "\x27" + IAC + WILL + "\x03");
        peer_send(peer.get(), "hello" + IAC + IAC + "world\r\0!"s);
        const std::string replies = naws("\x00\x5a\x00\x1e"s) + IAC + SB + "\x18\x00"s + "XTERM-256COLOR" + IAC +
                                    SE + IAC + DO + "\x01" + IAC + WONT + "\x27";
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
