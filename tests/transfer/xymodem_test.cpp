// Xmodem, Xmodem-1K and Ymodem against lrzsz's sx/rx/sb/rb over a pty, and
// against hand-made senders for the cases a real program never produces.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "peer.hpp"
#include "transfer/checks.hpp"
#include "transfer/xymodem.hpp"

namespace kv {
namespace {

using namespace test;

// Random data whose last byte is not the padding byte (Xmodem cannot tell
// trailing padding from data).
std::string unpadded_data(std::size_t n, std::uint32_t seed) {
    std::string data = random_bytes(n, seed);
    if (!data.empty() && data.back() == 0x1A) data.back() = 'x';
    return data;
}

TEST(XmodemPeer, DownloadFromSx) {
    struct Case {
        std::size_t size;
        bool one_k;
    } cases[] = {{1, false}, {127, false}, {128, false}, {129, false}, {1023, true}, {1025, true}, {5 << 20, true}};
    for (const Case& c : cases) {
        TempDir host, local;
        std::string data = unpadded_data(c.size, static_cast<std::uint32_t>(c.size));
        write_file(host / "up.bin", data);
        std::vector<std::string> argv = {"sx", "-q"};
        if (c.one_k) argv.push_back("-k");
        argv.push_back("up.bin");
        PtyPeer peer(argv, host.path);
        XymodemTransfer xfer(local.path.string(), "Rename");
        DriveResult r = driver_for(xfer).run(peer, xfer.start_xmodem_receive("got.bin"));
        ASSERT_TRUE(r.finished) << c.size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_TRUE(r.end.message.starts_with("Xmodem: 1 file(s) in ")) << r.end.message;
        EXPECT_EQ(file_sha(local / "got.bin"), sha256_hex(data)) << c.size;
        EXPECT_EQ(peer.wait_exit(), 0);
    }
}

// lrzsz's rx and rb flush their input right after each acknowledgement and
// after asking to start. Over a pty the next block can arrive before that
// flush and be thrown away; rx then waits about 6 s before asking again, so a
// 5 MB upload sent at once after each answer (about 1 % of its blocks lost)
// takes minutes. The pty is in packet mode, as a tab's is, and each block
// waits for the flush after the answer.
TEST(XmodemPeer, UploadToRx) {
    struct Case {
        std::size_t size;
        bool one_k;
    } cases[] = {{1, false}, {127, false}, {128, false}, {129, false}, {1023, true}, {1024, true}, {5 << 20, true}};
    for (const Case& c : cases) {
        TempDir host, local;
        std::string data = unpadded_data(c.size, static_cast<std::uint32_t>(c.size + 7));
        write_file(local / "up.bin", data);
        PtyPeer peer({"rx", "-q", "-c", "got.bin"}, host.path, true);
        XymodemTransfer xfer("", "Rename");
        xfer.pace_by_flushes(true);
        DriveResult r = driver_for(xfer).run(peer, xfer.start_xmodem_send(local / "up.bin", c.one_k));
        EXPECT_TRUE(delivered(r, c.size)) << r.end.message;
        EXPECT_EQ(peer.wait_exit(), 0);
        std::string got = slurp(host / "got.bin");
        // Xmodem pads the last block; the receiver may keep the padding.
        ASSERT_GE(got.size(), data.size()) << c.size;
        EXPECT_EQ(sha256_hex(got.substr(0, data.size())), sha256_hex(data)) << c.size;
        EXPECT_EQ(got.find_first_not_of('\x1a', data.size()), std::string::npos) << c.size;
    }
}

TEST(YmodemPeer, DownloadFromSbKeepsNamesSizesAndTimes) {
    for (std::size_t size : sizes_around(1024)) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 1));
        write_file(host / "one.bin", data);
        PtyPeer peer({"sb", "-q", "one.bin"}, host.path);
        XymodemTransfer xfer(local.path.string(), "Rename");
        DriveResult r = driver_for(xfer).run(peer, xfer.start_ymodem_receive());
        ASSERT_TRUE(r.finished) << size;
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_EQ(file_sha(local / "one.bin"), sha256_hex(data)) << size;
        EXPECT_EQ(folder_names(local.path), std::vector<std::string>{"one.bin"});
        EXPECT_EQ(peer.wait_exit(), 0);
    }
    // A batch of three.
    TempDir host, local;
    std::vector<std::string> names = {"a.txt", "b.bin", "c.dat"};
    std::vector<std::string> datas;
    for (std::size_t i = 0; i < names.size(); ++i) {
        datas.push_back(random_bytes(1000 * (i + 1) + 3, static_cast<std::uint32_t>(i)));
        write_file(host / names[i], datas[i]);
    }
    PtyPeer peer({"sb", "-q", "a.txt", "b.bin", "c.dat"}, host.path);
    XymodemTransfer xfer(local.path.string(), "Rename");
    DriveResult r = driver_for(xfer).run(peer, xfer.start_ymodem_receive());
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.end.ok) << r.end.message;
    EXPECT_TRUE(r.end.message.starts_with("Ymodem: 3 file(s) in ")) << r.end.message;
    EXPECT_EQ(folder_names(local.path), names);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(slurp(local / names[i]), datas[i]);
}

