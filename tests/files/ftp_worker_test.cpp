// The FTP worker against pyftpdlib on loopback (plain FTP).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/peers.hpp"
#include "files/worker_driver.hpp"

namespace kv {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr char kUser[] = "kelvaran";
constexpr char kPassword[] = "s3cret word";

class FtpWorker : public ::testing::Test {
protected:
    void start(const std::string& mode = "mlsd") {
        server_ = std::make_unique<PyFtpServer>(root_.path(), kUser, kPassword, mode);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    std::unique_ptr<Driver> connect(std::optional<std::string> password = std::string(kPassword)) {
        return std::make_unique<Driver>(ftp_profile(server_->port(), kUser, false), std::move(password),
                                        local_ / "known_ftp_certificates");
    }

    TempDir root_;
    TempDir local_;
    std::unique_ptr<PyFtpServer> server_;
};

TEST_F(FtpWorker, FirstListingInBothListingForms) {
    write_file(root_ / "a b.txt", "twelve bytes");
    std::filesystem::create_directory(root_ / "sub");
    std::filesystem::create_directory(root_ / "Alpha");
    write_file(root_ / "B.txt", "");
    for (std::string mode : {"mlsd", "list"}) {
        SCOPED_TRACE(mode);
        start(mode);
        auto driver = connect();
        auto listing = driver->connect();
        ASSERT_TRUE(listing) << driver->log;
        EXPECT_EQ(driver->folder, "/");
        EXPECT_EQ(listing->folder, "/");
        std::vector<std::string> names;
        for (const auto& e : listing->entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "sub", "a b.txt", "B.txt"}));
        const RemoteEntry* file = find_entry(listing->entries, "a b.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size, 12u);
        EXPECT_FALSE(file->is_dir);
        EXPECT_TRUE(file->modified.has_value());
        EXPECT_TRUE(find_entry(listing->entries, "sub")->is_dir);
        EXPECT_TRUE(driver->log.starts_with("Connecting to 127.0.0.1:" + std::to_string(server_->port()) +
                                            " (FTP, not encrypted)…\n"))
            << driver->log;
        EXPECT_EQ(count_of<BrowserEvent::Ask>(driver->others), 0);  // a stored password is not offered again
    }
}

TEST_F(FtpWorker, RefusedPasswordsPromptAndAcceptedTypedOneIsOffered) {
    start();
    {
        auto driver = connect(std::string("wrong"));
        ASSERT_TRUE(driver->log_shows("Password for kelvaran@127.0.0.1: "));
        EXPECT_NE(driver->log.find("The saved password was not accepted. The server refused the user name or password ("),
                  std::string::npos)
            << driver->log;
        driver->answer(std::string(kPassword) + "\r\n");
        auto ask = driver->next<BrowserEvent::Ask>();
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->user, kUser);
        EXPECT_EQ(ask->password, kPassword);
        EXPECT_TRUE(driver->connect());
    }
    {
        auto driver = connect(std::nullopt);
        ASSERT_TRUE(driver->log_shows("Password for kelvaran@127.0.0.1: "));
        driver->answer("bad one");
        ASSERT_TRUE(driver->log_shows("\nThe server refused the user name or password ("));
        driver->answer("bad two");
        driver->answer("bad three");
        auto gone = driver->next<BrowserEvent::Disconnected>();
        ASSERT_TRUE(gone) << driver->log;
        EXPECT_TRUE(gone->reason.starts_with("Login failed: the server refused the user name or password ("))
            << gone->reason;
        EXPECT_TRUE(gone->reason.ends_with(")."));
    }
}

