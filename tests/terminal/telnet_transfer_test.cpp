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
// the negotiation; what is typed after it must still come back right. The
// downloads also run behind a relay that sends the tab negotiation of its
// own, as a server side that keeps flipping binary transmission, and
// transfers follow a flurry of it that ends on off. Uploads also run over a
// slow line (the server's reads end anywhere, as a board's do) and are cut
// short, by the host's receiver or by the user, after which nothing of the
// file may be left on the shell's line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "transfer_hosts.hpp"
#include "transport/telnet.hpp"

namespace kv {
namespace {

using namespace test;
using namespace std::string_literals;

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

// Follows the commands in one direction of a Telnet stream: whether it stands
// between commands, and the DO and DONT BINARY it held.
struct TelnetStreamReader {
    int state = 0;  // 0 data, 1 after IAC, 2 after a WILL/WONT/DO/DONT, 3 in SB, 4 IAC in SB
    std::uint8_t command = 0;
    std::size_t binary_do_dont = 0;

    void feed(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<std::uint8_t>(bytes[i]);
            switch (state) {
                case 0: state = b == 0xFF ? 1 : 0; break;
                case 1:
                    if (b >= 0xFB && b <= 0xFE) command = b, state = 2;
                    else state = b == 0xFA ? 3 : 0;
                    break;
                case 2:
                    if (b == 0 && (command == 0xFD || command == 0xFE)) ++binary_do_dont;
                    state = 0;
                    break;
                case 3: state = b == 0xFF ? 4 : 3; break;
                default: state = b == 0xF0 ? 0 : 3; break;
            }
        }
    }
};

// A relay on loopback between a tab and a Telnet server. When told to, it
// sends the tab bursts of WONT BINARY WILL BINARY pairs of its own between
// the server's commands, as a server side that keeps flipping the option,
// and counts the DO and DONT BINARY the tab sends. As a slow line (a board
// that reads its line a little at a time) it hands what the tab sends on in
// pieces of 1 to 4096 bytes a moment apart, so that the server's reads end
// anywhere. As a noisy line it flips a bit in every 61st byte the tab sends
// from a given byte on, until either side sends a cancel (two CANs).
struct RelayLine {
    bool slow = false;
    std::size_t garble_from = 0;  // 0: never
};

class Relay {
public:
    explicit Relay(std::uint16_t server_port, RelayLine line = {}) : server_port_(server_port), line_(line) {
        listener_ = loopback_socket(port_, true);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) stop_read_ = UniqueFd(fds[0]), stop_write_ = UniqueFd(fds[1]);
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) wake_read_ = UniqueFd(fds[0]), wake_write_ = UniqueFd(fds[1]);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        (void)!::write(stop_write_.get(), "x", 1);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // From now on, `pairs` pairs every `every` until `span` has passed.
    void flip(int pairs, std::chrono::milliseconds every, std::chrono::milliseconds span) {
        std::lock_guard guard(lock_);
        pairs_ = pairs;
        every_ = every;
        next_ = std::chrono::steady_clock::now();
        until_ = next_ + span;
    }
    bool flipping() {
        std::lock_guard guard(lock_);
        return next_ < until_;
    }
    // Sends the tab these bytes once, between the server's commands.
    void inject(std::string bytes) {
        {
            std::lock_guard guard(lock_);
            injected_ += bytes;
        }
        (void)!::write(wake_write_.get(), "x", 1);
    }
    std::size_t binary_do_dont() const { return binary_do_dont_; }
    bool garbled() const { return garbled_; }

private:
    static bool send_all(int fd, const char* bytes, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // The tab's bytes towards the server, as the line passes them.
    bool to_server(int fd, char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++from_tab_) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            const unsigned char before = std::exchange(last_from_tab_, byte);
            const bool after_iac = before == 0xFF;
            // The tab's own cancel ends the noise as the host's does.
            if (byte == 0x18 && before == 0x18) cancelled_ = true;
            if (line_.garble_from == 0 || from_tab_ < line_.garble_from || cancelled_ || from_tab_ % 61 != 0) continue;
            // The line spoils data, never the Telnet layer: a flip that made
            // or broke an IAC would start a command (a subnegotiation that
            // swallows the rest of the stream) no noisy line of a board makes.
            if (byte >= 0xFE || after_iac) continue;
            bytes[i] = static_cast<char>(byte ^ 0x01);
            garbled_ = true;
        }
        if (!line_.slow) return send_all(fd, bytes, n);
        while (n > 0) {
            const std::size_t piece = std::min<std::size_t>(n, std::uniform_int_distribution<std::size_t>(1, 4096)(gen_));
            if (!send_all(fd, bytes, piece)) return false;
            bytes += piece;
            n -= piece;
            std::this_thread::sleep_for(100us);
        }
        return true;
    }
    void from_server(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            can_run_ = bytes[i] == '\x18' ? can_run_ + 1 : 0;
            if (can_run_ >= 2) cancelled_ = true;
        }
    }

    void run() {
        pollfd first[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(first, 2, -1) <= 0 || first[1].revents) return;
        UniqueFd tab = accept_one(listener_);
        auto server = connect_tcp("127.0.0.1", server_port_);
        if (!tab || !server) return;
        TelnetStreamReader to_tab, from_tab;
        std::vector<char> buffer(1 << 16);
        while (true) {
            std::string burst;
            int timeout = -1;
            {
                std::lock_guard guard(lock_);
                const auto now = std::chrono::steady_clock::now();
                if (to_tab.state == 0) burst = std::exchange(injected_, {});
                if (next_ < until_) {
                    if (now >= next_ && to_tab.state == 0) {
                        for (int i = 0; i < pairs_; ++i) burst += "\xff\xfc\x00\xff\xfb\x00"s;
                        next_ += every_;
                    }
                    // (Between the server's commands only: else at its next read.)
                    timeout = static_cast<int>(std::max<long>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count()));
                }
                if (!injected_.empty()) timeout = 1;
            }
            if (!burst.empty() && !send_all(tab.get(), burst.data(), burst.size())) return;
            pollfd p[4] = {{tab.get(), POLLIN, 0}, {server->get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0},
                           {wake_read_.get(), POLLIN, 0}};
            if (::poll(p, 4, timeout) < 0) return;
            if (p[2].revents) return;
            char drained[64];
            if (p[3].revents) (void)!::read(wake_read_.get(), drained, sizeof drained);
            for (int side = 0; side < 2; ++side) {
                if (!p[side].revents) continue;
                const ssize_t got = ::recv(p[side].fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) return;
                const auto n = static_cast<std::size_t>(got);
                if (side == 0) {
                    from_tab.feed(buffer.data(), n);
                    binary_do_dont_ = from_tab.binary_do_dont;
                    if (!to_server(server->get(), buffer.data(), n)) return;
                } else {
                    to_tab.feed(buffer.data(), n);
                    from_server(buffer.data(), n);
                    if (!send_all(tab.get(), buffer.data(), n)) return;
                }
            }
        }
    }

    std::uint16_t server_port_;
    RelayLine line_;
    std::uint16_t port_ = 0;
    UniqueFd listener_, stop_read_, stop_write_, wake_read_, wake_write_;
    std::atomic<std::size_t> binary_do_dont_{0};
    std::atomic<bool> garbled_{false};
    std::mutex lock_;
    int pairs_ = 0;
    std::chrono::milliseconds every_{0};
    std::chrono::steady_clock::time_point next_{}, until_{};
    std::string injected_;
    std::mt19937 gen_{76};
    std::size_t from_tab_ = 0;
    unsigned char last_from_tab_ = 0;
    int can_run_ = 0;
    bool cancelled_ = false;
    std::thread thread_;
};

