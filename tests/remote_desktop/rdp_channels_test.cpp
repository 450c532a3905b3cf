// The built-in RDP client's clipboard and display-control channels against a
// small RDP server of our own on FreeRDP's server library: text copied on
// either side reaches the other (non-ASCII, line ends, empty and non-text
// copies), and the size the tab asks for arrives as a monitor layout that the
// server can answer with a desktop of that size.
#include <gtest/gtest.h>

#include <winpr/wlog.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/remote_desktop.hpp"
#include "support/rdp_test_peer.hpp"
#include "support/remote_tab.hpp"
#include "support/temp_files.hpp"

// FreeRDP 2 keeps a few small blocks of a session past its end (in its PDU
// processing, nothing of ours on the stack), and OpenSSL's per-thread state can
// outlive a test; the quick unwinder stops inside those libraries.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfreerdp2.so\nleak:libfreerdp-server2.so\nleak:libwinpr2.so\nleak:libcrypto.so\n";
}

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::RdpTestPeer;
using test::Tab;
using test::until;
using test::utf16le;

constexpr std::uint32_t kText = 13, kBitmap = 8;

#define START_PEER(var, ...)                                  \
    auto var##_started = RdpTestPeer::start(__VA_ARGS__);     \
    ASSERT_TRUE(var##_started) << var##_started.error();      \
    RdpTestPeer& var = **var##_started

// Connects a tab to the peer over TLS (the certificate trusted when asked)
// and waits until it runs; the failure says why.
::testing::AssertionResult connect(Tab& tab, RdpTestPeer& peer) {
    if (!tab.answer_certificate_question(true))
        return ::testing::AssertionFailure() << "no certificate question: " << tab.closed().value_or("") << "\n"
                                             << peer.problems();
    if (!until([&] { return tab.running() || tab.closed(); }) || !tab.running())
        return ::testing::AssertionFailure() << tab.closed().value_or("(still connecting)") << "\n" << peer.problems();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> clipboard_texts(Tab& tab) {
    tab.poll();
    std::vector<std::string> out;
    for (const RemoteEvent& e : tab.events)
        if (const auto* c = std::get_if<RemoteEvent::Clipboard>(&e.value)) out.push_back(c->text);
    return out;
}

std::vector<std::uint8_t> with_zero(std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

struct PeerTab {
    test::TempDir dir;
    Tab tab;
    PeerTab(RdpTestPeer& peer, bool clipboard = true, bool fit = true)
        : tab({.port = peer.port(),
               .login = RemoteCredentials{"kvtest", "peer pass", ""},
               .certificates = dir / "known_rdp_certificates",
               .clipboard = clipboard,
               .fit = fit}) {}
};

// A copy on the server lands in the tab as text with LF line ends; only
// Unicode text is asked for, and an empty copy is not passed on.
TEST(RdpTestPeer, ServerCopyReachesTheTab) {
    START_PEER(peer);
    PeerTab p(peer);
    Tab& tab = p.tab;
    ASSERT_TRUE(connect(tab, peer));
    // The channel is up once the client has announced its (empty) clipboard.
    ASSERT_TRUE(until([&] { return !peer.client_format_lists().empty(); })) << peer.problems();

    // The server's one picture was drawn.
    ASSERT_TRUE(until([&] {
        const test::ScreenPicture frame = tab.frame();
        const std::size_t at = (std::size_t(test::kRdpPeerPictureY + 3) * frame.width + test::kRdpPeerPictureX + 3) * 4;
        return at + 2 < frame.rgba.size() && std::equal(frame.rgba.begin() + at, frame.rgba.begin() + at + 3,
                                                        std::begin(test::kRdpPeerPicture));
    }));

    struct Case {
        std::vector<std::uint32_t> formats;
        std::optional<std::vector<std::uint8_t>> data;  // none: the server fails the request
        std::optional<std::string> lands;              // none: nothing reaches the tab
    };
    std::vector<std::uint8_t> tail = with_zero(utf16le("x\r\ny"));
    const std::vector<std::uint8_t> more = utf16le("ignored after the zero");
    tail.insert(tail.end(), more.begin(), more.end());
    std::vector<std::uint8_t> odd = with_zero(utf16le("odd"));
    odd.pop_back();  // an odd byte count: the last byte is dropped, and with it the zero
    const Case cases[] = {
        {{kText}, with_zero(utf16le("Grüße — 日本語 ✓\r\nzweite Zeile 😀")), "Grüße — 日本語 ✓\nzweite Zeile 😀"},
        {{kText}, tail, "x\ny"},
        {{kBitmap}, std::vector<std::uint8_t>{1, 2, 3, 4}, std::nullopt},  // no text: not asked for
        {{kText}, with_zero({}), std::nullopt},   // an empty copy
        {{kText}, std::nullopt, std::nullopt},    // a failed answer
        {{kBitmap, kText}, odd, "odd"},
        {{kText}, with_zero(utf16le("lone\r")), "lone\r"},
    };
    // Each case is followed by a text copy whose arrival shows that the
    // client has dealt with the case.
    std::vector<std::string> expected;
    std::size_t asked = 0;
    int marker = 0;
    const auto copy = [&](const std::vector<std::uint32_t>& formats, const std::optional<std::vector<std::uint8_t>>& data) {
        peer.copy_on_server(formats, data);
        if (std::find(formats.begin(), formats.end(), kText) == formats.end()) return true;
        // A text copy is asked for once, in Unicode.
        ++asked;
        return until([&] { return peer.client_requests().size() >= asked; });
    };
    const std::size_t lists = peer.client_format_lists().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lands.value_or("(nothing)"));
        ASSERT_TRUE(copy(c.formats, c.data)) << peer.problems();
        if (c.lands) expected.push_back(*c.lands);
        const std::string mark = "mark " + std::to_string(++marker);
        ASSERT_TRUE(copy({kText}, with_zero(utf16le(mark)))) << peer.problems();
        expected.push_back(mark);
        ASSERT_TRUE(until([&] { return clipboard_texts(tab).size() >= expected.size(); }));
        EXPECT_EQ(clipboard_texts(tab), expected);
        EXPECT_EQ(peer.client_requests(), std::vector<std::uint32_t>(asked, kText));
    }
    EXPECT_EQ(peer.client_format_lists().size(), lists);  // a copy there is not echoed back

    // The server's text is what the client offers back, with CR LF line ends.
    peer.copy_on_server({kText}, with_zero(utf16le("back\nand forth")));
    expected.push_back("back\nand forth");
    ASSERT_TRUE(until([&] { return clipboard_texts(tab).size() == expected.size(); }));
    peer.ask_client(kText);
    ASSERT_TRUE(until([&] { return peer.client_texts().size() == 1; })) << peer.problems();
    EXPECT_EQ(peer.client_texts().back(), with_zero(utf16le("back\r\nand forth")));
    EXPECT_EQ(peer.problems(), "");

    close_remote_desktop(*tab.handle);
    EXPECT_EQ(tab.wait_closed(), "Disconnected");
}

// Two tabs opened at once, the first connections of the process, both run:
// the protocol stack's shared parts are made before either connection starts.
// Both reach their TLS handshakes together; their certificate questions are
// answered afterwards, one after the other.
TEST(RdpTestPeer, TwoTabsOpenedAtOnceBothRun) {
    START_PEER(first);
    START_PEER(second);
    PeerTab a(first), b(second);
    EXPECT_TRUE(connect(a.tab, first));
    EXPECT_TRUE(connect(b.tab, second));
    // Each tab waits for every session thread as it goes: both are closed first.
    close_remote_desktop(*a.tab.handle);
    close_remote_desktop(*b.tab.handle);
}

// The protocol stack's loggers are made by name on first use, by whichever
// thread asks first: sessions and the peer's threads may make them at once.
TEST(RdpStack, LoggersMadeOnManyThreadsAtOnce) {
    constexpr int kThreads = 8, kNames = 400;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kNames; ++i) {
                // Some names every thread asks for, most its own.
                const std::string name = "kelvaran.test." + (i % 4 == 0 ? "shared." + std::to_string(i)
                                                                        : std::to_string(t) + "." + std::to_string(i));
                wLog* made = WLog_Get(name.c_str());
                if (made == nullptr || WLog_Get(name.c_str()) == nullptr) wrong.fetch_add(1);
                if (WLog_Get("com.freerdp.core") == nullptr) wrong.fetch_add(1);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Text copied here is announced as Unicode text and sent with CR LF line
// ends and one zero unit; before any copy the client announces an empty list.
TEST(RdpTestPeer, TabCopyReachesTheServer) {
    START_PEER(peer);
    PeerTab p(peer);
    Tab& tab = p.tab;
    ASSERT_TRUE(connect(tab, peer));
    ASSERT_TRUE(until([&] { return !peer.client_format_lists().empty(); })) << peer.problems();
    EXPECT_EQ(peer.client_format_lists().front(), std::vector<std::uint32_t>{});
    // Asked before there is any text, or for another format: a failure answer.
    peer.ask_client(kText);
    peer.ask_client(1);  // CF_TEXT
    ASSERT_TRUE(until([&] { return peer.client_texts().size() == 2; })) << peer.problems();
    EXPECT_EQ(peer.client_texts(), (std::vector<std::optional<std::vector<std::uint8_t>>>{std::nullopt, std::nullopt}));

    const std::pair<const char*, const char*> cases[] = {
        {"a\r\nb\nc", "a\r\nb\r\nc"},
        {"Grüße — 日本語 ✓ 😀", "Grüße — 日本語 ✓ 😀"},
        {"ends with a line\n", "ends with a line\r\n"},
        {"\r\n\r\n", "\r\n\r\n"},
    };
    std::size_t sent = 2;
    for (const auto& [text, wire] : cases) {
        SCOPED_TRACE(text);
        send_clipboard_text(*tab.handle, text);
        ++sent;
        ASSERT_TRUE(until([&] { return peer.client_texts().size() == sent; })) << peer.problems();
        const auto got = peer.client_texts().back();
        ASSERT_TRUE(got.has_value()) << "the client answered with a failure";
        EXPECT_EQ(*got, with_zero(utf16le(wire)));
        EXPECT_EQ(peer.client_format_lists().back(), std::vector<std::uint32_t>{kText});
    }
    EXPECT_EQ(peer.client_format_lists().size(), std::size(cases) + 1);

    // A copy on the server, then one here: each side gets the other's latest.
    peer.copy_on_server({kText}, with_zero(utf16le("from the server")));
    ASSERT_TRUE(until([&] { return clipboard_texts(tab) == std::vector<std::string>{"from the server"}; }));
    send_clipboard_text(*tab.handle, "from the tab");
    ASSERT_TRUE(until([&] { return peer.client_texts().size() == sent + 1; })) << peer.problems();
    EXPECT_EQ(peer.client_texts().back(), with_zero(utf16le("from the tab")));
    EXPECT_EQ(peer.problems(), "");
}

// The pane's size goes to the server as a one-monitor layout; a server that
// takes it sends a desktop of that size. The scale is passed on up to 500 %.
TEST(RdpTestPeer, DisplayControlFollowsThePane) {
    START_PEER(peer, test::RdpTestPeerOptions{.resize_on_layout = true});
    PeerTab p(peer);
    Tab& tab = p.tab;
    request_desktop_size(*tab.handle, 1024, 768, 100);
    ASSERT_TRUE(connect(tab, peer));
    EXPECT_TRUE(until([&] { return tab.saw_status("Connected, 1024x768"); }));
    ASSERT_TRUE(until([&] { return peer.display_control_up(); })) << peer.problems();

    struct Case {
        std::uint16_t width, height;
        std::uint32_t scale, desktop_scale;
    };
    const Case cases[] = {{800, 600, 100, 100}, {1280, 720, 250, 250}, {640, 480, 900, 500}};
    std::size_t seen = 0;
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size);
        request_desktop_size(*tab.handle, c.width, c.height, c.scale);
        ASSERT_TRUE(until([&] { return peer.layouts().size() == seen + 1; })) << peer.problems();
        ++seen;
        const test::RdpMonitorLayout layout = peer.layouts().back();
        EXPECT_EQ(layout.monitors, 1u);
        EXPECT_EQ(layout.flags, 1u);  // primary
        EXPECT_EQ(layout.width, c.width);
        EXPECT_EQ(layout.height, c.height);
        EXPECT_EQ(layout.desktop_scale, c.desktop_scale);
        EXPECT_EQ(layout.device_scale, 100u);
        EXPECT_TRUE(until([&] { return tab.saw_status("Resizing the remote desktop to " + size); }));
        ASSERT_TRUE(until([&] { return tab.saw_status("Connected, " + size); })) << peer.problems();
        EXPECT_EQ(desktop_size(*tab.handle), (DesktopSize{c.width, c.height}));
        EXPECT_TRUE(tab.running());
    }
    EXPECT_EQ(peer.activations(), 1 + static_cast<int>(seen));
    // The clipboard channel lives through the reactivations.
    peer.copy_on_server({kText}, with_zero(utf16le("after resizing")));
    EXPECT_TRUE(until([&] { return clipboard_texts(tab) == std::vector<std::string>{"after resizing"}; }));
    EXPECT_EQ(peer.problems(), "");
}

