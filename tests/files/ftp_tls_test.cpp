// FTP over explicit TLS against vsftpd on loopback, which insists that data
// connections resume the control connection's TLS session.
#include <gtest/gtest.h>

#include "certs/known_certificates.hpp"
#include "files/part_file.hpp"
#include "files/peers.hpp"
#include "files/worker_driver.hpp"

namespace kv {
namespace {

using namespace test;
using namespace std::chrono_literals;

class FtpTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "vsftpd needs root";
        server_ = std::make_unique<Vsftpd>();
        ASSERT_TRUE(server_->ok()) << server_->log();
        key_ = "127.0.0.1:" + std::to_string(server_->port());
    }
    std::unique_ptr<Driver> connect(std::string user = "") {
        return std::make_unique<Driver>(ftp_profile(server_->port(), std::move(user), true), std::nullopt, store());
    }
    std::filesystem::path store() const { return local_ / "config" / "known_ftp_certificates"; }
    // Connects, trusting the certificate when asked.
    std::unique_ptr<Driver> connect_trusted() {
        auto driver = connect();
        if (!std::filesystem::exists(store())) {
            EXPECT_TRUE(driver->log_shows("Trust this certificate and connect (yes/no)? ")) << driver->log;
            driver->answer("yes\n");
        }
        auto listing = driver->connect();
        EXPECT_TRUE(listing) << driver->log << server_->log();
        return driver;
    }

    TempDir local_;
    std::unique_ptr<Vsftpd> server_;
    std::string key_;
};

TEST_F(FtpTls, CertificateTrustedOnFirstUseThenKnownThenChanged) {
    std::string fingerprint;
    {
        auto driver = connect();
        ASSERT_TRUE(driver->log_shows("Trust this certificate and connect (yes/no)? ")) << driver->log;
        // The question names the certificate (vsftpd's is made for "localhost") before its fingerprint.
        std::string expected_start = "Connecting to " + key_ + " (FTP over TLS)…\nThe certificate of " + key_ +
                                     " is not known yet.\nIssued to: CN=localhost\nIssued by: CN=localhost\nValid: ";
        EXPECT_TRUE(driver->log.starts_with(expected_start)) << driver->log;
        std::size_t at = driver->log.find("\nFingerprint (SHA-256): SHA256:");
        ASSERT_NE(at, std::string::npos) << driver->log;
        at = driver->log.find("SHA256:", at);
        fingerprint = driver->log.substr(at, 102);
        EXPECT_NE(driver->log.find(fingerprint + "\nCheck it with the server's administrator before you trust it.\n"),
                  std::string::npos);
        driver->answer("  Y  ");
        auto listing = driver->connect();
        ASSERT_TRUE(listing) << driver->log << server_->log();
        EXPECT_EQ(driver->folder, "/");
        EXPECT_TRUE(find_entry(listing->entries, "pub"));
    }
    EXPECT_EQ(read_file(store()), "# Server certificates accepted in Kelvaran: host:port fingerprint\n" + key_ + " " +
                                      fingerprint + "\n");
    {
        // Known now: no question.
        auto driver = connect();
        ASSERT_TRUE(driver->connect()) << driver->log;
        EXPECT_EQ(driver->log.find("(yes/no)"), std::string::npos);
    }
    {
        // Another certificate was accepted for this server before: refused without a question.
        std::string other = certificate_fingerprint(std::vector<std::uint8_t>{1, 2, 3});
        write_file(store(), key_ + " " + other + "\n");
        auto driver = connect();
        auto gone = driver->next<BrowserEvent::Disconnected>();
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->reason, "The server certificate was not accepted.");
        EXPECT_NE(driver->log.find("WARNING: the certificate of " + key_ +
                                   " has changed since it was accepted. Someone may be intercepting the connection, "
                                   "so it was refused.\nAccepted: " +
                                   other + "\nNow:      " + fingerprint +
                                   "\nIf the server's certificate was replaced on purpose, remove the line for " +
                                   key_ + " from " + store().string() +
                                   " and connect again.\nThe certificate the server presents now:\nIssued to: "
                                   "CN=localhost\n"),
                  std::string::npos)
            << driver->log;
        EXPECT_EQ(read_file(store()), key_ + " " + other + "\n");
    }
}

TEST_F(FtpTls, OnlyYesTrustsAnUnknownCertificate) {
    for (std::string answer : {"yes please", "", "no"}) {
        SCOPED_TRACE(answer);
        auto driver = connect();
        ASSERT_TRUE(driver->log_shows("(yes/no)? "));
        driver->answer(answer);
        auto gone = driver->next<BrowserEvent::Disconnected>();
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->reason, "The server certificate was not accepted.");
        EXPECT_FALSE(std::filesystem::exists(store()));
    }
}

