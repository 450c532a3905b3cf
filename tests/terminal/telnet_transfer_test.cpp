// Every protocol both ways over Telnet, against lrzsz and gkermit in the
// shell of two real Telnet servers on 127.0.0.1, with a file holding every
// byte value and the pairs a Telnet line can change (CR NUL, CR LF, IAC
// sequences, XON/XOFF):
// - busybox's telnetd (routers, embedded boards) answers no option and sends
//   the file's bytes as they are, and takes away a NUL or LF after each CR
//   it receives;
// - inetutils' telnetd escapes CR as CR NUL outside binary transmission,
//   and agrees to binary transmission when asked.
// Each transfer runs on a fresh connection, so that each meets the start of
// the negotiation.
#include <gtest/gtest.h>

#include <random>

#include "core/shell_words.hpp"
#include "shell_transfers.hpp"
#include "support/loopback_port.hpp"
#include "support/peer_process.hpp"
#include "transport/support.hpp"
#include "transport/tcp.hpp"

namespace kv {
namespace {

using namespace test;

// All 256 byte values several times, the pairs a Telnet line can change,
// then random bytes; it does not end in Xmodem's padding byte.
std::string every_byte_data() {
    std::string data;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
    const std::string pairs[] = {
        std::string("\r\0", 2), "\r\n", std::string("\r\r\0", 3), "\n\r", "\xff\xff", "\xff\xfb\x01",
        std::string("\xff\xfd\x00", 3), "\xff\xfa\x18\x01\xff\xf0", "\r\xff", "\xff\r", "\x11\x13", "\x13\x11",
        "\x18\x18\x18", std::string("\r\0\r\n\r\0", 6),
    };
    for (int round = 0; round < 8; ++round)
        for (const std::string& pair : pairs) data += "x" + pair;
    std::mt19937 gen(67);
    for (int i = 0; i < 2048; ++i) data.push_back(static_cast<char>(gen() & 0xFF));
    data.back() = 'z';
    return data;
}

// A Telnet tab logged in to the server's shell, in a folder of its own.
struct TelnetTransferTab : ShellTransferTab {
    explicit TelnetTransferTab(std::uint16_t port) {
        host = local_folder.path() / "host";
        fs::create_directories(host);
        fs::create_directories(local);
        SessionProfile p = default_session_profile();
        p.name = "telnet transfers";
        p.protocol = Protocol::Telnet;
        p.hostname = "127.0.0.1";
        p.port = port;
        p.download_dir = local.string();
        auto opened = open_session_tab(p, {}, 120, 30);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            return;
        }
        tab.emplace(std::move(*opened));
        // The shell's prompt first: a server may start the shell only after
        // its negotiation.
        if (!poll_until([&] { return text().find("# ") != std::string::npos || text().find("$ ") != std::string::npos; }))
            ADD_FAILURE() << "no prompt: " << tab->status_text << " " << text();
        else if (!shell_answers("cd " + shell_quote(host.string())))
            ADD_FAILURE() << "no shell: " << text();
    }
    ~TelnetTransferTab() {
        if (tab) disconnect_tab(*tab);
    }
};

// A Telnet server on a free loopback port, its log in a folder of its own.
struct Server {
    TempFolder dir;
    std::uint16_t port = free_loopback_port();
    std::unique_ptr<PeerProcess> process;

    explicit Server(const std::function<std::vector<std::string>(const std::string& port)>& argv)
        : process(std::make_unique<PeerProcess>(argv(std::to_string(port)), dir.path() / "server.log")) {}
    bool ready() {
        return process->started() && wait_until([&] { return connect_tcp("127.0.0.1", port).has_value(); });
    }
};

void every_transfer_against(Server& server) {
    ASSERT_TRUE(server.ready()) << server.process->output();
    const std::string data = every_byte_data();
    std::size_t step = 0;
    for (Protocol5 protocol : {Protocol5::Zmodem, Protocol5::Xmodem, Protocol5::Ymodem, Protocol5::Kermit}) {
        for (bool upload : {false, true}) {
            const Direction d{protocol, upload};
            SCOPED_TRACE(direction_name(d));
            TelnetTransferTab f(server.port);
            ASSERT_TRUE(f.ready());
            f.tab->profile.modem_packet = 128;
            StepOutcome out = run_step(f, d, ++step, data);
            EXPECT_TRUE(out.notice.starts_with(summary_prefix(d))) << out.notice;
            EXPECT_TRUE(out.data_ok);
            EXPECT_TRUE(out.connected) << f.tab->status_text;
            EXPECT_TRUE(out.prompt) << f.text().substr(f.text().size() > 400 ? f.text().size() - 400 : 0);
            EXPECT_EQ(out.host_status, "0");
        }
    }
}

TEST(TelnetTabTransfers, EveryProtocolBothWaysWithBusyboxTelnetd) {
    Server server([](const std::string& port) {
        return std::vector<std::string>{"busybox", "telnetd", "-F", "-p", port, "-b", "127.0.0.1", "-l", "/bin/sh"};
    });
    every_transfer_against(server);
}

// inetutils' telnetd is started by a super-server with the connection as its
// standard input and output: socat plays that part.
TEST(TelnetTabTransfers, EveryProtocolBothWaysWithInetutilsTelnetd) {
    Server server([](const std::string& port) {
        return std::vector<std::string>{"socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,fork",
                                        "EXEC:/usr/sbin/telnetd -E /bin/sh,nofork"};
    });
    every_transfer_against(server);
}

}  // namespace
}  // namespace kv
