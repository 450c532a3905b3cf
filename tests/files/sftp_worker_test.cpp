// The SFTP worker against a throwaway sshd on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "files/part_file.hpp"
#include "files/peers.hpp"
#include "files/sftp_worker.hpp"
#include "files/ssh_key_login.hpp"
#include "files/worker_driver.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::file_sha256;
using test::random_bytes;
using test::read_file;
using test::sha256_hex;
using test::write_file;

std::string current_user() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Collects a worker's events.
struct Browser {
    BrowserWorker worker;
    std::string log;

    template <class T>
    std::optional<T> next(std::chrono::milliseconds limit = 30s) {
        return test::next_event_of<T>(worker.events, limit, [this](const BrowserEvent& event) {
            if (auto* line = std::get_if<BrowserEvent::Log>(&event.value)) log += line->text;
        });
    }
    std::string run(BrowserCommand command) {
        worker.commands.send(std::move(command));
        return outcome();
    }
    // The end of the command running now: "ok: ..." or "failed: ...".
    std::string outcome() {
        while (true) {
            auto event = worker.events.recv_timeout(60s);
            if (!event) return "no answer";
            if (auto* done = std::get_if<BrowserEvent::Done>(&event->value)) return "ok: " + done->status;
            if (auto* failed = std::get_if<BrowserEvent::Failed>(&event->value)) return "failed: " + failed->status;
            if (auto* line = std::get_if<BrowserEvent::Log>(&event->value)) log += line->text;
        }
    }
};

class SftpWorker : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = test::SshdServer::start();
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        auto key = test::make_key_pair(server_->home() / ".ssh", "id_ed25519", "ed25519");
        ASSERT_TRUE(key) << key.error();
        key_ = *key;
        server_->authorize(key_.public_line);
        env_.set("HOME", server_->home().string());
        env_.set("SSH_AUTH_SOCK", std::nullopt);
        test::write_text_file(server_->home() / ".ssh" / "known_hosts", server_->known_hosts_line("ed25519") + "\n");
    }
    SessionProfile profile() const {
        SessionProfile p;
        p.protocol = Protocol::Sftp;
        p.hostname = "127.0.0.1";
        p.port = server_->port();
        p.username = current_user();
        p.known_hosts_file = (server_->home() / ".ssh" / "known_hosts").string();
        p.ssh_ignore_config = true;
        p.identity_file = key_.private_key.string();
        p.keepalive_seconds = 0;
        return p;
    }
    std::unique_ptr<Browser> open() {
        auto browser = std::make_unique<Browser>(Browser{open_browser_worker(profile(), std::nullopt, test::key_login), {}});
        auto connected = browser->next<BrowserEvent::Connected>();
        EXPECT_TRUE(connected) << browser->log << server_->log_text();
        EXPECT_TRUE(browser->next<BrowserEvent::Listing>());
        // The engine's terminal output reaches the log as lines.
        EXPECT_TRUE(test::wait_for([&] {
            while (auto event = browser->worker.events.try_recv())
                if (auto* line = std::get_if<BrowserEvent::Log>(&event->value)) browser->log += line->text;
            return browser->log.find("Logged in\nas a test\n") != std::string::npos;
        }, 5s)) << browser->log;
        return browser;
    }

    std::unique_ptr<test::SshdServer> server_;
    test::KeyPair key_;
    test::EnvGuard env_;
    test::TempDir remote_;
    test::TempDir local_;
};

