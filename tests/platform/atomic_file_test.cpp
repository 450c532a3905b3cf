/*
 * Checks that a save through replace_file_atomically either replaces the whole target or leaves it
 * as it was, using real files in a new temporary folder for each test. After a save, the tests
 * read back both the target's contents and the names in its folder, since a right target alone
 * would not show a temporary file left beside it. Leftovers of earlier saves are imitated with
 * names built from the pid of a process that has ended and from this process's own pid. The last
 * test saves from a forked child under another user, as root may read a folder whatever its mode.
 */
#include "platform/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>
#include <sstream>

namespace kv {
namespace {

// A new folder that lives as long as the object and is removed with everything in it, also when an
// ASSERT leaves the test early.
struct Folder {
    std::filesystem::path path;
    Folder() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
        // change.
        std::string t = (std::filesystem::temp_directory_path() / "kelvaran-atomic-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so tests compare with text that is not
// empty.
std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted, because a directory is listed in no set order. Names starting with a dot are included,
// which is what makes temporary files visible.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a process that has ended.
pid_t ended_pid() {
    pid_t child = fork();
    // _exit ends the child without running exit handlers or flushing output buffers copied from
    // the test process.
    if (child == 0) _exit(0);
    int status = 0;
    // Waiting also removes the child's process entry. Until then the pid would still count as
    // existing.
    waitpid(child, &status, 0);
    return child;
}

TEST(AtomicFile, ReplacesTheTargetPrivately) {
    Folder f;
    auto target = f.path / "data.json";
    ASSERT_TRUE(replace_file_atomically(target, "first"));
    // The second save meets an existing target, the first did not; both paths must work.
    ASSERT_TRUE(replace_file_atomically(target, "second"));
    EXPECT_EQ(contents(target), "second");
    EXPECT_EQ(names_in(f.path), std::vector<std::string>{"data.json"});  // no temporary file left
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 lets the owner read and write and gives others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailuresLeaveTheTargetAlone) {
    Folder f;
    auto target = f.path / "data.json";
    ASSERT_TRUE(replace_file_atomically(target, "kept"));

    // The rename fails (a folder stands at the target): the temporary file goes.
    auto folder_target = f.path / "sub";
    // A file cannot be renamed over a directory; on Linux that is error 21. The temporary file
    // already exists by then, so the names below show whether it was removed.
    std::filesystem::create_directories(folder_target / "inner");
    auto rename_failed = replace_file_atomically(folder_target, "x");
    ASSERT_FALSE(rename_failed);
    EXPECT_NE(rename_failed.error().find("(os error 21)"), std::string::npos) << rename_failed.error();
    EXPECT_EQ(names_in(f.path), (std::vector<std::string>{"data.json", "sub"}));

    // The folder is a file.
    auto not_dir = replace_file_atomically(target / "x", "x");
    ASSERT_FALSE(not_dir);
    EXPECT_NE(not_dir.error().find("(os error 20)"), std::string::npos) << not_dir.error();
    EXPECT_EQ(contents(target), "kept");
}

TEST(AtomicFile, PlantedNamesNeverBlockASaveAndLeftoversOfEndedSavesGo) {
    Folder f;
    auto target = f.path / "data.json";
    auto victim = f.path / "victim";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // save.
    std::ofstream(victim) << "victim";
    const std::string dead = std::to_string(ended_pid());
    const std::string own = std::to_string(getpid());
    const std::string hex = "0123456789abcdef";
    struct Planted {
        std::string name;
        enum Kind { File, Link, Folder } kind;
        bool removed;
    };
    // A leftover goes only if all of this holds: its name is .data.json. plus a pid, optionally a
    // dot and exactly 16 lower-case hex digits, then .tmp; the pid has ended; and it is a regular
    // file. Each row marked false breaks one condition. The last two have fitting names but are a
    // link and a folder.
    const Planted planted[] = {
        {".data.json." + own + ".tmp", Planted::Link, false},          // the old fixed name, as a link
        {".data.json." + dead + ".tmp", Planted::File, true},          // an older crashed save
        {".data.json." + dead + "." + hex + ".tmp", Planted::File, true},
        {".data.json." + dead + "." + hex + ".tmp.x", Planted::File, false},
        {".data.json." + dead + ".0123.tmp", Planted::File, false},    // not 16 digits
        {".data.json." + dead + "." + "0123456789ABCDEF" + ".tmp", Planted::File, false},
        {".data.json." + own + "." + hex + ".tmp", Planted::File, false},  // a save of this process
        {".data.json.x.tmp", Planted::File, false},
        {".other.json." + dead + ".tmp", Planted::File, false},
        {"data.json." + dead + ".tmp", Planted::File, false},
        {".data.json." + dead + "." + "fedcba9876543210" + ".tmp", Planted::Link, false},
        {".data.json." + dead + "." + "00000000000000ff" + ".tmp", Planted::Folder, false},
    };
    for (const auto& p : planted) {
        auto path = f.path / p.name;
        if (p.kind == Planted::File) std::ofstream(path) << "left over";
        // Links point at the victim, so a save that wrote through one would change the victim's
        // text, checked below.
        if (p.kind == Planted::Link) std::filesystem::create_symlink(victim, path);
        if (p.kind == Planted::Folder) std::filesystem::create_directory(path);
    }
    ASSERT_TRUE(replace_file_atomically(target, "saved"));
    EXPECT_EQ(contents(target), "saved");
    EXPECT_EQ(contents(victim), "victim");
    // symlink_status looks at a link itself and not at the file it points to.
    for (const auto& p : planted)
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(f.path / p.name)), !p.removed) << p.name;
    // With 12 planted entries this is 12 + 2 - 2 = 12, which also shows that the save left no
    // temporary file of its own.
    EXPECT_EQ(names_in(f.path).size(), std::size(planted) + 2 - 2);  // target and victim; two leftovers gone
}

TEST(AtomicFile, AFolderThatCannotBeFlushedStillCountsAsSaved) {
    // A folder its owner may write into and search but not read: the rename
    // works, opening the folder to flush it does not.
    Folder f;
    // mkdtemp creates the folder with mode 0700, which would stop the other user before the inner
    // folder is reached.
    ASSERT_EQ(chmod(f.path.c_str(), 0711), 0);  // searchable by the user the child becomes
    auto folder = f.path / "write-only";
    std::filesystem::create_directory(folder);
    // Giving a folder to another user takes root, so the test stops here when an ordinary user
    // runs it.
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    // The user is changed in a child because a process that has given up root cannot take it back,
    // and the parent still has to inspect the result.
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user has changed, the right to change the group is gone.
        // Status 3 tells a failed switch from a failed save, which is 1.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        // _exit also skips the child's copy of the Folder destructor, which would otherwise try to
        // delete the files the parent is about to check.
        _exit(replace_file_atomically(folder / "data.json", "saved") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Gives back read permission, which listing the folder for its removal needs when the user is
    // not root.
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(contents(folder / "data.json"), "saved");
}

}  // namespace
}  // namespace kv
