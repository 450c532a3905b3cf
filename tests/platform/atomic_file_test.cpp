#include "platform/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kv {
namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string t = (std::filesystem::temp_directory_path() / "kelvaran-atomic-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AtomicFile, ReplacesTheTargetPrivately) {
    Folder f;
    auto target = f.path / "data.json", temp = f.path / ".data.json.tmp";
    ASSERT_TRUE(replace_file_atomically(target, temp, "first"));
    ASSERT_TRUE(replace_file_atomically(target, temp, "second"));
    EXPECT_EQ(contents(target), "second");
    EXPECT_FALSE(std::filesystem::exists(temp));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailuresLeaveTheTargetAlone) {
    Folder f;
    auto target = f.path / "data.json", temp = f.path / ".data.json.tmp";
    ASSERT_TRUE(replace_file_atomically(target, temp, "kept"));

    // A link planted at the temporary name is not followed.
    auto victim = f.path / "victim";
    std::ofstream(victim) << "victim";
    std::filesystem::create_symlink(victim, temp);
    auto refused = replace_file_atomically(target, temp, "new");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(os error 40)"), std::string::npos) << refused.error();
    EXPECT_EQ(contents(victim), "victim");
    EXPECT_EQ(contents(target), "kept");
    std::filesystem::remove(temp);

    // The rename fails (a folder stands at the target): the temporary file goes.
    auto folder_target = f.path / "sub";
    std::filesystem::create_directories(folder_target / "inner");
    auto rename_failed = replace_file_atomically(folder_target, f.path / ".sub.tmp", "x");
    ASSERT_FALSE(rename_failed);
    EXPECT_NE(rename_failed.error().find("(os error 21)"), std::string::npos) << rename_failed.error();
    EXPECT_FALSE(std::filesystem::exists(f.path / ".sub.tmp"));

    // The folder is a file.
    auto not_dir = replace_file_atomically(target / "x", target / ".x.tmp", "x");
    ASSERT_FALSE(not_dir);
    EXPECT_NE(not_dir.error().find("(os error 20)"), std::string::npos) << not_dir.error();
    EXPECT_EQ(contents(target), "kept");
}

}  // namespace
}  // namespace kv