TEST_F(SftpWorker, ListsAndMovesTreesBothWays) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    write_file(remote_ / "a.txt", "abc");
    std::filesystem::create_directory(remote_ / "Sub");
    std::filesystem::create_symlink(remote_ / "Sub", remote_ / "sublink");
    browser->worker.commands.send({BrowserCommand::List{remote}});
    auto listing = browser->next<BrowserEvent::Listing>();
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 3u);
    EXPECT_EQ(listing->entries[0].name, "Sub");
    EXPECT_EQ(listing->entries[1].name, "sublink");
    EXPECT_TRUE(listing->entries[1].is_dir);
    EXPECT_TRUE(listing->entries[1].is_link);
    EXPECT_EQ(listing->entries[2].size, 3u);
    EXPECT_EQ(listing->entries[2].permissions.value_or(0) & 0777, 0644u);

    auto tree = local_ / "tree";
    std::filesystem::create_directories(tree / "inner");
    write_file(tree / "big.bin", random_bytes(3'000'000, 21));
    write_file(tree / "inner" / "small.txt", "small\n");
    write_file(tree / "empty", "");
    std::filesystem::create_symlink(tree / "inner", tree / "innerlink");
    EXPECT_EQ(browser->run({BrowserCommand::Upload{{tree}, remote}}), "ok: Uploaded 3 file(s); 1 link(s) to folders skipped");
    EXPECT_EQ(read_file(remote_ / "tree" / "empty"), "");
    EXPECT_EQ(file_sha256(remote_ / "tree" / "big.bin"), file_sha256(tree / "big.bin"));
    EXPECT_EQ(read_file(remote_ / "tree" / "inner" / "small.txt"), "small\n");
    browser->next<BrowserEvent::Listing>();

    auto back = local_ / "back";
    std::filesystem::create_directory(back);
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/tree", true}, {remote + "/sublink", true}}, back}}),
              "ok: Downloaded 3 file(s) to " + back.string());
    EXPECT_EQ(file_sha256(back / "tree" / "big.bin"), file_sha256(tree / "big.bin"));
    EXPECT_TRUE(std::filesystem::exists(back / "tree" / "empty"));
    EXPECT_FALSE(std::filesystem::exists(back / "tree" / "empty.part"));
    EXPECT_EQ(read_file(back / "tree" / "inner" / "small.txt"), "small\n");
}


TEST_F(SftpWorker, FolderDownloadsStayInTheChosenFolder) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    test::write_escaping_tree(remote_.path());
    auto chosen = local_ / "a" / "chosen";
    std::filesystem::create_directories(chosen);
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/top/clean", true}}, chosen}}),
              "ok: Downloaded 2 file(s) to " + chosen.string());
    EXPECT_EQ(read_file(chosen / "clean" / "esc_[2J.txt"), "esc");
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/top", true}}, chosen}}),
              "failed: Unsafe file name: " + remote + "/top/. ..");
    EXPECT_EQ(test::tree_of(local_.path()), test::kEscapingTreeResult);
}

