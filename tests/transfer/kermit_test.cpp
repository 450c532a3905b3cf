// Kermit against gkermit over a pty, and against hand-made packets.
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "peer.hpp"
#include "transfer/kermit.hpp"

namespace kv {
namespace {

using namespace test;
using namespace kermit;

TEST(KermitPeer, DownloadFromGkermit) {
    for (std::size_t size : sizes_around(4000)) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 11));
        write_file(host / "one.bin", data);
        PtyPeer peer({"gkermit", "-q", "-i", "-s", "one.bin"}, host.path);
        KermitTransfer k(local.path.string(), "Rename");
        DriveResult r = driver_for(k).run(peer, k.start_receive());
        ASSERT_TRUE(r.finished) << size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_TRUE(r.end.message.starts_with("Kermit: 1 file(s) in ")) << r.end.message;
        EXPECT_EQ(file_sha(local / "one.bin"), sha256_hex(data)) << size;
        EXPECT_EQ(folder_names(local.path), std::vector<std::string>{"one.bin"});
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

TEST(KermitPeer, UploadToGkermit) {
    for (std::size_t size : sizes_around(4000)) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 12));
        write_file(local / "up.bin", data);
        PtyPeer peer({"gkermit", "-q", "-i", "-r"}, host.path);
        KermitTransfer k("", "Rename");
        DriveResult r = driver_for(k).run(peer, k.start_send({local / "up.bin"}));
        ASSERT_TRUE(r.finished) << size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(r.end.message.substr(r.end.message.size() - 8), ": up.bin");
        EXPECT_EQ(peer.wait_exit(), 0);
        EXPECT_EQ(file_sha(host / "up.bin"), sha256_hex(data)) << size;
    }
    // A batch of three, a missing file skipped on the way.
    TempDir host, local;
    std::vector<std::string> names = {"a.txt", "b.bin", "c.dat"};
    for (std::size_t i = 0; i < names.size(); ++i) write_file(local / names[i], random_bytes(9000 * i + 1, 30 + static_cast<std::uint32_t>(i)));
    PtyPeer peer({"gkermit", "-q", "-i", "-r"}, host.path);
    KermitTransfer k("", "Rename");
    DriveResult r = driver_for(k).run(peer, k.start_send({local / "a.txt", local / "gone", local / "b.bin", local / "c.dat"}));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_TRUE(r.end.message.ends_with(" s: a.txt, b.bin, c.dat")) << r.end.message;
    EXPECT_EQ(peer.wait_exit(), 0);
    for (const std::string& n : names) EXPECT_EQ(slurp(host / n), slurp(local / n)) << n;
}

// ---- hand-made packets -----------------------------------------------------------

