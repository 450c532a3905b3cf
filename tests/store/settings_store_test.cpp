#include "store/settings_store.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/record_readers.hpp"
#include "config/record_writers.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/sync_identity.hpp"
#include "test_support.hpp"

namespace kv {
namespace {

using test::lower_hex_uid;

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<fs::path> bad_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("settings.json.bad-")) found.push_back(e.path());
    return found;
}

TEST(SettingsStore, MissingFileGivesDefaultsWithUidsAndWritesNothing) {
    TempDir dir;
    auto loaded = read_settings_file(dir.path());
    EXPECT_FALSE(loaded.message);
    EXPECT_FALSE(loaded.settings.load_error);
    ASSERT_EQ(loaded.settings.sessions.size(), 2u);
    EXPECT_TRUE(lower_hex_uid(loaded.settings.sessions[0].uid));
    EXPECT_TRUE(lower_hex_uid(loaded.settings.sessions[1].uid));
    EXPECT_NE(loaded.settings.sessions[0].uid, loaded.settings.sessions[1].uid);
    EXPECT_EQ(loaded.settings.default_session.uid, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SettingsStore, SavedSettingsReadBackAndTheFolderIsMadePrivate) {
    TempDir dir;
    auto folder = dir / "a" / "kelvaran";
    Settings s = read_settings_file(folder).settings;
    s.sessions[0].name = "Renamed \u00e9";
    s.theme = ThemeChoice::Ore;
    ASSERT_TRUE(save_settings_in(folder, s));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = read_file(folder / "settings.json");
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n  \"sessions\": [\n    {\n      \"id\": 1,"));
    auto again = read_settings_file(folder);
    EXPECT_FALSE(again.message);
    EXPECT_EQ(again.settings, s);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no temporary file left
}

// A settings file of ten megabytes is read in parts on several threads, and
// so is its sessions list; what loads is what was saved.
TEST(SettingsStore, ALargeFileReadsBackWhole) {
    TempDir dir;
    Settings s = read_settings_file(dir.path()).settings;
    std::string text;
    for (std::size_t i = 0; text.size() < (std::size_t{10} << 20); ++i)
        text += "line " + std::to_string(i) + " \u00e9\u6f22\U0001F600 ";
    s.sessions[0].description = text;
    for (int i = 0; i < 300; ++i) {
        SessionProfile p = s.sessions[1];
        p.id = static_cast<std::uint64_t>(100 + i);
        p.uid = new_item_uid();
        p.name = "copy " + std::to_string(i);
        s.sessions.push_back(std::move(p));
    }
    ASSERT_TRUE(save_settings_in(dir.path(), s));
    auto again = read_settings_file(dir.path());
    EXPECT_FALSE(again.message);
    EXPECT_TRUE(again.settings == s);
}

// The credentials whose password a quit left unstored live beside
// settings.json, never in it, and go with the first save without them.
TEST(SettingsStore, UnstoredPasswordsAreKeptBesideTheFileUntilASaveWithoutThem) {
    TempDir dir;
    Settings s = read_settings_file(dir.path()).settings;
    s.credentials.push_back(Credential{"Board", "sysop", "", 0});
    s.unstored_passwords = {"Board", "a \"quoted\" name"};
    ASSERT_TRUE(save_settings_in(dir.path(), s));
    EXPECT_EQ(read_file(dir.path() / "settings.json").find("unstored"), std::string::npos);
    auto loaded = read_settings_file(dir.path());
    EXPECT_EQ(loaded.settings.unstored_passwords, s.unstored_passwords);
    ASSERT_EQ(loaded.settings.credentials.size(), 1U);

    loaded.settings.unstored_passwords.clear();
    ASSERT_TRUE(save_settings_in(dir.path(), loaded.settings));
    EXPECT_FALSE(fs::exists(dir.path() / "unstored_passwords.json"));
    EXPECT_TRUE(read_settings_file(dir.path()).settings.unstored_passwords.empty());
}

TEST(SettingsStore, UnreadableFileBlocksEverySave) {
    TempDir dir;
    fs::create_directories(dir / "settings.json" / "inside");
    auto loaded = read_settings_file(dir.path());
    std::string path = (dir / "settings.json").string();
    EXPECT_EQ(loaded.message, "Could not read " + path +
                                  ": Is a directory (os error 21). Defaults are in use, and changes will not be "
                                  "saved until the file can be read and Kelvaran is restarted.");
    EXPECT_EQ(loaded.settings.sessions.size(), 2u);
    auto saved = save_settings_in(dir.path(), loaded.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Settings were not saved: " + path +
                                 " could not be read (Is a directory (os error 21)). Restart once it can be read.");
    EXPECT_TRUE(fs::is_directory(dir / "settings.json" / "inside"));
    EXPECT_TRUE(bad_copies(dir.path()).empty());
}