// A server that ignores the layout is not asked for the same size again; a
// fixed desktop size and a profile without clipboard sharing send neither.
TEST(RdpTestPeer, IgnoredResizeIsNotRepeated) {
    START_PEER(peer);
    {
        PeerTab p(peer);
        Tab& tab = p.tab;
        ASSERT_TRUE(connect(tab, peer));
        ASSERT_TRUE(until([&] { return peer.display_control_up(); })) << peer.problems();
        request_desktop_size(*tab.handle, 900, 600, 100);
        ASSERT_TRUE(until([&] { return peer.layouts().size() == 1; })) << peer.problems();
        // Well past the settling and spacing times, the same wanted size is not sent again.
        std::this_thread::sleep_for(2500ms);
        request_desktop_size(*tab.handle, 700, 500, 100);
        ASSERT_TRUE(until([&] { return peer.layouts().size() == 2; })) << peer.problems();
        request_desktop_size(*tab.handle, 900, 600, 100);
        ASSERT_TRUE(until([&] { return peer.layouts().size() == 3; })) << peer.problems();
        const auto layouts = peer.layouts();
        EXPECT_EQ(layouts[0].width, 900u);
        EXPECT_EQ(layouts[1].width, 700u);
        EXPECT_EQ(layouts[2].width, 900u);
        close_remote_desktop(*tab.handle);
        EXPECT_EQ(tab.wait_closed(), "Disconnected");
    }
    const std::size_t before = peer.layouts().size();
    PeerTab p(peer, /*clipboard=*/false, /*fit=*/false);
    Tab& tab = p.tab;
    ASSERT_TRUE(connect(tab, peer));
    ASSERT_TRUE(until([&] { return peer.activations() == 2 && peer.display_control_up(); })) << peer.problems();
    request_desktop_size(*tab.handle, 800, 600, 100);
    send_clipboard_text(*tab.handle, "not shared");
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(peer.layouts().size(), before);
    EXPECT_FALSE(peer.clipboard_up());
    EXPECT_TRUE(tab.running());
}

}  // namespace
}  // namespace kv
