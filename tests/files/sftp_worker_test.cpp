// The SFTP worker against a throwaway sshd on loopback.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <set>

#include "files/part_file.hpp"
#include "files/peers.hpp"
#include "files/sftp_worker.hpp"
#include "files/sftp_relay.hpp"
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
using test::set_mtime;
using test::sha256_hex;
using test::write_file;

std::string current_user() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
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
}

// What sshd refuses is said in words, never as a status number.
TEST_F(SftpWorker, RefusalsSayWhatTheServerMeant) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    std::filesystem::create_directories(remote_ / "full");
    write_file(remote_ / "full" / "f", "f");
    const std::string no_such = ": The server refused: no such file or folder.";
    struct Case {
        BrowserCommand command;
        std::string outcome;
    } cases[] = {
        {{BrowserCommand::List{remote + "/none"}}, "failed: Cannot open " + remote + "/none" + no_such},
        {{BrowserCommand::Rename{remote + "/none", remote + "/x"}}, "failed: Cannot rename " + remote + "/none" + no_such},
        {{BrowserCommand::SetPermissions{{remote + "/none"}, 0644}},
         "failed: Cannot change permissions of " + remote + "/none" + no_such},
        {{BrowserCommand::Delete{{{remote + "/none", false}}}}, "failed: Cannot delete " + remote + "/none" + no_such},
        {{BrowserCommand::MakeFolder{remote + "/full"}},
         "failed: Cannot make " + remote + "/full: The server refused: the name exists already."},
        {{BrowserCommand::Download{{{remote + "/none", false}}, local_.path()}},
         "failed: Cannot open " + remote + "/none" + no_such},
    };
    for (const Case& c : cases) {
        const std::string outcome = browser->run(c.command);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(outcome.find("code"), std::string::npos) << outcome;
        if (!std::holds_alternative<BrowserCommand::List>(c.command.value) &&
            !std::holds_alternative<BrowserCommand::Download>(c.command.value))
            browser->next<BrowserEvent::Listing>();
    }
}