TEST(YmodemPeer, UploadToRbKeepsNamesAndTimes) {
    // rb waits a second before it asks for each file and after the end of
    // one, and its last answer is often lost as it exits: each run takes
    // seconds, so only a few sizes are tried here (the pair tests below take
    // every size through our own receiver).
    for (std::size_t size : {std::size_t{1}, std::size_t{1025}, std::size_t{5} << 20}) {
        TempDir host, local;
        std::string data = random_bytes(size, static_cast<std::uint32_t>(size + 2));
        write_file(local / "one.bin", data);
        PtyPeer peer({"rb", "-q"}, host.path, true);
        XymodemTransfer xfer("", "Rename");
        xfer.pace_by_flushes(true);
        DriveResult r = driver_for(xfer).run(peer, xfer.start_ymodem_send({local / "one.bin"}));
        EXPECT_TRUE(r.finished ? r.end.ok : peer.has_exited()) << r.end.message;
        EXPECT_EQ(peer.wait_exit(), 0);
        EXPECT_EQ(file_sha(host / "one.bin"), sha256_hex(data)) << size;
    }
    TempDir host, local;
    std::vector<std::string> names = {"a.txt", "b.bin", "c.dat"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(local / names[i], random_bytes(2000 + i, static_cast<std::uint32_t>(i + 9)));
        struct timespec times[2] = {{1'600'000'000 + static_cast<time_t>(i) * 1000, 0},
                                    {1'600'000'000 + static_cast<time_t>(i) * 1000, 0}};
        ::utimensat(AT_FDCWD, (local / names[i]).c_str(), times, 0);
    }
    PtyPeer peer({"rb", "-q"}, host.path, true);
    XymodemTransfer xfer("", "Rename");
    xfer.pace_by_flushes(true);
    DriveResult r = driver_for(xfer).run(peer, xfer.start_ymodem_send({local / "a.txt", local / "missing", local / "b.bin", local / "c.dat"}));
    if (r.finished) {
        EXPECT_TRUE(r.end.ok) << r.end.message;
        EXPECT_TRUE(r.end.message.ends_with(": a.txt, b.bin, c.dat")) << r.end.message;
    }
    EXPECT_EQ(peer.wait_exit(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(slurp(host / names[i]), slurp(local / names[i]));
        struct stat st;
        ASSERT_EQ(::stat((host / names[i]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1'600'000'000 + static_cast<time_t>(i) * 1000) << names[i];
    }
}

// ---- our sender against our receiver ----------------------------------------------

// Runs a sender and a receiver against each other in memory until both end.
std::pair<TransferAction::Finished, TransferAction::Finished> pair_up(HandClock& clock, XymodemTransfer& sender,
                                                                      TransferActions s, XymodemTransfer& receiver,
                                                                      TransferActions r) {
    int quiet = 0;
    TransferAction::Finished sent_end, received_end;
    bool sender_done = false, receiver_done = false;
    for (int rounds = 0; rounds < 1'000'000 && !(sender_done && receiver_done); ++rounds) {
        std::string to_receiver = sent_text(s), to_sender = sent_text(r);
        if (auto* f = finished_of(s)) { sent_end = *f; sender_done = true; }
        if (auto* f = finished_of(r)) { received_end = *f; receiver_done = true; }
        if (to_receiver.empty() && to_sender.empty()) {
            // Nothing on the line: let the timers run.
            if (++quiet > 50) break;
            clock.advance(std::chrono::milliseconds(100));
            s = sender_done ? TransferActions{} : sender.tick();
            r = receiver_done ? TransferActions{} : receiver.tick();
            continue;
        }
        quiet = 0;
        s = sender_done ? TransferActions{} : sender.feed(span_of(to_sender));
        r = receiver_done ? TransferActions{} : receiver.feed(span_of(to_receiver));
    }
    return {sent_end, received_end};
}

TEST(XymodemPair, UploadsArriveWhole) {
    struct Case {
        std::string kind;
        std::size_t size;
    } cases[] = {{"xmodem", 1}, {"xmodem", 127}, {"xmodem", 128}, {"xmodem", 129}, {"1k", 1023}, {"1k", 1024},
                 {"1k", 1025}, {"1k", 5 << 20}, {"ymodem", 0}, {"ymodem", 1}, {"ymodem", 1023}, {"ymodem", 1024},
                 {"ymodem", 1025}, {"ymodem", 5 << 20}};
    for (const Case& c : cases) {
        TempDir from, to;
        std::string data = unpadded_data(c.size, static_cast<std::uint32_t>(c.size + 99));
        write_file(from / "f.bin", data);
        HandClock clock;
        XymodemTransfer sender("", "Rename", clock.clock()), receiver(to.path.string(), "Rename", clock.clock());
        TransferActions s, r;
        if (c.kind == "ymodem") {
            s = sender.start_ymodem_send({from / "f.bin"});
            r = receiver.start_ymodem_receive();
        } else {
            s = sender.start_xmodem_send(from / "f.bin", c.kind == "1k");
            r = receiver.start_xmodem_receive("f.bin");
        }
        auto [sent, received] = pair_up(clock, sender, std::move(s), receiver, std::move(r));
        EXPECT_TRUE(sent.ok) << c.kind << c.size << sent.message;
        EXPECT_TRUE(received.ok) << c.kind << c.size << received.message;
        EXPECT_EQ(file_sha(to / "f.bin"), sha256_hex(data)) << c.kind << c.size;
    }
}

// ---- a hand-made sender ----------------------------------------------------------

std::string block(std::uint8_t number, std::string data, bool crc = true) {
    std::size_t length = data.size() <= 128 ? 128 : 1024;
    data.resize(length, '\x1a');
    std::string out;
    out.push_back(length == 1024 ? 2 : 1);
    out.push_back(static_cast<char>(number));
    out.push_back(static_cast<char>(255 - number));
    out += data;
    if (crc) {
        std::uint16_t c = crc16_xmodem(span_of(data));
        out.push_back(static_cast<char>(c >> 8));
        out.push_back(static_cast<char>(c & 0xFF));
    } else {
        std::uint8_t sum = 0;
        for (char ch : data) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
        out.push_back(static_cast<char>(sum));
    }
    return out;
}

std::string header(std::string_view name, std::string_view rest) {
    std::string text(name);
    text.push_back('\0');
    text += rest;
    text.resize(128, '\0');
    return block(0, text);
}

struct HandFixture {
    HandClock clock;
    TempDir dir;
    XymodemTransfer xfer{dir.path.string(), "Overwrite", clock.clock()};
};

TEST(YmodemHostileSender, NamesAreReducedAndNothingLandsOutside) {
    struct Case {
        std::string offered, stored;
    } cases[] = {{"../../escape.txt", "escape.txt"}, {"/tmp/abs.txt", "abs.txt"}, {".bashrc", "bashrc"},
                 {"..", "download"}, {"sub\\dir\\win.txt", "win.txt"}};
    for (const Case& c : cases) {
        HandFixture f;
        fs::create_directory(f.dir / "in");
        XymodemTransfer xfer((f.dir / "in").string(), "Overwrite", f.clock.clock());
        xfer.start_ymodem_receive();
        std::string stream = header(c.offered, "5 0 100644") + block(1, "hello") + "\x04";
        auto actions = xfer.feed(span_of(stream));
        actions = xfer.feed(span_of(header("", "")));
        ASSERT_NE(finished_of(actions), nullptr);
        EXPECT_TRUE(finished_of(actions)->ok) << finished_of(actions)->message;
        EXPECT_EQ(folder_names(f.dir / "in"), std::vector<std::string>{c.stored}) << c.offered;
        EXPECT_EQ(folder_names(f.dir.path), std::vector<std::string>{"in"}) << c.offered;
        EXPECT_EQ(slurp(f.dir / "in" / c.stored), "hello");
    }
}

TEST(YmodemHostileSender, SenderThatStopsLeavesNoFile) {
    // Declares 1 MB, sends one block, then falls silent.
    HandFixture f;
    f.xfer.start_ymodem_receive();
    auto actions = f.xfer.feed(span_of(header("big.bin", "1000000 0 100644") + block(1, std::string(128, 'a'))));
    EXPECT_EQ(finished_of(actions), nullptr);
    TransferActions end;
    for (int i = 0; i < 20 && !finished_of(end); ++i) {
        f.clock.advance(std::chrono::seconds(10));
        end = f.xfer.tick();
    }
    ASSERT_NE(finished_of(end), nullptr);
    EXPECT_EQ(finished_of(end)->message, "Ymodem: Too many errors.");
    EXPECT_FALSE(finished_of(end)->ok);
    EXPECT_TRUE(sent_text(end).ends_with(std::string(8, '\x18') + std::string(8, '\b')));
    EXPECT_TRUE(folder_names(f.dir.path).empty());
}

TEST(YmodemHostileSender, CorruptBlocksAreRetriedThenTheTransferFails) {
    HandFixture f;
    f.xfer.start_ymodem_receive();
    f.xfer.feed(span_of(header("c.bin", "300 0 100644")));
    std::string bad = block(1, std::string(128, 'b'));
    bad[50] ^= 1;
    // A damaged block is answered with NAK; a good one after it is taken.
    EXPECT_EQ(sent_text(f.xfer.feed(span_of(bad))), "\x15");
    EXPECT_EQ(sent_text(f.xfer.feed(span_of(block(1, std::string(128, 'b'))))), "\x06");
    TransferActions last;
    for (int i = 0; i < 11; ++i) last = f.xfer.feed(span_of(bad));
    ASSERT_NE(finished_of(last), nullptr);
    EXPECT_EQ(finished_of(last)->message, "Ymodem: Too many errors.");
    EXPECT_TRUE(folder_names(f.dir.path).empty());
}

TEST(YmodemHostileSender, EndlessRepeatsEndTheTransfer) {
    // A repeat is acknowledged again, ten times in a row at most.
    struct Case {
        std::string name, setup, repeat;
    } cases[] = {
        {"data block", header("r.bin", "300 0 100644") + block(1, std::string(128, 'r')), block(1, std::string(128, 'r'))},
        {"header block", header("r.bin", "300 0 100644"), header("r.bin", "300 0 100644")},
        {"end of file", header("r.bin", "3 0 100644") + block(1, "abc") + "\x04", "\x04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandFixture f;
        f.xfer.start_ymodem_receive();
        f.xfer.feed(span_of(c.setup));
        for (int i = 0; i < 10; ++i) {
            TransferActions a = f.xfer.feed(span_of(c.repeat));
            ASSERT_EQ(finished_of(a), nullptr) << i;
            EXPECT_TRUE(sent_text(a).starts_with("\x06")) << i;
        }
        TransferActions end = f.xfer.feed(span_of(c.repeat));
        ASSERT_NE(finished_of(end), nullptr);
        EXPECT_EQ(finished_of(end)->message, "Ymodem: Too many errors.");
        EXPECT_TRUE(sent_text(end).ends_with(std::string(8, '\x18') + std::string(8, '\b')));
    }
}

TEST(XymodemReceiver, PaddingRepeatsAndTrailingBytes) {
    // Xmodem drops the padding of the last block; a repeated block is written once;
    // bytes after the final EOT reach the terminal.
    HandFixture f;
    auto start = f.xfer.start_xmodem_receive("x.bin");
    EXPECT_EQ(sent_text(start), "C");
    f.xfer.feed(span_of(block(1, std::string(128, 'a'))));
    EXPECT_EQ(sent_text(f.xfer.feed(span_of(block(1, std::string(128, 'a'))))), "\x06");
    auto actions = f.xfer.feed(span_of(block(2, "tail\x1a\x1a") + "\x04" + "$ prompt"));
    ASSERT_NE(finished_of(actions), nullptr);
    EXPECT_TRUE(finished_of(actions)->ok);
    EXPECT_EQ(std::string(finished_of(actions)->trailing.begin(), finished_of(actions)->trailing.end()), "$ prompt");
    EXPECT_EQ(slurp(f.dir / "x.bin"), std::string(128, 'a') + "tail");

    // Ymodem with a declared size keeps padding bytes inside the size.
    HandFixture g;
    g.xfer.start_ymodem_receive();
    g.xfer.feed(span_of(header("y.bin", "6 0 100644") + block(1, "ab\x1a\x1a\x1a\x1a") + "\x04"));
    g.xfer.feed(span_of(header("", "")));
    EXPECT_EQ(slurp(g.dir / "y.bin"), "ab\x1a\x1a\x1a\x1a");
}

TEST(XymodemReceiver, CancelAndSilence) {
    struct Case {
        std::string name;
        std::function<TransferActions(HandFixture&)> run;
        std::string message;
    } cases[] = {
        {"two CAN", [](HandFixture& f) { f.xfer.start_xmodem_receive("x"); f.xfer.feed(span_of("\x18")); return f.xfer.feed(span_of("\x18")); },
         "Xmodem: The sender cancelled the transfer."},
        {"user cancel", [](HandFixture& f) { f.xfer.start_ymodem_receive(); return f.xfer.cancel("Transfer cancelled."); },
         "Ymodem: Transfer cancelled."},
        {"no sender", [](HandFixture& f) {
             f.xfer.start_xmodem_receive("x");
             TransferActions a;
             for (int i = 0; i < 11; ++i) { f.clock.advance(std::chrono::seconds(3)); a = f.xfer.tick(); }
             return a; },
         "Xmodem: No response from the sender."},
    };
    for (const Case& c : cases) {
        HandFixture f;
        TransferActions a = c.run(f);
        ASSERT_NE(finished_of(a), nullptr) << c.name;
        EXPECT_EQ(finished_of(a)->message, c.message);
        EXPECT_FALSE(finished_of(a)->ok);
        EXPECT_TRUE(folder_names(f.dir.path).empty()) << c.name;
    }
    // A single CAN is noise.
    HandFixture f;
    f.xfer.start_xmodem_receive("x");
    EXPECT_EQ(finished_of(f.xfer.feed(span_of("\x18" "a"))), nullptr);
}

TEST(XymodemSender, BlockSizes) {
    // 1000 bytes with Xmodem-1K in CRC mode go as one 1024-byte block; 896 bytes as seven 128-byte blocks;
    // a checksum receiver gets 128-byte blocks.
    struct Case {
        std::size_t size;
        char start;
        std::size_t first_block;
    } cases[] = {{1000, 'C', 1024 + 5}, {896, 'C', 128 + 5}, {1000, '\x15', 128 + 4}};
    for (const Case& c : cases) {
        HandFixture f;
        write_file(f.dir / "s.bin", std::string(c.size, 'z'));
        f.xfer.start_xmodem_send(f.dir / "s.bin", true);
        std::string first = sent_text(f.xfer.feed(span_of(std::string(1, c.start))));
        EXPECT_EQ(first.size(), c.first_block) << c.size;
    }
}

TEST(XymodemSender, BlocksWaitForTheFlushAfterEachAnswer) {
    // The block number of the first block in what was sent, 0 for none.
    auto block_sent = [](const TransferActions& a) {
        const std::string s = sent_text(a);
        return s.size() > 1 && s[0] == '\x01' ? static_cast<int>(static_cast<unsigned char>(s[1])) : 0;
    };
    HandFixture f;
    write_file(f.dir / "s.bin", std::string(128 * 8, 'p'));
    f.xfer.pace_by_flushes(true);
    EXPECT_EQ(sent_text(f.xfer.start_xmodem_send(f.dir / "s.bin", false)), "");
    // A flush as the receiver sets its terminal up, the request, then the
    // flush that follows it; the request again while block 1 is on its way
    // means it was lost.
    EXPECT_EQ(sent_text(f.xfer.input_flushed()), "");
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("C"))), 0);
    EXPECT_EQ(block_sent(f.xfer.input_flushed()), 1);
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("C"))), 0);
    EXPECT_EQ(block_sent(f.xfer.input_flushed()), 1);
    // The answer before its flush, and the flush reported first.
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("\x06"))), 0);
    EXPECT_EQ(block_sent(f.xfer.input_flushed()), 2);
    EXPECT_EQ(sent_text(f.xfer.input_flushed()), "");
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("\x06"))), 3);
    // A NAK waits as well, and what came after it waits for the next flush.
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("\x15\x06"))), 0);
    EXPECT_EQ(block_sent(f.xfer.input_flushed()), 3);
    EXPECT_EQ(block_sent(f.xfer.input_flushed()), 4);
    // No flush after an answer: the block leaves after the wait; after two
    // such answers running, answers are no longer held.
    for (int block : {5, 6}) {
        EXPECT_EQ(block_sent(f.xfer.feed(span_of("\x06"))), 0);
        f.clock.advance(XymodemTransfer::kFlushWait - std::chrono::milliseconds(1));
        EXPECT_EQ(block_sent(f.xfer.tick()), 0);
        f.clock.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(block_sent(f.xfer.tick()), block);
    }
    EXPECT_EQ(block_sent(f.xfer.feed(span_of("\x06"))), 7);

    // A request that waited for the upload is answered at once.
    HandFixture g;
    write_file(g.dir / "s.bin", "x");
    g.xfer.pace_by_flushes(true);
    EXPECT_EQ(block_sent(g.xfer.start_xmodem_send(g.dir / "s.bin", false, span_of("C"))), 1);
    EXPECT_EQ(sent_text(g.xfer.feed(span_of("\x06"))), "");
    EXPECT_EQ(sent_text(g.xfer.input_flushed()), "\x04");
}

