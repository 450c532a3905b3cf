/*
 * Pins down how raw FTP listing text becomes RemoteEntry values, for MLSD facts, Unix ls lines and
 * DOS lines. A table drives parse_listing_line and then parse_listing over the same text, so the
 * single-line path and the whole-listing path must agree. Later tests feed a ListingReader in
 * blocks, push listings past their limits and check the date helpers directly. No server or real
 * clock is involved: the caller passes the current time, because Unix lines may carry no year and
 * their result depends on it.
 */
#include <gtest/gtest.h>

#include "files/listing.hpp"

namespace kv {
namespace {

// Builds the expected times with civil_to_timestamp, the function CalendarConversion checks
// against plain numbers of seconds. An error there would shift both sides of comparisons
// elsewhere, so keep those literal checks.
TimeStamp at(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
             std::int64_t s = 0) {
    // value() throws on a date the converter refuses, so a mistyped expectation fails loudly
    // instead of turning into an empty time that could match a parser failure.
    return civil_to_timestamp(y, mo, d, h, mi, s).value();
}

// One line of server text with the entry it must give.
struct LineCase {
    const char* what;
    std::string line;
    // The caller states the form: true reads the line as MLSD facts, false as a Unix or DOS line,
    // which the parser then tells apart by itself.
    bool mlsd;
    // Empty means the line gives no entry at all. That differs from an entry whose time or
    // permissions are empty, where the name was still usable.
    std::optional<RemoteEntry> expected;
};

// The initialiser is positional, so the arguments must stay in the field order of RemoteEntry.
// Empty permissions mean the server told none, while 0 is a mode with no bit set, as the lone "d"
// case expects. A size of 0 also stands for one that was absent or unreadable.
RemoteEntry entry(std::string name, std::optional<std::uint32_t> permissions, std::uint64_t size,
                  std::optional<TimeStamp> modified, bool is_dir = false, bool is_link = false) {
    return RemoteEntry{std::move(name), permissions, size, modified, is_dir, is_link};
}

// A value that cannot be read costs only that value: size=abc gives 0 and the month Foo gives no
// time, but both entries stay. Lines without a usable name, the current and parent folders, and
// unknown forms give nothing. In DOS dates, two-digit years turn at 70, so 69 is 2069 and 70 is
// 1970; 12:05AM is hour 0 and 12:05PM is hour 12.
TEST(Listing, LinesOfEveryForm) {
    // The fixed clock decides the year of lines that have only a time of day. From mid-June 2024,
    // Jan 31 12:00 is in 2024, while Dec 31 23:00 would lie months ahead and so becomes 2023.
    // Moving this date changes those expectations.
    const TimeStamp now = at(2024, 6, 15, 12, 0, 0);
    // MLSD modes are octal and cut to twelve bits: 104755 becomes 04755, and 0999 is refused
    // because 9 is no octal digit. In Unix modes a place counts as set unless it holds a dash, so
    // rwsr-sr-t is 0755. Places are counted in characters, not bytes: in "-rw-r--ré" the é fills
    // the last write place and the execute place is missing, so the last digit is 4 + 2 = 6 and
    // the mode is 0646.
    const std::vector<LineCase> cases = {
        // MLSD facts
        {"mlsd folder", "type=dir;modify=20240131120000;perm=el; docs", true,
         entry("docs", std::nullopt, 0, at(2024, 1, 31, 12), true)},
        {"mlsd file with size and mode", "type=file;size=1234;modify=20230102030405;UNIX.mode=0644; a b.txt\r",
         true, entry("a b.txt", 0644, 1234, at(2023, 1, 2, 3, 4, 5))},
        {"mlsd current folder", "type=cdir;perm=el; /home", true, std::nullopt},
        {"mlsd parent folder", "type=pdir;perm=el; ..", true, std::nullopt},
        {"mlsd facts only", "type=file;size=1;", true, std::nullopt},
        {"mlsd nothing after the space", "type=file;size=1; ", true, std::nullopt},
        {"mlsd link", "type=OS.unix=slink:/etc;unix.mode=0777; lnk", true,
         entry("lnk", 0777, 0, std::nullopt, false, true)},
        {"mlsd symlink spelling", "type=os.unix=symlink;size=7; l2", true,
         entry("l2", std::nullopt, 7, std::nullopt, false, true)},
        {"mlsd bad size", "type=file;size=abc; f", true, entry("f", std::nullopt, 0, std::nullopt)},
        {"mlsd fraction of a second", "type=file;modify=20240131120000.123; f", true,
         entry("f", std::nullopt, 0, at(2024, 1, 31, 12))},
        {"mlsd sizd and plus sign", "type=dir;sizd=+4096; d", true, entry("d", std::nullopt, 4096, std::nullopt, true)},
        {"mlsd later fact wins", "size=1;size=2;unix.mode=0600;unix.mode=0755; f", true,
         entry("f", 0755, 2, std::nullopt)},
        {"mlsd bad mode", "unix.mode=0999; f", true, entry("f", std::nullopt, 0, std::nullopt)},
        {"mlsd python octal mode", "unix.mode=0o644; f", true, entry("f", 0644, 0, std::nullopt)},
        {"mlsd bare prefix is no mode", "unix.mode=0o; f", true, entry("f", std::nullopt, 0, std::nullopt)},
        {"mlsd mode keeps twelve bits", "unix.mode=104755; f", true, entry("f", 04755, 0, std::nullopt)},
        {"mlsd fact without value", "type=file;junk;size=3; f", true, entry("f", std::nullopt, 3, std::nullopt)},
        {"mlsd dot name", "type=file; .", true, std::nullopt},

        // Unix ls -l
        {"unix folder with spaces", "drwxr-xr-x 2 user group 4096 Jan 31 12:00 my docs", false,
         entry("my docs", 0755, 4096, at(2024, 1, 31, 12), true)},
        {"unix time more than two days ahead is last year", "-rw-r--r-- 1 u g 10 Dec 31 23:00 f", false,
         entry("f", 0644, 10, at(2023, 12, 31, 23))},
        {"unix year form", "-rw------- 1 u g 123456789012 Mar  5  2019 big.iso", false,
         entry("big.iso", 0600, 123456789012ull, at(2019, 3, 5))},
        {"unix link", "lrwxrwxrwx 1 u g 11 Feb  1 10:00 link -> target", false,
         entry("link", 0777, 11, at(2024, 2, 1, 10), false, true)},
        {"unix two spaces keep one", "-rw-r--r-- 1 u g 5 Jun  1  2020  lead", false,
         entry(" lead", 0644, 5, at(2020, 6, 1))},
        {"unix total line", "total 12", false, std::nullopt},
        {"unix nine characters", "-rw-r--r-", false, std::nullopt},
        {"unix too few fields", "-rw-r--r-- 1 u g 5 Jun 1", false, std::nullopt},
        {"unix dot entries", "drwxr-xr-x 2 u g 4096 Jan 31 12:00 ..", false, std::nullopt},
        {"unix special bits count as set", "-rwsr-sr-t 1 u g 0 Jan  1  2000 s", false, entry("s", 0755, 0, at(2000, 1, 1))},
        {"unix all special bits", "-rwsrwsrwT 1 u g 0 Jan  1  2000 s", false, entry("s", 0777, 0, at(2000, 1, 1))},
        {"unix bad month", "-rw-r--r-- 1 u g 1 Foo 10 2020 f", false, entry("f", 0644, 1, std::nullopt)},
        {"unix day zero", "-rw-r--r-- 1 u g 1 Jan 0 2020 f", false, entry("f", 0644, 1, std::nullopt)},
        {"unix day thirty-two", "-rw-r--r-- 1 u g 1 Jan 32 2020 f", false, entry("f", 0644, 1, std::nullopt)},
        {"unix hour minus one", "-rw-r--r-- 1 u g 1 Jan 3 -1:00 f", false, entry("f", 0644, 1, std::nullopt)},
        {"unix colon first", "-rw-r--r-- 1 u g 1 Jan 3 :00 f", false, entry("f", 0644, 1, std::nullopt)},
        {"unix CR LF", "-rw-r--r-- 1 u g 1 Jan  3  2021 crlf\r\n", false, entry("crlf", 0644, 1, at(2021, 1, 3))},
        {"unix odd size", "-rw-r--r-- 1 u g 1,5 Jan  3  2021 x", false, entry("x", 0644, 0, at(2021, 1, 3))},
        {"unix unknown type", "?rw-r--r-- 1 u g 1 Jan  3  2021 x", false, std::nullopt},
        // Fields are read a run of ASCII at a time; what is not ASCII is read by characters.
        {"unix fields apart by a tab and wide spaces", "-rw-r--r--\t1 u\xE3\x80\x80g 5\xC2\xA0Jan  3  2021 x", false,
         entry("x", 0644, 5, at(2021, 1, 3))},
        {"unix owner and group not ASCII", "-rw-r--r-- 1 j\xC3\xB6rg gr\xC3\xBCppe 5 Jan  3  2021 x", false,
         entry("x", 0644, 5, at(2021, 1, 3))},
        {"unix month not ASCII", "-rw-r--r-- 1 u g 5 J\xC3\xA4n  3  2021 x", false, entry("x", 0644, 5, std::nullopt)},
        {"unix mode not ASCII", "-rw-r--r\xC3\xA9 1 u g 5 Jan  3  2021 x", false, entry("x", 0646, 5, at(2021, 1, 3))},
        {"unix name after a wide space", "-rw-r--r-- 1 u g 5 Jan  3  2021\xE3\x80\x80wide", false,
         entry("\xE3\x80\x80wide", 0644, 5, at(2021, 1, 3))},
        {"unix short permissions", "d 1 u g 0 Jan  3  2021 short", false,
         entry("short", 0, 0, at(2021, 1, 3), true)},
        {"unix tabs apart and a control byte inside a field", "-rw-r--r--\t1\tu\x01x g 5 Jan  3  2021 x", false,
         entry("x", 0644, 5, at(2021, 1, 3))},
        {"unix day with a plus sign", "-rw-r--r-- 1 u g 5 Jan +3 2021 x", false, entry("x", 0644, 5, at(2021, 1, 3))},
        {"unix hour and minute of one digit", "-rw-r--r-- 1 u g 5 Jan 3 7:5 x", false,
         entry("x", 0644, 5, at(2024, 1, 3, 7, 5))},
        {"unix name after a tab keeps it", "-rw-r--r-- 1 u g 5 Jan 3 2021\tx", false,
         entry("\tx", 0644, 5, at(2021, 1, 3))},

        // DOS / IIS
        {"dos folder", "01-31-24  12:05PM       <DIR>          Sub", false,
         entry("Sub", std::nullopt, 0, at(2024, 1, 31, 12, 5), true)},
        {"dos midnight hour", "01-31-24  12:05AM       <dir>          Sub", false,
         entry("Sub", std::nullopt, 0, at(2024, 1, 31, 0, 5), true)},
        {"dos separators make size zero", "01-31-24  12:05PM       1,234 Sub", false,
         entry("Sub", std::nullopt, 0, at(2024, 1, 31, 12, 5))},
        {"dos file with spaces", "12-01-2023  09:15AM  1048576 Annual Report.pdf\r", false,
         entry("Annual Report.pdf", std::nullopt, 1048576, at(2023, 12, 1, 9, 15))},
        {"dos year 69", "01-31-69  10:00AM 5 f", false, entry("f", std::nullopt, 5, at(2069, 1, 31, 10))},
        {"dos year 70", "01-31-70  10:00AM 5 f", false, entry("f", std::nullopt, 5, at(1970, 1, 31, 10))},
        {"dos seconds give no time", "01-31-24  10:30:15 5 f", false, entry("f", std::nullopt, 5, std::nullopt)},
        {"dos without a name", "01-31-24  10:30AM 5", false, std::nullopt},
        {"dos date of two numbers", "01-31  10:30AM 5 f", false, entry("f", std::nullopt, 5, std::nullopt)},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.what);
        auto got = parse_listing_line(c.line, c.mlsd, now);
        // Must be an ASSERT: the comparison below dereferences both optionals. It also ends the
        // whole test, so rows after the first such mismatch are not tried.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        }
        // A listing of that line alone reads it alike (a line of ASCII
        // bytes takes a way of its own there).
        const FolderListing listed = parse_listing(c.line, c.mlsd, now);
        // Only the CR LF row ends in a line feed, so this count also shows that the end of the
        // text closes the last line. A row without an expected entry must leave the list empty.
        ASSERT_EQ(listed.entries.size(), c.expected ? 1u : 0u);
        if (c.expected) {
            EXPECT_EQ(listed.entries.front(), *c.expected);
        }
    }
}

TEST(Listing, YearOfUnixTimesFollowsTheClock) {
    // On 1 January at 10:00, a line dated 31 December 23:00 is from the year before.
    auto got = parse_listing_line("-rw-r--r-- 1 u g 1 Dec 31 23:00 f", false, at(2025, 1, 1, 10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->modified, at(2024, 12, 31, 23));
    // Two days ahead is still this year; a clock before 1970 gives no time.
    got = parse_listing_line("-rw-r--r-- 1 u g 1 Jun 17 11:00 f", false, at(2024, 6, 15, 12));
    // 17 June 11:00 is 47 hours after the clock, just inside the two days allowed for a server
    // whose clock or time zone runs ahead.
    EXPECT_EQ(got->modified, at(2024, 6, 17, 11));
    // With the clock at the epoch, 17 June 1970 is more than two days ahead, so the year drops to
    // 1969, which civil_to_timestamp refuses. The entry stays and only its time is empty.
    got = parse_listing_line("-rw-r--r-- 1 u g 1 Jun 17 11:00 f", false, TimeStamp{0, 0});
    EXPECT_EQ(got->modified, std::nullopt);
}

TEST(Listing, WholeListingsSplitAtLineFeeds) {
    const TimeStamp now = at(2024, 6, 15);
    auto listing = parse_listing("total 8\r\n-rw-r--r-- 1 u g 3 Jan  1  2020 a\r\n"
                                 "drwxr-xr-x 2 u g 0 Jan  1  2020 b\r\n",
                                 false, now);
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].name, "a");
    EXPECT_EQ(listing.entries[1].name, "b");
    // The "total 8" line gives no entry, yet it is not counted as left out; the note speaks only
    // of names that were too long.
    EXPECT_EQ(listing_note(listing), "");
    EXPECT_TRUE(parse_listing("", true, now).entries.empty());
    EXPECT_EQ(parse_listing("type=file; x\ntype=dir; y", true, now).entries.size(), 2u);
}