// A part that is not only this transfer's file (a hard link to another file,
// a symbolic link) is neither resumed nor written, here or on the server: the
// other file stays as it was, a new part takes the name and the log says so.
TEST_F(SftpWorker, APartThatIsNotOnlyOursIsNeitherResumedNorWritten) {
    auto browser = open();
    const std::string remote = remote_.path().string();
    const std::string body = random_bytes(600'000, 24);
    const std::string fits = body.substr(0, 100'000);  // newer and shorter: a part of its own would resume
    struct Case {
        std::string what;
        bool upload;
        bool symbolic;
        std::string other;  // the other file's bytes
        std::string said;
    } cases[] = {
        {"a download's part that is a hard link", false, false, fits, " is also the name of another file (a hard link)"},
        {"an upload's part that is a hard link", true, false, fits, " on the server is also the name of another file (a hard link)"},
        {"an upload's part that is a symbolic link", true, true, fits, " on the server is a symbolic link"},
        {"an upload's part that is a hard link to a longer file", true, false, body + "more",
         " on the server is also the name of another file (a hard link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The part lies beside the target; the source is on the other side.
        const std::filesystem::path side = c.upload ? remote_.path() : local_.path();
        const std::filesystem::path source = (c.upload ? local_ : remote_) / "f.bin";
        write_file(source, body);
        set_mtime(source, 1'600'000'000);
        std::filesystem::remove(side / "f.bin");
        write_file(side / "other", c.other);
        set_mtime(side / "other", 1'700'000'000);
        if (c.symbolic)
            std::filesystem::create_symlink(side / "other", side / "f.bin.part");
        else
            std::filesystem::create_hard_link(side / "other", side / "f.bin.part");
        // The status says why the part was not resumed.
        EXPECT_EQ(browser->run(c.upload ? BrowserCommand{BrowserCommand::Upload{{local_ / "f.bin"}, remote}}
                                        : BrowserCommand{BrowserCommand::Download{{{remote + "/f.bin", false}}, local_.path()}}),
                  (c.upload ? "ok: Uploaded 1 file(s). " : "ok: Downloaded 1 file(s) to " + local_.path().string() + ". ") +
                      (side / "f.bin.part").string() + c.said + ", so it was not resumed: a new part was started.");
        EXPECT_TRUE(read_file(side / "other") == c.other);
        EXPECT_EQ(file_sha256(side / "f.bin"), sha256_hex(body));
        EXPECT_FALSE(std::filesystem::exists(side / "f.bin.part"));
        std::filesystem::remove(side / "other");
    }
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

// Starts an sshd that runs the Python script, with the argument, in place of
// its SFTP service, and fills in a profile that logs in there with a key.
void start_sshd_running(const std::filesystem::path& script, const std::string& argument,
                        std::unique_ptr<test::SshdServer>& server, SessionProfile& profile, test::EnvGuard& env) {
    test::SshdOptions options;
    options.config_lines = {"ForceCommand /usr/bin/python3 " + script.string() + " " + argument};
    auto started = test::SshdServer::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auto key = test::make_key_pair(server->home() / ".ssh", "id_ed25519", "ed25519");
    ASSERT_TRUE(key) << key.error();
    server->authorize(key->public_line);
    env.set("HOME", server->home().string());
    env.set("SSH_AUTH_SOCK", std::nullopt);
    profile.protocol = Protocol::Sftp;
    profile.hostname = "127.0.0.1";
    profile.port = server->port();
    profile.username = current_user();
    profile.known_hosts_file = (server->home() / ".ssh" / "known_hosts").string();
    test::write_text_file(profile.known_hosts_file, server->known_hosts_line("ed25519") + "\n");
    profile.identity_file = key->private_key.string();
}

// sshd runs a scripted SFTP server in place of its own (kHostileSftpScript).
class SftpHostile : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(scripts_ / "sftp.py", test::kHostileSftpScript);
        SessionProfile profile;
        start_sshd_running(scripts_ / "sftp.py", flaky_.path().string(), server_, profile, env_);
        if (HasFatalFailure()) return;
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
              "failed: x.bin: The server refused the write: the operation failed.");
    ASSERT_TRUE(std::filesystem::exists(flaky_ / "x.bin.part"));
    EXPECT_EQ(std::filesystem::file_size(flaky_ / "x.bin.part"), 2u * 65536);
    EXPECT_EQ(file_sha256(flaky_ / "x.bin.part"), sha256_hex(body.substr(0, 2 * 65536)));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// sshd's SFTP service is the relay of sftp_relay.hpp in front of OpenSSH's
// sftp-server; every session opened reads the relay's mode anew.
class SftpRelay : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(scripts_ / "relay.py", test::kSftpRelayScript);
        start_sshd_running(scripts_ / "relay.py", (scripts_ / "mode").string(), server_, profile_, env_);
        write_file(remote_ / "small.txt", "small\n");
    }

    // A session whose relay runs in the mode, connected and listed; its
    // worker gives a silent server up after `silence`.
    std::unique_ptr<Browser> open(const std::string& mode, std::chrono::milliseconds silence = kSftpSilenceLimit) {
        write_file(scripts_ / "mode", mode);
        auto [commands, command_receiver] = channel<BrowserCommand>();
        auto [event_sender, events] = channel<BrowserEvent>();
        auto [answers, answer_receiver] = channel<std::string>();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto inputs = std::make_shared<SftpWorkerInputs>(SftpWorkerInputs{
            clone_session_profile(profile_), test::key_login, std::move(event_sender), std::move(command_receiver),
            std::move(answer_receiver), cancel, silence});
        std::thread([inputs] { run_sftp_worker(std::move(*inputs)); }).detach();
        auto browser = std::make_unique<Browser>(
            Browser{BrowserWorker{std::move(commands), std::move(events), std::move(answers), cancel}, {}});
        EXPECT_TRUE(browser->next<BrowserEvent::Connected>()) << browser->log << server_->log_text();
        EXPECT_TRUE(browser->next<BrowserEvent::Listing>());
        return browser;
    }

    // The Failed event of a command that is running, and how long it took to come.
    struct Ending {
        std::string status;
        std::chrono::milliseconds after{};
    };
    static Ending failure(Browser& browser, std::chrono::milliseconds limit = 5s) {
        const auto start = std::chrono::steady_clock::now();
        auto failed = browser.next<BrowserEvent::Failed>(limit);
        return {failed ? failed->status : "no failure",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    }
    // Waits until a part file holds at least that much.
    static void wait_for_part(const std::filesystem::path& part, std::uint64_t bytes) {
        std::error_code ec;
        ASSERT_TRUE(test::wait_for([&] { return std::filesystem::file_size(part, ec) >= bytes; }, 10s))
            << part << " holds " << std::filesystem::file_size(part, ec);
    }
    // The session still serves a command after what it went through.
    void still_serves(Browser& browser) {
        browser.worker.commands.send({BrowserCommand::List{remote()}});
        auto listed = browser.next<BrowserEvent::Listing>(20s);
        while (listed && listed->folder != remote()) listed = browser.next<BrowserEvent::Listing>(20s);
        ASSERT_TRUE(listed) << "no listing";
        EXPECT_TRUE(test::find_entry(listed->entries, "small.txt"));
    }
    std::string remote() const { return remote_.path().string(); }

    test::TempDir scripts_, remote_, local_;
    test::EnvGuard env_;
    std::unique_ptr<test::SshdServer> server_;
    SessionProfile profile_;
};

constexpr std::uint64_t kMiB = 1u << 20;

// A download that ends short is no finished file: an answer of 0 bytes is
// asked again, and an end before the size is checked against the server's
// size once more; only a file that really shrank is taken as it now is.
TEST_F(SftpRelay, ShortDownloadsAreRefusedUnlessTheFileShrank) {
    const std::string body = random_bytes(3 * kMiB, 51);
    const std::string to = " to " + local_.path().string();
    struct Case {
        std::string mode;
        std::string outcome;
        std::uint64_t bytes;  // of the placed file, or of the part kept
    } cases[] = {
        {"zero-once 262144", "ok: Downloaded 1 file(s)" + to, 3 * kMiB},
        {"zero-always 262144", "failed: big.bin: the server sent no data after 262,144 of 3,145,728 bytes.", 262144},
        {"eof-at 1048576", "failed: big.bin: the server ended the transfer after 1048576 of 3145728 bytes.", kMiB},
        {"shrink 1048576", "ok: Downloaded 1 file(s)" + to, kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(remote_ / "big.bin", body);
        std::filesystem::remove(local_ / "big.bin");
        std::filesystem::remove(local_ / "big.bin.part");
        auto browser = open(c.mode);
        EXPECT_EQ(browser->run({BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}}), c.outcome);
        const bool placed = c.outcome.starts_with("ok: ");
        EXPECT_EQ(std::filesystem::exists(local_ / "big.bin"), placed);
        EXPECT_EQ(std::filesystem::exists(local_ / "big.bin.part"), !placed);
        EXPECT_TRUE(read_file(local_ / (placed ? "big.bin" : "big.bin.part")) == body.substr(0, c.bytes));
    }
}

// Cancel ends a transfer or a listing whose server stopped answering within
// a second; the part stays and a later session resumes it.
TEST_F(SftpRelay, CancelEndsStalledOperationsWithinASecond) {
    const std::string body = random_bytes(3 * kMiB, 52);
    write_file(remote_ / "big.bin", body);
    {
        auto browser = open("stall-read 8");
        browser->worker.commands.send({BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}});
        wait_for_part(local_ / "big.bin.part", 8 * 65536);
        std::this_thread::sleep_for(200ms);
        browser->worker.cancel->store(true);
        Ending ended = failure(*browser);
        EXPECT_EQ(ended.status, "Cancelled. Start the same transfer again to resume it.");
        EXPECT_LT(ended.after, 1s);
        EXPECT_TRUE(read_file(local_ / "big.bin.part") == body.substr(0, 8 * 65536));
        still_serves(*browser);
    }
    auto resumed = open("none");
    EXPECT_EQ(resumed->run({BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(local_ / "big.bin"), sha256_hex(body));

    write_file(local_ / "up.bin", body);
    {
        auto browser = open("stall-write 8");
        browser->worker.commands.send({BrowserCommand::Upload{{local_ / "up.bin"}, remote()}});
        wait_for_part(remote_ / "up.bin.part", kMiB);
        std::this_thread::sleep_for(200ms);
        browser->worker.cancel->store(true);
        Ending ended = failure(*browser);
        EXPECT_EQ(ended.status, "Cancelled. Start the same transfer again to resume it.");
        EXPECT_LT(ended.after, 1s);
        // The part holds what the server confirmed, nothing after a gap.
        EXPECT_TRUE(test::wait_for([&] {
            return std::filesystem::file_size(remote_ / "up.bin.part") == 8 * 65536;
        }, 5s)) << std::filesystem::file_size(remote_ / "up.bin.part");
        EXPECT_TRUE(read_file(remote_ / "up.bin.part") == body.substr(0, 8 * 65536));
        EXPECT_TRUE(browser->next<BrowserEvent::Listing>(10s));
        still_serves(*browser);
    }
    resumed = open("none");
    EXPECT_EQ(resumed->run({BrowserCommand::Upload{{local_ / "up.bin"}, remote()}}), "ok: Uploaded 1 file(s) (1 resumed)");
    EXPECT_EQ(file_sha256(remote_ / "up.bin"), sha256_hex(body));

    std::filesystem::create_directory(remote_ / "stalled");
    write_file(remote_ / "stalled" / "inside", "x");
    auto browser = open("stall-readdir stalled");
    browser->worker.commands.send({BrowserCommand::List{remote() + "/stalled"}});
    std::this_thread::sleep_for(300ms);
    browser->worker.cancel->store(true);
    Ending ended = failure(*browser);
    EXPECT_EQ(ended.status, "Cancelled");
    EXPECT_LT(ended.after, 1s);
    still_serves(*browser);
}

// A lookup that a cancel ends decides nothing: the part of a download or of
// an upload is neither started over nor emptied on what the server did not
// answer.
TEST_F(SftpRelay, ACancelledLookupLeavesThePartAlone) {
    const std::string body = random_bytes(kMiB, 54);
    write_file(remote_ / "big.bin", body);
    write_file(local_ / "big.bin.part", body.substr(0, 300'000));
    write_file(local_ / "up.bin", body);
    write_file(remote_ / "up.bin.part", body.substr(0, 300'000));
    struct Case {
        std::string looked_up;
        BrowserCommand command;
        std::filesystem::path part;
    } cases[] = {
        {"big.bin", {BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}}, local_ / "big.bin.part"},
        {"up.bin.part", {BrowserCommand::Upload{{local_ / "up.bin"}, remote()}}, remote_ / "up.bin.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.looked_up);
        auto browser = open("slow-stat 2 " + c.looked_up);
        browser->worker.commands.send(c.command);
        std::this_thread::sleep_for(300ms);
        browser->worker.cancel->store(true);
        Ending ended = failure(*browser);
        EXPECT_EQ(ended.status, "Cancelled. Start the same transfer again to resume it.");
        EXPECT_LT(ended.after, 1s);
        std::this_thread::sleep_for(2s);  // the late answer and whatever the server still does
        EXPECT_TRUE(read_file(c.part) == body.substr(0, 300'000)) << std::filesystem::exists(c.part);
    }
}

// A server that stays silent for the limit ends the operation with a
// sentence that says so; the part stays and the session goes on. (The limit
// also holds for the relay's start, which on a loaded machine can take
// longer than a second.)
TEST_F(SftpRelay, ASilentServerEndsTheOperationWithASentence) {
    const std::string body = random_bytes(2 * kMiB, 53);
    write_file(remote_ / "big.bin", body);
    write_file(local_ / "up.bin", body);
    std::filesystem::create_directory(remote_ / "stalled");
    const std::string silent = ": the server stopped answering (nothing came for 3 s).";
    struct Case {
        std::string mode;
        BrowserCommand command;
        std::string outcome;
        std::filesystem::path part;  // what stays, with the first 8 blocks
    } cases[] = {
        {"stall-read 8", {BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}},
         "failed: big.bin" + silent, local_ / "big.bin.part"},
        {"stall-write 8", {BrowserCommand::Upload{{local_ / "up.bin"}, remote()}}, "failed: up.bin" + silent,
         remote_ / "up.bin.part"},
        {"stall-readdir stalled", {BrowserCommand::List{remote() + "/stalled"}},
         "failed: Cannot open " + remote() + "/stalled" + silent, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto browser = open(c.mode, 3s);
        EXPECT_EQ(browser->run(c.command), c.outcome);
        if (!c.part.empty()) {
            EXPECT_TRUE(test::wait_for([&] { return read_file(c.part) == body.substr(0, 8 * 65536); }, 5s))
                << std::filesystem::file_size(c.part);
        }
        still_serves(*browser);
    }
}

// A Cancel at any step of an upload over a server file, or while a download
// over a local file waits for its last answer, leaves the name holding the
// old file or the new one, whole: the steps that finish a replace, once
// begun, run whatever Cancel says, in one step where the server offers
// posix-rename and in three where it does not.
TEST_F(SftpRelay, ACancelAtAnyStepOfAReplaceLeavesTheNameWhole) {
    const std::string old_body = "the old file\n";
    const std::string body = random_bytes(8 * 65536, 55);
    const std::string cancelled = "failed: Cancelled. Start the same transfer again to resume it.";
    struct Case {
        std::string step;
        std::string mode;
        bool upload;
        std::string outcome;
        bool replaced;  // the name holds the new file afterwards
    } cases[] = {
        {"while writing", "stall-write 4", true, cancelled, false},
        {"while the new file takes the name in one step", "slow-rename 1.5 /u.bin.part", true, "ok: Uploaded 1 file(s)",
         true},
        {"while renaming the old file aside", "slow-rename 1.5 /u.bin\nhide-posix-rename", true,
         "ok: Uploaded 1 file(s)", true},
        {"while placing the new file", "slow-rename 1.5 /u.bin.part 1\nhide-posix-rename", true,
         "ok: Uploaded 1 file(s)", true},
        {"while removing the old file", "slow-remove 1.5 /u.bin.kelvaran-old\nhide-posix-rename", true,
         "ok: Uploaded 1 file(s)", true},
        {"while the download's last answer is owed", "stall-read 8", false, cancelled, false},
    };
    write_file(local_ / "u.bin", body);
    write_file(remote_ / "d.bin", body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::filesystem::path name = c.upload ? remote_ / "u.bin" : local_ / "d.bin";
        write_file(name, old_body);
        for (const char* gone : {".part", ".kelvaran-old"}) std::filesystem::remove(name.string() + gone);
        std::filesystem::remove(scripts_ / "mode.held");
        auto browser = open(c.mode);
        browser->worker.commands.send(c.upload ? BrowserCommand{BrowserCommand::Upload{{local_ / "u.bin"}, remote()}}
                                               : BrowserCommand{BrowserCommand::Download{{{remote() + "/d.bin", false}}, local_.path()}});
        if (c.mode.starts_with("stall-")) {
            wait_for_part(name.string() + ".part", c.upload ? 4 * 65536 : 8 * 65536);
            std::this_thread::sleep_for(200ms);
        } else {
            ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(scripts_ / "mode.held"); }, 20s));
        }
        browser->worker.cancel->store(true);
        EXPECT_EQ(browser->outcome(), c.outcome);
        EXPECT_TRUE(read_file(name) == (c.replaced ? body : old_body)) << std::filesystem::exists(name);
        EXPECT_FALSE(std::filesystem::exists(name.string() + ".kelvaran-old"));
        EXPECT_EQ(std::filesystem::exists(name.string() + ".part"), !c.replaced);
        still_serves(*browser);
    }
}

// Where the server offers posix-rename the new file takes the name in one
// step: the name never goes, not even for the second that each rename of
// the part is held up here.
TEST_F(SftpRelay, AReplaceWithPosixRenameNeverLeavesTheNameEmpty) {
    const std::string body = random_bytes(4 * 65536, 60);
    write_file(local_ / "u.bin", body);
    write_file(remote_ / "u.bin", "the old file\n");
    auto browser = open("slow-rename 1 /u.bin.part");
    browser->worker.commands.send({BrowserCommand::Upload{{local_ / "u.bin"}, remote()}});
    std::optional<std::string> outcome;
    bool emptied = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists(remote_ / "u.bin")) emptied = true;
        auto event = browser->worker.events.recv_timeout(5ms);
        if (!event) continue;
        if (auto* done = std::get_if<BrowserEvent::Done>(&event->value)) outcome = "ok: " + done->status;
        if (auto* failed = std::get_if<BrowserEvent::Failed>(&event->value)) outcome = "failed: " + failed->status;
    }
    EXPECT_EQ(outcome, "ok: Uploaded 1 file(s)");
    EXPECT_FALSE(emptied);
    EXPECT_TRUE(read_file(remote_ / "u.bin") == body);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(remote_.path()), {}), 2);  // u.bin, small.txt
}

// A replace that the server refuses or whose connection is cut at any step
// leaves the name with the old file or the new one where the server
// answers, names every copy it leaves in the status, and never takes a copy
// an earlier replace kept.
TEST_F(SftpRelay, EveryCopyAReplaceLeavesIsNamedAndAnEarlierOneKept) {
    const std::string old_body = "the old file\n", earlier = "kept by an earlier replace\n";
    const std::string body = random_bytes(4 * 65536, 57);
    const std::string target = remote() + "/u.bin", part = target + ".part", kept = target + ".kelvaran-old-2";
    const std::string cannot_place = "Cannot rename " + part + " to " + target;
    const std::string code4 = "The server refused: the operation failed (refused).";
    const std::string unsure = "), and the server could not be asked afterwards, so ";
    // The server without posix-rename, where the old file is moved aside.
    const std::string three = "\nhide-posix-rename";
    struct Case {
        std::string mode;
        std::string outcome;     // the command's own result, up to what the connection's loss adds
        std::string then;        // what that result is known by in the status after the folder could not be listed
        std::string name_holds;  // "old", "new" or "" (gone)
        bool kept_holds_old;
        bool part_left;
    } cases[] = {
        // With posix-rename: one step, and the three when it is refused.
        {"none", "ok: Uploaded 1 file(s)", "", "new", false, false},
        {"refuse-rename /u.bin.part", "failed: " + cannot_place + ": " + code4, "", "old", false, true},
        {"cut-rename /u.bin.part", "failed: " + cannot_place + ": no answer came (",
         unsure + target + " holds the new file, or the new file is still " + part + ".", "new", false, false},
        // Without it.
        {"none" + three, "ok: Uploaded 1 file(s)", "", "new", false, false},
        {"refuse-remove /u.bin.kelvaran-old-2" + three,
         "ok: Uploaded 1 file(s). The old file is kept as " + kept + ": the server did not remove it.", "", "new", true,
         false},
        {"refuse-rename /u.bin.part 1" + three, "failed: " + cannot_place + ": " + code4, "", "old", false, true},
        {"refuse-rename /u.bin.part 1\nrefuse-rename /u.bin.kelvaran-old-2" + three,
         "failed: " + cannot_place + ": " + code4 + "; the old file is kept as " + kept + ".", "", "", true, true},
        {"refuse-rename /u.bin" + three, "failed: Cannot replace " + target + ": " + code4, "", "old", false, true},
        {"cut-rename /u.bin" + three, "failed: Cannot replace " + target + ": no answer came (",
         unsure + "the old file is still " + target + " or kept as " + kept + ", and the new file is " + part + ".", "",
         true, true},
        {"cut-rename /u.bin.part 1" + three, "failed: " + cannot_place + ": no answer came (",
         unsure + target + " holds the new file, or the new file is still " + part + "; the old file is kept as " +
             kept + ".",
         "new", true, false},
        {"cut-remove /u.bin.kelvaran-old-2" + three,
         "ok: Uploaded 1 file(s). The old file may still be kept as " + kept + ": no answer came to removing it.", "",
         "new", false, false},
    };
    write_file(local_ / "u.bin", body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(remote_ / "u.bin", old_body);
        write_file(remote_ / "u.bin.kelvaran-old", earlier);
        for (const char* gone : {"u.bin.part", "u.bin.kelvaran-old-2"}) std::filesystem::remove(remote_ / gone);
        auto browser = open(c.mode);
        const std::string outcome = browser->run({BrowserCommand::Upload{{local_ / "u.bin"}, remote()}});
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        EXPECT_TRUE(outcome.ends_with(c.then)) << outcome;
        if (c.mode.starts_with("cut-")) {
            // The folder cannot be listed again; the status keeps the result.
            auto failed = browser->next<BrowserEvent::Failed>();
            ASSERT_TRUE(failed);
            EXPECT_TRUE(failed->status.starts_with(outcome.substr(outcome.find(' ') + 1) + " Listing the folder again failed: "))
                << failed->status;
        }
        const bool exists = std::filesystem::exists(remote_ / "u.bin");
        EXPECT_EQ(exists, !c.name_holds.empty());
        if (exists) EXPECT_TRUE(read_file(remote_ / "u.bin") == (c.name_holds == "new" ? body : old_body));
        EXPECT_EQ(read_file(remote_ / "u.bin.kelvaran-old"), earlier);
        EXPECT_EQ(std::filesystem::exists(remote_ / "u.bin.kelvaran-old-2"), c.kept_holds_old);
        if (c.kept_holds_old) EXPECT_EQ(read_file(remote_ / "u.bin.kelvaran-old-2"), old_body);
        EXPECT_EQ(std::filesystem::exists(remote_ / "u.bin.part"), c.part_left);
        if (c.part_left) EXPECT_TRUE(read_file(remote_ / "u.bin.part") == body);
    }
}

// A name of 250 bytes (82 CJK characters and ".bin") is uploaded over its
// old copy: in one step where the server offers posix-rename, else with the
// old file moved aside under a kept name cut to fit 255 bytes (and the next
// kept name where an earlier copy has that one). A lookup the server refuses
// for any other reason than "no such file" never counts as a free name.
TEST_F(SftpRelay, AReplaceOfALongNameMovesTheOldFileAsideUnderAShorterName) {
    auto repeated = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "\xE5\x90\x8D";
        return text;
    };
    const std::string name = repeated(82) + ".bin";
    ASSERT_EQ(name.size(), 250u);
    const std::string target = remote() + "/" + name;
    const std::string kept = remote() + "/" + repeated(80) + "~.kelvaran-old";
    const std::string next_kept = remote() + "/" + repeated(79) + "~.kelvaran-old-2";
    const std::string old_body = "the old file\n", earlier = "kept earlier\n";
    const std::string body = random_bytes(3 * 65536, 59);
    write_file(local_ / name, body);
    struct Case {
        std::string mode;
        bool earlier_kept;      // a copy an earlier replace kept has the first kept name
        std::string outcome;
        std::string old_kept;   // where the old file is afterwards, when not gone
        bool replaced;
    } cases[] = {
        {"none", false, "ok: Uploaded 1 file(s)", "", true},
        {"none\nhide-posix-rename", false, "ok: Uploaded 1 file(s)", "", true},
        {"refuse-remove ~.kelvaran-old-2\nhide-posix-rename", true,
         "ok: Uploaded 1 file(s). The old file is kept as " + next_kept + ": the server did not remove it.", next_kept,
         true},
        {"refuse-lstat ~.kelvaran-old\nhide-posix-rename", false,
         "failed: Cannot replace " + target + ": the server would not say whether " + kept +
             " is free (The server refused: a name in the request is too long, or the request is malformed.), so the "
             "old file was not moved aside.",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const auto& entry : std::filesystem::directory_iterator(remote_.path()))
            std::filesystem::remove(entry.path());
        write_file(remote_ / name, old_body);
        if (c.earlier_kept) write_file(kept, earlier);
        auto browser = open(c.mode);
        EXPECT_EQ(browser->run({BrowserCommand::Upload{{local_ / name}, remote()}}), c.outcome);
        EXPECT_TRUE(read_file(target) == (c.replaced ? body : old_body));
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(remote_.path())) left.insert(entry.path().string());
        std::set<std::string> expected{target};
        if (c.earlier_kept) expected.insert(kept);
        if (!c.old_kept.empty()) expected.insert(c.old_kept);
        if (!c.replaced) expected.insert(target + ".part");
        EXPECT_EQ(left, expected);
        if (c.earlier_kept) EXPECT_EQ(read_file(kept), earlier);
        if (!c.old_kept.empty()) EXPECT_EQ(read_file(c.old_kept), old_body);
    }
}

// A server that gives no long names leaves a part's link count unknown: the
// part is not resumed (it may be another file's name too), the other file
// stays as it was, and the status says why.
TEST_F(SftpRelay, APartOfUnknownLinkCountIsNotResumed) {
    const std::string body = random_bytes(600'000, 58);
    write_file(local_ / "f.bin", body);
    set_mtime(local_ / "f.bin", 1'600'000'000);
    const std::string fits = body.substr(0, 100'000);
    for (bool hard_link : {true, false}) {
        SCOPED_TRACE(hard_link ? "a hard link" : "a part of its own");
        std::filesystem::remove(remote_ / "f.bin");
        write_file(remote_ / "other", fits);
        set_mtime(remote_ / "other", 1'700'000'000);
        if (hard_link)
            std::filesystem::create_hard_link(remote_ / "other", remote_ / "f.bin.part");
        else
            std::filesystem::copy_file(remote_ / "other", remote_ / "f.bin.part");
        auto browser = open("blank-long-names");
        EXPECT_EQ(browser->run({BrowserCommand::Upload{{local_ / "f.bin"}, remote()}}),
                  "ok: Uploaded 1 file(s). " + remote() +
                      "/f.bin.part on the server may also be the name of another file (the server does not tell how "
                      "many names it has), so it was not resumed: a new part was started.");
        EXPECT_TRUE(read_file(remote_ / "other") == fits);
        EXPECT_EQ(file_sha256(remote_ / "f.bin"), sha256_hex(body));
        EXPECT_FALSE(std::filesystem::exists(remote_ / "f.bin.part"));
    }
}

// After a Cancel on a server that left requests unanswered, the next command
// goes out at once on a fresh channel, instead of behind those requests
// until the silence limit.
TEST_F(SftpRelay, AfterACancelTheNextCommandDoesNotWaitOutTheStall) {
    const std::string body = random_bytes(3 * kMiB, 56);
    write_file(remote_ / "big.bin", body);
    auto browser = open("stall-read 8", 30s);
    const BrowserCommand download{BrowserCommand::Download{{{remote() + "/big.bin", false}}, local_.path()}};
    browser->worker.commands.send(download);
    wait_for_part(local_ / "big.bin.part", 8 * 65536);
    std::this_thread::sleep_for(200ms);
    browser->worker.cancel->store(true);
    EXPECT_EQ(failure(*browser).status, "Cancelled. Start the same transfer again to resume it.");
    write_file(scripts_ / "mode", "none");  // what a fresh channel's server does
    browser->worker.cancel->store(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(browser->run(download), "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(file_sha256(local_ / "big.bin"), sha256_hex(body));
}

// Link targets are looked up many at a time: a folder of 300 links whose
// lookups each take 0.2 s lists in far less than 300 x 0.2 s, and lists
// exactly as one looked up link by link.
TEST_F(SftpRelay, LinksInAFolderAreLookedUpTogether) {
    std::filesystem::create_directories(remote_ / "targets" / "folder");
    write_file(remote_ / "targets" / "file", "f");
    std::filesystem::create_directory(remote_ / "links");
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "l%03d", i);
        const char* target = i % 3 == 0 ? "folder" : i % 3 == 1 ? "file" : "missing";
        std::filesystem::create_symlink(remote_ / "targets" / target, remote_ / "links" / name);
    }
    write_file(remote_ / "links" / "plain", "p");
    auto plain = open("none");
    plain->worker.commands.send({BrowserCommand::List{remote() + "/links"}});
    auto expected = plain->next<BrowserEvent::Listing>();
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->entries.size(), 301u);
    EXPECT_EQ(std::count_if(expected->entries.begin(), expected->entries.end(), [](const RemoteEntry& e) {
                  return e.is_link && e.is_dir;
              }), 100);

    auto slow = open("slow-stat 0.2");
    const auto start = std::chrono::steady_clock::now();
    slow->worker.commands.send({BrowserCommand::List{remote() + "/links"}});
    auto listed = slow->next<BrowserEvent::Listing>(120s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(listed);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(listed->entries, expected->entries);
}

}  // namespace
}  // namespace kv