TEST(XymodemSender, ReceiverThatEndsWithoutAnsweringTheEot) {
    // rx may exit without its answer to the EOT reaching us; the shell's
    // output follows. Xmodem ends there with its summary and hands the
    // output to the terminal, and nothing more goes to the host (an EOT
    // sent again would end the shell's input). A NAK still asks for the
    // EOT again.
    for (bool one_k : {false, true}) {
        SCOPED_TRACE(one_k);
        HandFixture f;
        write_file(f.dir / "s.bin", std::string(300, 'q'));
        f.xfer.start_xmodem_send(f.dir / "s.bin", one_k);
        f.xfer.feed(span_of("C"));
        TransferActions a;
        for (int i = 0; i < 3; ++i) a = f.xfer.feed(span_of("\x06"));
        EXPECT_EQ(sent_text(a), "\x04");
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("\x15"))), "\x04");
        a = f.xfer.feed(span_of("\x11rx-done 0\r\n$ "));
        ASSERT_NE(finished_of(a), nullptr);
        EXPECT_TRUE(finished_of(a)->ok);
        EXPECT_TRUE(finished_of(a)->message.starts_with(one_k ? "Xmodem-1K: 1 file(s) in " : "Xmodem: 1 file(s) in "))
            << finished_of(a)->message;
        EXPECT_EQ(std::string(finished_of(a)->trailing.begin(), finished_of(a)->trailing.end()), "rx-done 0\r\n$ ");
        EXPECT_EQ(sent_text(a), "");
        f.clock.advance(std::chrono::seconds(30));
        EXPECT_TRUE(f.xfer.tick().empty());
    }
}