std::string last_text(const TelnetTransferTab& f) {
    const std::string t = f.text();
    return t.substr(t.size() > 400 ? t.size() - 400 : 0);
}

// What is typed after a transfer comes back within `limit`: the CR ends the
// line, and the eighth bit arrives (UTF-8 text comes back whole).
bool typed_text_comes_back(TelnetTransferTab& f, const Direction& d, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto shown = [&](const std::string& wanted, std::size_t from) {
        f.poll_until([&] {
            return f.text().find(wanted, from) != std::string::npos || std::chrono::steady_clock::now() > deadline;
        });
        return f.text().find(wanted, from) != std::string::npos;
    };
    // gkermit leaves its terminal stripping the eighth bit, whatever the line.
    if (d.protocol == Protocol5::Kermit) {
        const std::size_t from = f.text().size();
        send_text(*f.tab, "stty -istrip; echo eight-$((4+4))\r");
        if (!shown("eight-8", from)) return false;
    }
    const std::size_t from = f.text().size();
    send_text(*f.tab, "echo typed-\xc3\xa9-$((6*7))\r");
    return shown("typed-\xc3\xa9-42", from);
}

void every_transfer_against(TelnetServer& server) {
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
            EXPECT_TRUE(out.prompt) << last_text(f);
            EXPECT_EQ(out.host_status, "0");
            EXPECT_TRUE(typed_text_comes_back(f, d, 10s)) << last_text(f);
        }
    }
}

