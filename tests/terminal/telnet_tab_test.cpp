// A tab on a real Telnet server: busybox telnetd on loopback, running a shell.
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/peer_process.hpp"
#include "transport/support.hpp"
#include "transport/tcp.hpp"

namespace kv {
namespace {

using namespace test;

// The tab takes in what its connection delivered when poll_tab runs, so each round polls before it
// tests the condition.
bool poll_telnet_until(TerminalTab& tab, const std::function<bool()>& condition) {
    return wait_until([&] {
        poll_tab(tab);
        return condition();
    });
}

// Trailing blanks are cut first, since a row padded to the screen's width would otherwise not end
// in the wanted text.
bool screen_has_row_ending(const TerminalTab& tab, const std::string& wanted) {
    for (std::string row : rows_text(tab.screen, 0, 0xFFFF)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        // Typed ahead of the prompt, a command's echo may share the prompt's row.
        if (row.ends_with(wanted)) return true;
    }
    return false;
}

// Members are destroyed in reverse order, so the server goes before the folder that holds its log.
struct Telnetd {
    TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<PeerProcess> server;

    Telnetd() {
        {
            // The inner block closes the probe before telnetd starts, as telnetd must bind that
            // same port.
            UniqueFd probe = loopback_socket(port, false);  // a free port, let go again
        }
        // -F keeps telnetd in the foreground as the child itself, and -l runs a shell in place of
        // a login prompt.
        server = std::make_unique<PeerProcess>(
            std::vector<std::string>{"busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                                     "/bin/sh"},
            dir.path / "telnetd.log");
    }
    // A started process may not be listening yet, so this retries until a connection is accepted.
    bool ready() {
        return server->started() && wait_until([&] { return connect_tcp("127.0.0.1", port).has_value(); });
    }
};

TEST(TelnetTab, ShellOverTelnetdEchoesAndFollowsTheWindowSize) {
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.ready()) << telnetd.server->output();
    SessionProfile p = default_session_profile();
    p.name = "telnet";
    p.protocol = Protocol::Telnet;
    p.hostname = "127.0.0.1";
    p.port = telnetd.port;
    auto opened = open_session_tab(p, {}, 80, 24);
    ASSERT_TRUE(opened) << opened.error();
    TerminalTab& tab = *opened;
    ASSERT_TRUE(poll_telnet_until(tab, [&] { return tab.state == TabState::Connected; }))
        << tab.status_text << telnetd.server->output();

    // The shell drops the empty quotes, so its output matches but the echoed command does not.
    send_text(tab, "echo tel''net-ok\r");
    EXPECT_TRUE(poll_telnet_until(tab, [&] { return screen_has_row_ending(tab, "telnet-ok"); })) << visible_text(tab.screen);

    // stty prints rows before columns: 80 columns by 24 rows gives "24 80".
    send_text(tab, "stty size\r");
    EXPECT_TRUE(poll_telnet_until(tab, [&] { return screen_has_row_ending(tab, "24 80"); }))
        << visible_text(tab.screen);

    ASSERT_TRUE(tab.connection);
    resize_connection(*tab.connection, 100, 30);
    send_text(tab, "stty size\r");
    EXPECT_TRUE(poll_telnet_until(tab, [&] { return screen_has_row_ending(tab, "30 100"); })) << visible_text(tab.screen);

    // The shell's exit makes the server end the connection; the tab itself does not disconnect.
    send_text(tab, "exit\r");
    EXPECT_TRUE(poll_telnet_until(tab, [&] { return tab.state == TabState::Closed; })) << tab.status_text;
    EXPECT_EQ(tab.status_text, "Disconnected");
}

}  // namespace
}  // namespace kv
