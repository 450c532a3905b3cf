// FTP listings come from the server: any bytes must parse without a crash,
// every entry must carry a usable name, and a listing parses the same whole
// as line by line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "files/listing.hpp"

// Checks the whole-listing parser against the single-line parser on the same input. The first
// eight bytes become the current time, the low bit of the ninth picks the format, and the rest is
// the text. The text is split by hand, and each line that parses must equal the next entry of the
// whole result. Any mismatch traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    bool mlsd = (data[8] & 1) != 0;
    kv::TimeStamp now{seconds, 0};
    std::string text = kv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9));
    const kv::ListingLimits limits;
    const kv::FolderListing listing = kv::parse_listing(text, mlsd, now, limits);
    const auto& entries = listing.entries;
    std::size_t lines = 0, left_out = 0, line_start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            // The empty piece after a final newline is not a line: "a\n" holds one, while "a\n\n"
            // holds two.
            if (i > line_start || i < text.size()) {
                if (i - line_start > kv::kListingLineLimit) {
                    ++left_out;
                } else if (auto one = kv::parse_listing_line(std::string_view(text).substr(line_start, i - line_start),
                                                             mlsd, now)) {
                    if (one->name.size() > limits.name_bytes) {
                        ++left_out;
                    } else {
                        // Here lines is also the index of the next expected entry, so order is
                        // checked too.
                        if (lines >= entries.size() || !(entries[lines] == *one)) __builtin_trap();
                        ++lines;
                    }
                }
            }
            line_start = i + 1;
        }
    }
    // Catches surplus entries, which the loop alone would not notice.
    if (lines != entries.size() || left_out != listing.left_out || listing.cut) __builtin_trap();
    for (const auto& e : entries) {
        if (e.name.empty() || e.name == "." || e.name == "..") __builtin_trap();
        if (e.permissions && *e.permissions > 07777) __builtin_trap();
    }
    (void)kv::parse_mlsd_time(text);
    return 0;
}
