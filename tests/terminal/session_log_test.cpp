/*
 * Checks how session logs name their files, what they write and when they move to a new file. The
 * tests build a profile in LogFixture, open a log through it, write text, bytes or event lines,
 * and compare the resulting files in a temporary folder byte for byte. Time comes from a shared
 * number that the tests move forward by hand, so stamps and date changes need no waiting. The zone
 * has to be set to UTC before a date is expanded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "support/env_guard.hpp"
#include "support.hpp"
#include "transport/support.hpp"

namespace kv {
namespace {

using namespace test;

// Local time is UTC for the test, so dates and stamps are known.
struct UtcGuard {
    // Works through its destructor alone. Members are destroyed in reverse order of declaration,
    // so swapping these two would call tzset while TZ is still UTC, and later tests in the process
    // would keep that zone.
    struct Tzset {
        ~Tzset() { ::tzset(); }
    } reread;      // destroyed last: reads the restored TZ
    EnvGuard env;  // destroyed first
    UtcGuard() {
        env.set("TZ", "UTC");
        ::tzset();
    }
};

constexpr std::int64_t kNoon = 1'710'072'000;  // 2024-03-10 12:00:00 UTC

// The lambda holds its own copy of the shared_ptr: the number lives as long as the clock does, and
// a change to it shows at the next call, even in a log that is already open.
WallClock fixed_clock(std::shared_ptr<std::int64_t> now) {
    return [now] { return *now; };
}

TEST(LogPath, TemplateExpansion) {
    UtcGuard utc;
    LogTemplateValues v{"My: Session", "db:01/a", "root", "SSH2", 22};
    struct Case {
        std::string_view tmpl;
        LogPathMode mode;
        std::string_view expected;
    };
    const auto F = LogPathMode::FileName, E = LogPathMode::EventLine;
    // FileName mode replaces separators that come from values, not those of the template:
    // "db:01/a" becomes "db_01_a", while the slashes in "logs/%Y" still divide folders. Case
    // matters: %M is the month (03) and %m the minutes (00). Unknown codes and a lone % at the end
    // stay as written.
    for (Case c : {Case{"%H-%P", F, "db_01_a-22"}, Case{"%H-%P", E, "db:01/a-22"},
                   Case{"logs/%Y/%M/%H.log", F, "logs/2024/03/db_01_a.log"},
                   Case{"%Y-%M-%D %h:%m:%s", E, "2024-03-10 12:00:00"}, Case{"%S %U %R", F, "My_ Session root SSH2"},
                   Case{"100%% %q %\xc3\xa9 end%", F, "100% %q %\xc3\xa9 end%"}, Case{"%", F, "%"}}) {
        EXPECT_EQ(expand_log_path(c.tmpl, v, c.mode, kNoon), c.expected) << c.tmpl;
    }
    // Port zero must come out as the digit, not as an empty string.
    v.port = 0;
    EXPECT_EQ(expand_log_path("%P", v, F, kNoon), "0");
}

struct LogFixture {
    UtcGuard utc;
    TempDir dir;
    SessionProfile profile = raw_profile();
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNoon);

    // Without a path, the profile's log_path template is used; a path given here takes its place
    // and is expanded as a template too.
    std::expected<SessionLog, std::string> open(std::optional<std::string_view> path = std::nullopt) {
        return open_session_log(profile, path, fixed_clock(now));
    }
    std::string file(std::string_view name) { return read_file(dir.path / name); }
};

TEST(SessionLogText, StampsPrefixesAndLineBreaks) {
    LogFixture f;
    f.profile.log_path = (f.dir.path / "t.log").string();
    f.profile.log_timestamp = true;
    f.profile.log_line_prefix = "> ";
    f.profile.log_connect = "== %H:%P";
    f.profile.log_disconnect = "== end";
    auto log = f.open();
    ASSERT_TRUE(log) << log.error();
    // CR LF is written as a plain LF, and the empty line gets neither stamp nor prefix. "thr"
    // leaves its line open, with the stamp of 12:00:00.
    write_log_text(*log, "one\r\ntwo\r\n\r\nthr");
    *f.now += 5;
    write_log_text(*log, "ee");  // continues the line: no second stamp
    write_log_bytes(*log, bytes_of("raw bytes are not for a text log"));
    write_log_event(*log, f.profile.log_disconnect);
    // The file is read while the log is still open, so writes must reach it without waiting for a
    // close. The event also ends the open line "three" before its own text.
    EXPECT_EQ(f.file("t.log"),
              "== box.example:2323\n"
              "[2024-03-10 12:00:00] > one\n"
              "[2024-03-10 12:00:00] > two\n"
              "\n"
              "[2024-03-10 12:00:00] > three\n"
              "== end\n");
}

TEST(SessionLogRaw, ExactBytesWithEventLines) {
    LogFixture f;
    f.profile.log_raw = true;
    // Stamp and prefix are switched on to show that a raw log leaves them out.
    f.profile.log_timestamp = true;
    f.profile.log_line_prefix = "> ";
    f.profile.log_connect = "start";
    auto log = f.open((f.dir.path / "r.log").string());
    ASSERT_TRUE(log) << log.error();
    write_log_bytes(*log, bytes_of("a\r\n\x1b[1mb"));
    write_log_text(*log, "text mode only");
    write_log_event(*log, "stop");
    // Raw bytes do not track line starts: the event line follows them directly.
    EXPECT_EQ(f.file("r.log"), "start\na\r\n\x1b[1mbstop\n");
}

TEST(SessionLogOpen, ModesFoldersLinksAndAppending) {
    LogFixture f;
    EnvGuard home;
    // Points "~" in the template below into the temporary folder.
    home.set("HOME", f.dir.path.string());
    f.profile.log_path = "~/logs/%D/%H.log";
    auto log = f.open();
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->path, f.dir.path / "logs/10/box.example.log");
    struct stat st{};
    ASSERT_EQ(::stat(log->path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: owner only, for the file and for
    // the folder made on the way.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat((f.dir.path / "logs/10").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    write_log_text(*log, "first\n");
    log.value().file.reset();

    // Appending keeps what is there; without it the file starts empty.
    {
        auto again = f.open();
        write_log_text(*again, "second\n");
    }
    EXPECT_EQ(f.file("logs/10/box.example.log"), "first\nsecond\n");
    f.profile.log_append = false;
    {
        auto again = f.open();
        write_log_text(*again, "third\n");
    }
    EXPECT_EQ(f.file("logs/10/box.example.log"), "third\n");

    // A planted link is never followed, and its target is left alone.
    std::filesystem::path target = f.dir.path / "victim";
    { std::ofstream(target) << "keep"; }
    std::filesystem::create_symlink(target, f.dir.path / "link.log");
    auto refused = f.open((f.dir.path / "link.log").string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot open session log " + (f.dir.path / "link.log").string() + ": "))
        << refused.error();
    EXPECT_EQ(f.file("victim"), "keep");

    // A folder where the file should be, and a file where a folder should be.
    EXPECT_FALSE(f.open(f.dir.path.string()));
    // "victim" is a regular file, so no folder of that name can be made to hold x.log.
    auto under_file = f.open((f.dir.path / "victim" / "x.log").string());
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().starts_with("Cannot open session log ")) << under_file.error();

    f.profile.log_path.clear();
    EXPECT_EQ(f.open().error(), "Choose a log file or disable automatic logging.");
}

TEST(SessionLogRotate, AtMidnight) {
    LogFixture f;
    f.profile.log_rotate = true;
    f.profile.log_append = false;
    // Without a date in the name the same file goes on, even without appending.
    auto same = f.open((f.dir.path / "same.log").string());
    ASSERT_TRUE(same);
    // With a date each day gets its own file.
    auto daily = f.open((f.dir.path / "%Y-%M-%D.log").string());
    ASSERT_TRUE(daily);
    // Left without a line break, so that "night" completes the same line one second before
    // midnight.
    write_log_text(*same, "before mid");
    write_log_text(*daily, "before mid");
    *f.now += 12 * 3600 - 1;  // 23:59:59
    write_log_text(*same, "night\n");
    write_log_text(*daily, "night\n");
    *f.now += 1;  // midnight
    write_log_text(*same, "morning\n");
    write_log_text(*daily, "morning\n");
    EXPECT_EQ(f.file("same.log"), "before midnight\nmorning\n");
    EXPECT_EQ(f.file("2024-03-10.log"), "before midnight\n");
    EXPECT_EQ(f.file("2024-03-11.log"), "morning\n");
    // The log's path follows the move, so it names the file now in use.
    EXPECT_EQ(daily->path, f.dir.path / "2024-03-11.log");
}

TEST(SessionLogRotate, AFailedMoveIsTriedAgainOnlyAtTheNextDate) {
    LogFixture f;
    f.profile.log_rotate = true;
    f.profile.log_raw = true;
    auto log = f.open((f.dir.path / "%D/x.log").string());
    ASSERT_TRUE(log);
    { std::ofstream(f.dir.path / "11") << "a file in the way"; }
    *f.now += 86'400;
    // On the 11th the file named "11" blocks the new folder, so the bytes go on into the log of
    // the 10th and are not lost.
    write_log_bytes(*log, bytes_of("kept "));
    std::filesystem::remove(f.dir.path / "11");
    // The way is free now, but the date has not changed since the failed move, so the old file
    // stays in use.
    write_log_bytes(*log, bytes_of("same file"));
    EXPECT_EQ(f.file("10/x.log"), "kept same file");
    *f.now += 86'400;
    write_log_bytes(*log, bytes_of("new day"));
    EXPECT_EQ(f.file("12/x.log"), "new day");
}

}  // namespace
}  // namespace kv
