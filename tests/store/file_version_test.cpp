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

constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
constexpr std::uint64_t kMapAll = 1;

// A file written a moment ago is not trusted as unchanged until a later
// write would show in its times.
void settle(const fs::path& path) {
    auto bytes = read_file_bytes(path, kLimit);
    ASSERT_TRUE(bytes);
    std::this_thread::sleep_for(bytes->until_settled());
}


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
            settle(path);
            auto bytes = read_file_bytes(path, kLimit, map_from);
            ASSERT_TRUE(bytes) << c.name;
            EXPECT_EQ(bytes->mapped(), map_from == kMapAll) << c.name;
            EXPECT_EQ(bytes->text(), std::string(4096, 'a')) << c.name;
            EXPECT_TRUE(bytes->unchanged()) << c.name;
            c.change(path);
            EXPECT_EQ(bytes->unchanged(), !c.changed) << c.name << (map_from == kMapAll ? ", mapped" : ", read");
        }
    }
}

// A write in the same tick of the file system's clock as the one before
// leaves the file's times as they were, so a rewrite in place right after
// the file was opened could pass for no change at all: a file changed that
// recently never counts as unchanged, and a later rewrite shows in its
// times. Either way the rewrite is seen, however slow the opening was.
TEST(FileVersion, ARewriteInPlaceRightAfterTheOpeningIsSeen) {
    for (const std::uint64_t map_from : {kNeverMap, kMapAll}) {
        TempDir dir;
        const fs::path path = dir / "f";
        write_file(path, std::string(4096, 'a'));
        timespec before{}, after{};
        ::clock_gettime(CLOCK_REALTIME, &before);
        auto bytes = read_file_bytes(path, kLimit, map_from);
        ::clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_TRUE(bytes);
        // The time left counts from the opening, which came between the two.
        EXPECT_GE(bytes->until_settled(), settling_left(bytes->version(), after));
        EXPECT_LE(bytes->until_settled(), settling_left(bytes->version(), before));
        EXPECT_EQ(bytes->settled(), bytes->until_settled() == std::chrono::nanoseconds::zero());
        write_in_place(path, std::string(4096, 'b'));
        EXPECT_FALSE(bytes->unchanged()) << (map_from == kMapAll ? "mapped" : "read");

        // Read again once it has settled, the same file counts as unchanged.
        auto again = read_file_bytes(path, kLimit, map_from);
        ASSERT_TRUE(again);
        std::this_thread::sleep_for(again->until_settled());
        auto settled = read_file_bytes(path, kLimit, map_from);
        ASSERT_TRUE(settled);
        EXPECT_TRUE(settled->settled());
        EXPECT_EQ(settled->until_settled(), std::chrono::nanoseconds::zero());
        EXPECT_TRUE(settled->unchanged());
        EXPECT_EQ(settled->text(), std::string(4096, 'b'));
    }
}

// How long a change takes to settle, on a clock of the test's own: a few
// milliseconds where the times hold nanoseconds, two seconds where they hold
// whole seconds only (FAT stamps in steps of two), nothing for a change long
// past or stamped ahead of this machine's clock.
TEST(FileVersion, AChangeSettlesAfterTheTickOfItsStamps) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    const auto at = [](std::int64_t s, std::int64_t ns) { return timespec{static_cast<time_t>(s), static_cast<long>(ns)}; };
    FileVersion fine;
    fine.changed_s = fine.modified_s = 1000;
    fine.changed_ns = fine.modified_ns = 500'000'000;
    FileVersion whole;
    whole.changed_s = whole.modified_s = 1000;

    const nanoseconds fine_tick = settling_left(fine, at(1000, 500'000'000));
    EXPECT_GE(fine_tick, milliseconds(4));
    EXPECT_LT(fine_tick, seconds(1));
    EXPECT_EQ(settling_left(fine, at(1000, 500'000'001)), fine_tick - nanoseconds(1));
    EXPECT_EQ(settling_left(fine, at(1000, 500'000'000 + fine_tick.count())), nanoseconds::zero());
    EXPECT_EQ(settling_left(fine, at(1001, 500'000'000)), nanoseconds::zero());

    EXPECT_EQ(settling_left(whole, at(1000, 0)), seconds(2));
    EXPECT_EQ(settling_left(whole, at(1001, 0)), seconds(1));
    EXPECT_EQ(settling_left(whole, at(1001, 999'999'999)), nanoseconds(1));
    EXPECT_EQ(settling_left(whole, at(1002, 0)), nanoseconds::zero());

    // Stamped an hour ahead (another machine's clock): only the other
    // checks can tell.
    EXPECT_EQ(settling_left(fine, at(1000 - 3600, 0)), nanoseconds::zero());
    // Stamped a moment ahead: settled a tick after the stamp.
    EXPECT_EQ(settling_left(fine, at(1000, 499'000'000)), fine_tick + milliseconds(1));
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