// A listing arrives in blocks of any size: a line within one block is read
// where it lies, one across blocks is gathered first; both read alike, bad
// bytes and overlong lines included.
TEST(Listing, BlocksOfAnySizeReadAsTheWhole) {
    const TimeStamp now = at(2024, 6, 15);
    // The last line has no line feed on purpose: feed cannot know that it is complete, so its
    // entry depends on finish.
    const std::string mlsd = "type=dir;modify=20240131120000; docs\r\nTYPE=File;Size=7;unix.mode=0644; bad \xff name\r\n"
                             "type=file; " + std::string(5000, 'z') + "\r\ntype=cdir; .\r\ntype=OS.unix=slink:/x; lnk";
    const std::string unix_lines = "total 8\r\n-rw-r--r-- 1 u g 3 Jan  1  2020 caf\xc3\xa9\r\n" +
                                   std::string("drwxr-xr-x 2 u g 0 Jan 31 12:00 my docs\r\n") + std::string(6000, '-') +
                                   "\n-rw-r--r-- 1 u g 9 Feb  2 2021 last\n";
    for (const auto& [text, from_mlsd] : {std::pair{mlsd, true}, std::pair{unix_lines, false}}) {
        const FolderListing whole = parse_listing(text, from_mlsd, now);
        // Guards the comparisons below, which would also pass if both ways of reading returned
        // nothing.
        ASSERT_GE(whole.entries.size(), 3u);
        // Blocks of one byte part every CR from its LF and split the two bytes of é; the larger
        // sizes put several lines into one block.
        for (std::size_t block : {1, 2, 3, 7, 64, 4095, 4096, 4097}) {
            SCOPED_TRACE(block);
            ListingReader reader(from_mlsd, now);
            for (std::size_t at = 0; at < text.size(); at += block) reader.feed(std::string_view(text).substr(at, block));
            const FolderListing pieces = reader.finish();
            EXPECT_EQ(pieces.entries, whole.entries);
            EXPECT_EQ(pieces.left_out, whole.left_out);
            EXPECT_EQ(pieces.cut, whole.cut);
        }
    }
}

