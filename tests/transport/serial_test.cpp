// Serial sessions on a pseudo-terminal pair made by socat.
#include "transport/serial.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <sstream>

#include "peer_io.hpp"
#include "support.hpp"
#include "support/peer_process.hpp"
#include "transport/connect.hpp"

namespace kv {
namespace {

using namespace test;

// Two linked pseudo terminals: what is written to one is read on the other.
struct SerialPair {
    // The order of the members matters: the links are named inside the folder, and socat is
    // started with both names. Destruction runs in reverse, so socat goes before its folder is
    // removed.
    TempDir dir;
    std::string a = (dir.path / "a").string();
    std::string b = (dir.path / "b").string();
    PeerProcess socat{{"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b},
                      dir.path / "socat.log"};
    // Waits for both links and for socat's log line that it has begun to copy. Gives false at once
    // if socat did not start, and otherwise after the time limit of wait_until, so callers print
    // socat's output on failure.
    bool ready() {
        return socat.started() && wait_until([&] {
                   return std::filesystem::exists(a) && std::filesystem::exists(b) &&
                          socat.output().find("starting data transfer loop") != std::string::npos;
               });
    }
};

SessionProfile serial_profile(const std::string& device) {
    SessionProfile p = default_session_profile();
    p.protocol = Protocol::Serial;
    p.device = device;
    p.baud = 115200;
    return p;
}

EventReceiver start(const SessionProfile& profile) {
    ConnectRequest request;
    request.profile = profile;
    auto [tx, rx] = make_event_channel();
    start_connect_thread(std::move(request), std::move(tx));
    return std::move(rx);
}

// Reads up to n bytes and returns fewer at end of file, on a read error or once kPatience has run
// out. Callers compare the result with the full text, so a short read shows up as a mismatch.
std::string read_fd(int fd, std::size_t n) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of 100 ms lets the loop look at the deadline again even if nothing
        // arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        // Never asks for more than is still missing, so later bytes stay in the terminal for the
        // next call. The break test depends on this when it reads "before" and "after" separately.
        ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

TEST(SerialSession, BytesBothWaysBreakAndAQuietClose) {
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    // Taken once the pair is up, so what socat needs in this process belongs to the baseline and
    // only the session's own threads and descriptors have to be gone at the end.
    ResourceBaseline baseline;
    {
        // The blanks around the device name must be trimmed before the port is opened.
        EventReceiver rx = start(serial_profile(" " + pair.a + " "));
        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected))
            << (is<ConnectionEvent::Failed>(connected) ? std::get<ConnectionEvent::Failed>(connected->value).text : "");
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);

        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        UniqueFd other(::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::write(other.get(), "login: ", 7), 7);
        EXPECT_EQ(read_until(rx, contains("login: ")), "login: ");
        send_bytes(handle, span_of("root\r\xff"));
        EXPECT_EQ(hex(read_fd(other.get(), 6)), hex("root\r\xff"));  // no Telnet rules here

        EXPECT_TRUE(send_serial_break(handle, 10));
        resize_connection(handle, 100, 40);  // nothing to do on a serial line

        // Disconnecting ends the reader without a Closed event.
        close_connection(handle);
        // No event at all may follow. Raw TCP differs here: there a close by our own side is still
        // reported as Closed.
        EXPECT_FALSE(next_event(rx));
    }
    EXPECT_TRUE(baseline.settled());
}

// The break is held by the port's writer, in order with the data: the
// window goes on at once, and what is typed after it leaves after it.
TEST(SerialSession, ABreakIsHeldByTheWriterInOrderWithTheData) {
    using namespace std::chrono_literals;
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    EventReceiver rx = start(serial_profile(pair.a));
    auto connected = next_event(rx);
    ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
    ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);
    UniqueFd other(::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(other);

    // The clock starts before the first send, so both durations below include the time taken to
    // queue the data.
    const auto start_at = std::chrono::steady_clock::now();
    send_bytes(handle, span_of("before"));
    // The length is in milliseconds. It is long enough to tell a caller that waits (3000 ms or
    // more) from one that only queues the break, for which 1500 ms is allowed even on a slow
    // machine.
    ASSERT_TRUE(send_serial_break(handle, 3000));
    const auto returned = std::chrono::steady_clock::now() - start_at;
    send_bytes(handle, span_of("after"));
    EXPECT_EQ(read_fd(other.get(), 6), "before");
    // Waits out the break inside read_fd, whose limit of 30 s leaves ample room for the 3 s.
    EXPECT_EQ(read_fd(other.get(), 5), "after");
    const auto arrived = std::chrono::steady_clock::now() - start_at;
    // The caller did not sit out the break; the bytes behind it did.
    EXPECT_LT(returned, 1500ms);
    EXPECT_GE(arrived, 3000ms);
    close_connection(handle);
}

