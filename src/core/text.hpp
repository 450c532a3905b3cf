// Small text and byte helpers shared by every subsystem: hexadecimal and base64,
// the escape notation of texts typed for sending, time stamps, file-name
// sanitising and operating-system error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

using Bytes = std::vector<std::uint8_t>;

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Each byte in decimal ("27") and as two upper-case hexadecimal digits ("1B").
std::vector<std::string> byte_decimal_texts(std::span<const std::uint8_t> bytes);
std::vector<std::string> byte_hex_pairs(std::span<const std::uint8_t> bytes);

// Standard base64 (RFC 4648). Space, TAB, CR and LF are skipped; the first "="
// ends the input; any other character outside the alphabet fails the whole
// decoding. Bits left over at the end are dropped.
std::optional<Bytes> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

struct DecodedEscapes {
    Bytes bytes;
    bool no_final_enter = false;
};

// \\ \e \n \r \t \xHH; \c as the last two characters sets no_final_enter;
// every other backslash sequence is copied unchanged.
DecodedEscapes decode_escapes(std::string_view text);

struct LocalDateTime {
    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970 (clamped at 0) to local calendar time.
LocalDateTime local_date_time(std::int64_t unix_seconds);
// YYYY-MM-DD HH:MM:SS in local time.
std::string format_timestamp(const LocalDateTime& t);
std::string timestamp_now();
std::uint64_t unix_time_now();
std::uint64_t unix_millis_now();

// Control characters and / \ : * ? " < > | each become "_".
std::string sanitize_file_name(std::string_view text);
std::string sanitized_file_name(std::string_view text);
// Only the Unicode letters and digits of the text, in order and case.
std::string alphanumeric_only(std::string_view text);
// TAB, LF and CR each become one space.
std::string flatten_whitespace(std::string_view text);

// A text from outside the program (a server's file or folder name, a list
// name, a reply or a reason) as a sentence quotes it: at most 240
// characters, the first and the last 120 with "…" between them when there is
// more (the end of a path names the file). A hostile server's name of
// megabytes then costs every place that shows the sentence no more than a
// short one.
inline constexpr std::size_t kQuotedTextLimit = 240;
std::string quoted_part(std::string_view text);

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int error_number);
// os_error_text of the current errno.
std::string last_os_error();

// Leading and trailing white space (in the Unicode sense) removed.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);

}  // namespace kv