// The peak resident memory from now on: the kernel's high-water mark is
// set back to what the process holds now.
std::uint64_t peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A file of `size` bytes that takes no room on the disk (and no time to make).
void sparse_file(const fs::path& path, std::uint64_t size) {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// settings.json over its limit is not read, as a file that cannot be read:
// defaults, saving refused, the file left as it was.
TEST(SettingsStore, ASettingsFileOverTheLimitIsNotReadAndNotOverwritten) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    ASSERT_NO_FATAL_FAILURE(sparse_file(file, kSettingsFileLimit + 1));
    auto loaded = read_settings_file(dir.path());
    const std::string path = file.string();
    EXPECT_EQ(loaded.message, "Could not read " + path +
                                  ": it is larger than 1 GiB. Defaults are in use, and changes will not be saved until "
                                  "the file can be read and Kelvaran is restarted.");
    auto saved = save_settings_in(dir.path(), loaded.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Settings were not saved: " + path +
                                 " could not be read (it is larger than 1 GiB). Restart once it can be read.");
    EXPECT_EQ(fs::file_size(file), kSettingsFileLimit + 1);
    EXPECT_TRUE(bad_copies(dir.path()).empty());
    EnvGuard env;
    env.set("KELVARAN_CONFIG", dir.path().string());
    EXPECT_EQ(preread_window_state(), std::nullopt);
}