// pyftpdlib marks links only in LIST answers (its MLSD follows them).
TEST_F(FtpWorker, UploadAndDownloadTreesCompareBySha256) {
    start("list");
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    // A local tree with a nested folder, a link to a file and a link to a folder.
    auto tree = local_ / "tree";
    std::filesystem::create_directories(tree / "inner");
    write_file(tree / "one.bin", random_bytes(300'000, 1));
    write_file(tree / "inner" / "two.bin", random_bytes(70'000, 2));
    write_file(local_ / "single.txt", "single file\n");
    std::filesystem::create_symlink(tree / "inner", tree / "folder-link");
    std::filesystem::create_symlink(tree / "one.bin", tree / "file-link");

    EXPECT_EQ(driver->run({BrowserCommand::Upload{{tree, local_ / "single.txt"}, "/"}}),
              "ok: Uploaded 4 file(s); 1 link(s) to folders skipped");
    auto refreshed = driver->next<BrowserEvent::Listing>();
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(find_entry(refreshed->entries, "tree"));
    EXPECT_EQ(file_sha256(root_ / "tree" / "one.bin"), file_sha256(tree / "one.bin"));
    EXPECT_EQ(file_sha256(root_ / "tree" / "inner" / "two.bin"), file_sha256(tree / "inner" / "two.bin"));
    EXPECT_EQ(file_sha256(root_ / "tree" / "file-link"), file_sha256(tree / "one.bin"));
    EXPECT_EQ(read_file(root_ / "single.txt"), "single file\n");
    EXPECT_FALSE(std::filesystem::exists(root_ / "tree" / "folder-link"));
    EXPECT_FALSE(std::filesystem::exists(root_ / "single.txt.part"));

    auto into = local_ / "back";
    std::filesystem::create_directory(into);
    // A link on the server is skipped by a folder download.
    std::filesystem::create_symlink(root_ / "tree" / "inner", root_ / "tree" / "server-link");
    set_mtime(root_ / "single.txt", 1'500'000'000);
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/tree", true}, {"/single.txt", false}}, into}}),
              "ok: Downloaded 4 file(s) to " + into.string() + "; 1 link(s) to folders skipped");
    EXPECT_EQ(file_sha256(into / "tree" / "one.bin"), file_sha256(tree / "one.bin"));
    EXPECT_EQ(file_sha256(into / "tree" / "inner" / "two.bin"), file_sha256(tree / "inner" / "two.bin"));
    EXPECT_EQ(read_file(into / "single.txt"), "single file\n");
    struct stat st {};
    ASSERT_EQ(::stat((into / "single.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);  // the server's time
    EXPECT_NE(st.st_mode & 0077, 0u);              // no longer the private mode of a part
    EXPECT_FALSE(std::filesystem::exists(into / "single.txt.part"));
    // A download does not list the server folder again.
    EXPECT_EQ(driver->next<BrowserEvent::Listing>(200ms), std::nullopt);
}

TEST_F(FtpWorker, FolderDownloadsStayInTheChosenFolder) {
    write_escaping_tree(root_.path());
    start();
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    auto chosen = local_ / "a" / "chosen";
    std::filesystem::create_directories(chosen);
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/top/clean", true}}, chosen}}),
              "ok: Downloaded 2 file(s) to " + chosen.string());
    EXPECT_EQ(read_file(chosen / "clean" / "esc_[2J.txt"), "esc");
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/top", true}}, chosen}}),
              "failed: Unsafe file name: /top/. ..");
    EXPECT_EQ(tree_of(local_.path()), kEscapingTreeResult);
}

TEST_F(FtpWorker, AFolderThatContainsItselfIsNotFollowedForEver) {
    std::filesystem::create_directories(root_ / "top" / "again");
    start("loop");
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    std::string deepest = "/top";
    for (int i = 0; i < 100; ++i) deepest += "/again";
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/top", true}}, local_.path()}}),
              "failed: Stopped at " + quoted_part(deepest) +
                  ": folders nested more than 100 deep (does a folder contain itself?)");
    std::filesystem::path below = local_ / "top";
    for (int i = 0; i < 99; ++i) below /= "again";
    EXPECT_TRUE(std::filesystem::is_directory(below));
    EXPECT_FALSE(std::filesystem::exists(below / "again"));
}

TEST_F(FtpWorker, InterruptedTransfersResume) {
    start();
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    std::string content = random_bytes(1'000'000, 3);
    write_file(root_ / "big.bin", content);
    set_mtime(root_ / "big.bin", 1'600'000'000);

    // A download whose part is shorter and newer goes on from its length.
    write_file(local_ / "big.bin.part", content.substr(0, 300'000));
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/big.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(local_ / "big.bin"), sha256_hex(content));
    // One whose part is longer than the server file starts again.
    write_file(local_ / "big.bin.part", content + "tail");
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/big.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string());
    EXPECT_EQ(file_sha256(local_ / "big.bin"), sha256_hex(content));

    // An upload whose server part is shorter and newer than the local file appends.
    std::string upload = random_bytes(500'000, 4);
    write_file(local_ / "up.bin", upload);
    set_mtime(local_ / "up.bin", 1'600'000'000);
    write_file(root_ / "up.bin.part", upload.substr(0, 123'456));
    EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "up.bin"}, "/"}}), "ok: Uploaded 1 file(s) (1 resumed)");
    EXPECT_EQ(file_sha256(root_ / "up.bin"), sha256_hex(upload));
    EXPECT_FALSE(std::filesystem::exists(root_ / "up.bin.part"));
    // An existing target is replaced.
    write_file(local_ / "up.bin", "new content");
    EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "up.bin"}, "/"}}), "ok: Uploaded 1 file(s)");
    EXPECT_EQ(read_file(root_ / "up.bin"), "new content");
}

