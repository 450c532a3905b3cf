// Zmodem against lrzsz's sz and rz over a pty, and against hand-made frames
// for damaged, hostile and silent senders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "peer.hpp"
#include "transfer/checks.hpp"
#include "transfer/zmodem.hpp"

namespace kv {
namespace {

using namespace test;
using namespace zmodem;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ZmodemPeer, DownloadFromSz) {
    for (std::size_t size : sizes_around(1024)) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 3));
        write_file(host / "one.bin", data);
        PtyPeer peer({"sz", "-q", "one.bin"}, host.path);
        ZmodemTransfer z(local.path.string(), "Rename");
        DriveResult r = driver_for(z).run(peer, z.start_receive({}));
        ASSERT_TRUE(r.finished) << size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(r.end.message.substr(0, 21), "Zmodem: 1 file(s) in ") << r.end.message;
        EXPECT_TRUE(r.end.message.ends_with((local / "one.bin").string())) << r.end.message;
        EXPECT_EQ(file_sha(local / "one.bin"), sha256_hex(data)) << size;
        EXPECT_EQ(folder_names(local.path), std::vector<std::string>{"one.bin"});
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

TEST(ZmodemPeer, LongestLegalNameFromSzArrivesShortened) {
    // 255 bytes: legal on the host, but "name.part" does not fit here.
    TempDir host, local;
    const std::string name = std::string(251, 'n') + ".bin";
    write_file(host / name, "long name\n");
    PtyPeer peer({"sz", "-q", name}, host.path);
    ZmodemTransfer z(local.path.string(), "Rename");
    DriveResult r = driver_for(z).run(peer, z.start_receive({}));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    std::vector<std::string> stored = folder_names(local.path);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].ends_with(".bin")) << stored[0];
    EXPECT_TRUE(name.starts_with(stored[0].substr(0, stored[0].size() - 4))) << stored[0];
    EXPECT_EQ(slurp(local / stored[0]), "long name\n");
    EXPECT_EQ(peer.wait_exit(), 0);
}

TEST(ZmodemPeer, BatchDownloadFromSzWithPolicies) {
    // Three files; "b.bin" exists locally and meets each policy.
    struct Case {
        std::string policy;
        std::vector<std::string> names;
        std::string b_content;
    } cases[] = {
        {"Rename", {"a.txt", "b (1).bin", "b.bin", "c.dat"}, "old"},
        {"Overwrite", {"a.txt", "b.bin", "c.dat"}, "new"},
        {"Skip", {"a.txt", "b.bin", "c.dat"}, "old"},
    };
    for (const Case& c : cases) {
        TempDir host, local;
        std::vector<std::string> names = {"a.txt", "b.bin", "c.dat"};
        std::string b_data = "new" + random_bytes(3000, 5);
        write_file(host / "a.txt", "alpha\n");
        write_file(host / "b.bin", b_data);
        write_file(host / "c.dat", random_bytes(70000, 6));
        write_file(local / "b.bin", "old");
        PtyPeer peer({"sz", "-q", "a.txt", "b.bin", "c.dat"}, host.path);
        ZmodemTransfer z(local.path.string(), c.policy);
        DriveResult r = driver_for(z).run(peer, z.start_receive({}));
        ASSERT_TRUE(r.finished) << c.policy;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(folder_names(local.path), c.names) << c.policy;
        EXPECT_EQ(slurp(local / "a.txt"), "alpha\n");
        EXPECT_EQ(slurp(local / "c.dat"), slurp(host / "c.dat"));
        EXPECT_EQ(slurp(local / "b.bin").substr(0, 3), c.b_content) << c.policy;
        if (c.policy == "Rename") {
            EXPECT_EQ(slurp(local / "b (1).bin"), b_data);
        }
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

TEST(ZmodemPeer, UploadToRz) {
    for (std::size_t size : sizes_around(1024)) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 4));
        write_file(local / "one.bin", data);
        PtyPeer peer({"rz", "-q"}, host.path);
        ZmodemTransfer z("", "Rename");
        DriveResult r = driver_for(z).run(peer, z.start_send({local / "one.bin"}, {}));
        ASSERT_TRUE(r.finished) << size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(peer.wait_exit(), 0);
        EXPECT_EQ(file_sha(host / "one.bin"), sha256_hex(data)) << size;
    }
}