// An unstored passwords file of 80 MB is neither read nor kept in the way:
// the settings sentence names it, it is moved aside, and reading costs no
// memory. One at its limit is read; one byte more is not.
TEST(SettingsStore, AnUnstoredPasswordsFileOverItsLimitIsMovedAsideUnread) {
    TempDir dir;
    Settings s = read_settings_file(dir.path()).settings;
    s.credentials.push_back(Credential{"Board", "sysop", "", 0});
    ASSERT_TRUE(save_settings_in(dir.path(), s));
    const fs::path file = dir / "unstored_passwords.json";
    ASSERT_NO_FATAL_FAILURE(sparse_file(file, 80ULL << 20));
    const bool peak_known = reset_peak();
    const std::uint64_t before = peak_kib();
    auto loaded = read_settings_file(dir.path());
    if (peak_known) EXPECT_LT(peak_kib() - before, 8U << 10) << "KiB more at the peak";
    EXPECT_TRUE(loaded.settings.unstored_passwords.empty());
    ASSERT_TRUE(loaded.message);
    const std::string start = "Could not read " + file.string() + ": it is larger than 1 MiB. It was moved aside as " +
                              file.string() + ".bad-";
    EXPECT_TRUE(loaded.message->starts_with(start)) << *loaded.message;
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("unstored_passwords.json.bad-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(fs::file_size(aside[0]), 80ULL << 20);
    EXPECT_EQ(*loaded.message, "Could not read " + file.string() + ": it is larger than 1 MiB. It was moved aside as " +
                                   aside[0].string() + ".");
    EXPECT_EQ(loaded.settings.credentials.size(), 1U) << "settings.json is read all the same";
    EXPECT_FALSE(read_settings_file(dir.path()).message) << "said once: the file is out of the way";

    // At the limit: read. A name of spaces fills it up.
    std::string at_limit = "[\"Board\", \"";
    at_limit += std::string(kUnstoredPasswordsFileLimit - at_limit.size() - 2, ' ') + "\"]";
    ASSERT_EQ(at_limit.size(), kUnstoredPasswordsFileLimit);
    write_file(file, at_limit);
    EXPECT_EQ(read_settings_file(dir.path()).settings.unstored_passwords.size(), 2U);
    write_file(file, at_limit + "\n");
    auto over = read_settings_file(dir.path());
    EXPECT_TRUE(over.settings.unstored_passwords.empty());
    EXPECT_TRUE(over.message && over.message->starts_with("Could not read " + file.string() + ": it is larger than 1 MiB."));
}

// A pipe or a device standing in the file's place is never opened (a pipe
// would hold up the start, a device may act on being opened) and is named
// for what it is.
TEST(SettingsStore, APipeOrADeviceInPlaceOfTheFileIsNotRead) {
    for (const char* kind : {"pipe", "link to /dev/zero", "link to /dev/null"}) {
        TempDir dir;
        const fs::path path = dir / "settings.json";
        if (std::string_view(kind) == "pipe")
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_symlink(std::string_view(kind).substr(8), path);
        auto loaded = read_settings_file(dir.path());
        EXPECT_EQ(loaded.message, "Could not read " + path.string() +
                                      ": it is not a regular file. Defaults are in use, and changes will not be "
                                      "saved until the file can be read and Kelvaran is restarted.")
            << kind;
        EXPECT_EQ(loaded.settings.load_error, path.string() + " could not be read (it is not a regular file)") << kind;
        EXPECT_FALSE(save_settings_in(dir.path(), loaded.settings)) << kind;
    }
}

// Two versions of a settings file of the same size, whose sessions are all
// named for their version: a reading of bytes from both gives sessions of
// both.
struct TwoVersions {
    std::string a, b;
    std::size_t sessions = 0;
};

TwoVersions two_versions(const fs::path& scratch, std::size_t sessions) {
    TwoVersions out;
    out.sessions = sessions;
    for (char version : {'a', 'b'}) {
        Settings s = default_settings();
        s.sessions.clear();
        for (std::size_t i = 0; i < sessions; ++i) {
            SessionProfile p = s.default_session;
            p.id = i + 1;
            char uid[33];
            std::snprintf(uid, sizeof uid, "%c%031zu", version, i);
            p.uid = uid;
            p.name = std::string(1, version) + "-" + std::to_string(1000000 + i);
            p.hostname = p.name + ".example";
            s.sessions.push_back(std::move(p));
        }
        s.next_id = sessions + 1;
        EXPECT_TRUE(save_settings_in(scratch, s));
        (version == 'a' ? out.a : out.b) = read_file(scratch / "settings.json");
    }
    EXPECT_EQ(out.a.size(), out.b.size());
    return out;
}

// Which version all the sessions come from: 'a', 'b', or '?' for a mix.
char version_of(const Settings& s, std::size_t sessions) {
    if (s.sessions.size() != sessions) return '?';
    const char first = s.sessions.empty() ? '?' : s.sessions.front().name[0];
    for (const SessionProfile& p : s.sessions)
        if (p.name[0] != first || p.uid[0] != first || p.hostname[0] != first) return '?';
    return first;
}

// Writes the two versions over the file by turns, 64 KiB at a time, as a
// sync tool or an editor that saves in place does: over the old bytes, or
// after cutting the file to nothing first.
class RewriterInPlace {
public:
    RewriterInPlace(fs::path path, const TwoVersions& versions, bool truncate_first)
        : thread_([this, path = std::move(path), &versions, truncate_first] {
              for (std::size_t round = 0; !stop_.load(); ++round) {
                  const std::string& bytes = round % 2 == 0 ? versions.b : versions.a;
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate_first ? O_TRUNC : 0));
                  if (fd < 0) return;
                  for (std::size_t at = 0; at < bytes.size() && !stop_.load(); at += 65536) {
                      const std::size_t n = std::min<std::size_t>(65536, bytes.size() - at);
                      if (::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
                  }
                  ::close(fd);
                  rewrites_.fetch_add(1);
              }
          }) {}
    ~RewriterInPlace() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the writer has begun its second rewrite at least.
    void wait_until_busy() {
        while (rewrites_.load() < 1) std::this_thread::yield();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> rewrites_{0};
    std::thread thread_;
};

const std::string kChangingSentence = ": it kept changing while it was read. Defaults are in use, and changes will not "
                                      "be saved until the file can be read and Kelvaran is restarted.";

// A file another program keeps rewriting while it is read is taken as one
// version of it or not at all, and what was not read as one version is
// never saved over it. Read (a small file) and mapped (a large one), written
// over in place or cut short first.
TEST(SettingsStore, AFileRewrittenWhileItIsReadIsTakenAsOneVersionOrNotAtAll) {
    for (const std::size_t sessions : {std::size_t{40}, std::size_t{1200}}) {
        for (const bool truncate_first : {false, true}) {
            SCOPED_TRACE(std::to_string(sessions) + " sessions" + (truncate_first ? ", cut short first" : ""));
            TempDir dir;
            const TwoVersions versions = two_versions(dir / "scratch", sessions);
            const fs::path folder = dir / "cfg", path = folder / "settings.json";
            fs::create_directories(folder);
            write_file(path, versions.a);
            RewriterInPlace writer(path, versions, truncate_first);
            writer.wait_until_busy();
            for (int read = 0; read < 2; ++read) {
                LoadedSettings loaded = read_settings_file(folder);
                if (loaded.settings.load_error) {
                    EXPECT_EQ(loaded.message, "Could not read " + path.string() + kChangingSentence);
                    EXPECT_FALSE(save_settings_in(folder, loaded.settings));
                } else {
                    EXPECT_FALSE(loaded.message) << *loaded.message;
                    EXPECT_NE(version_of(loaded.settings, sessions), '?');
                }
            }
            writer.stop();
            // No copy was kept of bytes that were never a version of the file.
            EXPECT_TRUE(bad_copies(folder).empty());
        }
    }
}

// A rewrite that ends while the file is being read: the file is read again,
// whole, as it is afterwards.
TEST(SettingsStore, AFileRewrittenOnceWhileItIsReadIsReadAgainWhole) {
    TempDir dir;
    const TwoVersions versions = two_versions(dir / "scratch", 1200);
    const fs::path folder = dir / "cfg", path = folder / "settings.json";
    fs::create_directories(folder);
    write_file(path, versions.a);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (std::size_t at = 0; at < versions.b.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, versions.b.size() - at);
            (void)::pwrite(fd, versions.b.data() + at, n, static_cast<off_t>(at));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(fd);
    });
    LoadedSettings loaded = read_settings_file(folder);
    writer.join();
    EXPECT_FALSE(loaded.message);
    EXPECT_NE(version_of(loaded.settings, 1200), '?');
    // Read after the rewrite ended, it is the new version.
    EXPECT_EQ(version_of(read_settings_file(folder).settings, 1200), 'b');
}