// On a server that renames onto no existing name, the old file is moved
// aside for the new one and back when the new one cannot take its place: a
// Cancel pressed while the names change, or a refusal, leaves the name with
// the old file or the new one, whole.
TEST_F(FtpWorker, AReplaceTheServerWillNotDoInOneRenameKeepsTheName) {
    const std::string upload = random_bytes(400'000, 6);
    write_file(local_ / "up.bin", upload);
    struct Case {
        std::string mode;
        std::string outcome;
        bool replaced;
    } cases[] = {
        {"keep-names", "ok: Uploaded 1 file(s)", true},
        {"keep-names-refuse-parts", "failed: Cannot rename /up.bin.part: Permission denied.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(root_ / "up.bin", "the old file\n");
        start(c.mode);
        auto driver = connect();
        ASSERT_TRUE(driver->connect());
        driver->worker.commands.send({BrowserCommand::Upload{{local_ / "up.bin"}, "/"}});
        ASSERT_TRUE(wait_for([&] { return server_->log().find("renaming") != std::string::npos; }, 20s));
        driver->worker.cancel->store(true);
        const std::string outcome = driver->outcome();
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
        EXPECT_TRUE(read_file(root_ / "up.bin") == (c.replaced ? upload : "the old file\n"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "up.bin.kelvaran-old"));
        EXPECT_EQ(std::filesystem::exists(root_ / "up.bin.part"), !c.replaced);
        std::filesystem::remove(root_ / "up.bin.part");
    }
}

// A replace on such a server that is refused or whose control connection
// is cut at any step leaves the name with the old file or the new one where
// the server answers, names every copy it leaves in the status, and never
// takes a copy an earlier replace kept.
TEST_F(FtpWorker, EveryCopyAReplaceLeavesIsNamedAndAnEarlierOneKept) {
    const std::string upload = random_bytes(300'000, 7), old_body = "the old file\n", earlier = "kept earlier\n";
    write_file(local_ / "up.bin", upload);
    const std::string kept = "/up.bin.kelvaran-old-2";
    const std::string lost = ": the connection was lost before the server answered (The FTP server closed the connection.), so ";
    struct Case {
        std::string rules;
        std::string outcome;
        std::string name_holds;  // "old", "new" or "" (gone)
        bool kept_holds_old;
        bool part_left;
        bool cut;
    } cases[] = {
        {"", "ok: Uploaded 1 file(s)", "new", false, false, false},
        {"|refuse:DELE:.kelvaran-old-2",
         "ok: Uploaded 1 file(s). The old file is kept as " + kept + ": the server did not remove it.", "new", true,
         false, false},
        {"|cut-after:RNTO:.kelvaran-old-2",
         "failed: Cannot replace /up.bin" + lost + "the old file is still /up.bin or kept as " + kept +
             ", and the new file is /up.bin.part.",
         "", true, true, true},
        {"|cut-after:RNTO:/up.bin:1",
         "failed: Cannot rename /up.bin.part to /up.bin" + lost +
             "/up.bin holds the new file, or the new file is still /up.bin.part; the old file is kept as " + kept + ".",
         "new", true, false, true},
        {"|cut-after:DELE:.kelvaran-old-2",
         "ok: Uploaded 1 file(s). The old file may still be kept as " + kept +
             ": the connection was lost before the server answered its removal.",
         "new", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        write_file(root_ / "up.bin", old_body);
        write_file(root_ / "up.bin.kelvaran-old", earlier);
        for (const char* gone : {"up.bin.part", "up.bin.kelvaran-old-2"}) std::filesystem::remove(root_ / gone);
        start("keep-names" + c.rules);
        auto driver = connect();
        ASSERT_TRUE(driver->connect());
        EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "up.bin"}, "/"}}), c.outcome);
        if (c.cut) {
            // The folder cannot be listed again; the status keeps the result.
            auto failed = driver->next<BrowserEvent::Failed>();
            ASSERT_TRUE(failed);
            EXPECT_TRUE(failed->status.starts_with(c.outcome.substr(c.outcome.find(' ') + 1) +
                                                   " Listing the folder again failed: "))
                << failed->status;
        }
        const bool exists = std::filesystem::exists(root_ / "up.bin");
        EXPECT_EQ(exists, !c.name_holds.empty());
        if (exists) EXPECT_TRUE(read_file(root_ / "up.bin") == (c.name_holds == "new" ? upload : old_body));
        EXPECT_EQ(read_file(root_ / "up.bin.kelvaran-old"), earlier);
        EXPECT_EQ(std::filesystem::exists(root_ / "up.bin.kelvaran-old-2"), c.kept_holds_old);
        if (c.kept_holds_old) EXPECT_EQ(read_file(root_ / "up.bin.kelvaran-old-2"), old_body);
        EXPECT_EQ(std::filesystem::exists(root_ / "up.bin.part"), c.part_left);
    }
}

