// Reading a file as one version: what tells that it changed while it was
// read, read or mapped, and a mapped file shortened under the reader.
#include "store/file_version.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Writes the bytes over the start of the file, which keeps its size.
void write_in_place(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The file system's clock may tell times apart no finer than its tick.
void next_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
constexpr std::uint64_t kMapAll = 1;

TEST(FileVersion, EachKindOfChangeIsSeenReadOrMapped) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& path);
        bool changed;
    };
    const Case cases[] = {
        {"left alone", [](const fs::path&) {}, false},
        {"rewritten in place, same size", [](const fs::path& p) { write_in_place(p, std::string(4096, 'b')); }, true},
        {"grown", [](const fs::path& p) { write_file(p, std::string(5000, 'a')); }, true},
        {"shortened", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }, true},
        // Another file took its name: the one read has no name left.
        {"replaced by a rename",
         [](const fs::path& p) {
             write_file(p.string() + ".new", std::string(4096, 'c'));
             fs::rename(p.string() + ".new", p);
         },
         true},
    };
    for (const std::uint64_t map_from : {kNeverMap, kMapAll}) {
        for (const Case& c : cases) {
            TempDir dir;
            const fs::path path = dir / "f";
            write_file(path, std::string(4096, 'a'));
            auto bytes = read_file_bytes(path, kLimit, map_from);
            ASSERT_TRUE(bytes) << c.name;
            EXPECT_EQ(bytes->mapped(), map_from == kMapAll) << c.name;
            EXPECT_EQ(bytes->text(), std::string(4096, 'a')) << c.name;
            EXPECT_TRUE(bytes->unchanged()) << c.name;
            next_tick();
            c.change(path);
            EXPECT_EQ(bytes->unchanged(), !c.changed) << c.name << (map_from == kMapAll ? ", mapped" : ", read");
        }
    }
}

TEST(FileVersion, OnlyARegularFileIsOpened) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink("/dev/zero", dir / "device");
    fs::create_symlink(dir / "pipe", dir / "link to pipe");
    const std::pair<const char*, int> cases[] = {
        {"pipe", kFileNotRegular},   {"device", kFileNotRegular}, {"link to pipe", kFileNotRegular},
        {"folder", EISDIR},          {"missing", ENOENT},
    };
    for (const auto& [name, error] : cases) {
        auto bytes = read_file_bytes(dir / name, kLimit, kMapAll);
        ASSERT_FALSE(bytes) << name;
        EXPECT_EQ(bytes.error(), error) << name;
    }
    write_file(dir / "big", std::string(101, 'x'));
    EXPECT_EQ(read_file_bytes(dir / "big", 100).error(), kFileTooLarge);
    EXPECT_EQ(read_file_bytes(dir / "big", 100, kMapAll).error(), kFileTooLarge);
    EXPECT_EQ(read_file_bytes(dir / "big", 101, kMapAll)->text(), std::string(101, 'x'));
}

// Another program shortens a file while it is mapped here: the pages it
// lost read as zeros instead of ending this program, and the bytes count as
// changed. The bytes before the new end are still there.
TEST(FileVersion, AMappedFileShortenedUnderTheReaderReadsZerosPastItsNewEnd) {
    TempDir dir;
    const fs::path path = dir / "f";
    const long page = ::sysconf(_SC_PAGESIZE);
    write_file(path, std::string(static_cast<std::size_t>(page) * 64, 'a'));
    auto bytes = read_file_bytes(path, kLimit, kMapAll);
    ASSERT_TRUE(bytes && bytes->mapped());
    ASSERT_EQ(::truncate(path.c_str(), page * 2), 0);
    const std::string_view text = bytes->text();
    const auto letters = static_cast<std::size_t>(std::count(text.begin(), text.end(), 'a'));
    EXPECT_EQ(letters, static_cast<std::size_t>(page) * 2);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')), text.size() - letters);
    EXPECT_FALSE(bytes->unchanged());

    // A second map of the same kind, after the first is gone, is watched too.
    bytes = std::expected<FileBytes, int>(std::unexpect, 0);
    write_file(path, std::string(static_cast<std::size_t>(page) * 8, 'b'));
    auto again = read_file_bytes(path, kLimit, kMapAll);
    ASSERT_TRUE(again && again->mapped());
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_EQ(again->text().find_first_not_of('\0'), std::string_view::npos);
    EXPECT_FALSE(again->unchanged());
}

// A bus error anywhere else still ends the program as it did.
TEST(FileVersionDeathTest, ABusErrorOutsideAWatchedMapIsNotSwallowed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const fs::path path = dir / "f";
    write_file(path, std::string(1 << 16, 'a'));
    auto watched = read_file_bytes(path, kLimit, kMapAll);  // the guard is in place
    ASSERT_TRUE(watched && watched->mapped());
    EXPECT_DEATH(
        {
            const fs::path other = dir / "other";
            write_file(other, std::string(1 << 16, 'a'));
            const int fd = ::open(other.c_str(), O_RDONLY);
            auto* map = static_cast<volatile char*>(::mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd, 0));
            (void)::truncate(other.c_str(), 0);
            (void)map[1 << 15];
        },
        "");
}

}  // namespace
}  // namespace kv