TEST(ZmodemPeer, BatchUploadKeepsNamesAndTimes) {
    TempDir host, local;
    std::vector<std::string> names = {"a.txt", "b.bin", "c.dat"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(local / names[i], random_bytes(40000 * i + 5, static_cast<std::uint32_t>(i + 20)));
        struct timespec times[2] = {{1'500'000'000 + static_cast<time_t>(i) * 77, 0},
                                    {1'500'000'000 + static_cast<time_t>(i) * 77, 0}};
        ::utimensat(AT_FDCWD, (local / names[i]).c_str(), times, 0);
    }
    PtyPeer peer({"rz", "-q"}, host.path);
    ZmodemTransfer z("", "Rename");
    DriveResult r = driver_for(z).run(peer, z.start_send({local / "a.txt", local / "nope", local / "b.bin", local / "c.dat"}, {}));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_TRUE(r.end.message.ends_with(" s: a.txt, b.bin, c.dat")) << r.end.message;
    EXPECT_EQ(peer.wait_exit(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(slurp(host / names[i]), slurp(local / names[i])) << names[i];
        struct stat st;
        ASSERT_EQ(::stat((host / names[i]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1'500'000'000 + static_cast<time_t>(i) * 77) << names[i];
    }
}

TEST(ZmodemPeer, UploadResumesWhereAnAbortedTransferStopped) {
    // The host keeps the first part of an earlier, aborted upload; rz -r asks
    // for the rest with ZRPOS and only the rest crosses the line.
    TempDir host, local;
    std::string data = random_bytes(300000, 77);
    write_file(local / "big.bin", data);
    write_file(host / "big.bin", data.substr(0, 200000));
    PtyPeer peer({"rz", "-q", "-r"}, host.path);
    ZmodemTransfer z("", "Rename");
    TransferDriver d = driver_for(z);
    d.keep_sent = true;
    DriveResult r = d.run(peer, z.start_send({local / "big.bin"}, {}));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_EQ(file_sha(host / "big.bin"), sha256_hex(data));
    EXPECT_LT(r.sent.size(), 150000u);
}

// ---- hand-made frames ------------------------------------------------------------

std::string hex(std::uint8_t type, std::uint32_t value = 0) { return text_of(hex_header(type, value)); }
std::string bin(std::uint8_t type, std::uint32_t value = 0, bool crc32 = true) {
    return text_of(binary_header(type, value, crc32));
}
std::string sub(std::string_view data, std::uint8_t end, bool crc32 = true) {
    return text_of(data_subpacket(span_of(data), end, crc32));
}
std::string file_info(std::string_view name, std::size_t size) {
    std::string info(name);
    info.push_back('\0');
    info += std::to_string(size) + " 0 100644";
    info.push_back('\0');
    return bin(ZFILE, 1u << 24) + sub(info, ZCRCW);
}

struct Receiver {
    HandClock clock;
    TempDir dir;
    ZmodemTransfer z{dir.path.string(), "Overwrite", clock.clock()};
    Receiver() { z.start_receive(span_of(hex(ZRQINIT))); }
    TransferActions feed(std::string_view s) { return z.feed(span_of(s)); }
};

TEST(ZmodemReceiver, HostileNamesAndCommands) {
    struct Case {
        std::string name, stored;
    } cases[] = {{"../../evil.sh", "evil.sh"}, {"/etc/passwd", "passwd"}, {".ssh", "ssh"}, {"..", "download"}};
    for (const Case& c : cases) {
        Receiver r;
        r.feed(file_info(c.name, 3));
        r.feed(bin(ZDATA, 0) + sub("abc", ZCRCE) + bin(ZEOF, 3) + hex(ZFIN));
        auto end = r.feed("OO");
        ASSERT_NE(finished_of(end), nullptr) << c.name;
        EXPECT_TRUE(finished_of(end)->ok);
        EXPECT_EQ(folder_names(r.dir.path), std::vector<std::string>{c.stored}) << c.name;
    }
    Receiver r;
    auto refused = r.feed(hex(ZCOMMAND));
    ASSERT_NE(finished_of(refused), nullptr);
    EXPECT_EQ(finished_of(refused)->message, "Zmodem: The host asked to run a command on this computer; refused.");
    EXPECT_TRUE(sent_text(refused).starts_with(std::string(8, '\x18') + std::string(8, '\b')));
}

TEST(ZmodemReceiver, DamagedDataIsAskedForAgain) {
    Receiver r;
    r.feed(file_info("d.bin", 8));
    std::string good = sub("abcd", ZCRCG);
    std::string bad = sub("wxyz", ZCRCG);
    bad[1] ^= 0x01;  // flip a data bit: the CRC no longer matches
    // The first subpacket is written; the damaged one is answered with ZRPOS 4.
    auto a = r.feed(bin(ZDATA, 0) + good + bad);
    EXPECT_EQ(sent_text(a), hex(ZRPOS, 4));
    // Data the sender keeps streaming is ignored until it restarts there.
    EXPECT_EQ(sent_text(r.feed(sub("efgh", ZCRCG))), "");
    r.feed(bin(ZDATA, 4) + sub("efgh", ZCRCE) + bin(ZEOF, 8));
    EXPECT_EQ(slurp(r.dir / "d.bin"), "abcdefgh");
    // A damaged binary header gets ZNAK; a damaged hex header nothing.
    std::string h = bin(ZDATA, 0);
    h[5] ^= 0x01;
    EXPECT_EQ(sent_text(r.feed(h)), hex(ZNAK));
    std::string x = hex(ZRQINIT);
    x[6] = x[6] == '0' ? '1' : '0';
    EXPECT_EQ(sent_text(r.feed(x)), "");
}

TEST(ZmodemReceiver, EndlessErrorsEndTheTransfer) {
    // Ten errors in a row are answered; the eleventh ends the transfer. A step
    // forward (here a good subpacket) starts the count again.
    std::string bad_sub = sub("wxyz", ZCRCG);
    bad_sub[1] ^= 0x01;
    std::string bad_bin = bin(ZDATA, 0);
    bad_bin[5] ^= 0x01;
    std::string bad_hex = hex(ZRQINIT);
    bad_hex[6] = bad_hex[6] == '0' ? '1' : '0';
    struct Case {
        std::string name;
        std::function<std::string(std::uint32_t position)> frame;
        bool with_file;
    } cases[] = {
        {"wrong offset", [](std::uint32_t at) { return bin(ZDATA, at + 999); }, true},
        {"damaged subpacket", [&](std::uint32_t at) { return bin(ZDATA, at) + bad_sub; }, true},
        {"damaged binary header", [&](std::uint32_t) { return bad_bin; }, true},
        {"damaged hex header", [&](std::uint32_t) { return bad_hex; }, true},
        {"data for no file", [](std::uint32_t) { return bin(ZDATA, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        std::uint32_t at = 0;
        if (c.with_file) {
            r.feed(file_info("e.bin", 100));
            for (int i = 0; i < 10; ++i) ASSERT_EQ(finished_of(r.feed(c.frame(at))), nullptr) << i;
            r.feed(bin(ZDATA, at) + sub("abcd", ZCRCE));
            at = 4;
        }
        TransferActions end;
        int frames = 0;
        while (!finished_of(end) && frames < 20) {
            end = r.feed(c.frame(at));
            ++frames;
        }
        EXPECT_EQ(frames, 11);
        ASSERT_NE(finished_of(end), nullptr);
        EXPECT_EQ(finished_of(end)->message, "Zmodem: Too many errors.");
        EXPECT_FALSE(finished_of(end)->ok);
        EXPECT_TRUE(sent_text(end).ends_with(std::string(8, '\x18') + std::string(8, '\b')));
        EXPECT_TRUE(folder_names(r.dir.path).empty());
    }
}

TEST(ZmodemReceiver, EndlessReOffersEndTheTransfer) {
    // A sender that offers the same file again and again, with or without a
    // little data after each offer: ten repeats are answered, the eleventh
    // ends the transfer, and no temporary file is left.
    struct Case {
        std::string name;
        std::string after_offer;
    } cases[] = {{"offers only", ""}, {"offers with data", bin(ZDATA, 0) + sub("abcd", ZCRCE)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r;
        TransferActions end;
        int offers = 0;
        while (!finished_of(end) && offers < 1000) {
            end = r.feed(file_info("same.bin", 100) + c.after_offer);
            ++offers;
        }
        EXPECT_EQ(offers, 12);
        ASSERT_NE(finished_of(end), nullptr);
        EXPECT_EQ(finished_of(end)->message, "Zmodem: Too many errors.");
        EXPECT_TRUE(sent_text(end).ends_with(std::string(8, '\x18') + std::string(8, '\b')));
        EXPECT_TRUE(folder_names(r.dir.path).empty());
    }
    // A file that completes in between starts the count again, so a batch
    // of files that look alike arrives whole.
    Receiver r;
    for (int i = 0; i < 15; ++i) {
        TransferActions a = r.feed(file_info("same.bin", 3) + bin(ZDATA, 0) + sub("abc", ZCRCE) + bin(ZEOF, 3));
        ASSERT_EQ(finished_of(a), nullptr) << i;
    }
    auto end = r.feed(hex(ZFIN) + "OO");
    ASSERT_NE(finished_of(end), nullptr);
    EXPECT_TRUE(finished_of(end)->message.starts_with("Zmodem: 15 file(s) in ")) << finished_of(end)->message;
}

TEST(ZmodemReceiver, SilentOrStoppingSendersLeaveNoFile) {
    struct Case {
        std::string name;
        std::function<TransferActions(Receiver&)> run;
        std::string message;
    } cases[] = {
        {"stops mid-file", [](Receiver& r) {
             r.feed(file_info("big.bin", 1 << 20));
             r.feed(bin(ZDATA, 0) + sub(std::string(1024, 'x'), ZCRCG));
             TransferActions a;
             for (int i = 0; i < 4; ++i) { r.clock.advance(std::chrono::seconds(30)); a = r.z.tick(); }
             return a; },
         "Zmodem: The transfer timed out."},
        {"five CAN", [](Receiver& r) {
             r.feed(file_info("c.bin", 10));
             r.feed(bin(ZDATA, 0) + sub("12345", ZCRCG));
             return r.feed("\x18\x18\x18\x18\x18"); },
         "Zmodem: The host cancelled the transfer."},
        {"host abort", [](Receiver& r) {
             r.feed(file_info("c.bin", 10));
             return r.feed(hex(ZCAN)); },
         "Zmodem: The host stopped the transfer."},
        {"user cancel", [](Receiver& r) {
             r.feed(file_info("c.bin", 10));
             r.feed(bin(ZDATA, 0) + sub("12345", ZCRCG));
             return r.z.cancel("Transfer cancelled."); },
         "Zmodem: Transfer cancelled."},
    };
    for (const Case& c : cases) {
        Receiver r;
        TransferActions a = c.run(r);
        ASSERT_NE(finished_of(a), nullptr) << c.name;
        EXPECT_EQ(finished_of(a)->message, c.message);
        EXPECT_FALSE(finished_of(a)->ok);
        EXPECT_TRUE(folder_names(r.dir.path).empty()) << c.name;
    }
    // Four CAN and something else do not cancel.
    Receiver r;
    EXPECT_EQ(finished_of(r.feed("\x18\x18\x18\x18" "a\x18")), nullptr);
}

TEST(ZmodemReceiver, DecoderDetails) {
    Receiver r;
    // Upper-case hex digits are accepted.
    std::string upper = hex(ZFILE);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string info = "u.bin";
    info.push_back('\0');
    info += "20000 0 100644";
    info.push_back('\0');
    r.feed(upper + sub(info, ZCRCW, false));
    // Flow-control bytes inside a header, data and check bytes are dropped;
    // escaped ones are data. A subpacket of exactly 16384 bytes is taken.
    std::string data(16384, 'q');
    data[10] = 0x11;
    std::string wire = bin(ZDATA, 0) + sub(data, ZCRCG);
    wire.insert(3, "\x11");
    std::size_t frame_end = wire.rfind("\x18i");
    wire.insert(frame_end + 2, "\x13");  // among the check bytes
    wire.insert(frame_end, "\x91");     // among the data
    r.feed(wire);
    EXPECT_EQ(slurp(r.dir / "u.bin.part"), data);
    // One byte more is a damaged subpacket.
    auto a = r.feed(sub(std::string(16385, 'w'), ZCRCG));
    EXPECT_EQ(sent_text(a), hex(ZRPOS, 16384));
    // After ZFIN, bytes after "OO" reach the terminal.
    r.feed(bin(ZDATA, 16384) + sub("", ZCRCE) + bin(ZEOF, 16384));
    auto end = r.feed(hex(ZFIN) + "OO$ ");
    ASSERT_NE(finished_of(end), nullptr);
    EXPECT_EQ(text_of(finished_of(end)->trailing), "$ ");
    EXPECT_EQ(slurp(r.dir / "u.bin"), data);
}

TEST(ZmodemReceiver, MissingOoEndsAfterAShortWait) {
    Receiver r;
    r.feed(file_info("e", 0));
    r.feed(bin(ZDATA, 0) + sub("", ZCRCE) + bin(ZEOF, 0));
    EXPECT_EQ(finished_of(r.feed(hex(ZFIN))), nullptr);
    r.clock.advance(std::chrono::milliseconds(1500));
    auto end = r.z.tick();
    ASSERT_NE(finished_of(end), nullptr);
    EXPECT_TRUE(finished_of(end)->ok);
    EXPECT_EQ(slurp(r.dir / "e"), "");
    EXPECT_TRUE(fs::exists(r.dir / "e"));
}

TEST(ZmodemSender, SubpacketsPositionsAndExtension) {
    HandClock clock;
    TempDir dir;
    write_file(dir / "s.bin", std::string(2048, 's'));
    ZmodemTransfer z("", "Rename", clock.clock());
    auto start = z.start_send({dir / "s.bin"}, span_of(hex(ZRINIT, 0x23u << 24)));
    EXPECT_TRUE(sent_text(start).starts_with(bin(ZFILE, 1u << 24)));
    // From 0, a file of exactly two blocks ends with a full ZCRCE subpacket.
    auto a = z.feed(span_of(hex(ZRPOS, 0)));
    EXPECT_EQ(sent_text(a), bin(ZDATA, 0) + sub(std::string(1024, 's'), ZCRCG) + sub(std::string(1024, 's'), ZCRCE) +
                                bin(ZEOF, 2048));
    // ZRPOS far beyond the end restarts at the end of the file: just ZEOF.
    a = z.feed(span_of(hex(ZRPOS, 999999)));
    EXPECT_EQ(sent_text(a), bin(ZDATA, 2048) + sub("", ZCRCE) + bin(ZEOF, 2048));
    EXPECT_EQ(extend_position(5, (1ull << 32) + 10), (1ull << 32) + 5);
    EXPECT_EQ(extend_position(0xFFFFFFF0u, (1ull << 32) + 10), 0xFFFFFFF0ull);
    EXPECT_EQ(extend_position(3, 0xFFFFFFF0ull), (1ull << 32) + 3);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;
using namespace zmodem;

std::string text_of2(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A receiver that keeps asking for a file (rz that never takes the offer)
// gets it offered again a few times, then the upload gives up with a
// sentence; one that stays silent while the host prints text is taken as
// gone.
TEST(ZmodemSender, AnUnansweredOfferIsGivenUp) {
    const std::string zrinit = text_of2(hex_header(ZRINIT, 0x23u << 24));
    {
        HandClock clock;
        TempDir dir;
        write_file(dir / "s.bin", "data");
        ZmodemTransfer z("", "Rename", clock.clock());
        const std::string offer = sent_text(z.start_send({dir / "s.bin"}, span_of(zrinit)));
        ASSERT_TRUE(offer.starts_with(text_of2(binary_header(ZFILE, 1u << 24, true)))) << offer;
        std::optional<TransferAction::Finished> end;
        int offers = 0;
        for (int asked = 0; asked < 40 && !end; ++asked) {
            clock.advance(std::chrono::seconds(10));
            TransferActions a = z.feed(span_of(zrinit));
            if (sent_text(a).find(offer) != std::string::npos) ++offers;
            if (const auto* f = finished_of(a)) end = *f;
        }
        ASSERT_TRUE(end) << "still waiting after 40 requests";
        EXPECT_FALSE(end->ok);
        EXPECT_EQ(end->message, "Zmodem: The host's receiver did not take the offer after 10 tries; the upload was "
                                "given up.");
        EXPECT_EQ(offers, 10);
    }
    {
        HandClock clock;
        TempDir dir;
        write_file(dir / "s.bin", "data");
        ZmodemTransfer z("", "Rename", clock.clock());
        (void)z.start_send({dir / "s.bin"}, span_of(zrinit));
        std::optional<TransferAction::Finished> end;
        for (int step = 0; step < 40 && !end; ++step) {
            clock.advance(std::chrono::seconds(10));
            TransferActions a = z.feed(span_of("bash: $ \r\n"));
            if (!finished_of(a)) a = z.tick();
            if (const auto* f = finished_of(a)) end = *f;
        }
        ASSERT_TRUE(end) << "text from the host kept it waiting";
        EXPECT_EQ(end->message, "Zmodem: The host's receiver stopped answering; the upload was stopped.");
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;
using namespace zmodem;
using namespace std::string_literals;

std::string sub_escaped(std::string_view data, std::uint8_t end) {
    return text_of2(data_subpacket(span_of(data), end, true, true));
}

// With every control character escaped, no byte a text line could drop or
// change crosses it (only ZDLE, which starts each escape), and our receiver
// reads every byte value back.
TEST(ZmodemSender, EscapingControlsLeavesNoControlCharacterOnTheLine) {
    std::string every;
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
    const std::string wire = text_of2(binary_header(ZDATA, 0x00FF0D00, true, true)) + sub_escaped(every, ZCRCE);
    for (unsigned char b : wire) {
        const bool control = (b & 0x60) == 0 || b == 0x7F || b == 0xFF;
        EXPECT_TRUE(!control || b == ZDLE) << static_cast<int>(b);
    }
    Receiver r;
    r.feed(file_info("every.bin", 256));
    r.feed(text_of2(binary_header(ZDATA, 0, true, true)) + sub_escaped(every, ZCRCE) +
           text_of2(binary_header(ZEOF, 256, true, true)));
    EXPECT_EQ(slurp(r.dir / "every.bin"), every);
}

// Over a line that loses every NUL (as busybox's telnetd loses one that ends
// what it reads), an upload that escapes its control characters reaches
// lrzsz's rz whole at the first try, every byte value in it.
TEST(ZmodemPeer, UploadWithControlsEscapedCrossesALineThatDropsNuls) {
    TempDir host, local;
    std::string data;
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
    data += random_bytes(300'000, 1143);
    write_file(local / "every.bin", data);
    PtyPeer peer({"rz", "-q"}, host.path);
    ZmodemTransfer z("", "Rename");
    z.escape_controls(true);
    TransferDriver d = driver_for(z);
    d.keep_sent = true;
    d.outgoing = [](std::string bytes) {
        std::erase(bytes, '\0');
        return bytes;
    };
    DriveResult r = d.run(peer, z.start_send({local / "every.bin"}, {}));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_EQ(file_sha(host / "every.bin"), sha256_hex(data));
    // Sent once: no restart.
    EXPECT_LT(r.sent.size(), data.size() * 3 / 2);
}

// The receiver asks for data again while a window of the stream is still on
// its way to it: one subpacket that asks for its answer follows the restart,
// and the stream goes on (with a header of its own) only once that answer
// has come. The receiver asks for that place again at every damaged piece
// of what was on its way ahead of the restart: the restart answers those
// too, and only a request still standing once the receiver had time to read
// it gets another; so no request puts another restart or window behind the
// first.
TEST(ZmodemSender, ARestartInTheStreamWaitsForTheReceiverToCatchUp) {
    HandClock clock;
    TempDir dir;
    std::string data = random_bytes(200'000, 9);
    write_file(dir / "r.bin", data);
    ZmodemTransfer z("", "Rename", clock.clock());
    (void)z.start_send({dir / "r.bin"}, span_of(hex(ZRINIT, 0x23u << 24)));
    std::string streamed = sent_text(z.feed(span_of(hex(ZRPOS, 0))));
    for (int i = 0; i < 8 && z.wants_to_send(); ++i) streamed += sent_text(z.tick());
    EXPECT_GT(streamed.size(), ZmodemTransfer::kWindow);
    const std::string block(data.substr(4096, 1024));
    const std::string restart = bin(ZDATA, 4096) + sub(block, ZCRCW);
    EXPECT_EQ(sent_text(z.feed(span_of(hex(ZRPOS, 4096)))), restart);
    for (int asked = 0; asked < 3; ++asked) {
        EXPECT_EQ(sent_text(z.feed(span_of(hex(ZRPOS, 4096)))), "") << asked;
        EXPECT_FALSE(z.wants_to_send());
        EXPECT_EQ(sent_text(z.tick()), "");
    }
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(sent_text(z.tick()), restart);
    EXPECT_EQ(sent_text(z.feed(span_of(hex(ZRPOS, 4096)))), "");
    const std::string resumed = sent_text(z.feed(span_of(hex(ZACK, 5120))));
    EXPECT_TRUE(resumed.starts_with(bin(ZDATA, 5120) + sub(data.substr(5120, 1024), ZCRCG)));
    // A whole window again.
    EXPECT_GT(resumed.size(), ZmodemTransfer::kWindow);
}

// An upload that escapes its control characters and ends early (the host
// cancels, the user does, or it falls silent) kills the host shell's line
// after the abort sequence: what was still on its way holds no Enter, and
// goes with the line, once the line editor let go of any key sequence it
// was in (C-g); before that, closing parentheses pushed on to the shell
// make it a syntax error for a shell without a line editor, which kills
// nothing, and a line feed ends the line. Without the escaping the line is
// left alone.
TEST(ZmodemSender, AnUploadEndedEarlyKillsTheHostShellsLine) {
    const std::string abort = std::string(8, '\x18') + std::string(8, '\b');
    struct Case {
        const char* what;
        std::function<TransferActions(ZmodemTransfer&, HandClock&)> end;
        std::string message;
    };
    const Case cases[] = {
        {"the host cancels", [](ZmodemTransfer& z, HandClock&) { return z.feed(span_of("\x18\x18\x18\x18\x18"s)); },
         "Zmodem: The host cancelled the transfer."},
        {"the host stops it", [](ZmodemTransfer& z, HandClock&) { return z.feed(span_of(hex(ZFERR))); },
         "Zmodem: The host stopped the transfer."},
        {"the receiver quits without a word, its shell echoing",
         [](ZmodemTransfer& z, HandClock&) { return z.feed(span_of("gone-10\r\n# " + std::string(5000, 'x'))); },
         "Zmodem: The host's receiver ended without cancelling, and its shell was taking the data; the upload was "
         "stopped."},
        {"the user cancels", [](ZmodemTransfer& z, HandClock&) { return z.cancel("Transfer cancelled."); },
         "Zmodem: Transfer cancelled."},
        {"the receiver falls silent", [](ZmodemTransfer& z, HandClock& clock) {
             TransferActions all;
             for (int i = 0; i < 4; ++i) {
                 clock.advance(std::chrono::seconds(30));
                 for (TransferAction& a : z.tick()) all.push_back(std::move(a));
             }
             return all; },
         "Zmodem: The host's receiver stopped answering; the upload was stopped."},
    };
    for (const Case& c : cases) {
        for (bool escaped : {true, false}) {
            HandClock clock;
            TempDir dir;
            write_file(dir / "k.bin", random_bytes(300'000, 4));
            ZmodemTransfer z("", "Rename", clock.clock());
            z.escape_controls(escaped);
            (void)z.start_send({dir / "k.bin"}, span_of(hex(ZRINIT, 0x23u << 24)));
            if (escaped) (void)z.feed(span_of(hex(ZACK, 1)));  // it takes the escaping
            (void)z.feed(span_of(hex(ZRPOS, 0)));
            TransferActions end = c.end(z, clock);
            ASSERT_NE(finished_of(end), nullptr) << c.what;
            EXPECT_EQ(finished_of(end)->message, c.message);
            const std::string sent = sent_text(end);
            EXPECT_EQ(sent.ends_with("\x07\x05\x15)))\x04\x07\x05\x15\n"), escaped) << c.what << escaped;
            if (c.message != "Zmodem: The host stopped the transfer.") {
                EXPECT_NE(sent.find(abort), std::string::npos) << c.what;
            }
        }
    }
}

// A receiver that gives up without sending a cancel (lrzsz's rz after its
// twentieth error) leaves its shell echoing the data: the upload stops once
// a few KiB came with no header of the receiver's, and the screen gets what
// the shell printed. The receiver's own headers, however far apart, and
// what it prints between them are no such sign.
// An upload of 300,000 random bytes, streaming after the receiver's first
// request for data.
struct StreamingUpload {
    HandClock clock;
    TempDir dir;
    ZmodemTransfer z{"", "Rename", clock.clock()};
    explicit StreamingUpload(std::uint32_t seed) {
        write_file(dir / "up.bin", random_bytes(300'000, seed));
        (void)z.start_send({dir / "up.bin"}, span_of(hex(ZRINIT, 0x23u << 24)));
        (void)z.feed(span_of(hex(ZRPOS, 0)));
    }
};

TEST(ZmodemSender, AReceiverThatQuitsSilentlyEndsTheUploadAndItsShellIsShown) {
    StreamingUpload upload(5);
    ZmodemTransfer& z = upload.z;
    const std::string said(3'000, 'r');
    EXPECT_EQ(finished_of(z.feed(span_of(said + hex(ZACK, 1024)))), nullptr);
    EXPECT_EQ(finished_of(z.feed(span_of(said + hex(ZRPOS, 2048)))), nullptr);
    const std::string shell = "gone-10\r\n# " + std::string(4'100, 'e');
    TransferActions end = z.feed(span_of(shell + "tail"));
    const auto* finished = finished_of(end);
    ASSERT_NE(finished, nullptr);
    EXPECT_TRUE(finished->message.starts_with("Zmodem: The host's receiver ended without cancelling")) << finished->message;
    EXPECT_EQ(text_of(finished->trailing), shell + "tail");
}

// A line that spoils every subpacket: the upload gives up once the
// receiver asked for the same place more often than it offers a file, while
// the receiver still reads the cancel; a receiver that gets further between
// its requests never makes it give up.
TEST(ZmodemSender, AReceiverAskingForOnePlaceAgainAndAgainEndsTheUpload) {
    for (bool progress : {false, true}) {
        StreamingUpload upload(6);
        ZmodemTransfer& z = upload.z;
        const TransferAction::Finished* finished = nullptr;
        TransferActions end;
        for (std::uint32_t i = 0; i <= ZmodemTransfer::kSendRetries && !finished; ++i) {
            // Each time once it had time to read the last restart.
            upload.clock.advance(std::chrono::seconds(2));
            end = z.feed(span_of(hex(ZRPOS, progress ? 1024 * (i + 1) : 4096)));
            finished = finished_of(end);
        }
        if (progress) {
            EXPECT_EQ(finished, nullptr);
            continue;
        }
        ASSERT_NE(finished, nullptr);
        EXPECT_EQ(finished->message, "Zmodem: The host's receiver asked for the same data 10 times; the upload was given up.");
        EXPECT_NE(sent_text(end).find(std::string(8, '\x18')), std::string::npos);
    }
}

const std::string kZmodemAbortAndKill = std::string(8, '\x18') + std::string(8, '\b') + "\x07\x05\x15)))\x04\x07\x05\x15\n";
const std::string kStoppedAnswering = "Zmodem: The host's receiver stopped answering; the upload was stopped.";
const std::string kShellTookIt =
    "Zmodem: The host's receiver ended without cancelling, and its shell was taking the data; the upload was stopped.";

// An upload of `data` as a tab runs one: every control character escaped,
// the receiver's ZRINIT already in.
struct Upload {
    HandClock clock;
    TempDir dir;
    ZmodemTransfer z{"", "Rename", clock.clock()};
    std::string sent;
    std::optional<TransferAction::Finished> end;

    explicit Upload(const std::string& data) {
        write_file(dir / "up.bin", data);
        z.escape_controls(true);
        take(z.start_send({dir / "up.bin"}, span_of(text_of(hex_header(ZRINIT, 0x23u << 24)))));
        feed(text_of(hex_header(ZACK, 1)));  // the receiver takes the escaping
    }
    // What one step sent.
    std::string take(TransferActions actions) {
        std::string now = sent_text(actions);
        sent += now;
        if (const auto* f = finished_of(actions); f && !end) end = *f;
        return now;
    }
    std::string feed(std::string_view bytes) { return take(z.feed(span_of(bytes))); }
    std::string tick() {
        std::string out = take(z.tick());
        while (!end && z.wants_to_send()) out += take(z.tick());
        return out;
    }
};

// Hostile receivers, each answering what the upload sent with its own
// replies (or, as an echoing line, with the upload's own bytes) a tenth of
// a second later. Each ends the upload with a sentence, and what the upload
// sends stays in proportion to the file: its data at most three times the
// file and 256 KiB, on the line a third more for the escapes and headers.
TEST(ZmodemSender, HostileReceiversEndWithinABoundOfTheFile) {
    constexpr std::size_t kSize = 512 * 1024;
    const std::string random = random_bytes(kSize, 80);
    // A file whose data, escaped, holds what looks like the receiver's
    // acknowledgement of a place further on, again and again.
    std::string fake_acks;
    while (fake_acks.size() < kSize) {
        fake_acks += random_bytes(1500, static_cast<std::uint32_t>(fake_acks.size()));
        const std::string ack = text_of(hex_header(ZACK, static_cast<std::uint32_t>(fake_acks.size() + 30'000)));
        fake_acks += "**\x02" + ack.substr(4, 14);  // escaped, 0x02 goes as ZDLE "B"
    }
    std::mt19937 places(81);
    struct Case {
        const char* what;
        const std::string* data;
        std::function<std::string(std::size_t round, const std::string& sent)> answer;
        std::string message;
        std::chrono::seconds within;
    };
    const std::string stars(kSize, '*');
    const Case cases[] = {
        {"creeps forward", &random,
         [](std::size_t round, const std::string&) {
             return text_of(hex_header(ZRPOS, round % 2 ? 0 : static_cast<std::uint32_t>(round / 2 + 1)));
         },
         "Zmodem: The host's receiver kept asking for data again without taking it; the upload was given up.", 600s},
        {"refuses every subpacket", &random,
         [](std::size_t, const std::string&) { return text_of(hex_header(ZNAK, 0)); },
         "Zmodem: The host's receiver refused the data 10 times without taking more; the upload was given up.", 600s},
        {"asks for places back and forth", &random,
         [&](std::size_t, const std::string&) {
             return text_of(hex_header(ZRPOS, static_cast<std::uint32_t>(places() % kSize)));
         },
         "Zmodem: The host's receiver asked for the same data 10 times; the upload was given up.", 600s},
        {"echoes, with what looks like its acknowledgements inside", &fake_acks,
         [](std::size_t, const std::string& sent) { return sent; }, kShellTookIt, 10s},
        {"echoes a file of ZPADs", &stars, [](std::size_t, const std::string& sent) { return sent; }, kShellTookIt, 10s},
        {"echoes our headers", &random, [](std::size_t, const std::string& sent) { return sent; }, kShellTookIt, 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upload up(*c.data);
        std::string last = up.feed(text_of(hex_header(ZRPOS, 0)));
        std::size_t round = 0;
        const auto start = *up.clock.at;
        while (!up.end && up.sent.size() < 20 * kSize && *up.clock.at - start < 3600s) {
            up.clock.advance(100ms);
            std::string now = up.feed(c.answer(round++, last));
            now += up.tick();
            last = now;
        }
        ASSERT_TRUE(up.end) << up.sent.size() << " bytes sent";
        EXPECT_FALSE(up.end->ok);
        EXPECT_EQ(up.end->message, c.message);
        EXPECT_LE(up.sent.size(), 4 * kSize + 400 * 1024);
        EXPECT_LE(*up.clock.at - start, c.within);
        EXPECT_TRUE(up.sent.ends_with(kZmodemAbortAndKill));
    }
}

// A receiver that falls silent: the upload sends nothing more (no header
// again, no data the receiver did not ask for), and ends with a sentence
// once it waited as long as the line's pace shows it needs to: a few
// seconds with the window full, fifteen for the answer to a header of its
// own. Only the abort and the kill of the shell's line follow. After the
// end of the batch the files are all there: a silence then is a success.
TEST(ZmodemSender, AReceiverThatFallsSilentEndsTheUploadWithNothingSentAgain) {
    struct Case {
        const char* what;
        std::size_t size;
        std::function<void(Upload&)> until_silent;
        std::chrono::milliseconds most;
        bool ok;
    };
    const auto stream = [](Upload& up) {
        // A quick line: a window out, acknowledged at once, twice.
        up.feed(text_of(hex_header(ZRPOS, 0)));
        for (std::uint32_t at : {8192u, 16384u}) {
            up.clock.advance(5ms);
            up.feed(text_of(hex_header(ZACK, at)));
            up.tick();
        }
    };
    const Case cases[] = {
        {"while streaming", 300'000, stream, 5'100ms, false},
        {"offered the file", 300'000, [](Upload&) {}, 15'000ms, false},
        {"sent the file's end", 20'000,
         [](Upload& up) {
             up.feed(text_of(hex_header(ZRPOS, 0)));
             up.tick();
         },
         20'000ms, false},
        {"ended the batch", 20'000,
         [](Upload& up) {
             up.feed(text_of(hex_header(ZRPOS, 0)));
             up.tick();
             up.feed(text_of(hex_header(ZRINIT, 0x23u << 24)));
         },
         15'000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upload up(random_bytes(c.size, 82));
        c.until_silent(up);
        ASSERT_FALSE(up.end);
        const std::size_t before = up.sent.size();
        const auto silent_from = *up.clock.at;
        while (!up.end && *up.clock.at - silent_from < 600s) {
            up.clock.advance(100ms);
            up.tick();
        }
        ASSERT_TRUE(up.end);
        EXPECT_LE(*up.clock.at - silent_from, c.most);
        EXPECT_EQ(up.end->ok, c.ok) << up.end->message;
        if (c.ok) {
            EXPECT_EQ(up.end->message.substr(0, 21), "Zmodem: 1 file(s) in ");
            EXPECT_EQ(up.sent.size(), before);
        } else {
            EXPECT_EQ(up.end->message, kStoppedAnswering);
            EXPECT_EQ(up.sent.substr(before), kZmodemAbortAndKill);
        }
    }
}

// Uploads to one of our own receivers over lines of every pace: fast, fast
// with a spoiled byte now and then, and as slow as a 9600-baud console
// (which takes half a minute to carry a window), and to one that does not
// drop the kills of the shell's line between subpackets (it was not asked
// to). Each arrives whole; one whose receiver dies halfway ends with the
// sentence once the line had time to carry what was on its way.
TEST(ZmodemSender, UploadsAcrossLinesOfEveryPace) {
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t bytes_a_tenth;  // the line's pace towards the receiver
        std::size_t spoil_every;    // 0: never
        bool dies_halfway;
        std::chrono::seconds within;  // of the death
        bool keeps_controls = false;  // the receiver never hears it should drop them
    };
    const Case cases[] = {
        {"a fast line", 1 << 20, 1 << 20, 0, false, {}},
        {"a fast line that spoils a byte now and then", 1 << 20, 1 << 20, 50'000, false, {}},
        {"a 9600-baud line", 64 * 1024, 96, 0, false, {}},
        {"a receiver that keeps control characters", 1 << 20, 1 << 20, 0, false, {}, true},
        {"a fast line, the receiver dying halfway", 1 << 20, 1 << 20, 0, true, 6s},
        {"a 9600-baud line, the receiver dying halfway", 64 * 1024, 96, 0, true, 60s},
    };
    const std::string asks_to_drop = text_of(binary_header(ZSINIT, 0x40u << 24, true, true));
    const std::string asks_nothing = text_of(binary_header(ZSINIT, 0, true, true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandClock clock;
        TempDir local, host;
        const std::string data = random_bytes(c.size, 83);
        write_file(local / "up.bin", data);
        ZmodemTransfer receiver(host.path.string(), "Rename", clock.clock());
        ZmodemTransfer sender("", "Rename", clock.clock());
        sender.escape_controls(true);
        std::string to_receiver, to_sender = sent_text(receiver.start_receive(span_of(text_of(hex_header(ZRQINIT, 0)))));
        std::optional<TransferAction::Finished> end;
        auto from_sender = [&](TransferActions actions) {
            to_receiver += sent_text(actions);
            if (const auto* f = finished_of(actions); f && !end) end = *f;
        };
        from_sender(sender.start_send({local / "up.bin"}, span_of(std::exchange(to_sender, {}))));
        std::size_t carried = 0, delivered = 0;
        std::optional<SteadyInstant> died;
        const auto start = *clock.at;
        while (!end && *clock.at - start < 3600s) {
            clock.advance(100ms);
            if (const std::size_t at = to_receiver.find(asks_to_drop); c.keeps_controls && at != std::string::npos)
                to_receiver.replace(at, asks_to_drop.size(), asks_nothing);
            std::string piece = to_receiver.substr(0, c.bytes_a_tenth);
            to_receiver.erase(0, piece.size());
            for (char& b : piece)
                if (c.spoil_every && ++carried % c.spoil_every == 0) b ^= 0x01;
            if (!died) {
                to_sender += sent_text(receiver.feed(span_of(piece)));
                if (std::getenv("KV_DBG") && !to_sender.empty()) std::fprintf(stderr, "step %zu: rx says %s\n", carried, printable(to_sender).c_str());
                delivered += piece.size();
                if (c.dies_halfway && fs::exists(host / "up.bin.part") && fs::file_size(host / "up.bin.part") > c.size / 2)
                    died = *clock.at;
                if (!died) from_sender(sender.feed(span_of(std::exchange(to_sender, {}))));
            }
            from_sender(sender.tick());
            while (!end && sender.wants_to_send()) from_sender(sender.tick());
        }
        ASSERT_TRUE(end) << delivered << " bytes delivered";
        if (!c.dies_halfway) {
            EXPECT_TRUE(end->ok) << end->message;
            receiver.feed(span_of(to_receiver));
            EXPECT_EQ(file_sha(host / "up.bin"), sha256_hex(data));
        } else {
            ASSERT_TRUE(died);
            EXPECT_EQ(end->message, kStoppedAnswering);
            EXPECT_LE(*clock.at - *died, c.within);
        }
    }
}

// Once the receiver agreed to drop control characters that come unescaped
// (ZSINIT with TESCCTL acknowledged), each subpacket is followed by a kill
// of the host shell's line; a receiver that does not know the request (it
// asks for the file again) gets none.
TEST(ZmodemSender, TheShellsLineIsKilledBetweenSubpacketsWhereTheReceiverDropsIt) {
    for (bool agrees : {true, false}) {
        SCOPED_TRACE(agrees);
        HandClock clock;
        TempDir dir;
        write_file(dir / "k.bin", random_bytes(20'000, 88));
        ZmodemTransfer z("", "Rename", clock.clock());
        z.escape_controls(true);
        const std::string request =
            sent_text(z.start_send({dir / "k.bin"}, span_of(text_of(hex_header(ZRINIT, 0x23u << 24)))));
        EXPECT_TRUE(request.starts_with(text_of(binary_header(ZSINIT, 0x40u << 24, true, true)))) << printable(request);
        const std::string answer = text_of(agrees ? hex_header(ZACK, 1) : hex_header(ZRINIT, 0x23u << 24));
        EXPECT_TRUE(sent_text(z.feed(span_of(answer))).starts_with(text_of(binary_header(ZFILE, 1u << 24, true, true))));
        const std::string data = sent_text(z.feed(span_of(text_of(hex_header(ZRPOS, 0)))));
        std::size_t kills = 0;
        for (std::size_t at = data.find("\x05\x15"); at != std::string::npos; at = data.find("\x05\x15", at + 2)) ++kills;
        // One after each of the 19 subpackets but the last, which ZEOF follows.
        EXPECT_EQ(kills, agrees ? 19u : 0u);
    }
}

// The user cancels once the receiver has acknowledged every file: the
// exchange is finished (the receiver's last header answered with "OO", or
// after a moment without it, or at once when cancelled again) and the
// files are reported as sent; nothing aborts a receiver that has them all.
TEST(ZmodemSender, ACancelOnceEveryFileIsAcknowledgedFinishesTheExchange) {
    struct Case {
        const char* what;
        std::function<void(Upload&)> after_cancel;
        std::string sent_after;
    };
    const Case cases[] = {
        {"the receiver ends the exchange", [](Upload& up) { up.feed(text_of(hex_header(ZFIN, 0))); }, "OO"},
        {"the receiver says nothing more",
         [](Upload& up) {
             for (int i = 0; i < 40 && !up.end; ++i) {
                 up.clock.advance(100ms);
                 up.tick();
             }
         },
         ""},
        {"cancelled again", [](Upload& up) { up.take(up.z.cancel("Transfer cancelled.")); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upload up(random_bytes(5000, 84));
        up.feed(text_of(hex_header(ZRPOS, 0)));
        up.feed(text_of(hex_header(ZRINIT, 0x23u << 24)));  // the file's end acknowledged
        const std::size_t before = up.sent.size();
        EXPECT_EQ(sent_text(up.z.cancel("Transfer cancelled.")), "");
        EXPECT_FALSE(up.end);
        c.after_cancel(up);
        ASSERT_TRUE(up.end);
        EXPECT_TRUE(up.end->ok);
        EXPECT_EQ(up.end->message.substr(0, 21), "Zmodem: 1 file(s) in ") << up.end->message;
        EXPECT_TRUE(up.end->message.ends_with(": up.bin")) << up.end->message;
        EXPECT_EQ(up.sent.substr(before), c.sent_after);
    }
    // Before that, a cancel aborts at once.
    Upload up(random_bytes(5000, 85));
    up.feed(text_of(hex_header(ZRPOS, 0)));
    up.take(up.z.cancel("Transfer cancelled."));
    ASSERT_TRUE(up.end);
    EXPECT_EQ(up.end->message, "Zmodem: Transfer cancelled.");
    EXPECT_TRUE(up.sent.ends_with(kZmodemAbortAndKill));
}

// Over a line that spoils a byte now and then, an upload reaches lrzsz's rz
// whole: each damaged piece is sent again once, however often rz asks for
// it while it still reads what was on its way behind it.
TEST(ZmodemPeer, UploadAcrossALineThatSpoilsAByteNowAndThen) {
    for (std::size_t every : {300'000u, 50'000u}) {
        SCOPED_TRACE(every);
        TempDir host, local;
        const std::string data = random_bytes(1 << 20, 87);
        write_file(local / "n.bin", data);
        PtyPeer peer({"rz", "-q"}, host.path);
        ZmodemTransfer z("", "Rename");
        z.escape_controls(true);
        TransferDriver d = driver_for(z);
        std::size_t carried = 0;
        bool spoiled = false;
        d.outgoing = [&](std::string bytes) {
            for (char& b : bytes) {
                if (++carried % every != 0) continue;
                b ^= 0x01;
                spoiled = true;
            }
            return bytes;
        };
        DriveResult r = d.run(peer, z.start_send({local / "n.bin"}, {}));
        EXPECT_TRUE(spoiled);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(peer.wait_exit(), 0);
        EXPECT_EQ(file_sha(host / "n.bin"), sha256_hex(data));
    }
}

// Against lrzsz's rz, a cancel right after it acknowledged the last file
// leaves it ending well at once, with the file whole, instead of waiting
// for an end that never comes while reading what is typed next.
TEST(ZmodemPeer, ACancelOnceRzHasTheFileLetsItEndWell) {
    TempDir host, local;
    const std::string data = random_bytes(70'000, 86);
    write_file(local / "done.bin", data);
    PtyPeer peer({"rz", "-q"}, host.path);
    ZmodemTransfer z("", "Rename");
    z.escape_controls(true);
    const std::string batch_end = text_of(binary_header(ZFIN, 0, true, true));
    bool ended_batch = false, cancelled = false;
    TransferDriver d = driver_for(z);
    d.outgoing = [&](std::string bytes) {
        if (bytes.find(batch_end) != std::string::npos) ended_batch = true;
        return bytes;
    };
    d.feed = [&](std::span<const std::uint8_t> bytes) {
        TransferActions actions;
        if (ended_batch && !cancelled) {
            cancelled = true;
            actions = z.cancel("Transfer cancelled.");
        }
        for (TransferAction& a : z.feed(bytes)) actions.push_back(std::move(a));
        return actions;
    };
    DriveResult r = d.run(peer, z.start_send({local / "done.bin"}, {}));
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_TRUE(r.end.message.ends_with(": done.bin")) << r.end.message;
    EXPECT_EQ(peer.wait_exit(3s), 0);
    EXPECT_EQ(file_sha(host / "done.bin"), sha256_hex(data));
}

}  // namespace
}  // namespace kv
