/*
 * Table-driven checks of the plain functions that name, order and describe transferred files.
 * Server paths go in and local names, joined remote paths or names for kept copies come out;
 * listings are sorted in place, and counts become a summary text. The tests share no state and
 * touch no disk or network, so they can run in any order. Expected values are written out in full,
 * so a change in wording or in a limit has to be made here too.
 */
#include <gtest/gtest.h>

#include "files/remote_entry.hpp"

namespace kv {
namespace {

// The last path part counts, after either kind of slash. Blanks are trimmed and leading dots
// dropped: "/a/. .bashrc" gives ". .bashrc", then "bashrc". When nothing is left, or the part
// holds a colon or a NUL, there is no name at all.
TEST(Names, ServerNamesBecomePlainLocalNames) {
    // The NUL case passes its length, 8, because a bare literal would end at the NUL and test
    // "/a/nul" instead. A control character becomes one underscore however many bytes it takes, so
    // the two-byte U+0085 adds just one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/home/u/report.txt", "report.txt"},
        {"report.txt", "report.txt"},
        {"dir\\sub\\win.txt", "win.txt"},
        {"/a/b/  spaced name  ", "spaced name"},
        {"/a/.bashrc", "bashrc"},
        {"/a/..hidden", "hidden"},
        {"/a/..", std::nullopt},
        {"/a/.", std::nullopt},
        {"/a/", std::nullopt},
        {"", std::nullopt},
        {"/a/c:evil", std::nullopt},
        {std::string("/a/nul\0x", 8), std::nullopt},
        {"../../etc/passwd", "passwd"},
        {"/a/...", std::nullopt},
        // Dots and blanks that reduce to "." or "..".
        {"/a/. ..", std::nullopt},
        {"/a/.\t..", std::nullopt},
        {"/a/.\u00a0..", std::nullopt},
        {"/a/... ..", std::nullopt},
        {"/a/. .", std::nullopt},
        {"/a/ . . ", std::nullopt},
        {"/a/. .bashrc", "bashrc"},
        {"/a/. ..x", "x"},
        // Control characters cannot steer a terminal that lists the folder.
        {"/a/esc\x1b[2J.txt", "esc_[2J.txt"},
        {"/a/bell\a\x7f\u0085.txt", "bell___.txt"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(safe_file_name(path), expected);
    }
}

// A slash is added unless the folder already ends in one, and an empty folder counts as the root,
// so the result stays absolute.
TEST(Names, RemotePathsJoinWithOneSlash) {
    EXPECT_EQ(join_remote_path("/", "a"), "/a");
    EXPECT_EQ(join_remote_path("/pub", "a"), "/pub/a");
    EXPECT_EQ(join_remote_path("/pub/", "a"), "/pub/a");
    EXPECT_EQ(join_remote_path("", "a"), "/a");
}

TEST(Names, EntriesSortFoldersFirstThenByLowerCaseName) {
    // Fields are filled by position, so reordering those of RemoteEntry breaks this line or
    // changes its meaning.
    auto make = [](std::string name, bool dir) { return RemoteEntry{std::move(name), std::nullopt, 0, {}, dir, false}; };
    // Names alike in their first sixteen bytes and past them too.
    std::vector<RemoteEntry> entries = {make("b", false),
                                        make("common-prefix-0123-b", false),
                                        make("Zed", true),
                                        make("Common-Prefix-0123-a", false),
                                        make("abcdefghijklmnopq", false),
                                        make("ab", false),
                                        make("A", false),
                                        make("COMMON-PREFIX-0123-A", false),
                                        make("a", false),
                                        make("abcdefghijklmnop", false),
                                        make("Äpfel", false),
                                        make("common-prefix-0123", false),
                                        make("alpha", true)};
    sort_entries(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // "A" stays before "a" because it came first in the input, so the sort must be stable. The
    // names starting "common-prefix-0123-" differ only at byte 20, which a comparison of the first
    // sixteen bytes alone would miss.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "A", "a", "ab", "abcdefghijklmnop", "abcdefghijklmnopq",
                                               "b", "common-prefix-0123", "Common-Prefix-0123-a",
                                               "COMMON-PREFIX-0123-A", "common-prefix-0123-b", "Äpfel"}));
}