// A program that saves in place cut the file short and is held up before it
// writes the rest, for longer than the file system's tick: the part left is
// not taken as a broken file (copied aside, with the defaults later saved
// over the file), and the whole file is read once it is written.
TEST(SettingsStore, AFileCutShortByAWriterThatIsHeldUpIsReadWholeOnceWritten) {
    TempDir dir;
    const TwoVersions versions = two_versions(dir / "scratch", 40);
    const fs::path folder = dir / "cfg", path = folder / "settings.json";
    fs::create_directories(folder);
    for (const std::size_t left : {std::size_t{0}, versions.b.size() / 2}) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        write_file(path, versions.b.substr(0, left));
        // Old enough that its times would show the next write.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            write_file(path, versions.b);
        });
        LoadedSettings loaded = read_settings_file(folder);
        writer.join();
        EXPECT_FALSE(loaded.message) << *loaded.message;
        EXPECT_EQ(version_of(loaded.settings, 40), 'b');
        EXPECT_TRUE(bad_copies(folder).empty());
    }
}

TEST(SettingsStore, GarbageIsKeptAsOneBadCopyAndDefaultsAreUsed) {
    TempDir dir;
    const std::string garbage = "not JSON at all {";
    write_file(dir / "settings.json", garbage);
    auto loaded = read_settings_file(dir.path());
    auto copies = bad_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), garbage);
    std::string name = copies[0].filename().string();  // settings.json.bad-YYYYMMDD-HHMMSS
    ASSERT_EQ(name.size(), std::string("settings.json.bad-").size() + 15);
    EXPECT_EQ(name[26], '-');
    EXPECT_EQ(loaded.message, "The settings file could not be read (expected ident at line 1 column 2). It was kept as " +
                                  copies[0].string() + " and defaults are in use.");
    EXPECT_FALSE(loaded.settings.load_error);
    EXPECT_EQ(loaded.settings.sessions.size(), 2u);
    EXPECT_EQ(read_file(dir / "settings.json"), garbage);  // left in place until the next save

    // The same file at the next start: no second copy.
    auto again = read_settings_file(dir.path());
    EXPECT_EQ(bad_copies(dir.path()).size(), 1u);
    EXPECT_EQ(again.message, loaded.message);

    ASSERT_TRUE(save_settings_in(dir.path(), loaded.settings));
    EXPECT_TRUE(settings_from_text(read_file(dir / "settings.json")));
    EXPECT_EQ(read_file(copies[0]), garbage);
}