TEST(TelnetTabTransfers, EveryProtocolBothWaysWithBusyboxTelnetd) {
    TelnetServer server(busybox_telnetd);
    every_transfer_against(server);
}

TEST(TelnetTabTransfers, EveryProtocolBothWaysWithInetutilsTelnetd) {
    TelnetServer server(inetutils_telnetd);
    every_transfer_against(server);
}

// inetutils' telnetd behind a server side that flips binary transmission
// (2,000 WONT/WILL BINARY pairs every 200 ms for 3 s) while a download runs:
// the tab refuses each WILL once the flurry has begun, and answers none of
// the server's answers to its own answers, so the two do not go on
// negotiating once the flips stop; the download arrives whole, and typed
// text is echoed at once afterwards.
TEST(TelnetTabTransfers, DownloadsWhileTheServerSideFlipsBinary) {
    TelnetServer server(inetutils_telnetd);
    ASSERT_TRUE(server.ready()) << server.process->output();
    std::string data = every_byte_data();
    std::mt19937 gen(1143);
    while (data.size() < 64 * 1024) data.push_back(static_cast<char>(gen() & 0xFF));
    data.back() = 'z';
    std::size_t step = 0;
    for (Protocol5 protocol : {Protocol5::Zmodem, Protocol5::Xmodem, Protocol5::Ymodem, Protocol5::Kermit}) {
        const Direction d{protocol, false};
        SCOPED_TRACE(direction_name(d));
        Relay relay(server.port);
        TelnetTransferTab f(relay.port());
        ASSERT_TRUE(f.ready());
        const std::size_t before = relay.binary_do_dont();
        relay.flip(2000, 200ms, 3s);
        StepOutcome out = run_step(f, d, ++step, data);
        EXPECT_TRUE(out.notice.starts_with(summary_prefix(d))) << out.notice;
        EXPECT_TRUE(out.data_ok) << out.notice;
        f.poll_until([&] { return !relay.flipping(); });
        f.poll_for(500ms);
        // Its own DO BINARY at the transfer's start, a few answers as the
        // flurry begins, then one refusal for each WILL of the 16 bursts.
        const std::size_t answers = relay.binary_do_dont() - before;
        EXPECT_LE(answers, 16u * 2000u + 10u);
        EXPECT_TRUE(out.connected) << f.tab->status_text;
        EXPECT_TRUE(typed_text_comes_back(f, d, 1s)) << last_text(f);
        EXPECT_EQ(relay.binary_do_dont() - before, answers) << "still negotiating";
    }
}