TEST_F(FtpTls, TransfersOverProtectedDataConnections) {
    auto driver = connect_trusted();
    ASSERT_TRUE(driver);
    std::string content = random_bytes(700'000, 11);
    write_file(local_ / "data.bin", content);
    std::filesystem::create_directories(local_ / "folder" / "nested");
    write_file(local_ / "folder" / "nested" / "n.txt", "nested\n");

    EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "data.bin", local_ / "folder"}, "/pub"}}),
              "ok: Uploaded 2 file(s)")
        << server_->log() << driver->log;
    EXPECT_EQ(file_sha256(server_->pub() / "data.bin"), sha256_hex(content));
    EXPECT_EQ(read_file(server_->pub() / "folder" / "nested" / "n.txt"), "nested\n");
    driver->next<BrowserEvent::Listing>();

    driver->worker.commands.send({BrowserCommand::List{"/pub"}});
    auto listing = driver->next<BrowserEvent::Listing>();
    ASSERT_TRUE(listing);
    const RemoteEntry* uploaded = find_entry(listing->entries, "data.bin");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->size, content.size());
    EXPECT_EQ(listing->entries.front().name, "folder");

    auto back = local_ / "back";
    std::filesystem::create_directory(back);
    write_file(back / "data.bin.part", content.substr(0, 200'000));
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/pub/data.bin", false}, {"/pub/folder", true}}, back}}),
              "ok: Downloaded 2 file(s) to " + back.string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(back / "data.bin"), sha256_hex(content));
    EXPECT_EQ(read_file(back / "folder" / "nested" / "n.txt"), "nested\n");

    // A part of one name resumes; one that is also another file's name is
    // neither resumed nor written (vsftpd's "ls -l" line says which).
    write_file(local_ / "resume.bin", content);
    set_mtime(local_ / "resume.bin", 1'600'000'000);
    for (const char* part : {"resume.bin.part", "other"}) {
        write_file(server_->pub() / part, content.substr(0, 200'000));
        std::filesystem::permissions(server_->pub() / part, std::filesystem::perms(0666));
    }
    EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "resume.bin"}, "/pub"}}),
              "ok: Uploaded 1 file(s) (1 resumed)")
        << server_->log();
    EXPECT_EQ(file_sha256(server_->pub() / "resume.bin"), sha256_hex(content));
    driver->next<BrowserEvent::Listing>();
    std::filesystem::create_hard_link(server_->pub() / "other", server_->pub() / "resume.bin.part");
    EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "resume.bin"}, "/pub"}}),
              "ok: Uploaded 1 file(s). /pub/resume.bin.part on the server is also the name of another file (a hard "
              "link), so it was not resumed: a new part was started.");
    EXPECT_TRUE(read_file(server_->pub() / "other") == content.substr(0, 200'000));
    EXPECT_EQ(file_sha256(server_->pub() / "resume.bin"), sha256_hex(content));
    driver->next<BrowserEvent::Listing>();
    for (const char* gone : {"resume.bin", "other"}) std::filesystem::remove(server_->pub() / gone);

    EXPECT_EQ(driver->run({BrowserCommand::Rename{"/pub/data.bin", "/pub/renamed.bin"}}), "ok: Renamed");
    EXPECT_TRUE(std::filesystem::exists(server_->pub() / "renamed.bin"));
    driver->next<BrowserEvent::Listing>();
    std::string chmod = driver->run({BrowserCommand::SetPermissions{{"/pub/renamed.bin"}, 0600}});
    EXPECT_TRUE(chmod.ends_with("(not every FTP server can change permissions)")) << chmod;
    driver->next<BrowserEvent::Listing>();
    EXPECT_EQ(driver->run({BrowserCommand::Delete{{{"/pub/folder", true}, {"/pub/renamed.bin", false}}}}),
              "ok: Deleted 2 item(s)");
    EXPECT_TRUE(std::filesystem::is_empty(server_->pub()));
}

// Two windows moving one 50 MB file at once into one folder: the file ends
// whole, or one of them is refused with a sentence; never is a damaged file
// reported as done.
TEST_F(FtpTls, TwoTransfersOfOneFileAtOnceNeverShareItsPart) {
    auto first = connect_trusted();
    auto second = connect_trusted();
    ASSERT_TRUE(first && second);
    const std::string content = random_bytes(50'000'000, 32);
    write_file(server_->pub() / "big.bin", content);
    const std::string whole = sha256_hex(content);
    auto into = local_ / "into";
    std::filesystem::create_directory(into);

    const BrowserCommand download{BrowserCommand::Download{{{"/pub/big.bin", false}}, into}};
    first->worker.commands.send(download);
    second->worker.commands.send(download);
    const std::vector<std::string> downloads{first->outcome(), second->outcome()};
    const std::string downloaded = "ok: Downloaded 1 file(s) to " + into.string();
    const std::string busy = "failed: " + part_busy_text(into / "big.bin.part");
    for (const std::string& outcome : downloads) EXPECT_TRUE(outcome == downloaded || outcome == busy) << outcome;
    EXPECT_FALSE(downloads[0] == busy && downloads[1] == busy);
    EXPECT_EQ(file_sha256(into / "big.bin"), whole);
    EXPECT_FALSE(std::filesystem::exists(into / "big.bin.part"));

    // The same upward: a second upload would append to the first one's part.
    std::filesystem::create_directory(server_->pub() / "up");
    std::filesystem::permissions(server_->pub() / "up", std::filesystem::perms(0777));
    const BrowserCommand upload{BrowserCommand::Upload{{into / "big.bin"}, "/pub/up"}};
    first->worker.commands.send(upload);
    second->worker.commands.send(upload);
    const std::vector<std::string> uploads{first->outcome(), second->outcome()};
    const std::string refused =
        "failed: /pub/up/big.bin is being uploaded by another transfer. Start this one again when that one has ended.";
    for (const std::string& outcome : uploads)
        EXPECT_TRUE(outcome == "ok: Uploaded 1 file(s)" || outcome == refused) << outcome;
    EXPECT_FALSE(uploads[0] == refused && uploads[1] == refused);
    EXPECT_EQ(file_sha256(server_->pub() / "up" / "big.bin"), whole);
    EXPECT_FALSE(std::filesystem::exists(server_->pub() / "up" / "big.bin.part"));
}

}  // namespace
}  // namespace kv
