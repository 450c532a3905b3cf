// Transfers seen from the tab: automatic starts in the received data, the
// Zmodem receiver that waits for files, progress and the end in the status
// text, cancelling and the close of the connection.
#include <gtest/gtest.h>

#include "support.hpp"
#include "terminal/tab_transfer.hpp"
#include "transfer/zmodem.hpp"

namespace kv {
namespace {

using namespace test;

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-tabxfer-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
const std::string kZrqinit = text(zmodem::hex_header(zmodem::ZRQINIT, 0));
const std::string kZrinit = text(zmodem::hex_header(zmodem::ZRINIT, 0x23u << 24));
const std::string kZsinit = text(zmodem::binary_header(zmodem::ZSINIT, 0x40u << 24, true, true));
const std::string kZack = text(zmodem::hex_header(zmodem::ZACK, 0));

struct HasFolder {
    Folder folder;
};

// The download folder is made before the tab.
struct TransferTab : HasFolder, TabFixture {
    explicit TransferTab(bool disable = false) : TabFixture(profile(disable)) { connect(); }
    SessionProfile profile(bool disable) {
        SessionProfile p = raw_profile();
        p.disable_zmodem = disable;
        p.download_dir = folder.path.string();
        return p;
    }
};

TEST(TabTransfer, ZmodemStartsEvenWhenSplitAcrossChunks) {
    TransferTab f;
    f.receive("hello **\x18");
    EXPECT_FALSE(f.t().transfer);
    f.receive(kZrqinit.substr(3));
    ASSERT_TRUE(f.t().transfer);
    EXPECT_EQ(f.t().status_text, "Zmodem download starting");
    EXPECT_EQ(f.link.take(), kZrinit);
    EXPECT_EQ(f.screen_text(), "hello **");
    // Bytes after the end of the transfer reach the screen.
    f.receive(text(zmodem::hex_header(zmodem::ZFIN, 0)));
    f.receive("OO$ ");
    EXPECT_FALSE(f.t().transfer);
    EXPECT_EQ(f.t().status_text, "Zmodem: nothing transferred.");
    EXPECT_EQ(f.t().notices.back(), "Zmodem: nothing transferred.");
    EXPECT_EQ(f.screen_text(), "hello **$");
}

// The start is found wherever the chunks are cut: before and after its CAN,
// and in chunks of one byte (the carried tail then spans several chunks).
TEST(TabTransfer, ZmodemStartsAtEverySplit) {
    for (std::size_t cut = 1; cut <= 6; ++cut) {
        TransferTab f;
        f.receive("hello " + kZrqinit.substr(0, cut));
        f.receive(kZrqinit.substr(cut));
        EXPECT_TRUE(f.t().transfer) << cut;
    }
    TransferTab bytes;
    for (char c : "hi " + kZrqinit) bytes.receive(std::string(1, c));
    EXPECT_TRUE(bytes.t().transfer);
}

TEST(TabTransfer, BytesAfterTheEndCanBeAnswered) {
    // A logon step whose prompt follows the end of a transfer in the same
    // chunk is answered: the transfer is gone by then.
    struct WithStep : HasFolder, TabFixture {
        WithStep() : TabFixture(step_profile()) { connect(); }
        SessionProfile step_profile() {
            SessionProfile p = raw_profile();
            p.download_dir = folder.path.string();
            p.expect_send = "menu>\thello\n";
            return p;
        }
    } f;
    f.receive(kZrqinit);
    ASSERT_TRUE(f.t().transfer);
    f.link.take();
    f.receive(text(zmodem::hex_header(zmodem::ZFIN, 0)) + "OOmenu>");
    EXPECT_FALSE(f.t().transfer);
    EXPECT_NE(f.link.take().find("hello"), std::string::npos);
}

TEST(TabTransfer, NoFalseStarts) {
    struct Case {
        std::string name;
        bool disable;
        std::string data;
    } cases[] = {
        {"switched off", true, "x" + kZrqinit + " \x01# S"},
        {"no CAN", false, "**B00000000000000 and more"},
        {"Kermit length 34", false, "a\x01\" S..."},
        {"Kermit length 127", false, "a\x01\x7f S..."},
        {"Kermit sequence 1", false, "a\x01# !S..."},
    };
    for (const Case& c : cases) {
        TransferTab f(c.disable);
        f.receive(c.data);
        EXPECT_FALSE(f.t().transfer) << c.name;
        EXPECT_EQ(f.link.take(), "") << c.name;
        EXPECT_NE(transcript_text(f.t().transcript).size(), 0u) << c.name;
    }
    TransferTab f;
    f.receive("a\x01# S");
    ASSERT_TRUE(f.t().transfer);
    EXPECT_EQ(f.t().status_text, "Kermit download starting");
    EXPECT_EQ(f.screen_text(), "a");
}

TEST(TabTransfer, ZmodemUploadWaitsForTheHostsReceiver) {
    // Files first: the upload starts when rz runs.
    TransferTab f;

    std::ofstream(f.folder.path / "up.txt") << "payload";
    start_zmodem_upload(f.t(), {f.folder.path / "up.txt"});
    EXPECT_EQ(f.t().status_text, "Zmodem upload waiting for the host to start receiving (run rz on a shell)");
    f.receive("rz waiting\r\n" + kZrinit);
    ASSERT_TRUE(f.t().transfer);
    // The host is asked to drop unescaped controls first; the offer
    // follows its answer.
    EXPECT_TRUE(f.link.take().starts_with(kZsinit));
    f.receive(kZack);
    EXPECT_NE(f.link.take().find("up.txt"), std::string::npos);
    EXPECT_TRUE(f.t().zmodem_upload_files.empty());

    // The receiver first: the user is asked, and choosing files starts at once.
    TransferTab g;
    g.receive(kZrinit);
    EXPECT_FALSE(g.t().transfer);
    EXPECT_TRUE(g.t().zmodem_upload_requested);
    start_zmodem_upload(g.t(), {f.folder.path / "up.txt"});
    ASSERT_TRUE(g.t().transfer);
    EXPECT_FALSE(g.t().zmodem_upload_requested);
    EXPECT_TRUE(g.link.take().starts_with(kZsinit));
    g.receive(kZack);
    EXPECT_NE(g.link.take().find("up.txt"), std::string::npos);
}

TEST(TabTransfer, UploadsAnswerTheReceiverThatAlreadyAsked) {
    // The receiver was started on the host before the upload, and its
    // request to start is the last thing the host sent: the upload answers
    // it at once. Anything else ends a line of text, and the upload waits.
    struct Case {
        std::string name;
        TransferKind kind;
        std::vector<std::string> chunks;
        std::chrono::seconds wait;
        bool disable;
        char first;  // the first byte sent, 0: nothing
    } cases[] = {
        {"rx, CRC", TransferKind::XmodemUpload, {"$ rx -c f\r\n\nrx: ready to receive f\r\n", "C"}, 9s, false, '\x02'},
        {"checksum receiver", TransferKind::XmodemUpload, {"ready\r\n\x15"}, 0s, true, '\x01'},
        {"rb", TransferKind::YmodemUpload, {"$ rb\r", "\n", "C"}, 0s, false, '\x01'},
        {"rb's greeting", TransferKind::YmodemUpload, {"$ rb\r\nrb waiting to receive.", "C"}, 0s, false, '\x01'},
        {"a checksum receiver's greeting", TransferKind::XmodemUpload, {"ready: ", "\x15"}, 0s, false, '\x01'},
        {"a greeting that ends in C", TransferKind::YmodemUpload, {"waiting.C"}, 0s, false, 0},
        {"a letter typed after a word", TransferKind::XmodemUpload, {"AB", "C"}, 0s, false, 0},
        {"a receiver that asked twice", TransferKind::YmodemUpload, {"CC"}, 0s, false, '\x01'},
        {"a word's last letter", TransferKind::XmodemUpload, {"ABC"}, 0s, false, 0},
        {"more after the request", TransferKind::XmodemUpload, {"\r\nC", "\r\n$ "}, 0s, false, 0},
        {"an old request", TransferKind::XmodemUpload, {"\r\nC"}, 61s, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferTab f(c.disable);
        std::ofstream(f.folder.path / "up.bin") << std::string(2000, 'u');
        for (const std::string& chunk : c.chunks) f.receive(chunk);
        f.advance(c.wait);
        drive_transfer(f.t(), c.kind, {f.folder.path / "up.bin"});
        ASSERT_TRUE(f.t().transfer);
        const std::string sent = f.link.take();
        if (c.first == 0) {
            EXPECT_EQ(sent, "");
        } else {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front(), c.first);
        }
    }
    // A request seen before one transfer is not answered by the next.
    TransferTab f;
    std::ofstream(f.folder.path / "up.bin") << "x";
    f.receive("\r\nC");
    drive_transfer(f.t(), TransferKind::XmodemDownload, {"x.bin"});
    cancel_transfer(f.t());
    f.link.take();
    drive_transfer(f.t(), TransferKind::XmodemUpload, {f.folder.path / "up.bin"});
    EXPECT_EQ(f.link.take(), "");
}

TEST(TabTransfer, ProgressCancelAndClose) {
    // An Xmodem download shows bytes (no size known), then is cancelled.
    TransferTab f;
    drive_transfer(f.t(), TransferKind::XmodemDownload, {"x.bin"});
    EXPECT_EQ(f.t().status_text, "Xmodem download: x.bin 0 bytes");
    EXPECT_EQ(f.link.take(), "C");
    std::string block = "\x01\x01\xfe" + std::string(128, 'a');
    std::uint16_t crc = 0;
    for (int i = 0; i < 128; ++i) {
        crc ^= static_cast<std::uint16_t>('a' << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    block.push_back(static_cast<char>(crc >> 8));
    block.push_back(static_cast<char>(crc & 0xFF));
    f.receive(block);
    EXPECT_EQ(f.t().status_text, "Xmodem download: x.bin 128 bytes");
    send_text(f.t(), "typed");  // nothing typed reaches the host during a transfer
    EXPECT_EQ(f.link.take(), "\x06");
    cancel_transfer(f.t());
    EXPECT_FALSE(f.t().transfer);
    EXPECT_EQ(f.t().status_text, "Xmodem: Transfer cancelled.");
    EXPECT_EQ(f.link.take(), std::string(8, '\x18') + std::string(8, '\b'));
    EXPECT_TRUE(std::filesystem::is_empty(f.folder.path));

    // A Zmodem download cut off by the close of the connection: its own end is dropped.
    TransferTab g;
    g.receive(kZrqinit);
    ASSERT_TRUE(g.t().transfer);
    g.close("Disconnected");
    EXPECT_FALSE(g.t().transfer);
    EXPECT_EQ(g.t().notices.back(), "Disconnected");
}

}  // namespace
}  // namespace kv