// A clock that starts at a given moment and moves on only by its pauses,
// which pass at once; it notes each pause.
class NotingClock : public WaitClock {
public:
    explicit NotingClock(struct timespec start) : at_(start) {}
    struct timespec now() override { return at_; }
    void pause(std::chrono::nanoseconds span) override {
        pauses.push_back(span);
        const std::int64_t ns = at_.tv_nsec + span.count();
        at_.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
        at_.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    std::vector<std::chrono::nanoseconds> pauses;

private:
    struct timespec at_;
};

// The reader's waits are taken on the clock it is given (a fuzz target's
// pass at once): a file changed at the clock's moment is read once it has
// settled, and a broken one is taken as broken after holding still a
// quarter of a second, with the same outcome as on the real clock.
TEST(SettingsStore, TheWaitsForAFileToHoldStillAreTakenOnTheGivenClock) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::string text;
        bool broken;
    };
    const Case cases[] = {
        {"a file just saved", settings_file_text(default_settings()), false},
        {"one that cannot be read", "not JSON at all {", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "settings.json", c.text);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
        NotingClock clock(st.st_ctim);  // the file changed just now
        const LoadedSettings loaded = read_settings_file(dir.path(), clock);
        ASSERT_FALSE(clock.pauses.empty()) << c.what << ": it was read before it settled";
        EXPECT_GT(clock.pauses.front(), milliseconds(0)) << c.what;
        EXPECT_LE(clock.pauses.front(), milliseconds(2'000)) << c.what;
        const std::vector<std::chrono::nanoseconds> holding_still(clock.pauses.begin() + 1, clock.pauses.end());
        EXPECT_EQ(holding_still, c.broken ? std::vector<std::chrono::nanoseconds>{milliseconds(250)}
                                          : std::vector<std::chrono::nanoseconds>{})
            << c.what;
        EXPECT_FALSE(loaded.settings.load_error) << c.what;
        EXPECT_EQ(bad_copies(dir.path()).size(), c.broken ? 1u : 0u) << c.what;
        EXPECT_EQ(loaded.message.has_value(), c.broken) << c.what;
    }
}

TEST(SettingsStore, NoBadCopyMeansNoSave) {
    TempDir dir;
    write_file(dir / "settings.json", "[1, 2");
    // The copy cannot be made: folders stand at the names it takes in the
    // seconds around now (the wall clock of a virtual machine may be set
    // back while the test runs).
    for (std::int64_t second = -30; second < 30; ++second) {
        LocalDateTime t = local_date_time(static_cast<std::int64_t>(unix_time_now()) + second);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        fs::create_directories(dir / ("settings.json.bad-" + std::string(stamp)) / "inner");
    }
    auto loaded = read_settings_file(dir.path());
    ASSERT_TRUE(loaded.message);
    EXPECT_EQ(*loaded.message,
              "The settings file could not be read (invalid type: integer `2`, expected a sequence at line 1 column 5); defaults are in use. No copy of it could be made (Is a directory (os error 21)), so "
              "changes will not be saved until Kelvaran is restarted.");
    auto saved = save_settings_in(dir.path(), loaded.settings);
    ASSERT_FALSE(saved);
    EXPECT_EQ(read_file(dir / "settings.json"), "[1, 2");
}

// UTF-8 text as UTF-16 with a byte-order mark.
std::string utf16(std::string_view text, bool big_endian) {
    std::string out;
    auto put = [&](char16_t unit) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    };
    put(0xFEFF);
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = next_code_point(text, pos);
        if (cp > 0xFFFF) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
    return out;
}

TEST(SettingsStore, ABadByteABomOrANulChangesOnlyTheTextItStandsIn) {
    TempDir source;
    Settings s = read_settings_file(source.path()).settings;
    s.sessions.resize(2);
    s.sessions[0].name = "Alpha";
    s.sessions[1].name = "Beta \u03a9";
    s.sessions[1].hostname = "beta.example";
    ASSERT_TRUE(save_settings_in(source.path(), s));
    const std::string good = read_file(source / "settings.json");
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string ffd = "\xef\xbf\xbd";
    struct Case {
        std::string text;
        std::string first_name;
        std::string second_name;
    };
    const Case cases[] = {
        {"\xef\xbb\xbf" + good, "Alpha", "Beta \u03a9"},
        {replaced("Alpha", "Al\xffpha"), "Al" + ffd + "pha", "Beta \u03a9"},
        {replaced("Alpha", std::string("Al\0pha", 6)), "Al" + ffd + "pha", "Beta \u03a9"},
        {replaced("\u03a9", "\xce"), "Alpha", "Beta " + ffd},                    // a character cut short
        {"\xef\xbb\xbf" + replaced("Alpha", "\xc0\xaf" "Alpha"), ffd + ffd + "Alpha", "Beta \u03a9"},
        // Raw control characters inside a string are taken as they are.
        {replaced("Alpha", "Al\x01p\tha"), "Al\x01p\tha", "Beta \u03a9"},
        // Stray bytes between tokens are passed over.
        {replaced("\"sessions\": [", std::string("\"sessions\": \0[", 14)), "Alpha", "Beta \u03a9"},
        {replaced("\"Alpha\",", "\"Alpha\"\xff\x01,"), "Alpha", "Beta \u03a9"},
        // UTF-16 with its byte-order mark, either way round.
        {utf16(replaced("Alpha", "Alpha \U0001F600"), false), "Alpha \U0001F600", "Beta \u03a9"},
        {utf16(good, true), "Alpha", "Beta \u03a9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_name);
        TempDir dir;
        write_file(dir / "settings.json", c.text);
        auto loaded = read_settings_file(dir.path());
        ASSERT_EQ(loaded.settings.sessions.size(), 2u);
        EXPECT_EQ(loaded.settings.sessions[0].name, c.first_name);
        EXPECT_EQ(loaded.settings.sessions[1].name, c.second_name);
        EXPECT_EQ(loaded.settings.sessions[1].hostname, "beta.example");
        auto copies = bad_copies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), c.text);
        ASSERT_TRUE(loaded.message);
        EXPECT_TRUE(loaded.message->starts_with("The settings file had a fault (")) << *loaded.message;
        EXPECT_FALSE(loaded.settings.load_error);
        // The next save keeps every session.
        ASSERT_TRUE(save_settings_in(dir.path(), loaded.settings));
        auto again = read_settings_file(dir.path());
        EXPECT_FALSE(again.message);
        EXPECT_TRUE(again.settings.sessions == loaded.settings.sessions);
    }
}

