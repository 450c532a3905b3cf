#include "files/listing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace kv {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base = 10) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto magnitude = parse_unsigned(text);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > kMax + 1) return std::nullopt;
        return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

bool is_dot_name(std::string_view name) { return name.empty() || name == "." || name == ".."; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text, ASCII lower-cased, starts with `lower` (itself lower case).
bool starts_lowered(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (lower_ascii(text[i]) != lower[i]) return false;
    return true;
}

bool equals_lowered(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && starts_lowered(text, lower);
}

std::string_view strip_line_end(std::string_view line, bool lf_too) {
    while (!line.empty() && (line.back() == '\r' || (lf_too && line.back() == '\n'))) line.remove_suffix(1);
    return line;
}

// White space of the ASCII range, as is_white_space has it.
bool is_ascii_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Whether the byte at pos (a code point there) is white space; pos moves
// past it. Listing lines are ASCII but for their names, so a byte below 0x80
// is taken as it is and only the others are decoded.
bool white_at(std::string_view text, std::size_t& pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        ++pos;
        return is_ascii_white(c);
    }
    return is_white_space(next_code_point(text, pos));
}

// The first byte at or after pos that is not a blank, and the first that
// is not printable ASCII (0x21 to 0x7E), eight bytes at a time: the padding
// and the fields of a listing line are runs of both.
constexpr std::uint64_t kEach = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::size_t past_blanks(const char* bytes, std::size_t pos, std::size_t size) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; pos + 8 <= size; pos += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + pos, 8);
            if (const std::uint64_t other = word ^ (kEach * ' ')) return pos + (std::countr_zero(other) >> 3);
        }
    }
    while (pos < size && bytes[pos] == ' ') ++pos;
    return pos;
}

std::size_t past_printable(const char* bytes, std::size_t pos, std::size_t size) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; pos + 8 <= size; pos += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + pos, 8);
            // A byte below 0x21, or one of 0x7F and up, marks its high bit;
            // a carry or borrow can only mark bytes after the first such.
            const std::uint64_t below = (word - kEach * 0x21) & ~word & kHigh;
            const std::uint64_t above = ((word + kEach) | word) & kHigh;
            if (const std::uint64_t stop = below | above) return pos + (std::countr_zero(stop) >> 3);
        }
    }
    while (pos < size && static_cast<unsigned char>(bytes[pos]) - 0x21u < 0x5Fu) ++pos;
    return pos;
}

// Whether the code point at pos (not ASCII) is white space, and where the
// next one begins.
[[gnu::noinline]] bool decoded_white_at(std::string_view text, std::size_t pos, std::size_t& next) {
    next = pos;
    return is_white_space(next_code_point(text, next));
}

// One whitespace-separated field starting at pos (leading white space
// skipped); pos ends on the white space after it. Empty at the end of text.
std::string_view next_field(std::string_view text, std::size_t& pos_inout) {
    const std::size_t size = text.size();
    const char* const bytes = text.data();
    std::size_t pos = pos_inout;
    // Blanks and printable ASCII, the bytes of nearly every line, are taken
    // by runs; only the others are looked at one by one.
    std::size_t next = 0;
    while ((pos = past_blanks(bytes, pos, size)) < size) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (c < 0x80 ? !is_ascii_white(c) : !decoded_white_at(text, pos, next)) break;
        pos = c < 0x80 ? pos + 1 : next;
    }
    const std::size_t start = pos;
    while ((pos = past_printable(bytes, pos, size)) < size) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if (c < 0x80 ? is_ascii_white(c) : decoded_white_at(text, pos, next)) break;
        pos = c < 0x80 ? pos + 1 : next;
    }
    pos_inout = pos;
    return {bytes + start, pos - start};
}

std::string_view skip_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        if (!white_at(text, pos)) return text.substr(at);
    }
    return {};
}

