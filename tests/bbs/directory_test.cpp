#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <regex>
#include <set>

#include "bbs/directory.hpp"
#include "support/env_guard.hpp"
#include "support/sshd_fixture.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempFolder;
using test::write_text_file;

const char* kHint = "Press Update lists to download the Synchronet BBS List and the Telnet BBS Guide.";

std::vector<fs::path> bad_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().starts_with("bbs-directory.json.bad-")) out.push_back(item.path());
    return out;
}

TEST(BbsDirectoryStore, MissingFileStartsWithDefaultsAndSaveCreatesIt) {
    TempFolder tmp;
    BbsDirectory dir;
    load_bbs_directory_from(dir, tmp.path() / "config");
    EXPECT_TRUE(dir.loaded);
    EXPECT_TRUE(dir.problem.empty());
    EXPECT_EQ(dir.lists, default_bbs_lists());
    ASSERT_EQ(dir.entries.size(), 1u);
    EXPECT_EQ(dir.entries[0].source, "builtin");
    EXPECT_EQ(dir.status, kHint);
    ASSERT_TRUE(save_bbs_directory(dir));
    auto back = bbs_file_data_from_text(read_text_file(tmp.path() / "config" / "bbs-directory.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries, dir.entries);
    // A second load in the same run keeps what is in memory.
    dir.entries.clear();
    load_bbs_directory_from(dir, tmp.path());
    EXPECT_TRUE(dir.entries.empty());
}

TEST(BbsDirectoryStore, UnreadableJsonIsKeptAsideAndSavingGoesOn) {
    TempFolder tmp;
    const std::string damaged = "{\"entries\": [{\"override\": null}]}";
    write_text_file(tmp.path() / "bbs-directory.json", damaged);
    BbsDirectory dir;
    load_bbs_directory_from(dir, tmp.path());
    auto copies = bad_copies(tmp.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex("bbs-directory\\.json\\.bad-[0-9]{8}-[0-9]{6}")));
    EXPECT_EQ(read_text_file(copies[0]), damaged);
    EXPECT_TRUE(dir.problem.starts_with("bbs-directory.json could not be read (invalid type: null, expected struct Override"))
        << dir.problem;
    EXPECT_TRUE(dir.problem.ends_with(". It was kept as " + copies[0].string() + ".")) << dir.problem;
    EXPECT_EQ(dir.status, dir.problem);
    EXPECT_FALSE(dir.save_blocked);
    EXPECT_EQ(dir.lists, default_bbs_lists());
    ASSERT_TRUE(save_bbs_directory(dir));
    EXPECT_TRUE(bbs_file_data_from_text(read_text_file(tmp.path() / "bbs-directory.json")));
}

// A folder, a pipe (whose reading would never end) or a file over the
// limit where the file should be: nothing is read, every save is refused,
// and what stands there is left as it is.
TEST(BbsDirectoryStore, FileThatCannotBeReadBlocksEverySave) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string why;  // empty: the system's
    } cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, ""},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
        {"too large",
         [](const fs::path& p) {
             std::ofstream(p).close();
             ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kBbsDirectoryFileLimit + 1)), 0);
         },
         "it is larger than 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        const fs::path file = tmp.path() / "bbs-directory.json";
        c.make(file);
        const auto type = fs::symlink_status(file).type();
        BbsDirectory dir;
        load_bbs_directory_from(dir, tmp.path());
        EXPECT_TRUE(dir.save_blocked);
        if (c.why.empty()) {
            EXPECT_TRUE(dir.problem.starts_with("bbs-directory.json could not be read (")) << dir.problem;
            EXPECT_TRUE(dir.problem.ends_with("); changes will not be saved.")) << dir.problem;
        } else {
            EXPECT_EQ(dir.problem, "bbs-directory.json could not be read (" + c.why + "); changes will not be saved.");
        }
        EXPECT_FALSE(save_bbs_directory(dir));
        EXPECT_EQ(dir.status,
                  "The BBS directory was not saved: bbs-directory.json could not be read. Restart once it can be read.");
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        if (type == fs::file_type::regular) EXPECT_EQ(fs::file_size(file), kBbsDirectoryFileLimit + 1);
        EXPECT_TRUE(bad_copies(tmp.path()).empty());
    }
}