// Names no local folder can hold, and lines no such name needs, are left
// out and counted; the rest of the listing is kept. A listing that reaches
// its bound of entries stops there and says so.
TEST(Listing, LongNamesAreLeftOutAndFullListingsCut) {
    const TimeStamp now = at(2024, 6, 15);
    // The fields before the name are fixed and valid, so the length of the name alone decides
    // whether a line is kept.
    auto line = [](const std::string& name) { return "-rw-r--r-- 1 u g 3 Jan  1  2020 " + name + "\r\n"; };
    const std::string longest(255, 'n');
    // The names of 1,048,576 and 256 bytes are over the limit of 255 and the one of 255 just fits.
    // The "type=file" line is no Unix line and would be skipped without a count if it were short;
    // its length alone makes it the third one left out.
    const std::string text = line("first") + line(std::string(1u << 20, 'x')) + line(longest) +
                             line(std::string(256, 'y')) + "type=file; " + std::string(5000, 'z') + "\r\n" +
                             line("last");
    FolderListing listing = parse_listing(text, false, now);
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[0].name, "first");
    EXPECT_EQ(listing.entries[1].name, longest);
    EXPECT_EQ(listing.entries[2].name, "last");
    EXPECT_EQ(listing.left_out, 3u);
    EXPECT_FALSE(listing.cut);
    EXPECT_EQ(listing_note(listing), "Left out 3 entry(s) whose names are longer than 255 bytes.");

    ListingLimits three;
    // Lines left out use up the bound too: first, the huge name and longest make three, so the
    // next line cuts the listing with two entries kept and one left out. The note therefore says
    // 2, not 3.
    three.entries = 3;
    listing = parse_listing(text, false, now, three);
    EXPECT_EQ(listing.entries.size(), 2u);  // first, longest; two left out on the way
    EXPECT_TRUE(listing.cut);
    EXPECT_EQ(listing_note(listing, three),
              "Left out 1 entry(s) whose names are longer than 255 bytes. The listing was cut: only its first 2 "
              "entries are shown.");
    // Exactly as many entries as the bound is a whole listing.
    listing = parse_listing(line("a") + line("b") + line("c"), false, now, three);
    EXPECT_EQ(listing.entries.size(), 3u);
    EXPECT_FALSE(listing.cut);
}