// A relay in front of inetutils' telnetd storms the tab, from the first byte
// on, with requests to turn each option the tab knows off and on again
// (WONT/WILL and DONT/DO pairs of BINARY, ECHO, SGA, TTYPE and NAWS) between
// the server's own, every 50 ms until the shell has answered a command (or
// for 30 s). The server's requests that come meanwhile still get their
// answers, for which it waits before it starts the shell: the prompt comes
// and a command is answered while the storm goes on, and after it.
TEST(TelnetTabTransfers, TheShellStartsBehindARelayThatStormsEveryOption) {
    TelnetServer server(inetutils_telnetd);
    ASSERT_TRUE(server.ready()) << server.process->output();
    std::string storm;
    for (int i = 0; i < 20; ++i)
        for (const char option : {'\x00', '\x01', '\x03', '\x18', '\x1f'})
            storm += "\xff\xfc"s + option + "\xff\xfb"s + option + "\xff\xfe"s + option + "\xff\xfd"s + option;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round + 1));
        Relay relay(server.port);
        std::atomic<bool> answered{false}, storm_ran_out{false};
        relay.inject(storm);  // the first bytes the tab gets
        std::thread stormer([&] {
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!answered) {
                if (std::chrono::steady_clock::now() > until) {
                    storm_ran_out = true;
                    return;
                }
                std::this_thread::sleep_for(50ms);
                relay.inject(storm);
            }
        });
        TelnetTransferTab f(relay.port());
        answered = f.ready() && f.shell_answers("true");
        const bool during_the_storm = answered && !storm_ran_out;
        answered = true;
        stormer.join();
        ASSERT_TRUE(f.ready()) << (f.tab ? f.tab->status_text : std::string());
        EXPECT_TRUE(during_the_storm) << last_text(f);
        f.poll_for(300ms);  // the last storm has been answered
        const std::size_t from = f.text().size();
        EXPECT_TRUE(f.shell_answers("echo answer-$((6 * 7))")) << last_text(f);
        EXPECT_NE(f.text().find("answer-42", from), std::string::npos) << last_text(f);
    }
}

// A flurry of the server side's binary transmission that ends on off (7, 9
// or 13 changes in a moment, sent by a relay in front of inetutils'
// telnetd): the tab takes the server's last word and acknowledges it, so
// both ends read the server's output as text, and transfers both ways then
// arrive whole, with typed text right after.
TEST(TelnetTabTransfers, TransfersAfterAFlurryThatEndsOnOff) {
    TelnetServer server(inetutils_telnetd);
    ASSERT_TRUE(server.ready()) << server.process->output();
    const std::string data = every_byte_data();
    std::size_t step = 0;
    int changes = 5;
    for (Protocol5 protocol : {Protocol5::Zmodem, Protocol5::Xmodem, Protocol5::Ymodem, Protocol5::Kermit}) {
        for (bool upload : {false, true}) {
            changes = changes == 13 ? 7 : changes == 7 ? 9 : 13;
            const Direction d{protocol, upload};
            SCOPED_TRACE(direction_name(d) + " after " + std::to_string(changes) + " changes");
            Relay relay(server.port);
            TelnetTransferTab f(relay.port());
            ASSERT_TRUE(f.ready());
            auto* telnet = f.tab->connection->transport_as<TelnetTransport>();
            ASSERT_NE(telnet, nullptr);
            auto binary_in = [&] {
                std::lock_guard guard(telnet->state()->lock);
                return telnet_receives_binary(*telnet->state());
            };
            // The server's binary transmission on, as a transfer asks for it.
            telnet->transfer_running(true);
            telnet->transfer_running(false);
            ASSERT_TRUE(f.poll_until(binary_in, 5s));
            std::string flurry;
            for (int i = 0; i < changes; ++i) flurry += i % 2 == 0 ? "\xff\xfc\x00"s : "\xff\xfb\x00"s;
            relay.inject(flurry);
            EXPECT_TRUE(f.poll_until([&] { return !binary_in(); }, 5s));
            f.tab->profile.modem_packet = 128;
            StepOutcome out = run_step(f, d, ++step, data);
            EXPECT_TRUE(out.notice.starts_with(summary_prefix(d))) << out.notice;
            EXPECT_TRUE(out.data_ok);
            EXPECT_TRUE(out.prompt) << last_text(f);
            EXPECT_TRUE(typed_text_comes_back(f, d, 2s)) << last_text(f);
        }
    }
}