TEST(BbsDirectoryStore, LoadMendsFormerAddressAndBuiltinEntry) {
    TempFolder tmp;
    Entry builtin = builtin_bbs_entry();
    builtin.lastConnected = "2025-01-01T00:00:00.000Z";
    builtin.connections = 3;
    builtin.override_.username = "me";
    builtin.host = "elsewhere";
    Entry manual;
    manual.id = "m";
    manual.name = "Mine";
    manual.source = "manual";
    const std::string text = bbs_file_text(
        {ListSource{"Old", "http://syncterm.bbsdev.net/syncterm.lst", "\"x\"", "yesterday", "then"}}, {manual, builtin});
    write_text_file(tmp.path() / "bbs-directory.json", text);
    BbsDirectory dir;
    load_bbs_directory_from(dir, tmp.path());
    ASSERT_TRUE(dir.problem.empty()) << dir.problem;
    ASSERT_EQ(dir.lists.size(), 1u);
    EXPECT_EQ(dir.lists[0].url, default_bbs_lists()[0].url);
    EXPECT_TRUE(dir.lists[0].etag.empty());
    EXPECT_TRUE(dir.lists[0].lastModified.empty());
    EXPECT_EQ(dir.lists[0].updated, "then");
    ASSERT_EQ(dir.entries.size(), 2u);
    const Entry& b = dir.entries[1];
    EXPECT_EQ(b.host, builtin_bbs_entry().host);
    EXPECT_EQ(b.connections, 3u);
    EXPECT_EQ(b.lastConnected, builtin.lastConnected);
    EXPECT_TRUE(b.override_.empty());
    EXPECT_EQ(dir.status, kHint);
}

TEST(BbsDirectoryStore, CacheFileNamesNeverCollide) {
    const fs::path folder = "/cfg";
    EXPECT_EQ(bbs_list_file_path(folder, "telnet list"), fs::path("/cfg/bbs-lists/telnet list.lst"));
    EXPECT_EQ(bbs_list_file_path(folder, ""), fs::path("/cfg/bbs-lists/.lst"));
    const std::string uber = bbs_list_file_path(folder, "\xC3\x9C" "ber/BBS").filename().string();
    EXPECT_TRUE(uber.starts_with("_ber_BBS~")) << uber;
    EXPECT_TRUE(uber.ends_with(".lst")) << uber;
    EXPECT_EQ(sanitize_list_name("\xC3\x9C" "ber/BBS"), "_ber_BBS");
    // Names that differ only in case or punctuation, and a name that looks like a sanitised one.
    const char* names[] = {"My List", "my list", "MY LIST", "My/List", "My:List", "My_List", "My List~0", "my list.",
                           "../evil", "..%2fevil"};
    std::set<fs::path> paths;
    for (const char* name : names) {
        fs::path p = bbs_list_file_path(folder, name);
        EXPECT_EQ(p.parent_path(), fs::path("/cfg/bbs-lists")) << name;
        std::string lower = p.filename().string();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(paths.insert(lower).second) << name;
    }
}

