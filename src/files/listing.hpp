// FTP folder listings: MLSD facts, Unix "ls -l" lines and DOS/IIS lines
// turned into RemoteEntry records, and the time conversions the FTP client
// uses for MDTM answers. Pure functions of the text and the current time;
// lines that are not understood are skipped, and lines or names too long to
// keep are counted as left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/remote_entry.hpp"

namespace kv {

// A line longer than this is left out unread: no name a file system can
// store needs one.
inline constexpr std::size_t kListingLineLimit = 4096;

// Reads a listing as it arrives, line by line: a line longer than the limit
// is counted as left out and never held, so what a listing costs is its
// kept entries.
class ListingReader {
public:
    ListingReader(bool from_mlsd, TimeStamp now, const ListingLimits& limits = {});
    // False once the listing is full: the caller reads no further.
    bool feed(std::string_view bytes);
    // The rest of the listing is not read: its unfinished line is dropped
    // and the listing counts as cut.
    void stop_reading();
    // The entries, with a last line that had no line end.
    FolderListing finish();

private:
    bool take_held_line();
    bool take_line(std::string_view line, bool overlong);

    bool from_mlsd_;
    TimeStamp now_;
    std::int64_t unix_year_;  // the year a Unix line's time of day is in
    ListingLimits limits_;
    FolderListing listing_;
    std::string line_;
    bool overlong_ = false;
    bool full_ = false;
};

FolderListing parse_listing(std::string_view text, bool from_mlsd, TimeStamp now, const ListingLimits& limits = {});
std::optional<RemoteEntry> parse_listing_line(std::string_view line, bool from_mlsd, TimeStamp now);

// YYYYMMDDHHMMSS (anything after the fourteenth character ignored), UTC.
std::optional<TimeStamp> parse_mlsd_time(std::string_view text);

// Proleptic Gregorian calendar, UTC; none outside 1970..9999 and the usual
// field ranges (a day past the month's end rolls into the next month).
std::optional<TimeStamp> civil_to_timestamp(std::int64_t year, std::int64_t month, std::int64_t day,
                                            std::int64_t hour, std::int64_t minute, std::int64_t second);

// date = month, day, year (two-digit years: 70..99 are 19xx, the rest 20xx);
// time "HH:MM" with an optional AM/PM.
std::optional<TimeStamp> parse_dos_time(std::span<const std::int64_t> date, std::string_view time);

}  // namespace kv