TEST(SettingsStore, ALinkedSettingsFileIsSavedThroughTheLink) {
    TempDir home;
    fs::create_directories(home / "dotfiles");
    fs::create_directories(home / "config");
    Settings s = read_settings_file(home / "config").settings;
    s.sessions[0].name = "Kept in dotfiles";
    ASSERT_TRUE(save_settings_in(home / "dotfiles", s));
    fs::rename(home / "dotfiles" / "settings.json", home / "dotfiles" / "kelvaran.json");
    fs::create_symlink("../dotfiles/kelvaran.json", home / "config" / "settings.json");

    auto loaded = read_settings_file(home / "config");
    ASSERT_FALSE(loaded.message) << *loaded.message;
    EXPECT_EQ(loaded.settings.sessions[0].name, "Kept in dotfiles");
    loaded.settings.sessions[0].name = "Changed";
    ASSERT_TRUE(save_settings_in(home / "config", loaded.settings));

    EXPECT_TRUE(fs::is_symlink(home / "config" / "settings.json"));
    EXPECT_EQ(fs::read_symlink(home / "config" / "settings.json"), "../dotfiles/kelvaran.json");
    auto again = read_settings_file(home / "config");
    EXPECT_EQ(again.settings.sessions[0].name, "Changed");
    auto names = [](const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        return out;
    };
    EXPECT_EQ(names(home / "config"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(names(home / "dotfiles"), std::vector<std::string>{"kelvaran.json"});
}

TEST(SettingsStore, LenientLoadKeepsHeldItemsAndWritesThemBack) {
    TempDir dir;
    const std::string original = read_file(std::string(KELVARAN_TEST_DATA) + "/lenient-settings.json");
    ASSERT_FALSE(original.empty());
    write_file(dir / "settings.json", original);
    auto loaded = read_settings_file(dir.path());
    auto copies = bad_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(loaded.message,
              "Some settings could not be read, perhaps because a newer Kelvaran made them: the setting \"theme\", "
              "the list \"button_bars\", the session \"Satellite\", the session \"(no name)\", a record of a deleted "
              "item. Everything else was loaded. Sessions that could not be read stay in the settings file and come "
              "back with a newer Kelvaran; other settings left out are back to their defaults. A copy of the whole "
              "file was kept as " +
                  copies[0].string() + ".");

    const Settings& s = loaded.settings;
    EXPECT_FALSE(s.load_error);
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions[0].name, "Web");
    EXPECT_EQ(s.sessions[0].uid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.next_id, 41u);  // above the held session 40
    EXPECT_FALSE(s.theme);
    EXPECT_FALSE(s.show_toolbar);
    EXPECT_TRUE(s.button_bars.empty());
    ASSERT_EQ(s.credentials.size(), 1u);
    EXPECT_TRUE(lower_hex_uid(s.credentials[0].uid));
    ASSERT_EQ(s.tombstones.size(), 1u);
    EXPECT_EQ(s.tombstones[0].uid, "kept");
    EXPECT_TRUE(s.window.maximized);
    ASSERT_EQ(s.unread_items.size(), 3u);
    EXPECT_EQ(s.unread_items[0].list_key, "sessions");
    EXPECT_EQ(s.unread_items[2].list_key, "tombstones");

    ASSERT_TRUE(save_settings_in(dir.path(), s));
    const std::string text = read_file(dir / "settings.json");
    // Written from the tree: keys in byte order at every level.
    std::size_t last = 0;
    for (std::string_view key : {"button_bars", "confirm_multiline_paste", "credentials", "next_id", "sessions",
                                 "theme", "tombstones", "version", "window"}) {
        std::size_t at = text.find("\n  \"" + std::string(key) + "\": ");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_NE(text.find("\n      \"agent_forward\": false,"), std::string::npos);
    EXPECT_EQ(text.find("future_option"), std::string::npos);  // unknown keys are not kept

    // The held items come back unchanged, after the items that were read.
    auto tree = parse_json(text);
    ASSERT_TRUE(tree);
    auto original_tree = parse_json(original);
    const JsonArray& sessions = tree->as_object().find("sessions")->as_array();
    const JsonArray& old_sessions = original_tree->as_object().find("sessions")->as_array();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[1], old_sessions[1]);
    EXPECT_EQ(sessions[2], old_sessions[2]);
    const JsonArray& tombstones = tree->as_object().find("tombstones")->as_array();
    ASSERT_EQ(tombstones.size(), 2u);
    EXPECT_EQ(tombstones[1], original_tree->as_object().find("tombstones")->as_array()[0]);

    // And again at the next start, without a second copy of the same bytes.
    auto reloaded = read_settings_file(dir.path());
    EXPECT_EQ(reloaded.settings.unread_items.size(), 3u);
    EXPECT_EQ(reloaded.settings.next_id, 41u);
}

TEST(SettingsStore, FailedSavesKeepTheOldFile) {
    TempDir dir;
    Settings s = read_settings_file(dir.path()).settings;
    ASSERT_TRUE(save_settings_in(dir.path(), s));
    const std::string before = read_file(dir / "settings.json");

    s.show_toolbar = false;
    TempDir blocked;
    fs::create_directories(blocked / "settings.json" / "inner");  // the rename cannot replace a folder
    auto saved = save_settings_in(blocked.path(), s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Settings were not saved: Is a directory (os error 21)");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(blocked.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});  // no temporary file left behind
    EXPECT_EQ(read_file(dir / "settings.json"), before);

    // Things planted at the names earlier versions used block nothing and are left alone.
    auto old_temp = dir / (".settings.json." + std::to_string(getpid()) + ".tmp");
    fs::create_directories(old_temp);
    fs::create_symlink(dir / "victim", dir / (".settings.json.bad." + std::to_string(getpid()) + ".tmp"));
    ASSERT_TRUE(save_settings_in(dir.path(), s));
    EXPECT_NE(read_file(dir / "settings.json"), before);
    EXPECT_TRUE(fs::is_directory(old_temp));
    EXPECT_FALSE(fs::exists(dir / "victim"));

    write_file(dir / "file", "");
    auto not_folder = save_settings_in(dir / "file" / "kelvaran", s);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), "Cannot create " + (dir / "file" / "kelvaran").string() + ": Not a directory (os error 20)");
}