// A listing that comes in the browser's order stays as it is, one that
// does not (a server's order by bytes, folders among files, names beyond
// ASCII out of place) is sorted, and names equal but for case keep their order.
TEST(Names, ListingsAlreadyInOrderStayAndOthersAreSorted) {
    struct Case {
        std::vector<std::pair<std::string, bool>> names;  // name, folder
        std::vector<std::string> sorted;
    } cases[] = {
        {{{"a", false}, {"B", false}, {"c", false}}, {"a", "B", "c"}},
        {{{"B", false}, {"a", false}, {"c", false}}, {"a", "B", "c"}},
        {{{"a", false}, {"z", true}}, {"z", "a"}},
        {{{"ab", false}, {"Ab", false}}, {"ab", "Ab"}},
        {{{"Ab", false}, {"ab", false}}, {"Ab", "ab"}},
        {{{"abc", false}, {"ab", false}}, {"ab", "abc"}},
        {{{"\xC3\x84pfel", false}, {"apfel", false}}, {"apfel", "\xC3\x84pfel"}},
        {{{"a", false}, {"\xC3\x84b", false}, {"b", false}}, {"a", "b", "\xC3\x84b"}},
        {{{"a", false}, {"b", false}, {"\xC3\x84b", false}}, {"a", "b", "\xC3\x84b"}},
    };
    for (const Case& c : cases) {
        std::vector<RemoteEntry> entries;
        for (const auto& [name, dir] : c.names) entries.push_back(RemoteEntry{name, std::nullopt, 0, {}, dir, false});
        sort_entries(entries);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        // Exact spelling is compared, so swapping "ab" and "Ab" fails; having both input orders
        // rules out a tie-break by case.
        EXPECT_EQ(names, c.sorted);
    }
}

// Kept copies' names fit one path part of 255 bytes, cut before a
// character and never inside one.
TEST(Names, KeptCopiesFitOnePathPart) {
    // The ending ".kelvaran-old" takes 13 bytes, so 242 fit exactly; 243 are cut to 241 to make
    // room for the "~".
    const std::string a242(242, 'a'), a243(243, 'a');
    std::string cjk83;  // 249 bytes: the cut lands inside a character
    // Each character takes three bytes. With n = 1, 241 bytes remain for the name, which holds 80
    // whole characters, or 240 bytes; the longer ending of n = 2 leaves 239, so 237.
    for (int i = 0; i < 83; ++i) cjk83 += "\xE5\x90\x8D";
    struct Case {
        std::string name;
        int n;
        std::string kept;
    } cases[] = {
        {"up.bin", 1, "up.bin.kelvaran-old"},
        {"up.bin", 2, "up.bin.kelvaran-old-2"},
        {a242, 1, a242 + ".kelvaran-old"},                  // 255 bytes
        {a243, 1, std::string(241, 'a') + "~.kelvaran-old"},
        {a242, 12, std::string(238, 'a') + "~.kelvaran-old-12"},
        {cjk83, 1, cjk83.substr(0, 240) + "~.kelvaran-old"},
        {cjk83, 2, cjk83.substr(0, 237) + "~.kelvaran-old-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(kept_copy_name(c.name, c.n), c.kept);
        // A bound rather than an equality, since cutting at whole characters can end short: the
        // cjk83 names come to 254 and 253 bytes.
        EXPECT_LE(kept_copy_name(c.name, c.n).size(), 255u);
    }
}

TEST(Names, TransferSummaries) {
    // The counts are files, resumed files and skipped links, in that order; a zero in either of
    // the last two leaves its phrase out.
    EXPECT_EQ(format_transfer_summary({3, 1, 0}, "Downloaded", " to /tmp/in"), "Downloaded 3 file(s) to /tmp/in (1 resumed)");
    EXPECT_EQ(format_transfer_summary({2, 0, 1}, "Uploaded", ""), "Uploaded 2 file(s); 1 link(s) to folders skipped");
    EXPECT_EQ(format_transfer_summary({0, 0, 0}, "Uploaded", ""), "Uploaded 0 file(s)");
    EXPECT_EQ(map_cancelled("Cancelled"), "Cancelled. Start the same transfer again to resume it.");
    // Only the exact text "Cancelled" gains the hint about resuming; a longer message that starts
    // with it passes through unchanged.
    EXPECT_EQ(map_cancelled("Cancelled twice"), "Cancelled twice");
}

}  // namespace
}  // namespace kv