Bytes packet(std::uint8_t type, unsigned seq, std::string_view data, int check = 1) {
    Bytes out = {0x01};
    out.push_back(tochar(static_cast<unsigned>(2 + data.size() + (check == 3 ? 3 : check == 2 ? 2 : 1))));
    out.push_back(tochar(seq));
    out.push_back(type);
    out.insert(out.end(), data.begin(), data.end());
    Bytes c = block_check(std::span(out).subspan(1), check);
    out.insert(out.end(), c.begin(), c.end());
    out.push_back('\r');
    return out;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string init_data() { return str(KermitTransfer::our_send_init()); }

struct HandReceiver {
    HandClock clock;
    TempDir dir;
    KermitTransfer k;
    explicit HandReceiver(std::string policy = "Rename") : k(dir.path.string(), policy, clock.clock()) {
        k.start_receive(packet('S', 0, init_data()));
    }
    TransferActions feed(const Bytes& b) { return k.feed(b); }
};

TEST(KermitCoding, PrefixingAndRepeats) {
    KermitParameters plain;
    Bytes out;
    KermitTransfer::encode_byte(out, 0x8D, plain);
    EXPECT_EQ(str(out), "#\xCD");
    KermitParameters rept;
    rept.rept_on = true;
    rept.rept = '~';
    Bytes encoded = {'~', tochar(94), 'a', '~', tochar(6), 'a', 'b', 'b', '#', 'M'};
    EXPECT_EQ(str(KermitTransfer::decode_data(encoded, rept)), std::string(100, 'a') + "bb\r");
    // Negotiation: our reply and what both agree on.
    EXPECT_EQ(str(KermitTransfer::our_send_init()), "~* @-#Y3~*!J*");
    Bytes peer_no_capas = {'~', '*', ' ', '@', '-', '#', 'Y', '3'};
    KermitParameters p = KermitTransfer::negotiate(KermitTransfer::our_send_init(), peer_no_capas);
    EXPECT_FALSE(p.extended);
    EXPECT_FALSE(p.attributes);
    EXPECT_EQ(p.check, 3);
    Bytes peer_small = {'~', '*', ' ', '@', '-', '#', 'Y', '1', '~', '*', '!', tochar(0), tochar(90)};
    p = KermitTransfer::negotiate(KermitTransfer::our_send_init(), peer_small);
    EXPECT_FALSE(p.extended);
    EXPECT_TRUE(p.attributes);
    EXPECT_EQ(p.check, 1);
}

TEST(KermitReceiver, NamesPoliciesAndDuplicates) {
    HandReceiver r("Skip");
    write_file(r.dir / "taken.txt", "old");
    // README.TXT is stored in lower case; a duplicate data packet is written once.
    r.feed(packet('F', 1, "README.TXT", 3));
    r.feed(packet('D', 2, "hello", 3));
    auto again = r.feed(packet('D', 2, "hello", 3));
    EXPECT_FALSE(sent_text(again).empty());  // the last acknowledgement again
    r.feed(packet('Z', 3, "", 3));
    // With Skip, an existing file's attributes are refused and data answered with X.
    r.feed(packet('F', 4, "taken.txt", 3));
    auto refused = r.feed(packet('A', 5, "1#123", 3));
    EXPECT_NE(sent_text(refused).find("YN"), std::string::npos) << sent_text(refused);
    auto stop = r.feed(packet('D', 6, "new", 3));
    EXPECT_NE(sent_text(stop).find("YX"), std::string::npos) << sent_text(stop);
    r.feed(packet('Z', 7, "", 3));
    Bytes end = packet('B', 8, "", 3);
    end.insert(end.end(), {'$', ' '});
    auto done = r.feed(end);
    ASSERT_NE(finished_of(done), nullptr);
    EXPECT_TRUE(finished_of(done)->ok);
    EXPECT_EQ(str(finished_of(done)->trailing), "\r$ ");
    EXPECT_EQ(slurp(r.dir / "readme.txt"), "hello");
    EXPECT_EQ(slurp(r.dir / "taken.txt"), "old");
    EXPECT_TRUE(finished_of(done)->message.ends_with("readme.txt")) << finished_of(done)->message;
}

TEST(KermitReceiver, HostilePeers) {
    struct Case {
        std::string name;
        std::function<TransferActions(HandReceiver&)> run;
        std::string message;
    } cases[] = {
        {"error packet", [](HandReceiver& r) {
             r.feed(packet('F', 1, "x.bin", 3));
             r.feed(packet('D', 2, "part", 3));
             // Checked as type 1 when it fails as type 3.
             return r.feed(packet('E', 3, "disk full", 1)); },
         "Kermit: The other Kermit reported an error: disk full"},
        {"corrupt packets", [](HandReceiver& r) {
             r.feed(packet('F', 1, "x.bin", 3));
             Bytes bad = packet('D', 2, "data", 3);
             bad[5] ^= 1;
             TransferActions a;
             for (int i = 0; i < 11; ++i) a = r.feed(bad);
             return a; },
         "Kermit: Too many errors."},
        {"endless duplicates", [](HandReceiver& r) {
             r.feed(packet('F', 1, "x.bin", 3));
             r.feed(packet('D', 2, "data", 3));
             TransferActions a;
             for (int i = 0; i < 10; ++i) {
                 a = r.feed(packet('D', 2, "data", 3));
                 EXPECT_EQ(finished_of(a), nullptr) << i;
             }
             return r.feed(packet('D', 2, "data", 3)); },
         "Kermit: Too many errors."},
        {"sender stops", [](HandReceiver& r) {
             r.feed(packet('F', 1, "x.bin", 3));
             r.feed(packet('D', 2, "part", 3));
             TransferActions a;
             for (int i = 0; i < 11; ++i) { r.clock.advance(std::chrono::seconds(60)); a = r.k.tick(); }
             return a; },
         "Kermit: The transfer timed out."},
        {"command", [](HandReceiver& r) {
             TransferActions a = r.feed(packet('C', 1, "rm -rf ~", 3));
             EXPECT_NE(sent_text(a).find("E"), std::string::npos);
             return a; },
         "Kermit: Commands from the other Kermit are not accepted."},
        {"path in the name", [](HandReceiver& r) {
             r.feed(packet('F', 1, "../../etc/x.bin", 3));
             r.feed(packet('D', 2, "ok", 3));
             r.feed(packet('Z', 3, "", 3));
             return r.feed(packet('B', 4, "", 3)); },
         ""},
    };
    for (const Case& c : cases) {
        HandReceiver r;
        TransferActions a = c.run(r);
        ASSERT_NE(finished_of(a), nullptr) << c.name;
        if (c.message.empty()) {
            EXPECT_TRUE(finished_of(a)->ok) << c.name;
            EXPECT_EQ(folder_names(r.dir.path), std::vector<std::string>{"x.bin"});
        } else {
            EXPECT_EQ(finished_of(a)->message, c.message) << c.name;
            EXPECT_TRUE(folder_names(r.dir.path).empty()) << c.name;
        }
    }
}

TEST(KermitReceiver, WaitsForTheSenderThenGivesUp) {
    HandClock clock;
    TempDir dir;
    KermitTransfer k(dir.path.string(), "Rename", clock.clock());
    k.start_receive();
    TransferActions a;
    for (int i = 0; i < 10; ++i) {
        clock.advance(std::chrono::seconds(5));
        a = k.tick();
        EXPECT_EQ(sent_text(a), str(packet('N', 0, "")));
    }
    clock.advance(std::chrono::seconds(5));
    a = k.tick();
    ASSERT_NE(finished_of(a), nullptr);
    EXPECT_EQ(finished_of(a)->message, "Kermit: The transfer timed out.");
}

// A cancel right after a data packet has left: the error packet goes once
// gkermit has answered it, with the number it then waits for (one sent with
// the packet was thrown away with gkermit's unread input, and one with the
// number it had answered read to it as that packet again).
TEST(KermitPeer, ACancelRightAfterAPacketReachesGkermit) {
    TempDir host, local;
    write_file(local / "c.bin", random_bytes(300'000, 9));
    PtyPeer peer({"gkermit", "-q", "-i", "-r"}, host.path);
    KermitTransfer k("", "Rename");
    TransferDriver d = driver_for(k);
    int packets = 0;
    bool cancelled = false;
    d.outgoing = [&](std::string bytes) {
        const std::size_t mark = bytes.find('\x01');
        if (mark != std::string::npos && bytes.size() > mark + 3 && bytes[mark + 3] == 'D') ++packets;
        return bytes;
    };
    d.tick = [&] {
        if (packets < 5 || cancelled) return k.tick();
        cancelled = true;
        return k.cancel("Transfer cancelled.");
    };
    DriveResult r = d.run(peer, k.start_send({local / "c.bin"}), 20s);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.end.message, "Kermit: Transfer cancelled.");
    const int status = peer.wait_exit(3s);
    EXPECT_NE(status, -1) << "gkermit still waits";
    EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;
using namespace kermit;

// An upload to a hand-made receiver whose Send-Init asks for no attributes
// and block check 1: its packets are S 0, F 1, D 2 …, Z, B.
struct HandSender {
    HandClock clock;
    TempDir dir;
    KermitTransfer k{"", "Rename", clock.clock()};
    std::string last;

    explicit HandSender(std::size_t size = 100, int files = 1) {
        std::vector<fs::path> paths;
        for (int i = 0; i < files; ++i) {
            paths.push_back(dir / ("f" + std::to_string(i) + ".txt"));
            write_file(paths.back(), std::string(size, static_cast<char>('a' + i)));
        }
        last = sent_text(k.start_send(paths));
    }
    TransferActions answer(std::uint8_t type, unsigned seq, std::string_view data = "") {
        TransferActions a = k.feed(packet(type, seq, data));
        if (std::string sent = sent_text(a); !sent.empty()) last = sent;
        return a;
    }
    TransferActions negotiate() { return answer('Y', 0, "~* @-#N1"); }
    TransferActions after(std::chrono::milliseconds wait) {
        clock.advance(wait);
        return k.tick();
    }
};

std::string type_of(const std::string& sent) {
    const std::size_t mark = sent.find('\x01');
    return mark == std::string::npos || sent.size() < mark + 4 ? "" : sent.substr(mark + 3, 1);
}

// An upload's packet reaches the host's shell when the receiver has gone:
// as a comment ("#", then Ctrl-V so that a line editor takes the mark as a
// character), and without the carriage return the receiver asked for after
// each packet, as long as the receiver answers packets without it. A
// receiver that waits for the line end (one that reads lines, or takes it
// as the packet's last byte) gets it a moment later, and after two such
// packets with every packet.
TEST(KermitSender, APacketOnItsWayIsNoCommandForTheShell) {
    const auto wait = std::chrono::milliseconds(1'000);
    HandSender s;
    EXPECT_TRUE(s.last.starts_with("#\x16\x01")) << s.last;
    EXPECT_FALSE(s.last.ends_with("\r"));
    s.negotiate();
    EXPECT_EQ(type_of(s.last), "F");
    EXPECT_TRUE(s.last.starts_with("#\x16\x01"));
    EXPECT_FALSE(s.last.ends_with("\r"));
    EXPECT_EQ(sent_text(s.after(wait)), "") << "the receiver answered a packet without it";
    s.answer('N', 1);
    EXPECT_FALSE(s.last.ends_with("\r"));

    HandSender lines;
    EXPECT_EQ(sent_text(lines.after(wait - 1ms)), "");
    EXPECT_EQ(sent_text(lines.after(1ms)), "\r");
    lines.negotiate();
    EXPECT_EQ(type_of(lines.last), "F");
    EXPECT_FALSE(lines.last.ends_with("\r"));
    EXPECT_EQ(sent_text(lines.after(wait)), "\r");
    // Asked for again, the packet goes with it.
    EXPECT_TRUE(sent_text(lines.answer('N', 1)).ends_with("\r"));
    lines.answer('Y', 1);
    EXPECT_EQ(type_of(lines.last), "D");
    EXPECT_TRUE(lines.last.ends_with("\r"));
}

// Nothing goes again unasked after a silence; a receiver that lost the
// packet asks again (gkermit after 9 s, every receiver within the 10 s our
// Send-Init asks for) and gets it. A silence of kReceiverSilence ends the
// upload: an error packet for a receiver still there, a kill of the shell's
// line, and what happened.
TEST(KermitSender, NothingGoesAgainUnaskedAndASilenceEndsTheUpload) {
    struct Case {
        std::string name;
        bool negotiated;
        std::string message;
    } cases[] = {
        {"the Send-Init", false, "Kermit: The receiver did not start."},
        {"the file header", true, "Kermit: The host's receiver stopped answering; the upload was stopped."},
    };
    for (const Case& c : cases) {
        for (bool asks_again : {true, false}) {
            SCOPED_TRACE(c.name + (asks_again ? ", asked again" : ", silent"));
            HandSender s;
            if (c.negotiated) s.negotiate();
            const std::string packet_sent = s.last;
            // Before any answer the line end follows after a moment.
            const std::string line_end = c.negotiated ? "" : "\r";
            EXPECT_EQ(sent_text(s.after(1s)), line_end);
            EXPECT_EQ(sent_text(s.after(kReceiverSilence - 2s)), "");
            if (asks_again) {
                EXPECT_EQ(sent_text(s.answer('N', c.negotiated ? 1 : 0)), packet_sent + line_end);
                continue;
            }
            TransferActions end = s.after(1s);
            ASSERT_NE(finished_of(end), nullptr);
            EXPECT_EQ(finished_of(end)->message, c.message);
            const std::string sent = sent_text(end);
            EXPECT_EQ(type_of(sent), "E");
            EXPECT_TRUE(sent.ends_with("\x05\x15\n")) << sent;
        }
    }
}

// The shell's echo of a packet, once the receiver has gone, ends the
// upload; so does more of the host's output than any receiver says. The
// output goes to the screen.
TEST(KermitSender, TheHostsOutputEndsTheUpload) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string& packet)> output;
        std::string message;
    } cases[] = {
        {"an echo", [](const std::string& p) { return "^A" + p.substr(p.find('\x01') + 1, 40) + "\r\n"; },
         "Kermit: The host's receiver stopped and the host echoed the upload's data; the upload was stopped."},
        {"output", [](const std::string&) { return std::string(ReceiverWatch::kOutputLimit + 1, 'x'); },
         "Kermit: The host's receiver stopped answering; the upload was stopped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandSender s(3000);
        s.negotiate();
        s.answer('Y', 1);
        ASSERT_EQ(type_of(s.last), "D");
        const std::string output = c.output(s.last);
        TransferActions end = s.k.feed(span_of(output));
        ASSERT_NE(finished_of(end), nullptr);
        EXPECT_EQ(finished_of(end)->message, c.message);
        EXPECT_EQ(type_of(sent_text(end)), "E");
        // After the receiver's last line end.
        EXPECT_EQ(std::string(finished_of(end)->trailing.begin(), finished_of(end)->trailing.end()), "\r" + output);
    }
    // A receiver's answers with their line ends, and a short word of the
    // host's between them, are no echo.
    HandSender s(3000);
    s.negotiate();
    EXPECT_EQ(finished_of(s.k.feed(span_of("\r\n[1] Done\r\n"))), nullptr);
    EXPECT_EQ(type_of(sent_text(s.answer('Y', 1))), "D");
}

// A cancel with the end of the file on its way finishes the exchange: the
// file arrived, and the batch ends there instead of sending the next file.
TEST(KermitSender, ACancelWithTheEndOfFileOnItsWayEndsWithTheFile) {
    HandSender s(50, 2);
    s.negotiate();
    s.answer('Y', 1);
    s.answer('Y', 2);
    ASSERT_EQ(type_of(s.last), "Z");
    TransferActions a = s.k.cancel("Transfer cancelled.");
    EXPECT_EQ(sent_text(a), "");
    EXPECT_EQ(type_of(sent_text(s.answer('Y', 3))), "B");
    a = s.answer('Y', 4);
    ASSERT_NE(finished_of(a), nullptr);
    EXPECT_TRUE(finished_of(a)->ok);
    EXPECT_TRUE(finished_of(a)->message.starts_with("Kermit: 1 file(s) in ")) << finished_of(a)->message;
    EXPECT_TRUE(finished_of(a)->message.ends_with(": f0.txt")) << finished_of(a)->message;

    // With data on its way the cancel goes in reply to the answer; without
    // one the receiver may be gone, and the shell's line is cleared after
    // the error packet.
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        HandSender d(3000);
        d.negotiate();
        d.answer('Y', 1);
        d.k.cancel("Transfer cancelled.");
        a = answered ? d.answer('Y', 2) : d.after(CancelAfterAnswer::kWait);
        ASSERT_NE(finished_of(a), nullptr);
        EXPECT_EQ(finished_of(a)->message, "Kermit: Transfer cancelled.");
        EXPECT_EQ(type_of(sent_text(a)), "E");
        EXPECT_EQ(sent_text(a).ends_with("\x05\x15\n"), !answered);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;

// A receiver that asks for one packet for ever gets it ten more times, then
// the upload ends.
TEST(KermitSender, AReceiverThatAsksForOnePacketForEverEndsTheUpload) {
    HandSender s(3000);
    s.negotiate();
    std::size_t packets = 1;
    TransferActions a;
    for (int i = 0; i < 100 && !finished_of(a); ++i) {
        a = s.answer('N', 1);
        if (type_of(sent_text(a)) == "F") ++packets;
    }
    ASSERT_NE(finished_of(a), nullptr);
    EXPECT_EQ(finished_of(a)->message, "Kermit: Too many errors.");
    EXPECT_EQ(packets, 11u);
}

}  // namespace
}  // namespace kv