std::optional<RemoteEntry> parse_mlsd_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 >= line.size()) return std::nullopt;
    RemoteEntry entry;
    entry.name = std::string(line.substr(space + 1));
    std::string_view facts = line.substr(0, space);
    while (!facts.empty()) {
        std::size_t semi = facts.find(';');
        std::string_view fact = facts.substr(0, semi);
        facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
        std::size_t eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = fact.substr(0, eq);
        std::string_view value = fact.substr(eq + 1);
        if (equals_lowered(key, "type")) {
            if (equals_lowered(value, "cdir") || equals_lowered(value, "pdir")) return std::nullopt;
            if (equals_lowered(value, "dir"))
                entry.is_dir = true;
            else if (starts_lowered(value, "os.unix=slink") || starts_lowered(value, "os.unix=symlink"))
                entry.is_link = true;
        } else if (equals_lowered(key, "size") || equals_lowered(key, "sizd")) {
            entry.size = parse_unsigned(value).value_or(0);
        } else if (equals_lowered(key, "modify")) {
            entry.modified = parse_mlsd_time(value);
        } else if (equals_lowered(key, "unix.mode")) {
            std::optional<std::uint64_t> mode;
            std::string_view digits = value;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            // Servers written in Python send Python's octal form ("0o644").
            if (digits.starts_with("0o") || digits.starts_with("0O")) digits.remove_prefix(2);
            if (!digits.empty() && digits.find_first_not_of("01234567") == std::string_view::npos) {
                std::uint64_t v = 0;
                bool fits = true;
                for (char c : digits) {
                    v = v * 8 + static_cast<std::uint64_t>(c - '0');
                    if (v > 0xFFFFFFFFu) {
                        fits = false;
                        break;
                    }
                }
                if (fits) mode = v;
            }
            if (mode)
                entry.permissions = static_cast<std::uint32_t>(*mode & 07777);
            else
                entry.permissions.reset();
        }
    }
    if (is_dot_name(entry.name)) return std::nullopt;
    return entry;
}

int month_number(std::string_view field) {
    // A month is three ASCII letters at the start of its field; a field of
    // fewer characters, or one with any other character among its first
    // three, is no month.
    if (field.size() < 3) return 0;
    char first[3];
    for (std::size_t i = 0; i < 3; ++i) {
        if (static_cast<unsigned char>(field[i]) >= 0x80) return 0;
        first[i] = lower_ascii(field[i]);
    }
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (std::string_view(first, 3) == kMonths[i]) return static_cast<int>(i) + 1;
    return 0;
}

// What a Unix line's time needs of the moment the listing is read, worked
// out once for the listing: a time of day without a year is one of the
// year we are in (or of the one before, when that puts it more than two
// days ahead of now).
struct UnixClock {
    TimeStamp now;
    std::int64_t year = 0;
};

UnixClock unix_clock(TimeStamp now) {
    constexpr double kYearSeconds = 365.2425 * 86400.0;
    return {now, now.seconds > 0 ? 1970 + static_cast<std::int64_t>(static_cast<double>(now.seconds) / kYearSeconds) : 0};
}

// parse_signed of a day, an hour or a minute: one or two digits are read at
// once, anything else as parse_signed reads it.
std::optional<std::int64_t> time_part(std::string_view text) {
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10u; };
    if (text.size() == 1 && digit(text[0])) return text[0] - '0';
    if (text.size() == 2 && digit(text[0]) && digit(text[1])) return (text[0] - '0') * 10 + (text[1] - '0');
    return parse_signed(text);
}

std::optional<TimeStamp> unix_line_time(std::string_view month_field, std::string_view day_field,
                                        std::string_view last_field, const UnixClock& clock) {
    int month = month_number(month_field);
    if (month == 0) return std::nullopt;
    auto day = time_part(day_field);
    if (!day) return std::nullopt;
    std::size_t colon = last_field.find(':');
    if (colon != std::string_view::npos) {
        if (colon == 0) return std::nullopt;
        auto hour = time_part(last_field.substr(0, colon));
        auto minute = time_part(last_field.substr(colon + 1));
        if (!hour || !minute || clock.now.seconds <= 0) return std::nullopt;
        auto time = civil_to_timestamp(clock.year, month, *day, *hour, *minute, 0);
        if (!time) return std::nullopt;
        if (time->seconds > clock.now.seconds && time->seconds - clock.now.seconds > 48 * 3600)
            return civil_to_timestamp(clock.year - 1, month, *day, *hour, *minute, 0);
        return time;
    }
    auto year = parse_signed(last_field);
    if (!year) return std::nullopt;
    return civil_to_timestamp(*year, month, *day, 0, 0, 0);
}