TEST(SettingsStore, VersionUpgradeOnBothPaths) {
    TempDir dir;
    SessionProfile local;
    local.hostname = "localhost";
    SessionProfile with_user = local;
    with_user.username = "me";
    SessionProfile raw;
    raw.protocol = Protocol::Raw;
    raw.port = 0;
    raw.hostname = "bbs.example";
    Settings old;
    old.version = 1;
    old.sessions = {local, with_user, raw};
    old.default_session = local;
    write_file(dir / "settings.json", settings_file_text(old));
    auto strict = read_settings_file(dir.path());
    ASSERT_FALSE(strict.message) << *strict.message;
    const auto& s = strict.settings.sessions;
    EXPECT_EQ(s[0].protocol, Protocol::LocalShell);
    EXPECT_EQ(s[0].port, 0);
    EXPECT_EQ(s[1].protocol, Protocol::Ssh2);
    EXPECT_EQ(s[2].port, 23);
    EXPECT_EQ(strict.settings.default_session.protocol, Protocol::LocalShell);
    EXPECT_EQ(strict.settings.version, 2u);

    // Without "version" on the lenient path: also upgraded.
    auto tree = settings_to_value(old);
    tree.as_object().erase("version");
    tree.as_object().insert_or_assign("theme", JsonValue("Unknown"));
    write_file(dir / "settings.json", to_json_pretty(tree));
    auto lenient = read_settings_file(dir.path());
    ASSERT_TRUE(lenient.message);
    EXPECT_EQ(lenient.settings.sessions[0].protocol, Protocol::LocalShell);
    EXPECT_EQ(lenient.settings.version, 2u);

    // A current file is not touched.
    Settings current = old;
    current.version = 2;
    write_file(dir / "settings.json", settings_file_text(current));
    EXPECT_EQ(read_settings_file(dir.path()).settings.sessions[0].protocol, Protocol::Ssh2);
}

