#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/part_file.hpp"
#include "files/peers.hpp"
#include "support/env_guard.hpp"

namespace kv {
namespace {

using test::set_mtime;
using test::TempDir;

TEST(PartFile, ResumesOnlyAPlainFileThatFitsTheSource) {
    TempDir dir;
    auto part = dir / "f.part";
    const TimeStamp server{1'700'000'000, 0};
    struct Case {
        const char* what;
        std::string existing;
        std::int64_t part_time;
        std::uint64_t server_size;
        std::optional<TimeStamp> server_time;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"shorter and newer", "abc", server.seconds + 10, 10, server, true},
        {"as long and newer", "abcdefghij", server.seconds + 10, 10, server, true},
        {"same second", "abc", server.seconds, 10, server, true},
        {"longer than the source", "abcdefghijk", server.seconds + 10, 10, server, false},
        {"older than the source", "abc", server.seconds - 10, 10, server, false},
        {"server time unknown", "abc", server.seconds + 10, 10, std::nullopt, false},
        {"empty", "", server.seconds + 10, 10, server, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(part, c.existing);
        set_mtime(part, c.part_time);
        auto opened = open_download_part(part, c.server_size, c.server_time);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->resumed, c.resumed);
        EXPECT_EQ(opened->note, "");  // a part of its own that does not fit is no news
        EXPECT_EQ(opened->start, c.resumed ? c.existing.size() : 0u);
        struct stat st {};
        ASSERT_EQ(::fstat(opened->fd.get(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), opened->start);
        if (!c.resumed) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        opened->fd.reset();
        std::filesystem::remove(part);
    }
}

// A part that is a link, or a file with another name, would change another
// file when appended to: only its name goes, a new part takes it, and the
// note says why.
TEST(PartFile, PlantedLinksAreNeverFollowed) {
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        TempDir dir;
        auto outside = dir / "outside.txt";
        test::write_file(outside, "precious");
        set_mtime(outside, 1'700'000'000);
        auto part = dir / "f.part";
        if (symbolic)
            std::filesystem::create_symlink(outside, part);
        else
            std::filesystem::create_hard_link(outside, part);
        // It fits the source: a part of this transfer's own would resume.
        auto opened = open_download_part(part, 100, TimeStamp{0, 0});
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_FALSE(opened->resumed);
        EXPECT_EQ(opened->note, part.string() + (symbolic ? " is a symbolic link" : " is also the name of another file (a hard link)") +
                                    ", so it was not resumed: a new part was started.");
        ASSERT_TRUE(write_part(*opened, std::span(reinterpret_cast<const std::uint8_t*>("new"), 3)));
        auto target = dir / "f";
        ASSERT_TRUE(finish_download_part(std::move(*opened), target, TimeStamp{1'600'000'000, 0}));
        EXPECT_EQ(test::read_file(outside), "precious");
        EXPECT_EQ(test::read_file(target), "new");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
        EXPECT_FALSE(std::filesystem::exists(part));
    }
}

TEST(PartFile, AFailedPartKeepsDataAndDropsEmptiness) {
    TempDir dir;
    auto part = dir / "g.part";
    auto empty = open_download_part(part, 10, std::nullopt);
    ASSERT_TRUE(empty);
    abandon_download_part(std::move(*empty));
    EXPECT_FALSE(std::filesystem::exists(part));
    auto some = open_download_part(part, 10, std::nullopt);
    ASSERT_TRUE(some);
    ASSERT_TRUE(write_part(*some, std::span(reinterpret_cast<const std::uint8_t*>("xy"), 2)));
    abandon_download_part(std::move(*some));
    EXPECT_EQ(test::read_file(part), "xy");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A part that one transfer writes is refused to a second one, whether that
// one would resume it or start it again; once the first is done with it, it
// is taken up as before.
TEST(PartFile, APartBeingWrittenIsNeverTakenUpByASecondTransfer) {
    TempDir dir;
    auto part = dir / "f.part";
    const TimeStamp server{0, 0};
    auto first = open_download_part(part, 100, server);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(write_part(*first, bytes_of("abc")));
    struct stat held {};
    ASSERT_EQ(::fstat(first->fd.get(), &held), 0);
    for (const std::optional<TimeStamp>& time : {std::optional<TimeStamp>(server), std::optional<TimeStamp>()}) {
        SCOPED_TRACE(time ? "would resume" : "would start again");
        auto second = open_download_part(part, 100, time);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), part_busy_text(part));
    }
    struct stat now {};
    ASSERT_EQ(::lstat(part.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, held.st_ino);
    EXPECT_EQ(test::read_file(part), "abc");

    // Kept after a failure: the next transfer resumes it.
    abandon_download_part(std::move(*first));
    auto next = open_download_part(part, 100, server);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->resumed);
    EXPECT_EQ(next->start, 3u);
    // Renamed into place while still held: a transfer that comes meanwhile
    // is refused, never given the finished file.
    EXPECT_FALSE(open_download_part(part, 100, server));
    ASSERT_TRUE(finish_download_part(std::move(*next), dir / "f", std::nullopt));
    EXPECT_EQ(test::read_file(dir / "f"), "abc");
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST(ServerFileClaim, OneUploadAtATimePerServerFile) {
    TempDir home;
    test::EnvGuard env;
    env.set("XDG_CACHE_HOME", home.path().string());
    auto first = claim_server_file("sftp://host:22", "/srv/a.bin");
    ASSERT_TRUE(first) << first.error();
    auto again = claim_server_file("sftp://host:22", "/srv/a.bin");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "/srv/a.bin is being uploaded by another transfer. Start this one again when that one has ended.");
    // Another file, or the same path on another server, is free.
    EXPECT_TRUE(claim_server_file("sftp://host:22", "/srv/b.bin"));
    EXPECT_TRUE(claim_server_file("sftp://other:22", "/srv/a.bin"));
    *first = ServerFileClaim();
    EXPECT_TRUE(claim_server_file("sftp://host:22", "/srv/a.bin"));
    // Released claims leave no lock files behind.
    EXPECT_TRUE(std::filesystem::is_empty(home / "kelvaran" / "transfer-locks"));
}

}  // namespace
}  // namespace kv
