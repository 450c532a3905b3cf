/*
 * Runs migrate_old_config on temporary folders and checks what reaches the new one. The call gets
 * only the folder to fill, so each test lays out the old folders as its siblings first and reads
 * the new folder afterwards. Which source is taken and how much of it comes first, then the cases
 * where nothing may be created, and last the error texts of copy_dir_recursive.
 */
#include "store/config_migration.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

// Clears both variables before a test touches any folder. A KELVARAN_CONFIG left over from the
// developer's shell would keep the migration from running at all, as the third test shows.
struct Unset {
    EnvGuard env;
    Unset() {
        env.set("KELVARAN_CONFIG", std::nullopt);
        env.set("DROVAINE_CONFIG", std::nullopt);
    }
};

TEST(ConfigMigration, CopiesTheDrovaineFolderWithoutLinksOrPipes) {
    Unset unset;
    TempDir tmp;
    auto old = tmp / "drovaine";
    fs::create_directories(old / "bbs-lists");
    write_file(old / "settings.json", "{\"from\":\"drovaine\"}");
    write_file(old / "bbs-lists" / "one.lst", "list");
    // Lies beside the old folder, so following the link would bring in content that was never part
    // of it.
    write_file(tmp / "outside", "secret");
    fs::create_symlink(tmp / "outside", old / "link");
    ASSERT_EQ(mkfifo((old / "pipe").c_str(), 0600), 0);
    // Both sources hold a settings.json with its own text, so the text read back tells which was
    // taken: drovaine goes before quorrel.
    fs::create_directories(tmp / "quorrel");
    write_file(tmp / "quorrel" / "settings.json", "{\"from\":\"quorrel\"}");

    auto folder = tmp / "kelvaran";
    migrate_old_config(folder);
    EXPECT_EQ(read_file(folder / "settings.json"), "{\"from\":\"drovaine\"}");
    EXPECT_EQ(read_file(folder / "bbs-lists" / "one.lst"), "list");
    // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
    // copied link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "pipe")));
}

TEST(ConfigMigration, LaterCandidatesGiveOnlyTheirSettingsFile) {
    Unset unset;
    TempDir tmp;
    fs::create_directories(tmp / "real-drovaine");
    write_file(tmp / "real-drovaine" / "settings.json", "{}");
    fs::create_directory_symlink(tmp / "real-drovaine", tmp / "drovaine");  // a linked folder is not taken
    fs::create_directories(tmp / "quorrel");                               // no settings.json: next one
    fs::create_directories(tmp / "QuorrelTerminal");
    write_file(tmp / "QuorrelTerminal" / "settings.json", "{\"from\":\"qt\"}");
    write_file(tmp / "QuorrelTerminal" / "other.txt", "x");

    auto folder = tmp / "kelvaran";
    migrate_old_config(folder);
    EXPECT_EQ(read_file(folder / "settings.json"), "{\"from\":\"qt\"}");
    // Unlike the drovaine folder, whose nested list was copied above, this one gives up a single
    // file.
    EXPECT_FALSE(fs::exists(folder / "other.txt"));
}

TEST(ConfigMigration, OnlyIntoAFolderThatDoesNotExistAndOnlyWithoutVariables) {
    TempDir tmp;
    fs::create_directories(tmp / "quorrel");
    write_file(tmp / "quorrel" / "settings.json", "{}");
    {
        Unset unset;
        fs::create_directories(tmp / "kelvaran");  // exists without settings.json
        migrate_old_config(tmp / "kelvaran");
        EXPECT_FALSE(fs::exists(tmp / "kelvaran" / "settings.json"));
        write_file(tmp / "file", "");
        migrate_old_config(tmp / "file" / "kelvaran");  // not a folder: an error other than "not found"
        EXPECT_FALSE(fs::exists(tmp / "file" / "kelvaran"));
    }
    // The quorrel settings are still there and the target does not exist, so the variable alone
    // holds the migration back.
    EnvGuard env;
    env.set("KELVARAN_CONFIG", (tmp / "elsewhere").string());
    env.set("DROVAINE_CONFIG", std::nullopt);
    migrate_old_config(tmp / "fresh");
    EXPECT_FALSE(fs::exists(tmp / "fresh"));
}

TEST(ConfigMigration, CopyFailuresAreReported) {
    TempDir tmp;
    auto missing = copy_dir_recursive(tmp / "missing", tmp / "to");
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT: the source folder is not there.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    write_file(tmp / "file", "");
    fs::create_directories(tmp / "src");
    // Here the source exists, but a plain file stands where the target's parent should be, which
    // gives ENOTDIR, 20 on Linux.
    auto blocked = copy_dir_recursive(tmp / "src", tmp / "file" / "to");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

}  // namespace
}  // namespace kv
