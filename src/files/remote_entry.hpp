// What a file browser lists and moves: entries of either pane, selected server
// items, the counters of one transfer command, and the helpers on names and
// paths that every browser engine shares.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A point in time: whole seconds since 1970-01-01 00:00 UTC and nanoseconds.
struct TimeStamp {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend auto operator<=>(const TimeStamp&, const TimeStamp&) = default;
};

TimeStamp time_stamp_now();

struct RemoteEntry {
    std::string name;  // never "." or ".."
    std::optional<std::uint32_t> permissions;  // Unix mode bits, when the server told
    std::uint64_t size = 0;
    std::optional<TimeStamp> modified;
    bool is_dir = false;  // a link to a folder counts as a folder
    bool is_link = false;
    friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

// What one folder listing keeps, whatever a server sends: a name longer than
// 255 bytes (more than a local file system can store in one path part) is
// left out, and a listing stops after 500,000 entries or 64 MiB read.
struct ListingLimits {
    std::size_t name_bytes = 255;
    std::size_t entries = 500'000;
    std::size_t bytes = 64u * 1024 * 1024;
};

// The entries of one folder as its listing gave them.
struct FolderListing {
    std::vector<RemoteEntry> entries;
    std::uint64_t left_out = 0;  // names too long to keep
    bool cut = false;            // a bound was reached and the rest was not read
};

// Takes one entry into the listing: a name over the limit is counted in
// left_out instead. False, with cut set, when the listing is already full
// (this entry is not kept): the caller reads no further.
bool take_listed_entry(FolderListing& listing, RemoteEntry entry, const ListingLimits& limits);
// Counts one entry that cannot be kept (its name or line is too long) the same way.
bool leave_out_entry(FolderListing& listing, const ListingLimits& limits);

// What the window says about a listing that is not whole, empty when it is:
// "Left out N entry(s) whose names are longer than 255 bytes." and "The
// listing was cut: only its first N entries are shown."
std::string listing_note(const FolderListing& listing, const ListingLimits& limits = {});

struct TransferItem {
    std::string path;  // full server path
    bool is_dir = false;
};

struct TransferTotals {
    std::uint64_t files = 0;
    std::uint64_t resumed = 0;
    std::uint64_t links_skipped = 0;
    // What the user must hear besides the counts, one sentence each: a part
    // that was not resumed and why, an old copy left on the server.
    std::vector<std::string> notes;
};

// Stable: folders first, then by the fully lower-cased names compared byte by
// byte (a prefix first).
void sort_entries(std::vector<RemoteEntry>& entries);

// The plain local file name for a server path: the text after the last "/" or
// "\", with blanks and leading dots removed in turn, so a server can never
// name a file outside the chosen folder or a hidden one; control characters
// become "_". None when nothing usable is left, when "." or ".." shows up on
// the way, or when the name holds NUL or ":".
std::optional<std::string> safe_file_name(std::string_view server_path);

// folder + "/" + name, without doubling a trailing "/".
std::string join_remote_path(std::string_view folder, std::string_view name);

// The most bytes one part of a path holds on the file systems servers use.
inline constexpr std::size_t kLongestNamePart = 255;

// The name the n-th copy (from 1) that a replace keeps of the old file NAME
// goes by: "NAME.kelvaran-old", "NAME.kelvaran-old-2", ... A name that would
// be longer than kLongestNamePart is cut first, before a character, and
// marked with "~": "NAM~.kelvaran-old". Two names may then share their kept
// names, so a replace takes the first that names nothing.
std::string kept_copy_name(std::string_view name, int n);

// "VERB N file(s)SUFFIX", then " (N resumed)" and "; N link(s) to folders
// skipped" when not zero, then the notes (with_notes).
std::string format_transfer_summary(const TransferTotals& totals, std::string_view verb, std::string_view suffix);

// The text followed by the note sentences, the first few of them and how
// many more there were.
std::string with_notes(std::string text, const std::vector<std::string>& notes);

inline constexpr std::string_view kCancelled = "Cancelled";
// The text of a failed transfer command: "Cancelled" becomes the resume hint.
std::string map_cancelled(std::string_view failure);

}  // namespace kv