// APPE and STOR write through whatever the part's name is: a part that is
// also another file's name (or a link to one) is neither resumed nor
// written; the other file stays as it was, and the status says why.
TEST_F(FtpWorker, APartThatIsNotOnlyOursIsNeitherResumedNorWritten) {
    start();
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    const std::string body = random_bytes(400'000, 8);
    write_file(local_ / "f.bin", body);
    set_mtime(local_ / "f.bin", 1'600'000'000);
    struct Case {
        std::string what;
        std::string other;  // the other file's bytes
        bool symbolic;
        std::string note;   // "" when the part is not seen at all
    } cases[] = {
        {"a hard link that fits", body.substr(0, 100'000), false,
         " is also the name of another file (a hard link), so it was not resumed: a new part was started."},
        {"a symbolic link that fits", body.substr(0, 100'000), true,
         " is a symbolic link, so it was not resumed: a new part was started."},
        {"a hard link that does not fit", body + "longer", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(root_ / "f.bin");
        write_file(root_ / "other", c.other);
        set_mtime(root_ / "other", 1'700'000'000);
        if (c.symbolic)
            std::filesystem::create_symlink(root_ / "other", root_ / "f.bin.part");
        else
            std::filesystem::create_hard_link(root_ / "other", root_ / "f.bin.part");
        EXPECT_EQ(driver->run({BrowserCommand::Upload{{local_ / "f.bin"}, "/"}}),
                  "ok: Uploaded 1 file(s)" + (c.note.empty() ? std::string() : ". /f.bin.part on the server" + c.note));
        EXPECT_TRUE(read_file(root_ / "other") == c.other);
        EXPECT_EQ(file_sha256(root_ / "f.bin"), sha256_hex(body));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "f.bin.part")));
        std::filesystem::remove(root_ / "other");
    }
}

// Reads of a fast download grow to megabytes; the file stays byte for byte,
// fresh and resumed.
TEST_F(FtpWorker, LargeDownloadsArriveWhole) {
    start();
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    std::string content = random_bytes(24'000'000, 6);
    write_file(root_ / "large.bin", content);
    set_mtime(root_ / "large.bin", 1'600'000'000);
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/large.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string());
    EXPECT_EQ(file_sha256(local_ / "large.bin"), sha256_hex(content));
    write_file(local_ / "large.bin.part", content.substr(0, 5'000'001));
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/large.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(local_ / "large.bin"), sha256_hex(content));
}

TEST_F(FtpWorker, CancelledDownloadKeepsItsPartAndResumes) {
    start("slow");
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    std::string content = random_bytes(1'200'000, 5);
    write_file(root_ / "slow.bin", content);
    set_mtime(root_ / "slow.bin", 1'600'000'000);
    driver->worker.commands.send({BrowserCommand::Download{{{"/slow.bin", false}}, local_.path()}});
    while (true) {
        auto progress = driver->next<BrowserEvent::Progress>();
        ASSERT_TRUE(progress) << server_->log();
        if (progress->done > 0) break;
    }
    driver->worker.cancel->store(true);
    auto failed = driver->next<BrowserEvent::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, "Cancelled. Start the same transfer again to resume it.");
    auto kept = std::filesystem::file_size(local_ / "slow.bin.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, content.size());
    EXPECT_FALSE(std::filesystem::exists(local_ / "slow.bin"));
    // The next command clears the flag; the same transfer resumes.
    EXPECT_EQ(driver->run({BrowserCommand::Download{{{"/slow.bin", false}}, local_.path()}}),
              "ok: Downloaded 1 file(s) to " + local_.path().string() + " (1 resumed)");
    EXPECT_EQ(file_sha256(local_ / "slow.bin"), sha256_hex(content));
}

TEST_F(FtpWorker, FolderCommandsChangeTheServerAndRefresh) {
    start("list");
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    EXPECT_EQ(driver->run({BrowserCommand::MakeFolder{"/made"}}), "ok: Made folder /made");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "made"));
    EXPECT_TRUE(driver->next<BrowserEvent::Listing>());
    EXPECT_EQ(driver->run({BrowserCommand::MakeFolder{"/made"}}).substr(0, 25), "failed: Cannot make /made");
    driver->next<BrowserEvent::Listing>();

    write_file(root_ / "made" / "f.txt", "x");
    driver->worker.commands.send({BrowserCommand::List{"/made"}});
    auto listing = driver->next<BrowserEvent::Listing>();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->folder, "/made");
    ASSERT_EQ(listing->entries.size(), 1u);

    EXPECT_TRUE(driver->run({BrowserCommand::List{"/nope"}}).starts_with("failed: Cannot open /nope: "));
    EXPECT_EQ(driver->run({BrowserCommand::Rename{"/made/f.txt", "/made/g.txt"}}), "ok: Renamed");
    listing = driver->next<BrowserEvent::Listing>();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->folder, "/made");  // the current folder stayed after the failed List
    EXPECT_TRUE(find_entry(listing->entries, "g.txt"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "made" / "g.txt"));

    EXPECT_EQ(driver->run({BrowserCommand::SetPermissions{{"/made/g.txt"}, 0640}}),
              "ok: Permissions set to 0640 on 1 item(s)");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "made" / "g.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    driver->next<BrowserEvent::Listing>();
    std::string refused = driver->run({BrowserCommand::SetPermissions{{"/missing"}, 5}});
    EXPECT_TRUE(refused.starts_with("failed: Cannot change permissions of /missing: ")) << refused;
    EXPECT_TRUE(refused.ends_with(" (not every FTP server can change permissions)")) << refused;
    driver->next<BrowserEvent::Listing>();

    // A failure on the second item stops the delete; the third stays.
    std::filesystem::create_directories(root_ / "d1" / "deeper");
    write_file(root_ / "d1" / "deeper" / "x", "x");
    std::filesystem::create_symlink(root_ / "made", root_ / "d1" / "link-to-made");
    write_file(root_ / "keep.txt", "k");
    std::string partial = driver->run({BrowserCommand::Delete{{{"/d1", true}, {"/missing.txt", false}, {"/keep.txt", false}}}});
    EXPECT_TRUE(partial.starts_with("failed: Cannot delete /missing.txt: ")) << partial;
    EXPECT_FALSE(std::filesystem::exists(root_ / "d1"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "made" / "g.txt"));  // the link went, not its target
    EXPECT_TRUE(std::filesystem::exists(root_ / "keep.txt"));
    driver->next<BrowserEvent::Listing>();
    EXPECT_EQ(driver->run({BrowserCommand::Delete{{{"/keep.txt", false}, {"/made", true}}}}), "ok: Deleted 2 item(s)");
    EXPECT_FALSE(std::filesystem::exists(root_ / "made"));
}