TEST(YmodemSender, AnEndOfBatchTheReceiverLostIsSentWhenItAsksAgain) {
    // rb flushes its input just after asking for the next header, so the
    // end of the batch may be gone before it reads: its next request, after
    // its own 10 s, gets the end again; nothing goes out unasked. A receiver
    // that stays silent ends the transfer with the file counted.
    const std::string end_of_batch = block(0, std::string(128, '\0'));
    for (bool asks_again : {true, false}) {
        SCOPED_TRACE(asks_again);
        HandFixture f;
        write_file(f.dir / "s.bin", std::string(100, 'y'));
        f.xfer.start_ymodem_send({f.dir / "s.bin"});
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("C"))).substr(0, 3), std::string("\x01\x00\xff", 3));  // the header
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("\x06" "C"))).substr(0, 3), "\x01\x01\xfe");              // block 1
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("\x06"))), "\x04");
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("\x06"))), "");
        EXPECT_EQ(sent_text(f.xfer.feed(span_of("C"))), end_of_batch);
        f.clock.advance(std::chrono::seconds(10));
        TransferActions a = f.xfer.tick();
        EXPECT_EQ(sent_text(a), "");
        EXPECT_EQ(finished_of(a), nullptr);
        if (asks_again) {
            f.clock.advance(std::chrono::seconds(1));
            EXPECT_EQ(sent_text(f.xfer.feed(span_of("C"))), end_of_batch);
            a = f.xfer.feed(span_of("\x06"));
        } else {
            f.clock.advance(std::chrono::seconds(10));
            a = f.xfer.tick();
            EXPECT_EQ(sent_text(a), "");
        }
        ASSERT_NE(finished_of(a), nullptr);
        EXPECT_TRUE(finished_of(a)->ok);
        EXPECT_EQ(finished_of(a)->message.rfind("Ymodem: 1 file(s) in ", 0), 0u) << finished_of(a)->message;
    }
}