TEST(BbsDirectoryModel, EntryOperations) {
    TempFolder tmp;
    BbsDirectory dir;
    load_bbs_directory_from(dir, tmp.path());
    Entry e;
    e.name = "Zed";
    e.protocol = "ssh2";
    e.host = " zed.example ";
    e.lastConnected = "set";
    e.override_.port = 99;
    const std::string id = add_manual_bbs_entry(dir, e);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    const Entry* added = find_bbs_entry(dir, id);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->port, 23);  // "ssh2" is not "SSH2"
    EXPECT_EQ(added->source, "manual");
    EXPECT_TRUE(added->lastConnected.empty());
    EXPECT_TRUE(added->override_.empty());
    SessionProfile profile = bbs_session_profile(*added, SessionProfile{});
    EXPECT_EQ(profile.protocol, Protocol::Ssh2);
    EXPECT_EQ(profile.port, 23);
    EXPECT_EQ(profile.hostname, "zed.example");
    EXPECT_FALSE(profile.bbs_keys);
    EXPECT_EQ(profile.id, 0u);

    EXPECT_EQ(find_bbs_entry_by_name(dir, "  zED "), std::optional<std::string>(id));
    Entry trailing;
    trailing.name = "Space ";
    add_manual_bbs_entry(dir, trailing);
    EXPECT_FALSE(find_bbs_entry_by_name(dir, "space"));

    Entry listed;
    listed.id = "listed";
    listed.name = "Listed";
    listed.source = "Some List";
    listed.newer = Address{"Telnet", "new.example", 2323};
    upsert_bbs_entry(dir, listed);
    EXPECT_FALSE(remove_bbs_entry(dir, "listed"));  // unused listed entries stay
    EXPECT_FALSE(remove_bbs_entry(dir, kBuiltinEntryId));
    EXPECT_FALSE(remove_bbs_entry(dir, "nope"));
    record_bbs_connection(dir, "listed");
    EXPECT_EQ(find_bbs_entry(dir, "listed")->connections, 1u);
    EXPECT_EQ(find_bbs_entry(dir, "listed")->lastConnected.size(), 24u);
    EXPECT_TRUE(accept_new_address(dir, "listed"));
    EXPECT_EQ(find_bbs_entry(dir, "listed")->host, "new.example");
    EXPECT_FALSE(accept_new_address(dir, "listed"));
    EXPECT_TRUE(remove_bbs_entry(dir, "listed"));  // forgets its use only
    ASSERT_NE(find_bbs_entry(dir, "listed"), nullptr);
    EXPECT_EQ(find_bbs_entry(dir, "listed")->connections, 0u);
    EXPECT_TRUE(remove_bbs_entry(dir, id));
    EXPECT_EQ(find_bbs_entry(dir, id), nullptr);
}

TEST(BbsDirectoryModel, GroupsAndFilteredView) {
    BbsDirectory dir;
    dir.lists = {ListSource{"B list", "", "", "", ""}, ListSource{"A list", "", "", "", ""}};
    auto make = [](std::string id, std::string name, std::string source, std::string used = {}) {
        Entry e;
        e.id = std::move(id);
        e.name = std::move(name);
        e.source = std::move(source);
        e.lastConnected = std::move(used);
        e.host = e.id + ".example";
        return e;
    };
    dir.entries = {make("a1", "beta", "A list"),      make("m1", "Zulu", "manual"),
                   make("b1", "Alpha", "B list"),     make("g1", "gone", "Removed list"),
                   make("r1", "old", "A list", "2024"), make("r2", "new", "manual", "2025"),
                   make("m2", "alpha", "manual"),     builtin_bbs_entry()};
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& [label, e] : group_bbs_entries(dir)) got.emplace_back(label, e->id);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Recent", std::string(kBuiltinEntryId)}, {"Recent", "r2"}, {"Recent", "r1"},
        {"Your BBS systems", "m2"}, {"Your BBS systems", "m1"}, {"B list", "b1"}, {"A list", "a1"},
        {"Removed list", "g1"}};
    EXPECT_EQ(got, want);

    dir.search = "  ALPHA ";
    filtered_bbs_view(dir);
    const std::vector<DirectoryRow> rows = {GroupRow{"Your BBS systems", 1}, EntryRow{"m2"}, GroupRow{"B list", 1},
                                            EntryRow{"b1"}};
    EXPECT_EQ(dir.rows, rows);
    dir.search = "no such board";
    filtered_bbs_view(dir);
    EXPECT_TRUE(dir.rows.empty());
    EXPECT_FALSE(dir.view_dirty);
}

TEST(BbsDirectoryModel, TimesAndIds) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(format_utc_time(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'700'000'000'123)),
              "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(format_utc_time(std::chrono::system_clock::time_point{} - std::chrono::hours(5)),
              "1970-01-01T00:00:00.000Z");
    // 30 February reads as 1 March (no range checks).
    {
    test::EnvGuard env;
    env.set("TZ", "UTC");
    tzset();
    EXPECT_EQ(parse_utc_time("2024-02-30T10:00:00.000Z"), "2024-03-01 10:00");
    EXPECT_EQ(parse_utc_time("abcd-02-30T10:00:00"), "");
    EXPECT_EQ(parse_utc_time("1969-12-31T23:59:59.000Z"), "");
    EXPECT_EQ(parse_utc_time("2024-01-01"), "");
    }
    tzset();
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(new_bbs_id("same seed"));
    EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace kv