TEST_F(FtpWorker, ClosingTheBrowserEndsTheWorker) {
    start();
    auto driver = connect();
    ASSERT_TRUE(driver->connect());
    driver->worker.commands = Sender<BrowserCommand>();
    // The worker sends QUIT and ends without another event.
    auto event = driver->worker.events.recv_timeout(30s);
    EXPECT_FALSE(event.has_value());
    EXPECT_TRUE(driver->worker.events.disconnected());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace test;

// Lines too long for any name are left out and the rest is shown; a listing
// of 100 MB or without end stops at its bound and says so; the control
// connection stays in step for the next command.
TEST(FtpHostileListing, LongLinesAreLeftOutAndEndlessListingsCut) {
    ScriptedServer server(kHostileListingScript);
    ASSERT_NE(server.port(), 0) << server.log();
    TempDir local;
    Driver driver(ftp_profile(server.port(), "anonymous", false), std::nullopt, local / "known_ftp_certificates");
    ASSERT_TRUE(driver.connect()) << driver.log << server.log();

    auto list = [&](const std::string& folder) {
        driver.worker.commands.send({BrowserCommand::List{folder}});
        return driver.next<BrowserEvent::Listing>(60s);
    };
    auto names = [](const BrowserEvent::Listing& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing.entries) out.push_back(e.name);
        return out;
    };
    auto listed = list("/long");
    ASSERT_TRUE(listed) << driver.log << server.log();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"after", "first"}));
    EXPECT_EQ(listed->note, "Left out 2 entry(s) whose names are longer than 255 bytes.");

    listed = list("/huge");
    ASSERT_TRUE(listed) << server.log();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"first"}));
    EXPECT_EQ(listed->note, "The listing was cut: only its first 1 entries are shown.");

    listed = list("/endless");
    ASSERT_TRUE(listed) << server.log();
    EXPECT_EQ(listed->entries.size(), ListingLimits{}.entries);
    EXPECT_EQ(listed->note, "The listing was cut: only its first 500000 entries are shown.");

    listed = list("/");
    ASSERT_TRUE(listed) << server.log();
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"readme"}));
    EXPECT_EQ(listed->note, "");
}