TEST_F(SftpWorker, ResumesAndReplaces) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    std::string content = random_bytes(1'500'000, 22);
    write_file(remote_ / "r.bin", content);
    set_mtime(remote_ / "r.bin", 1'600'000'000);
    write_file(local_ / "r.bin.part", content.substr(0, 400'000));
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/r.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(local_ / "r.bin"), sha256_hex(content));
    struct stat st {};
    ASSERT_EQ(::stat((local_ / "r.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

    // A part as long as the server file and newer finishes without copying.
    write_file(local_ / "r.bin.part", content);
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/r.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");

    std::string up = random_bytes(900'000, 23);
    write_file(local_ / "u.bin", up);
    set_mtime(local_ / "u.bin", 1'600'000'000);
    write_file(remote_ / "u.bin.part", up.substr(0, 100'000));
    write_file(remote_ / "u.bin", "old target");
    EXPECT_EQ(browser->run({BrowserCommand::Upload{{local_ / "u.bin"}, remote}}), "ok: Uploaded 1 file(s) (1 resumed)");
    EXPECT_EQ(file_sha256(remote_ / "u.bin"), sha256_hex(up));
    EXPECT_FALSE(std::filesystem::exists(remote_ / "u.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(remote_ / "u.bin.kelvaran-old"));
    ASSERT_EQ(::stat((remote_ / "u.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
}

// Two windows (two sessions) moving one 50 MB file at once into one folder:
// the file ends whole, or one of them is refused with a sentence; never is a
// damaged file reported as done.
TEST_F(SftpWorker, TwoTransfersOfOneFileAtOnceNeverShareItsPart) {
    auto first = open();
    auto second = open();
    const std::string remote = remote_.path().string();
    const std::string content = random_bytes(50'000'000, 31);
    write_file(remote_ / "big.bin", content);
    const std::string whole = sha256_hex(content);

    const BrowserCommand download{BrowserCommand::Download{{{remote + "/big.bin", false}}, local_.path()}};
    first->worker.commands.send(download);
    second->worker.commands.send(download);
    const std::vector<std::string> downloads{first->outcome(), second->outcome()};
    const std::string downloaded = "ok: Downloaded 1 file(s) to " + local_.path().string();
    const std::string busy = "failed: " + part_busy_text(local_ / "big.bin.part");
    for (const std::string& outcome : downloads) EXPECT_TRUE(outcome == downloaded || outcome == busy) << outcome;
    EXPECT_FALSE(downloads[0] == busy && downloads[1] == busy);
    EXPECT_EQ(file_sha256(local_ / "big.bin"), whole);
    EXPECT_FALSE(std::filesystem::exists(local_ / "big.bin.part"));
    first->next<BrowserEvent::Listing>(1s);
    second->next<BrowserEvent::Listing>(1s);

    // The same upward, into one server file.
    const BrowserCommand upload{BrowserCommand::Upload{{local_ / "big.bin"}, remote + "/up"}};
    std::filesystem::create_directory(remote_ / "up");
    first->worker.commands.send(upload);
    second->worker.commands.send(upload);
    const std::vector<std::string> uploads{first->outcome(), second->outcome()};
    const std::string refused =
        "failed: " + remote + "/up/big.bin is being uploaded by another transfer. Start this one again when that one has ended.";
    for (const std::string& outcome : uploads)
        EXPECT_TRUE(outcome == "ok: Uploaded 1 file(s)" || outcome == refused) << outcome;
    EXPECT_FALSE(uploads[0] == refused && uploads[1] == refused);
    EXPECT_EQ(file_sha256(remote_ / "up" / "big.bin"), whole);
    EXPECT_FALSE(std::filesystem::exists(remote_ / "up" / "big.bin.part"));
}

TEST_F(SftpWorker, FolderCommands) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    browser->worker.commands.send({BrowserCommand::List{remote}});
    ASSERT_TRUE(browser->next<BrowserEvent::Listing>());
    EXPECT_EQ(browser->run({BrowserCommand::MakeFolder{remote + "/m"}}), "ok: Made folder " + remote + "/m");
    browser->next<BrowserEvent::Listing>();
    write_file(remote_ / "m" / "f", "f");
    EXPECT_EQ(browser->run({BrowserCommand::Rename{remote + "/m/f", remote + "/m/g"}}), "ok: Renamed");
    browser->next<BrowserEvent::Listing>();
    EXPECT_EQ(browser->run({BrowserCommand::SetPermissions{{remote + "/m/g"}, 420}}), "ok: Permissions set to 0644 on 1 item(s)");
    browser->next<BrowserEvent::Listing>();
    std::filesystem::create_directory(remote_ / "keep");
    write_file(remote_ / "keep" / "precious", "p");
    std::filesystem::create_symlink(remote_ / "keep", remote_ / "m" / "link");
    EXPECT_EQ(browser->run({BrowserCommand::Delete{{{remote + "/m", true}}}}), "ok: Deleted 1 item(s)");
    EXPECT_FALSE(std::filesystem::exists(remote_ / "m"));
    EXPECT_EQ(read_file(remote_ / "keep" / "precious"), "p");
    std::string missing = browser->run({BrowserCommand::List{remote + "/none"}});
    EXPECT_TRUE(missing.starts_with("failed: Cannot open " + remote + "/none: ")) << missing;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(SftpWorker, LogsInThroughTheEngineAskingAboutAnUnknownHost) {
    std::filesystem::remove(server_->home() / ".ssh" / "known_hosts");
    Browser browser{open_browser_worker(profile(), std::nullopt), {}};
    // The engine's question reaches the log; the typed answer reaches the engine.
    ASSERT_TRUE(test::wait_for([&] {
        while (auto event = browser.worker.events.try_recv()) {
            if (auto* line = std::get_if<BrowserEvent::Log>(&event->value)) browser.log += line->text;
            if (auto* gone = std::get_if<BrowserEvent::Disconnected>(&event->value)) browser.log += gone->reason;
        }
        return browser.log.find("(yes/no)? ") != std::string::npos;
    }, 30s)) << browser.log;
    EXPECT_EQ(browser.log.find('\r'), std::string::npos);
    browser.worker.answers.send("yes");
    auto connected = browser.next<BrowserEvent::Connected>();
    ASSERT_TRUE(connected) << browser.log;
    EXPECT_TRUE(browser.next<BrowserEvent::Listing>());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

class SftpCancel : public SftpWorker {};

TEST_F(SftpCancel, CancelledFolderDownloadKeepsFinishedFilesAndResumes) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    std::filesystem::create_directory(remote_ / "two");
    write_file(remote_ / "two" / "a.bin", random_bytes(200'000, 31));
    write_file(remote_ / "two" / "b.bin", random_bytes(8'000'000, 32));
    auto into = local_ / "in";
    std::filesystem::create_directory(into);
    browser->worker.commands.send({BrowserCommand::Download{{{remote + "/two", true}}, into}});
    // Cancel as soon as the first file has been reported finished.
    while (true) {
        auto progress = browser->next<BrowserEvent::Progress>();
        ASSERT_TRUE(progress);
        if (progress->name == "a.bin" && progress->done == 200'000) break;
    }
    browser->worker.cancel->store(true);
    auto failed = browser->next<BrowserEvent::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "Cancelled. Start the same transfer again to resume it.");
    EXPECT_EQ(file_sha256(into / "two" / "a.bin"), file_sha256(remote_ / "two" / "a.bin"));
    EXPECT_FALSE(std::filesystem::exists(into / "two" / "b.bin"));
    // The cancel lands between the files or inside the second; a part with
    // data is resumed.
    bool part_kept = std::filesystem::exists(into / "two" / "b.bin.part");
    EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote + "/two", true}}, into}}),
              "ok: Downloaded 2 file(s) to " + into.string() + (part_kept ? " (1 resumed)" : ""));
    EXPECT_EQ(file_sha256(into / "two" / "b.bin"), file_sha256(remote_ / "two" / "b.bin"));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// sshd runs a scripted SFTP server in place of its own (kHostileSftpScript).
class SftpHostile : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(scripts_ / "sftp.py", test::kHostileSftpScript);
        test::SshdOptions options;
        options.config_lines = {"ForceCommand /usr/bin/python3 " + (scripts_ / "sftp.py").string() + " " +
                                flaky_.path().string()};
        auto started = test::SshdServer::start(options);
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        auto key = test::make_key_pair(server_->home() / ".ssh", "id_ed25519", "ed25519");
        ASSERT_TRUE(key) << key.error();
        server_->authorize(key->public_line);
        env_.set("HOME", server_->home().string());
        SessionProfile profile;
        profile.protocol = Protocol::Sftp;
        profile.hostname = "127.0.0.1";
        profile.port = server_->port();
        profile.username = current_user();
        profile.known_hosts_file = (server_->home() / ".ssh" / "known_hosts").string();
        test::write_text_file(profile.known_hosts_file, server_->known_hosts_line("ed25519") + "\n");
        profile.identity_file = key->private_key.string();
        browser_ = std::make_unique<Browser>(Browser{open_browser_worker(profile, std::nullopt, test::key_login), {}});
        auto first = browser_->next<BrowserEvent::Listing>();
        ASSERT_TRUE(first) << browser_->log << server_->log_text();
        EXPECT_EQ(first->entries.size(), 1u);
    }
    std::optional<BrowserEvent::Listing> list(const std::string& folder) {
        browser_->worker.commands.send({BrowserCommand::List{folder}});
        return browser_->next<BrowserEvent::Listing>(120s);
    }

    test::TempDir scripts_, flaky_, local_;
    test::EnvGuard env_;
    std::unique_ptr<test::SshdServer> server_;
    std::unique_ptr<Browser> browser_;
};

TEST_F(SftpHostile, LongNamesAreLeftOutAndEndlessListingsCut) {
    auto listed = list("/long");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->entries.size(), 2u);
    EXPECT_EQ(listed->entries[0].name, "after");
    EXPECT_EQ(listed->entries[1].name, "first");
    EXPECT_EQ(listed->note, "Left out 2 entry(s) whose names are longer than 255 bytes.");

    listed = list("/endless");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->entries.size(), ListingLimits{}.entries);
    EXPECT_EQ(listed->note, "The listing was cut: only its first 500000 entries are shown.");

    // The session goes on: the cut listing was closed in step with the server.
    listed = list("/");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_EQ(listed->note, "");
}

// Writes go out without waiting for their answers, so the server may take
// writes after one it refused: the part ends where the refused one began,
// and a resume never takes the gap for sent data.
TEST_F(SftpHostile, ARefusedWriteLeavesNoGapInThePart) {
    const std::string body = random_bytes(1'000'000, 41);
    write_file(local_ / "x.bin", body);
    EXPECT_EQ(browser_->run({BrowserCommand::Upload{{local_ / "x.bin"}, "/flaky"}}),
              "failed: x.bin: write: sftp error code 4");
    ASSERT_TRUE(std::filesystem::exists(flaky_ / "x.bin.part"));
    EXPECT_EQ(std::filesystem::file_size(flaky_ / "x.bin.part"), 2u * 65536);
    EXPECT_EQ(file_sha256(flaky_ / "x.bin.part"), sha256_hex(body.substr(0, 2 * 65536)));
}

}  // namespace
}  // namespace kv