std::optional<RemoteEntry> parse_unix_line(std::string_view line, TimeStamp now) {
    line = strip_line_end(line, true);
    if (line.empty()) return std::nullopt;
    if (std::string_view("-bcdlps").find(line.front()) == std::string_view::npos) return std::nullopt;
    if (line.size() <= 9) return std::nullopt;
    std::array<std::string_view, 8> fields;
    std::size_t pos = 0;
    for (auto& field : fields) {
        field = next_field(line, pos);
        if (field.empty()) return std::nullopt;
    }
    std::string_view name = line.substr(pos);
    if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    bool is_link = fields[0].front() == 'l';
    if (is_link) {
        std::size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (is_dot_name(name)) return std::nullopt;

    RemoteEntry entry;
    entry.name = std::string(name);
    static constexpr std::array<std::uint32_t, 9> kBits = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    std::uint32_t permissions = 0;
    // Each character after the type that is not "-" sets its bit; the mode
    // field is ASCII on every server, and is read by characters otherwise.
    const std::string_view mode = fields[0];
    if (std::all_of(mode.begin(), mode.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t i = 0; i < kBits.size(); ++i)
            if (i + 1 < mode.size() && mode[i + 1] != '-') permissions |= kBits[i];
    } else {
        const std::u32string mode_chars = to_u32(mode);
        for (std::size_t i = 0; i < kBits.size(); ++i)
            if (i + 1 < mode_chars.size() && mode_chars[i + 1] != U'-') permissions |= kBits[i];
    }
    entry.permissions = permissions;
    entry.size = parse_unsigned(fields[4]).value_or(0);
    entry.modified = unix_line_time(fields[5], fields[6], fields[7], unix_clock(now));
    entry.is_dir = fields[0].front() == 'd';
    entry.is_link = is_link;
    return entry;
}

bool is_ascii(std::string_view text) {
    std::size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        if (word & kHigh) return false;
    }
    for (; pos < text.size(); ++pos)
        if (static_cast<unsigned char>(text[pos]) >= 0x80) return false;
    return true;
}