TEST(Listing, CalendarConversion) {
    EXPECT_EQ(civil_to_timestamp(1970, 1, 1, 0, 0, 0)->seconds, 0);
    // The day after 29 February 2000, which checks that a century year divisible by 400 has a leap
    // day.
    EXPECT_EQ(civil_to_timestamp(2000, 3, 1, 0, 0, 0)->seconds, 951868800);
    // Days are checked against 31 whatever the month, so 31 April is accepted and runs over into 1
    // May.
    EXPECT_EQ(civil_to_timestamp(2024, 4, 31, 0, 0, 0), civil_to_timestamp(2024, 5, 1, 0, 0, 0));
    // Second 60 is allowed for leap seconds. Here it gives the first second of the year 10000,
    // although that year is refused when passed in.
    EXPECT_EQ(civil_to_timestamp(9999, 12, 31, 23, 59, 60)->seconds, 253402300800);
    // Each row puts one field just outside its range, so a bound loosened by one shows up here.
    for (auto bad : {std::array<std::int64_t, 6>{1969, 12, 31, 0, 0, 0}, {10000, 1, 1, 0, 0, 0},
                     {2020, 0, 1, 0, 0, 0}, {2020, 13, 1, 0, 0, 0}, {2020, 1, 0, 0, 0, 0}, {2020, 1, 32, 0, 0, 0},
                     {2020, 1, 1, 24, 0, 0}, {2020, 1, 1, 0, 60, 0}, {2020, 1, 1, 0, 0, 61}, {2020, 1, 1, -1, 0, 0}})
        EXPECT_EQ(civil_to_timestamp(bad[0], bad[1], bad[2], bad[3], bad[4], bad[5]), std::nullopt);
    // Spaces around the value are ignored. The two refused values below have 13 digits, and 14
    // characters of which the last is no digit.
    EXPECT_EQ(parse_mlsd_time(" 20240131120000 "), at(2024, 1, 31, 12));
    EXPECT_EQ(parse_mlsd_time("2024013112000"), std::nullopt);
    EXPECT_EQ(parse_mlsd_time("2024013112000x"), std::nullopt);
}

}  // namespace
}  // namespace kv
