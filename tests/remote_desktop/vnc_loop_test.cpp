// The VNC session loop against a server played by the test over a socket
// pair: the tab's requests as RFB messages, completed updates in the tab's
// frame, desktop resizing, the password question, and the ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "remote_desktop/rfb_wire.hpp"
#include "remote_desktop/vnc_loop.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::Wire;
namespace ri = remote_input;

// The server's end of the socket pair.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    void send(const Wire& w) const { ASSERT_EQ(::send(fd_.get(), w.b.data(), w.b.size(), MSG_NOSIGNAL), ssize_t(w.b.size())); }
    // Exactly n bytes, or fewer when nothing more comes within the time.
    std::vector<std::uint8_t> read(std::size_t n, std::chrono::milliseconds wait = 30s) const {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            std::uint8_t buffer[4096];
            const ssize_t got = ::recv(fd_.get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    bool send_quietly(std::uint8_t byte) const { return ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL) == 1; }
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

struct Session {
    RemoteSharedPtr shared = std::make_shared<RemoteShared>();
    std::optional<Sender<RemoteRequest>> sender;
    RequestReceiver receiver;
    std::unique_ptr<Peer> peer;
    std::thread thread;
    std::string end;
    bool was_connected = false;

    explicit Session(RemoteSettings settings, VncLimits limits = {}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        peer = std::make_unique<Peer>(fds[1]);
        auto [s, r] = channel<RemoteRequest>();
        sender = std::move(s);
        receiver = std::move(r);
        thread = std::thread([this, fd = fds[0], settings, limits] {
            end = run_vnc_session(UniqueFd(fd), settings, *shared, receiver, was_connected, limits);
        });
    }
    ~Session() {
        if (thread.joinable()) {
            close();
            thread.join();
        }
    }
    void request(RemoteRequest r) {
        sender->send(std::move(r));
        shared->notify();
    }
    void input(std::vector<RemoteInput> inputs) { request(remote_request::Input{std::move(inputs)}); }
    void close() {
        {
            std::lock_guard lock(shared->mutex);
            shared->closed = true;
        }
        shared->notify();
    }
    std::string finish() {
        thread.join();
        return end;
    }
    // The handshake of a 3.8 server without login, and the client's setup.
    void accept(std::uint16_t w, std::uint16_t h, std::string_view name = "lab") {
        peer->send(test::hello_none(w, h, name));
        ASSERT_EQ(peer->read(12 + 2 + 20 + 32 + 10).size(), 76U);
    }
    std::vector<RemoteDesktopEvent> events() {
        std::lock_guard lock(shared->mutex);
        return shared->events;
    }
};

Wire key(bool down, std::uint32_t keysym) { return std::move(Wire().u8(4).u8(down).u16(0).u32(keysym)); }
Wire pointer(std::uint8_t mask, std::uint16_t x, std::uint16_t y) { return std::move(Wire().u8(5).u8(mask).u16(x).u16(y)); }
Wire request(bool incremental, std::uint16_t w, std::uint16_t h) {
    return std::move(Wire().u8(3).u8(incremental).u16(0).u16(0).u16(w).u16(h));
}

template <class T>
bool until(T done, std::chrono::milliseconds wait = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(VncLoop, InputBecomesKeysymsPointerEventsAndWheelButtons) {
    Session s(RemoteSettings{});
    s.accept(100, 50);
    // An update without rectangles still asks for the next one.
    s.peer->send(Wire().update(0));
    EXPECT_EQ(s.peer->read(10), request(true, 100, 50).b);

    // Shift, the "1" key, Shift up before the key: the "!" keysym goes both ways.
    s.input({ri::KeyDown{false, 0x2A}, ri::KeyDown{false, 0x02}, ri::KeyUp{false, 0x2A}, ri::KeyUp{false, 0x02}});
    Wire keys;
    keys.bytes(key(true, 0xFFE1).b).bytes(key(true, 0x21).b).bytes(key(false, 0xFFE1).b).bytes(key(false, 0x21).b);
    EXPECT_EQ(s.peer->read(32), keys.b);

    // 60 sends nothing, another 60 is one notch of button 4; 3000 is 20 notches, not 25.
    s.input({ri::Wheel{60, true}, ri::Wheel{60, true}, ri::PointerMove{500, 7}, ri::Wheel{-3000, true}});
    Wire wheel;
    wheel.bytes(pointer(8, 0, 0).b).bytes(pointer(0, 0, 0).b).bytes(pointer(0, 99, 7).b);
    for (int i = 0; i < 20; ++i) wheel.bytes(pointer(16, 99, 7).b).bytes(pointer(0, 99, 7).b);
    EXPECT_EQ(s.peer->read(wheel.b.size()), wheel.b);

    // Buttons 3 and 4 have no RFB bit; what is held is let go by ReleaseAll.
    s.input({ri::ButtonDown{3}, ri::ButtonDown{2}, ri::KeyDown{false, 0x1E}, ri::CharDown{0x20AC}});
    s.request(remote_request::ReleaseAll{});
    Wire held;
    held.bytes(pointer(4, 99, 7).b).bytes(key(true, 'a').b).bytes(key(true, 0x010020AC).b);
    held.bytes(key(false, 'a').b).bytes(key(false, 0x010020AC).b).bytes(pointer(0, 99, 7).b);
    EXPECT_EQ(s.peer->read(held.b.size()), held.b);

    // Clipboard text only goes with sharing on.
    s.request(remote_request::ClipboardText{"not shared"});
    s.request(remote_request::CertificateAnswer{true});
    s.input({ri::KeyUp{false, 0x39}});
    EXPECT_EQ(s.peer->read(8), key(false, ' ').b);
    s.close();
    EXPECT_EQ(s.finish(), "Disconnected");
    EXPECT_TRUE(s.was_connected);
}

TEST(VncLoop, CompletedUpdatesReachTheFrameAndTheDesktopFollowsTheTab) {
    RemoteSettings settings;
    settings.share_clipboard = true;
    Session s(settings);
    s.accept(40, 20, "  desk one ");
    ASSERT_TRUE(until([&] { return s.events().size() >= 2; }));
    EXPECT_TRUE(std::holds_alternative<RemoteEvent::Connected>(s.events()[0].value));
    EXPECT_EQ(std::get<RemoteEvent::Status>(s.events()[1].value).text, "Connected, 40x20 (desk one)");
    {
        std::lock_guard lock(s.shared->mutex);
        EXPECT_TRUE(std::holds_alternative<remote_status::Running>(s.shared->status));
        EXPECT_EQ(s.shared->frame.width, 40);
        (void)take_dirty(s.shared->frame);
    }

    // Two rectangles, one update: the frame gets them once, only they are
    // marked changed, and the union holds both.
    Wire update;
    update.update(2).rect(2, 3, 1, 1, 0).pixel(200, 100, 50).rect(10, 5, 1, 1, 0).pixel(1, 2, 3);
    s.peer->send(update);
    EXPECT_EQ(s.peer->read(10), request(true, 40, 20).b);
    {
        std::lock_guard lock(s.shared->mutex);
        EXPECT_EQ(s.shared->frame.dirty, (DesktopRect{2, 3, 11, 6}));
        EXPECT_EQ(s.shared->frame.dirty_parts, (std::vector<DesktopRect>{{2, 3, 3, 4}, {10, 5, 11, 6}}));
        const std::size_t at = (3 * 40 + 2) * 4;
        EXPECT_EQ(s.shared->frame.pixels[at], 200);
        EXPECT_EQ(s.shared->frame.pixels[at + 3], 255);
    }

    // The server's clipboard text reaches the tab.
    s.peer->send(Wire().u8(3).bytes({0, 0, 0}).u32(5).text("hello"));
    ASSERT_TRUE(until([&] {
        auto e = s.events();
        return std::any_of(e.begin(), e.end(), [](auto& ev) { return std::holds_alternative<RemoteEvent::Clipboard>(ev.value); });
    }));

    // The server announces its screen; the tab asks for 64 x 48, then 80 x 60.
    Wire screens;
    screens.update(1).rect(0, 0, 40, 20, -308).u8(1).bytes({0, 0, 0}).u32(3).u16(0).u16(0).u16(40).u16(20).u32(0);
    s.peer->send(screens);
    EXPECT_EQ(s.peer->read(10), request(true, 40, 20).b);
    const auto asked = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(s.shared->mutex);
        s.shared->requested_size = DesktopSize{64, 48};
    }
    s.shared->notify();
    Wire first;
    first.u8(251).u8(0).u16(64).u16(48).u8(1).u8(0).u32(3).u16(0).u16(0).u16(64).u16(48).u32(0);
    EXPECT_EQ(s.peer->read(24), first.b);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 390ms);
    {
        std::lock_guard lock(s.shared->mutex);
        s.shared->requested_size = DesktopSize{80, 60};
    }
    s.shared->notify();
    const auto second = s.peer->read(24);
    // Settled for 400 ms, then 800 ms after the first: measured from the
    // first ask, so a late wake-up of this thread cannot shorten it.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1190ms);
    ASSERT_EQ(second.size(), 24U);
    EXPECT_EQ(second[2] << 8 | second[3], 80);

    // The server applies it: the frame takes the new size.
    Wire applied;
    applied.update(1).rect(0, 0, 80, 60, -308).u8(1).bytes({0, 0, 0}).u32(3).u16(0).u16(0).u16(80).u16(60).u32(0);
    s.peer->send(applied);
    EXPECT_EQ(s.peer->read(10), request(false, 80, 60).b);
    EXPECT_EQ(s.peer->read(10), request(true, 80, 60).b);
    {
        std::lock_guard lock(s.shared->mutex);
        EXPECT_EQ(s.shared->frame.width, 80);
        EXPECT_EQ(s.shared->frame.height, 60);
    }
    // The same size is not asked for again.
    EXPECT_TRUE(s.peer->read(1, 1200ms).empty());
    s.sender.reset();
    EXPECT_EQ(s.finish(), "Disconnected");
}