// next_field of a text of ASCII bytes alone: its fields are short, and
// taken byte by byte.
std::string_view next_ascii_field(const char* bytes, std::size_t& pos, std::size_t size) {
    while (pos < size && is_ascii_white(static_cast<unsigned char>(bytes[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < size && !is_ascii_white(static_cast<unsigned char>(bytes[pos]))) ++pos;
    return {bytes + start, pos - start};
}

// parse_unix_line of a line of ASCII bytes alone, into a new entry: the same
// fields, read without decoding and without a copy of the entry. False for
// a line that gives no entry.
bool read_ascii_unix_line(std::string_view line, const UnixClock& clock, RemoteEntry& entry) {
    line = strip_line_end(line, true);
    if (line.size() <= 9) return false;
    const char type = line.front();
    if (std::string_view("-bcdlps").find(type) == std::string_view::npos) return false;
    std::string_view fields[8];
    std::size_t pos = 0;
    for (std::string_view& field : fields) {
        field = next_ascii_field(line.data(), pos, line.size());
        if (field.empty()) return false;
    }
    std::string_view name = line.substr(pos);
    if (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    const bool is_link = type == 'l';
    if (is_link) {
        std::size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (is_dot_name(name)) return false;
    entry.name.assign(name);
    static constexpr std::array<std::uint32_t, 9> kBits = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    const std::string_view mode = fields[0];
    std::uint32_t permissions = 0;
    for (std::size_t i = 0; i < kBits.size() && i + 1 < mode.size(); ++i)
        if (mode[i + 1] != '-') permissions |= kBits[i];
    entry.permissions = permissions;
    entry.size = parse_unsigned(fields[4]).value_or(0);
    entry.modified = unix_line_time(fields[5], fields[6], fields[7], clock);
    entry.is_dir = type == 'd';
    entry.is_link = is_link;
    return true;
}

std::optional<RemoteEntry> parse_dos_line(std::string_view line) {
    line = strip_line_end(line, true);
    std::size_t pos = 0;
    std::string_view date_item = next_field(line, pos);
    std::string_view time_item = next_field(line, pos);
    if (date_item.empty() || time_item.empty()) return std::nullopt;
    std::size_t found = line.find(time_item);
    std::string_view rest = skip_white_space(line.substr(found + time_item.size()));
    std::size_t size_end = 0;
    std::string_view size_item = next_field(rest, size_end);
    if (size_end >= rest.size()) return std::nullopt;
    std::string_view name = skip_white_space(rest.substr(size_end));
    if (is_dot_name(name)) return std::nullopt;

    RemoteEntry entry;
    entry.name = std::string(name);
    entry.is_dir = size_item.size() == 5 && ascii_lower(size_item) == "<dir>";
    entry.size = entry.is_dir ? 0 : parse_unsigned(size_item).value_or(0);
    std::vector<std::int64_t> numbers;
    std::string_view date = date_item;
    while (true) {
        std::size_t dash = date.find('-');
        if (auto n = parse_signed(date.substr(0, dash))) numbers.push_back(*n);
        if (dash == std::string_view::npos) break;
        date = date.substr(dash + 1);
    }
    if (numbers.size() == 3) entry.modified = parse_dos_time(numbers, time_item);
    return entry;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

ListingReader::ListingReader(bool from_mlsd, TimeStamp now, const ListingLimits& limits)
    : from_mlsd_(from_mlsd), now_(now), unix_year_(unix_clock(now).year), limits_(limits) {}

bool ListingReader::feed(std::string_view bytes) {
    while (!full_ && !bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (lf != std::string_view::npos && line_.empty() && !overlong_) {
            // A whole line in this block is read where it lies.
            bytes.remove_prefix(lf + 1);
            full_ = !take_line(piece, piece.size() > kListingLineLimit);
            continue;
        }
        if (!overlong_ && line_.size() + piece.size() > kListingLineLimit) {
            overlong_ = true;
            std::string().swap(line_);
        }
        if (!overlong_) line_.append(piece);
        if (lf == std::string_view::npos) break;
        bytes.remove_prefix(lf + 1);
        full_ = !take_held_line();
    }
    return !full_;
}

bool ListingReader::take_held_line() {
    const bool overlong = std::exchange(overlong_, false);
    const bool taken = take_line(line_, overlong);
    line_.clear();
    return taken;
}

bool ListingReader::take_line(std::string_view line, bool overlong) {
    if (overlong) return leave_out_entry(listing_, limits_);
    // Nearly every line of a Unix listing is ASCII: it is read where it
    // lies, into the entry's place in the listing, under the limits that
    // take_listed_entry keeps.
    if (!from_mlsd_ && !line.empty() && (line.front() < '0' || line.front() > '9') && is_ascii(line)) {
        std::vector<RemoteEntry>& entries = listing_.entries;
        RemoteEntry& entry = entries.emplace_back();
        if (!read_ascii_unix_line(line, UnixClock{now_, unix_year_}, entry)) {
            entries.pop_back();
            return true;
        }
        if (entry.name.size() > limits_.name_bytes) {
            entries.pop_back();
            return leave_out_entry(listing_, limits_);
        }
        if (entries.size() - 1 + listing_.left_out >= limits_.entries) {
            entries.pop_back();
            listing_.cut = true;
            return false;
        }
        return true;
    }
    std::optional<RemoteEntry> entry;
    if (is_valid_utf8(line))
        entry = parse_listing_line(line, from_mlsd_, now_);
    else
        entry = parse_listing_line(utf8_lossy(line), from_mlsd_, now_);
    if (entry) return take_listed_entry(listing_, std::move(*entry), limits_);
    return true;
}

void ListingReader::stop_reading() {
    line_.clear();
    overlong_ = false;
    listing_.cut = true;
}

FolderListing ListingReader::finish() {
    if (!full_ && (overlong_ || !line_.empty())) (void)take_held_line();
    return std::move(listing_);
}

FolderListing parse_listing(std::string_view text, bool from_mlsd, TimeStamp now, const ListingLimits& limits) {
    ListingReader reader(from_mlsd, now, limits);
    reader.feed(text);
    return reader.finish();
}

std::optional<RemoteEntry> parse_listing_line(std::string_view line, bool from_mlsd, TimeStamp now) {
    if (from_mlsd) return parse_mlsd_line(line);
    if (!line.empty() && line.front() >= '0' && line.front() <= '9') return parse_dos_line(line);
    return parse_unix_line(line, now);
}

std::optional<TimeStamp> parse_mlsd_time(std::string_view text) {
    text = trim(text);
    if (text.size() < 14) return std::nullopt;
    for (std::size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    return civil_to_timestamp(number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2),
                              number(12, 2));
}

std::optional<TimeStamp> civil_to_timestamp(std::int64_t year, std::int64_t month, std::int64_t day,
                                            std::int64_t hour, std::int64_t minute, std::int64_t second) {
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (seconds < 0) return std::nullopt;
    return TimeStamp{seconds, 0};
}

std::optional<TimeStamp> parse_dos_time(std::span<const std::int64_t> date, std::string_view time_text) {
    if (date.size() != 3) return std::nullopt;
    std::int64_t month = date[0], day = date[1], year = date[2];
    if (year < 100) year += year > 69 ? 1900 : 2000;
    std::string time = ascii_upper(time_text);
    bool pm = false, am = false;
    if (time.size() >= 2 && (time.ends_with("PM") || time.ends_with("AM"))) {
        pm = time.ends_with("PM");
        am = !pm;
        time.resize(time.size() - 2);
    }
    std::size_t colon = time.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    auto hour = parse_signed(std::string_view(time).substr(0, colon));
    auto minute = parse_signed(std::string_view(time).substr(colon + 1));
    if (!hour || !minute) return std::nullopt;
    if (pm && *hour < 12) *hour += 12;
    if (am && *hour == 12) *hour = 0;
    return civil_to_timestamp(year, month, day, *hour, *minute, 0);
}

}  // namespace kv
