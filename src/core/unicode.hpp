// Unicode helpers: UTF-8 stepping, the one full lower-casing of the program,
// display widths by East Asian Width and a few character classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at pos and advances pos. A malformed sequence gives
// U+FFFD and advances over its maximal valid prefix (at least one byte), as
// lossy UTF-8 decoding does.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The length of an incomplete UTF-8 sequence at the end of the bytes: a lead
// byte followed by fewer continuation bytes than it needs, the second byte in
// the range its lead allows (0 to 3). Streaming decoders hold these bytes back
// until the next read.
std::size_t incomplete_utf8_tail(std::string_view bytes);
std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of cp (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(char32_t cp);
std::string to_utf8(std::u32string_view text);
std::u32string to_u32(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Lossy conversion of arbitrary bytes into valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
std::size_t count_code_points(std::string_view text);

// The full default lower-case mapping: U+0130 becomes "i" + U+0307, a capital
// sigma becomes the final form at the end of a word.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
char32_t simple_lower(char32_t cp);

// Case-insensitive order of texts: full lower-casing, then UTF-8 bytes.
bool text_key_less(std::string_view a, std::string_view b);

// Columns a character takes: 0 for combining and other zero-width characters
// (U+FE0E and U+FE0F included), 2 for East Asian wide and full-width ones,
// 1 otherwise. Control characters give 0; callers handle them first.
int char_width(char32_t cp);
bool is_combining(char32_t cp);

// The one code point a base character and its combining marks compose to
// in Normalization Form C (e + U+0301 is U+00E9), or none when the NFC form
// keeps more than one code point.
std::optional<char32_t> composed_character(std::u32string_view text);

bool is_alphanumeric(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);
bool is_white_space(char32_t cp);
bool is_control(char32_t cp);

// Capture groups first..end-1 of a match: none for a group that took no part,
// else its text with every character reduced to the low 8 bits of its code point.
std::vector<std::optional<std::string>> capture_bytes(std::span<const std::optional<std::string_view>> captures,
                                                      std::size_t first, std::size_t end);

}  // namespace kv