TEST(SerialSession, ClosingFreesAPortWhoseOutputIsHeldBySoftwareFlowControl) {
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    ResourceBaseline baseline;
    {
        SessionProfile p = serial_profile(pair.a);
        // With this setting the line itself obeys XOFF, so the byte written by the other side
        // below stops our output.
        p.flow = FlowControl::XonXoff;
        EventReceiver rx = start(p);
        auto connected = next_event(rx);
        ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
        ConnectionHandle handle = std::move(std::get<ConnectionEvent::Connected>(connected->value).handle);
        UniqueFd other(::open(pair.b.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::write(other.get(), "\x13", 1), 1);  // XOFF: the device asks us to pause
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the line see it
        // 1 << 20 is 1,048,576 bytes, more than a pseudo terminal buffers, so the write cannot
        // finish while output is stopped.
        const std::string lots(1 << 20, 'x');
        send_bytes(handle, span_of(lots));  // the writer is stuck until XON
        // No XON is ever sent, so closing has to get the writer out of its blocked write by
        // itself.
        close_connection(handle);
        EXPECT_FALSE(next_event(rx));
    }
    EXPECT_TRUE(baseline.settled());  // the writer gave up: no thread and no descriptor left
}

TEST(SerialSession, APortThatGoesAwayEndsWithDisconnected) {
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    EventReceiver rx = start(serial_profile(pair.a));
    auto connected = next_event(rx);
    ASSERT_TRUE(is<ConnectionEvent::Connected>(connected));
    pair.socat.stop();  // as if the adapter were pulled out
    std::optional<ConnectionEvent> other;
    // Reads past any data up to the first other event. A port lost from outside must report
    // Closed, whereas close_connection on a serial session ends without one.
    read_until(rx, [](const std::string&) { return false; }, &other);
    ASSERT_TRUE(is<ConnectionEvent::Closed>(other));
    EXPECT_EQ(std::get<ConnectionEvent::Closed>(other->value).text, "Disconnected");
}

// What stty reports for the port: its speed and the flags it lists.
std::string stty_of(const std::string& path, const std::filesystem::path& out) {
    PeerProcess stty({"stty", "-F", path, "-a"}, out);
    // The output is complete only after stty has exited, so the wait must come before it is read.
    stty.wait();
    return stty.output();
}

// Compares whole words, since a plain search for "parodd" would also find it inside "-parodd",
// which means the opposite. One trailing semicolon is dropped, so "word;" matches "word".
bool has_word(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        if (!w.empty() && (w.back() == ';')) w.pop_back();
        if (w == word) return true;
    }
    return false;
}