TEST(VncLoop, PasswordQuestionAndEnds) {
    const std::vector<std::uint8_t> challenge(16, 7);
    auto auth_server = [&](Session& s, std::uint32_t result) {
        s.peer->send(Wire().text("RFB 003.008\n").u8(1).u8(2).bytes(challenge));
        s.peer->read(12 + 1 + 16);
        Wire w;
        w.u32(result);
        if (result != 0) w.u32(0);
        else w.server_init(8, 8, "");
        s.peer->send(w);
    };
    {
        // A saved password answers the first challenge.
        RemoteSettings settings;
        settings.saved_credentials = RemoteCredentials{"", "saved", ""};
        Session s(settings);
        auth_server(s, 1);
        EXPECT_EQ(s.finish(), "Login failed: The VNC password was not accepted.");
        EXPECT_FALSE(s.was_connected);
    }
    {
        // Without one the tab is asked, with the prompt; Cancel ends the session.
        Session s(RemoteSettings{});
        s.peer->send(Wire().text("RFB 003.008\n").u8(1).u8(2).bytes(challenge));
        ASSERT_TRUE(until([&] {
            std::lock_guard lock(s.shared->mutex);
            auto* q = std::get_if<remote_status::LoginQuestion>(&s.shared->status);
            return q && q->prompt == "This VNC server asks for its password.";
        }));
        s.request(remote_request::Login{std::nullopt});
        EXPECT_EQ(s.finish(), "Login cancelled");
    }
    {
        Session s(RemoteSettings{});
        s.accept(8, 8);
        s.peer->close();
        EXPECT_EQ(s.finish(), "The VNC server closed the connection.");
    }
    {
        // A server that trickles its message a byte at a time is given up.
        VncLimits limits;
        limits.timeouts.message = 300ms;
        Session s(RemoteSettings{}, limits);
        s.accept(8, 8);
        const Wire update = std::move(Wire().update(1).rect(0, 0, 8, 8, 0));
        for (std::uint8_t byte : update.b) {
            if (!s.peer->send_quietly(byte)) break;  // the client has given up
            std::this_thread::sleep_for(60ms);
        }
        EXPECT_EQ(s.finish(), "The VNC connection was lost: the server sent too slowly");
    }
}

}  // namespace
}  // namespace kv