// A cancel right after a block has left goes once the receiver has
// answered that block: lrzsz's rx and rb throw away their unread input as
// they answer, and a cancel sent with the block went with it, the receiver
// waiting on for a block that never came.
TEST(XymodemPeer, ACancelRightAfterABlockReachesTheReceiver) {
    for (bool ymodem : {false, true}) {
        SCOPED_TRACE(ymodem ? "rb" : "rx");
        TempDir host, local;
        write_file(local / "c.bin", random_bytes(300'000, 8));
        PtyPeer peer(ymodem ? std::vector<std::string>{"rb", "-q"} : std::vector<std::string>{"rx", "-q", "-c", "c.bin"},
                     host.path, true);
        XymodemTransfer xfer("", "Rename");
        xfer.pace_by_flushes(true);
        TransferDriver d = driver_for(xfer);
        int blocks = 0;
        bool cancelled = false;
        d.outgoing = [&](std::string bytes) {
            if (!bytes.empty() && bytes[0] == '\x02') ++blocks;
            return bytes;
        };
        d.tick = [&] {
            if (blocks < 5 || cancelled) return xfer.tick();
            cancelled = true;
            return xfer.cancel("Transfer cancelled.");
        };
        DriveResult r = d.run(peer, ymodem ? xfer.start_ymodem_send({local / "c.bin"}) : xfer.start_xmodem_send(local / "c.bin", true), 20s);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.end.message, std::string(ymodem ? "Ymodem" : "Xmodem-1K") + ": Transfer cancelled.");
        const int status = peer.wait_exit(3s);
        EXPECT_NE(status, -1) << "the receiver still waits";
        EXPECT_NE(status, 0);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;

const std::string kAbortAndKill = std::string(8, '\x18') + std::string(8, '\b') + "\x05\x15";

// An upload waiting for the answer to its packet. The file is text, with
// the bytes of answers in it (a raw echo of it holds them).
struct WaitingUpload {
    HandClock clock;
    TempDir dir;
    XymodemTransfer xfer{"", "Rename", clock.clock()};
    std::string data;
    std::string last;  // what went out last

    WaitingUpload(XymodemKind kind, std::size_t size, const std::vector<std::string>& answers) {
        for (std::size_t n = 0; data.size() < size; ++n) data += "line " + std::to_string(n) + " C\x06 of the file, long enough\n";
        data.resize(size);
        write_file(dir / "a.bin", data);
        write_file(dir / "b.bin", data);
        last = sent_text(kind == XymodemKind::Ymodem ? xfer.start_ymodem_send({dir / "a.bin", dir / "b.bin"})
                                                     : xfer.start_xmodem_send(dir / "a.bin", kind == XymodemKind::Xmodem1K));
        for (const std::string& a : answers)
            if (std::string sent = sent_text(feed(a)); !sent.empty()) last = sent;
    }
    TransferActions feed(std::string_view bytes) { return xfer.feed(span_of(bytes)); }
    TransferActions after(std::chrono::milliseconds wait) {
        clock.advance(wait);
        return xfer.tick();
    }
};

// After a packet that got no answer nothing goes again unasked: it would
// reach the host's shell if the receiver has gone. A receiver that lost it
// asks again (10 s by Xmodem's rules, 6 s for lrzsz's) and gets it; a
// silence of kReceiverSilence ends the upload with the cancel and a kill of
// the shell's line.
TEST(XymodemSender, NothingGoesAgainUnaskedAndASilenceEndsTheUpload) {
    struct Case {
        std::string name;
        XymodemKind kind;
        std::size_t size;
        std::vector<std::string> answers;
        std::string request;  // the receiver's asking again
        char again;           // the first byte then sent
    } cases[] = {
        {"Xmodem-1K's first block", XymodemKind::Xmodem1K, 3000, {"C"}, "\x15", '\x02'},
        {"a later block", XymodemKind::Xmodem1K, 3000, {"C", "\x06"}, "\x15", '\x02'},
        {"the end of file", XymodemKind::Xmodem, 200, {"C", "\x06", "\x06"}, "\x15", '\x04'},
        {"Ymodem's header", XymodemKind::Ymodem, 200, {"C"}, "\x15", '\x01'},
        {"Ymodem's header, the start asked for again", XymodemKind::Ymodem, 200, {"C"}, "C", '\x01'},
        {"the header acknowledged", XymodemKind::Ymodem, 200, {"C", "\x06"}, "C", '\x01'},
    };
    const std::string kind_names[] = {"Xmodem", "Xmodem-1K", "Ymodem"};
    for (const Case& c : cases) {
        for (bool asks_again : {true, false}) {
            SCOPED_TRACE(c.name + (asks_again ? ", asked again" : ", silent"));
            WaitingUpload u(c.kind, c.size, c.answers);
            ASSERT_FALSE(u.last.empty());
            EXPECT_EQ(sent_text(u.after(kReceiverSilence - 1s)), "");
            if (asks_again) {
                const std::string sent = sent_text(u.feed(c.request));
                ASSERT_FALSE(sent.empty());
                EXPECT_EQ(sent.front(), c.again);
                continue;
            }
            TransferActions end = u.after(1s);
            ASSERT_NE(finished_of(end), nullptr);
            EXPECT_EQ(finished_of(end)->message,
                      kind_names[static_cast<int>(c.kind)] + ": The host's receiver stopped answering; the upload was stopped.");
            EXPECT_FALSE(finished_of(end)->ok);
            EXPECT_EQ(sent_text(end), kAbortAndKill);
        }
    }
}

// Once the receiver has gone, its shell echoes what it reads of our block
// as typed text, with the bytes of answers in it by chance: the echo ends
// the upload (what the shell printed goes to the screen), and no answer in
// it is taken. A receiver's own talk before its answer (lrzsz's rx, told to
// be verbose, prints a line per block) is no echo, nor is the shell's short
// output when the receiver dies; more than any receiver says is the host's
// output.
TEST(XymodemSender, TheHostsOutputEndsTheUploadAndAReceiversTalkDoesNot) {
    WaitingUpload talk(XymodemKind::Xmodem1K, 3000, {"C"});
    EXPECT_EQ(sent_text(talk.feed("Blocks received: 1\r")), "");
    EXPECT_EQ(sent_text(talk.feed("\x06")).substr(0, 2), "\x02\x02");
    EXPECT_EQ(sent_text(talk.feed("\r\nKilled\r\nend-101\r\n$ ")), "");

    struct Case {
        std::string name;
        std::function<std::string(const std::string& block)> output;
        std::string message;
    } cases[] = {
        // The block's data from its third line on, as typed: its answers' bytes come raw.
        {"a raw echo", [](const std::string& block) { return block.substr(block.find("line 2"), 200); },
         "The host's receiver stopped and the host echoed the upload's data; the upload was stopped."},
        {"an echo with control characters shown",
         [](const std::string& block) {
             std::string out;
             for (char ch : block.substr(block.find("line 2"), 300)) out += ch == '\x06' ? std::string("^F") : ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             return out;
         },
         "The host's receiver stopped and the host echoed the upload's data; the upload was stopped."},
        {"output", [](const std::string&) { return std::string(ReceiverWatch::kOutputLimit + 1, 'x'); },
         "The host's receiver stopped answering; the upload was stopped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingUpload u(XymodemKind::Xmodem1K, 3000, {"C", "\x06"});
        const std::string output = c.output(u.last);
        TransferActions end = u.feed(output);
        ASSERT_NE(finished_of(end), nullptr);
        EXPECT_EQ(finished_of(end)->message, "Xmodem-1K: " + c.message);
        EXPECT_EQ(sent_text(end), kAbortAndKill);
        const std::string shown(finished_of(end)->trailing.begin(), finished_of(end)->trailing.end());
        EXPECT_TRUE(output.starts_with(shown.substr(0, 64))) << shown;
    }
}

// A cancel once the receiver has acknowledged the whole file finishes the
// exchange instead: the file arrived, and a batch ends at the receiver's
// next request rather than send its next file. With the file unfinished
// the cancel goes in reply to the receiver's answer; without one, the
// receiver may be gone, and the shell's line is killed after the cancel.
TEST(XymodemSender, ACancelAfterTheFileWasAcknowledgedEndsWithTheFile) {
    const std::string end_of_batch = [] {
        std::string b = std::string("\x01\x00\xff", 3) + std::string(128, '\0');
        b += std::string(2, '\0');  // the CRC of 128 zero bytes is 0
        return b;
    }();
    struct Case {
        std::string name;
        XymodemKind kind;
        std::vector<std::string> before;  // answers before the cancel
        std::vector<std::pair<std::string, std::string>> after;  // answers after it, and what then goes out
        std::chrono::milliseconds wait;   // then, waited for nothing
        std::string sent_at_end;
        std::string message;
        bool ok;
    } cases[] = {
        {"Xmodem, the end of file on its way", XymodemKind::Xmodem, {"C", "\x06", "\x06"}, {{"\x06", ""}}, 0ms, "",
         "Xmodem: 1 file(s) in ", true},
        {"Ymodem, the end of file on its way", XymodemKind::Ymodem, {"C", "\x06" "C", "\x06", "\x06"},
         {{"\x06", ""}, {"C", end_of_batch}, {"\x06", ""}}, 0ms, "", "Ymodem: 1 file(s) in ", true},
        {"Ymodem between its files", XymodemKind::Ymodem, {"C", "\x06" "C", "\x06", "\x06", "\x06"},
         {{"C", end_of_batch}, {"\x06", ""}}, 0ms, "", "Ymodem: 1 file(s) in ", true},
        {"Ymodem, no request for the next file", XymodemKind::Ymodem, {"C", "\x06" "C", "\x06", "\x06", "\x06"}, {},
         CancelAfterAnswer::kWait, kAbortAndKill, "Ymodem: 1 file(s) in ", true},
        {"a block on its way", XymodemKind::Xmodem, {"C"}, {{"\x06", std::string(8, '\x18') + std::string(8, '\b')}}, 0ms,
         "", "Xmodem: Transfer cancelled.", false},
        {"a block on its way, no answer", XymodemKind::Xmodem, {"C"}, {}, CancelAfterAnswer::kWait, kAbortAndKill,
         "Xmodem: Transfer cancelled.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingUpload u(c.kind, 200, c.before);
        TransferActions a = u.xfer.cancel("Transfer cancelled.");
        EXPECT_EQ(sent_text(a), "");
        EXPECT_EQ(finished_of(a), nullptr);
        for (const auto& [answer, sent] : c.after) {
            a = u.feed(answer);
            EXPECT_EQ(sent_text(a), sent) << answer;
        }
        if (c.wait > 0ms) {
            a = u.after(c.wait);
            EXPECT_EQ(sent_text(a), c.sent_at_end);
        }
        ASSERT_NE(finished_of(a), nullptr);
        EXPECT_TRUE(finished_of(a)->message.starts_with(c.message)) << finished_of(a)->message;
        EXPECT_EQ(finished_of(a)->ok, c.ok);
        if (c.ok) EXPECT_TRUE(finished_of(a)->message.ends_with(": a.bin")) << finished_of(a)->message;
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;

// A receiver that asks for the same block again and again, or for each
// block twice, gets no more than a bounded multiple of the file: ten
// requests for one block in a row end the upload.
TEST(XymodemSender, HostileReceiversEndWithinABoundOfTheFile) {
    struct Case {
        std::string name;
        XymodemKind kind;
        std::function<std::string(int round)> answer;
        bool ends_ok;
    } cases[] = {
        {"NAK for ever", XymodemKind::Xmodem1K, [](int) { return std::string("\x15"); }, false},
        {"the start asked for again for ever", XymodemKind::Xmodem1K, [](int) { return std::string("C"); }, false},
        {"every block asked for twice", XymodemKind::Xmodem1K, [](int round) { return std::string(round % 2 ? "\x06" : "\x15"); }, true},
        {"Ymodem's header asked for again for ever", XymodemKind::Ymodem, [](int) { return std::string("C"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingUpload u(c.kind, 20'000, {"C"});
        std::size_t sent = u.last.size();
        const TransferAction::Finished* end = nullptr;
        TransferActions a;
        for (int round = 0; round < 1000 && !end; ++round) {
            a = u.feed(c.answer(round));
            sent += sent_text(a).size();
            end = finished_of(a);
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->ok, c.ends_ok) << end->message;
        EXPECT_LT(sent, 3 * u.data.size()) << end->message;
    }
}

}  // namespace
}  // namespace kv