TEST(SettingsStore, DuplicateKeyAloneIsReportedMildly) {
    TempDir dir;
    write_file(dir / "settings.json", "{\"show_tabs\": false, \"show_tabs\": true}");
    auto loaded = read_settings_file(dir.path());
    ASSERT_TRUE(loaded.message);
    EXPECT_TRUE(loaded.message->starts_with("The settings file had a fault (duplicate field `show_tabs`"))
        << *loaded.message;
    EXPECT_TRUE(loaded.settings.show_tabs);
}

struct ConfigHome {
    TempDir dir;
    EnvGuard env;
    ConfigHome() {
        env.set("KELVARAN_CONFIG", std::nullopt);
        env.set("DROVAINE_CONFIG", std::nullopt);
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
    }
};

TEST(SettingsStore, LoadMigratesAnOlderFolderFirst) {
    ConfigHome home;
    fs::create_directories(home.dir / "config" / "drovaine");
    Settings old = default_settings();
    old.sessions[0].name = "From Drovaine";
    write_file(home.dir / "config" / "drovaine" / "settings.json", settings_file_text(old));
    auto loaded = load_settings();
    EXPECT_FALSE(loaded.message);
    EXPECT_EQ(loaded.settings.sessions[0].name, "From Drovaine");
    EXPECT_TRUE(fs::exists(home.dir / "config" / "kelvaran" / "settings.json"));
}

TEST(SettingsStore, ConfigVariableNamesAFolderToCreateOnSave) {
    ConfigHome home;
    fs::create_directories(home.dir / "config" / "drovaine");
    write_file(home.dir / "config" / "drovaine" / "settings.json", "{}");
    home.env.set("KELVARAN_CONFIG", (home.dir / "new").string());
    auto loaded = load_settings();
    EXPECT_FALSE(loaded.message);
    EXPECT_FALSE(fs::exists(home.dir / "new"));
    EXPECT_FALSE(fs::exists(home.dir / "config" / "kelvaran"));  // no migration
    ASSERT_TRUE(save_settings(loaded.settings));
    EXPECT_TRUE(fs::exists(home.dir / "new" / "settings.json"));
}

TEST(SettingsStore, WindowStateFromArgumentsElseFromTheFile) {
    ConfigHome home;
    const std::vector<std::string> plain = {"kelvaran"};
    EXPECT_FALSE(startup_window_state(plain));  // no file

    auto folder = home.dir / "config" / "kelvaran";
    fs::create_directories(folder);
    Settings s = default_settings();
    s.window = WindowState{1000.0F, 700.0F, std::nullopt, 30.0F, true, false, false};
    s.theme = ThemeChoice::Glitch;
    write_file(folder / "settings.json", settings_file_text(s));
    EXPECT_EQ(startup_window_state(plain), s.window);

    // Only the window entry matters: the rest may be unreadable.
    auto tree = settings_to_value(s);
    tree.as_object().insert_or_assign("sessions", JsonValue("broken"));
    write_file(folder / "settings.json", to_json_pretty(tree));
    EXPECT_EQ(startup_window_state(plain), s.window);

    WindowState given{800.0F, 600.0F, 10.0F, 20.0F, false, false, true};
    std::vector<std::string> args = {"kelvaran"};
    for (auto& a : window_state_args(given)) args.push_back(a);
    EXPECT_EQ(startup_window_state(args), given);

    // As in a full parse, the last of two window entries counts, and a text
    // that is no JSON anywhere gives nothing.
    const std::string text = to_json_pretty(tree);
    write_file(folder / "settings.json", "{\"window\": \"wide\", " + text.substr(1));
    EXPECT_EQ(startup_window_state(plain), s.window);
    write_file(folder / "settings.json", "{\"x\": [1,], " + text.substr(1));
    EXPECT_FALSE(startup_window_state(plain));
    write_file(folder / "settings.json", text + ",");
    EXPECT_FALSE(startup_window_state(plain));

    tree.as_object().insert_or_assign("window", JsonValue("wide"));
    write_file(folder / "settings.json", to_json_pretty(tree));
    EXPECT_FALSE(startup_window_state(plain));
    write_file(folder / "settings.json", "{\"window\": ");
    EXPECT_FALSE(startup_window_state(plain));
}

}  // namespace
}  // namespace kv