TEST(SerialSession, LineSettingsAsSttyReadsThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "the port is opened exclusively; only root can look at it with stty";
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    struct Case {
        std::uint32_t baud;
        std::uint8_t data_bits;
        Parity parity;
        StopBits stop_bits;
        FlowControl flow;
        // Words that must appear in stty's listing; a leading minus means that the flag is off.
        std::vector<std::string> words;
    };
    // A pseudo terminal always keeps 8 data bits and no parity check; the
    // parity kind (parodd, cmspar) and the rest are kept as set.
    const Case cases[] = {
        {9600, 8, Parity::None, StopBits::One, FlowControl::None,
         {"-parodd", "-cmspar", "-cstopb", "-crtscts", "-ixon", "-ixoff", "cread", "clocal", "-icanon", "-echo"}},
        {115200, 7, Parity::Odd, StopBits::Two, FlowControl::RtsCts, {"parodd", "-cmspar", "cstopb", "crtscts", "-ixon"}},
        {19200, 8, Parity::Mark, StopBits::One, FlowControl::XonXoff, {"parodd", "cmspar", "-cstopb", "ixon", "ixoff"}},
        {57600, 5, Parity::Space, StopBits::OnePointFive, FlowControl::None, {"-parodd", "cmspar", "cstopb"}},
        {38400, 6, Parity::Even, StopBits::Two, FlowControl::None, {"-parodd", "-cmspar", "cstopb", "-crtscts"}},
    };
    // The handle lives for one turn of the loop. It has to release the port at the end of the
    // turn, because the next case opens the same device and a port in use is refused.
    for (const Case& c : cases) {
        SessionProfile p = serial_profile(pair.a);
        p.baud = c.baud;
        p.data_bits = c.data_bits;
        p.parity = c.parity;
        p.stop_bits = c.stop_bits;
        p.flow = c.flow;
        auto [tx, rx] = make_event_channel();
        ConnectRequest request;
        request.profile = p;
        // Calls the connector directly instead of through the connect thread, so the result or its
        // error text is at hand without waiting for an event.
        auto handle = connect_serial(request, tx);
        ASSERT_TRUE(handle) << handle.error();
        // The baud rate differs in each case, so every stty run gets an output file of its own,
        // such as "stty-9600".
        std::string stty = stty_of(pair.a, pair.dir.path / ("stty-" + std::to_string(c.baud)));
        SCOPED_TRACE(stty);
        EXPECT_NE(stty.find("speed " + std::to_string(c.baud) + " baud;"), std::string::npos);
        // Mark parity shows as parodd with cmspar, space parity as cmspar without parodd. One and
        // a half stop bits show as cstopb, the same flag as two.
        for (const std::string& word : c.words) EXPECT_TRUE(has_word(stty, word)) << c.baud << " " << word;
    }

    // A rate without a speed constant.
    SessionProfile p = serial_profile(pair.a);
    p.baud = 250'000;
    auto [tx, rx] = make_event_channel();
    ConnectRequest request;
    request.profile = p;
    auto handle = connect_serial(request, tx);
    ASSERT_TRUE(handle) << handle.error();
    auto* serial = handle->transport_as<SerialTransport>();
    ASSERT_TRUE(serial);
    // The speed is read back from the open descriptor, which shows that the exact number was set
    // and not a nearby standard rate.
    EXPECT_EQ(serial_port_speed(serial->port()->get()), 250'000u);
}

TEST(SerialSession, PortsThatCannotBeOpened) {
    SerialPair pair;
    ASSERT_TRUE(pair.ready()) << pair.socat.output();
    TempDir dir;
    // An ordinary file can be opened, so this case reaches the check that the device is a
    // terminal.
    const std::string plain = (dir.path / "notes.txt").string();
    std::ofstream(plain) << "x";
    const std::string missing = (dir.path / "ttyUSB9").string();

    auto [tx, rx] = make_event_channel();
    ConnectRequest holder;
    holder.profile = serial_profile(pair.a);
    // Must stay alive through the loop below, as it is what makes pair.a count as in use.
    auto first = connect_serial(holder, tx);
    ASSERT_TRUE(first) << first.error();

    struct Case {
        std::string device;
        std::string failed;
    };
    const Case cases[] = {
        {missing, "Cannot open " + missing + ": No such file or directory (os error 2)"},
        {plain, "Cannot open " + plain + ": this is not a serial port or terminal"},
        {pair.a, "Cannot open " + pair.a + ": the port is already in use"},
        {"  ", "No serial port is set for this session."},
    };
    for (const Case& c : cases) {
        ConnectRequest request;
        request.profile = serial_profile(c.device);
        // The sender is shared by all the attempts; failures come back in the result, so no
        // receiver is read here.
        auto opened = connect_serial(request, tx);
        ASSERT_FALSE(opened) << c.device;
        EXPECT_EQ(opened.error(), c.failed);
    }
}

// Data bits outside 5 to 8 fall back to 8, as the cases 9, 4 and 0 show, while 5 and 7 are kept.
// One and a half stop bits become 2, so {5, OnePointFive} gives 5 and 2.
TEST(SerialSession, ProfileSettingsMapToTheLine) {
    struct Case {
        std::uint8_t data_bits;
        StopBits stop_bits;
        std::uint8_t data_bits_used;
        std::uint8_t stop_bits_used;
    };
    for (const Case& c : {Case{9, StopBits::One, 8, 1}, Case{4, StopBits::Two, 8, 2}, Case{5, StopBits::OnePointFive, 5, 2},
                          Case{7, StopBits::One, 7, 1}, Case{0, StopBits::One, 8, 1}}) {
        SessionProfile p = default_session_profile();
        p.data_bits = c.data_bits;
        p.stop_bits = c.stop_bits;
        SerialSettings s = serial_settings_for(p);
        // The cast makes a failure print the number; a std::uint8_t would be printed as a
        // character.
        EXPECT_EQ(s.data_bits, c.data_bits_used) << int(c.data_bits);
        EXPECT_EQ(s.stop_bits, c.stop_bits_used) << int(c.data_bits);
    }
}

}  // namespace
}  // namespace kv