std::string random_data(std::size_t size, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen() & 0xFF);
    return data;
}

// Uploads in every protocol over a slow line to a board's shell (busybox's
// telnetd, which answers no option and drops a NUL that ends one of its
// reads) and to inetutils' telnetd: a file with every byte value, one of
// 0xFF bytes (each doubled on the line) and 2 MiB of random bytes arrive
// whole, without a stall, and typed text comes back right after each.
void uploads_over_a_slow_line(const std::function<std::vector<std::string>(const std::string& port)>& argv) {
    TelnetServer server(argv);
    ASSERT_TRUE(server.ready()) << server.process->output();
    const std::pair<const char*, std::string> files[] = {
        {"every byte", every_byte_data()}, {"6,200 0xFF", std::string(6'200, '\xff')}, {"2 MiB", random_data(2 << 20, 2)}};
    std::size_t step = 0;
    for (Protocol5 protocol : {Protocol5::Zmodem, Protocol5::Xmodem1K, Protocol5::Ymodem, Protocol5::Kermit}) {
        for (const auto& [what, data] : files) {
            const Direction d{protocol, true};
            SCOPED_TRACE(direction_name(d) + ", " + what);
            Relay relay(server.port, {.slow = true});
            TelnetTransferTab f(relay.port());
            ASSERT_TRUE(f.ready());
            const auto start = std::chrono::steady_clock::now();
            StepOutcome out = run_step(f, d, ++step, data);
            // A stall waits out receivers' time-outs of 10 s (rz waited two
            // for a 0xFF file). One may come on a busy machine where lrzsz's
            // receivers throw away a block that came before they flushed
            // their input, and the protocol recovers from it; two are a
            // stall. 2 MiB in stop-and-wait steps over the slow line take
            // their time anyway.
            if (data.size() < 100'000) EXPECT_LT(std::chrono::steady_clock::now() - start, 18s);
            EXPECT_TRUE(out.notice.starts_with(summary_prefix(d))) << out.notice;
            EXPECT_TRUE(out.data_ok);
            EXPECT_TRUE(out.prompt) << last_text(f);
            EXPECT_EQ(out.host_status, "0");
            EXPECT_TRUE(typed_text_comes_back(f, d, 10s)) << last_text(f);
        }
    }
}

TEST(TelnetTabTransfers, UploadsOverASlowLineArriveWholeWithBusyboxTelnetd) { uploads_over_a_slow_line(busybox_telnetd); }

TEST(TelnetTabTransfers, UploadsOverASlowLineArriveWholeWithInetutilsTelnetd) {
    uploads_over_a_slow_line(inetutils_telnetd);
}

// An upload of 2 MiB cut short: the host's receiver gives up (rz after the
// errors of a noisy line; rx, rb and gkermit when a file size limit stops
// their writes), or the user cancels it. The transfer ends with a sentence
// at once, the receiver is gone soon after, and the shell then answers a
// command typed at once: no byte of the file was left on its line, nor run
// as a command.
void uploads_cut_short(const std::function<std::vector<std::string>(const std::string& port)>& argv) {
    TelnetServer server(argv);
    ASSERT_TRUE(server.ready()) << server.process->output();
    const std::string data = random_data(2 << 20, 3);
    for (Protocol5 protocol : {Protocol5::Zmodem, Protocol5::Xmodem1K, Protocol5::Ymodem, Protocol5::Kermit}) {
        for (bool host_cancels : {true, false}) {
            SCOPED_TRACE(direction_name({protocol, true}) + (host_cancels ? ", the host gives up" : ", cancelled"));
            const bool noisy = host_cancels && protocol == Protocol5::Zmodem;
            Relay relay(server.port, {.garble_from = noisy ? 300'000u : 0u});
            TelnetTransferTab f(relay.port());
            ASSERT_TRUE(f.ready());
            TerminalTab& tab = *f.tab;
            const fs::path file = f.local_folder.path() / "cut.bin";
            write_text_file(file, data);
            const std::size_t notices = tab.notices.size(), from = f.text().size();
            std::string receiver = protocol == Protocol5::Zmodem     ? "rz -q"
                                   : protocol == Protocol5::Xmodem1K ? "rx -q -c cut.bin"
                                   : protocol == Protocol5::Ymodem   ? "rb -q"
                                                                     : "gkermit -q -i -r";
            if (host_cancels && !noisy) receiver = "(trap '' XFSZ; ulimit -f 200; exec " + receiver + ")";
            if (protocol == Protocol5::Zmodem) start_zmodem_upload(tab, {file});
            send_text(tab, receiver + "; echo gone-$((5+5))\r");
            if (protocol == Protocol5::Kermit) {
                f.poll_for(500ms);
                drive_transfer(tab, TransferKind::KermitUpload, {file});
            } else if (protocol != Protocol5::Zmodem) {
                // The receiver's request to start, after the command's echo.
                ASSERT_TRUE(f.poll_until([&] {
                    const std::string t = f.text();
                    return t.find("gone-", from) != std::string::npos && t.back() == 'C';
                }, 10s)) << last_text(f);
                tab.profile.modem_packet = 1024;
                drive_transfer(tab, protocol == Protocol5::Ymodem ? TransferKind::YmodemUpload : TransferKind::XmodemUpload,
                               {file});
            }
            if (!host_cancels) {
                ASSERT_TRUE(f.poll_until([&] {
                    return tab.status_text.ends_with("%") && !tab.status_text.ends_with(" 0%");
                }, 20s)) << tab.status_text;
                cancel_transfer(tab);
            }
            ASSERT_TRUE(f.poll_until([&] { return tab.notices.size() > notices; }, 30s)) << tab.status_text;
            const std::string notice = tab.notices[notices];
            if (host_cancels) EXPECT_FALSE(notice.find(" 1 file(s) in ") != std::string::npos) << notice;
            else EXPECT_TRUE(notice.ends_with(": Transfer cancelled.")) << notice;
            if (noisy) EXPECT_TRUE(relay.garbled());
            EXPECT_TRUE(f.poll_until([&] { return f.text().find("gone-10", from) != std::string::npos; }, 5s))
                << last_text(f);
            const std::size_t typed = f.text().size();
            send_text(tab, "echo after-$((2+2))\r");
            EXPECT_TRUE(f.poll_until([&] { return f.text().find("after-4", typed) != std::string::npos; }, 3s))
                << last_text(f);
            const std::string shown = f.text().substr(from);
            EXPECT_EQ(shown.find("not found"), std::string::npos) << last_text(f);
            EXPECT_EQ(shown.find("rror"), std::string::npos) << last_text(f);
            EXPECT_EQ(tab.state, TabState::Connected);
        }
    }
}

TEST(TelnetTabTransfers, AnUploadCutShortLeavesTheShellCleanWithBusyboxTelnetd) { uploads_cut_short(busybox_telnetd); }

TEST(TelnetTabTransfers, AnUploadCutShortLeavesTheShellCleanWithInetutilsTelnetd) { uploads_cut_short(inetutils_telnetd); }

}  // namespace
}  // namespace kv