// How many of the server's replies in its protocol log are refusals with
// that code.
int replies_with_code(const std::string& log, const std::string& code) {
    int n = 0;
    for (std::size_t at = log.find("FTP response:"); at != std::string::npos; at = log.find("FTP response:", at + 1)) {
        const std::size_t line_end = log.find('\n', at);
        if (log.substr(at, line_end - at).find("\"" + code + " ") != std::string::npos) ++n;
    }
    return n;
}

// An upload into vsftpd asks about no part that the command's own listing of
// the folder does not show, so a fresh upload of files and a folder leaves no
// refusal in the server's log; a part that is there (one that came after the
// browser listed the folder too) is still looked at and removed before the
// new one is sent, and a link is never written through.
TEST(FtpOnVsftpd, AnUploadAsksOnlyAboutPartsThatAreThere) {
    Vsftpd server(true, false);
    if (!server.ok()) GTEST_SKIP() << "vsftpd needs root";
    TempDir local;
    Driver driver(ftp_profile(server.port(), "anonymous", false), std::nullopt, local / "known_ftp_certificates");
    ASSERT_TRUE(driver.connect()) << driver.log << server.log();
    const std::string a = random_bytes(300'000, 21), b = random_bytes(200'000, 22), c = random_bytes(250'000, 23);
    write_file(local / "a.bin", a);
    std::filesystem::create_directories(local / "tree");
    write_file(local / "tree" / "one.txt", "one");
    write_file(local / "tree" / "two.txt", "two");
    EXPECT_EQ(driver.run({BrowserCommand::Upload{{local / "a.bin", local / "tree"}, "/pub"}}), "ok: Uploaded 3 file(s)");
    EXPECT_EQ(file_sha256(server.pub() / "a.bin"), sha256_hex(a));
    EXPECT_EQ(read_file(server.pub() / "tree" / "two.txt"), "two");
    EXPECT_EQ(replies_with_code(server.log(), "550"), 0) << server.log();
    EXPECT_EQ(server.log().find("\"DELE "), std::string::npos) << server.log();

    // Parts that came after the browser listed the folder: one left by an
    // upload of an older b.bin, and a link to another file that fits c.bin
    // (whose size vsftpd will not tell).
    write_file(local / "b.bin", b);
    write_file(local / "c.bin", c);
    set_mtime(local / "c.bin", 1'600'000'000);
    write_file(server.pub() / "b.bin.part", "an older upload's part");
    set_mtime(server.pub() / "b.bin.part", 1'500'000'000);
    write_file(server.pub() / "other", c.substr(0, 100'000));
    std::filesystem::create_symlink(server.pub() / "other", server.pub() / "c.bin.part");
    EXPECT_EQ(driver.run({BrowserCommand::Upload{{local / "b.bin", local / "c.bin"}, "/pub"}}), "ok: Uploaded 2 file(s)");
    EXPECT_EQ(file_sha256(server.pub() / "b.bin"), sha256_hex(b));
    EXPECT_EQ(file_sha256(server.pub() / "c.bin"), sha256_hex(c));
    EXPECT_TRUE(read_file(server.pub() / "other") == c.substr(0, 100'000));
    for (const char* part : {"b.bin.part", "c.bin.part"})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server.pub() / part))) << part;
}

}  // namespace
}  // namespace kv
